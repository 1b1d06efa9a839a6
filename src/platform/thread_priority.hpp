#pragma once
// The scheduling priority of the calling thread. A thread that must act on time (the controller's
// loop, beside a game that keeps every core busy) asks to run ahead of the ordinary threads of
// the programs beside it, as far as a user without special rights may. It never takes a class
// for the whole process, nor a priority that could shut the system out, and the threads it
// starts afterwards run at the ordinary priority.

#include <cstdint>
#include <string>

namespace drovara::platform {

struct ThreadPriorityGrant {
  bool raised = false;      // the thread now runs ahead of ordinary threads
  std::string description;  // what it runs at and, when nothing was raised, why; plain words for a log
};

// Asks the system once. Never fails: what was refused or not allowed is in the description.
ThreadPriorityGrant raise_current_thread_priority();

// What the calling thread runs at, in the grant's words ("nice 0", "above normal priority", ...).
std::string current_thread_priority();

// Linux's rules for a user without special rights, kept apart from the calls so that they are
// checked on every platform.
enum class LinuxRaise {
  Keep,        // the program was started at another priority than the ordinary one: kept
  RoundRobin,  // SCHED_RR at `value`
  Nice,        // SCHED_OTHER at nice `value`
  None,        // the limits allow nothing higher
};
struct LinuxPriorityChoice {
  LinuxRaise how = LinuxRaise::None;
  int value = 0;
};
// The lowest nice asked for: about nine times an ordinary thread's share of a busy core, enough
// for a loop that runs a few milliseconds a period, while a runaway loop still leaves the others
// their part.
inline constexpr int kRaisedNice = -10;
// The lowest real-time priority: ahead of every ordinary thread, behind every real-time one the
// system itself runs.
inline constexpr int kRaisedRealTime = 1;
// From the thread's policy (ordinary: SCHED_OTHER), its nice value and the soft RLIMIT_RTPRIO
// and RLIMIT_NICE (RLIM_INFINITY as the largest value).
LinuxPriorityChoice choose_linux_priority(bool ordinary_policy, int nice, std::uint64_t rtprio_limit,
                                          std::uint64_t nice_limit);

}  // namespace drovara::platform
