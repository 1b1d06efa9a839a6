/*
 * Raises the calling thread's scheduling priority as far as the limits allow and describes the
 * outcome in words. raise_current_thread_priority() reads the policy, nice value and limits, has a
 * raise chosen from them and passes it to apply(), which makes the system calls. A refused
 * real-time raise leads to a second choice without real-time. The descriptions are read back from
 * the system after the attempt, so they tell what the thread really runs at.
 */
#include "platform/thread_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/thread_priority_linux.hpp"
#include "platform/os_error.hpp"

namespace drovara::platform {
namespace {

std::string limit_text(rlim_t limit) { return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit); }

// An unreadable limit counts as 0, the same as no allowance, and an unlimited one as the largest
// value, so callers can compare plain numbers.
std::uint64_t soft_limit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string limits_text() {
  rlimit rt{}, nice{};
  const bool ok = ::getrlimit(RLIMIT_RTPRIO, &rt) == 0 && ::getrlimit(RLIMIT_NICE, &nice) == 0;
  if (!ok) return " (the limits could not be read)";
  return " (RLIMIT_RTPRIO " + limit_text(rt.rlim_cur) + ", RLIMIT_NICE " + limit_text(nice.rlim_cur) + ")";
}

// The kernel reports reset on fork as a flag within the policy. Left in, it would make a thread
// raised by apply() match none of the policy cases.
int own_policy() { return ::sched_getscheduler(::gettid()) & ~SCHED_RESET_ON_FORK; }

int own_nice() {
  // -1 is a valid nice value as well as the error return, so only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
}

}  // namespace

std::string current_thread_priority() {
  const int policy = own_policy();
  sched_param param{};
  (void)::sched_getparam(::gettid(), &param);
  // The static priority carries meaning only under the two real-time policies; batch and ordinary
  // threads are told apart by nice.
  switch (policy) {
    case SCHED_RR:
      return "real-time round-robin priority " + std::to_string(param.sched_priority);
    case SCHED_FIFO:
      return "real-time FIFO priority " + std::to_string(param.sched_priority);
    case SCHED_BATCH:
      return "batch nice " + std::to_string(own_nice());
    case SCHED_IDLE:
      return "idle priority";
    default:
      return "nice " + std::to_string(own_nice());
  }
}

namespace linux_priority {

ThreadPriorityGrant apply(const LinuxPriorityChoice& choice) {
  const pid_t tid = ::gettid();
  switch (choice.how) {
    case LinuxRaise::Keep:
      return {false, current_thread_priority() + ", as the program was started: kept"};
    case LinuxRaise::None:
      return {false, current_thread_priority() + ": the system allows this user no higher priority"};
    case LinuxRaise::RoundRobin: {
      // Reset on fork: threads started from here begin at SCHED_OTHER, nice 0.
      sched_param param{};
      param.sched_priority = choice.value;
      if (::sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
        return {false, current_thread_priority() + ": the system refused real-time priority " +
                           std::to_string(choice.value) + " (" + os_error_text(errno) + ")"};
      }
      return {true, current_thread_priority() + ", ahead of ordinary threads"};
    }
    case LinuxRaise::Nice: {
      // The kernel hands a negative nice on to new threads unless reset on fork is set first.
      sched_param param{};
      if (::sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) != 0) {
        return {false, current_thread_priority() + ": the system refused to keep a raise from the threads it starts (" +
                           os_error_text(errno) + ")"};
      }
      // If this is refused, the reset on fork set above stays in force; own_policy() masks it out.
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), choice.value) != 0) {
        return {false, current_thread_priority() + ": the system refused nice " + std::to_string(choice.value) + " (" +
                           os_error_text(errno) + ")"};
      }
      return {true, current_thread_priority() + ", ahead of ordinary threads at nice 0"};
    }
  }
  return {false, current_thread_priority()};
}

}  // namespace linux_priority

ThreadPriorityGrant raise_current_thread_priority() {
  const bool ordinary = own_policy() == SCHED_OTHER;
  const int nice = own_nice();
  // RLIMIT_NICE counts upwards from nice 20: a soft limit of 30 allows nice values down to 20 - 30
  // = -10.
  const std::uint64_t nice_limit = soft_limit(RLIMIT_NICE);
  const LinuxPriorityChoice choice = choose_linux_priority(ordinary, nice, soft_limit(RLIMIT_RTPRIO), nice_limit);
  ThreadPriorityGrant grant = linux_priority::apply(choice);
  if (!grant.raised && choice.how == LinuxRaise::RoundRobin) {
    // A container may refuse real-time time to its threads whatever the limit says: the nice
    // value the limits allow is the next best.
    const std::string refused = grant.description.substr(grant.description.find(": ") + 2);
    // A real-time limit of 0 stands in for the real one, while policy and nice are those read
    // before the first attempt.
    grant = linux_priority::apply(choose_linux_priority(ordinary, nice, 0, nice_limit));
    // Only the reason is carried over: "nice 0: the system refused real-time priority 5" adds the
    // part after the first colon, as the new description already names the current priority.
    grant.description += "; " + refused;
  }
  grant.description += limits_text();
  return grant;
}

}  // namespace drovara::platform
