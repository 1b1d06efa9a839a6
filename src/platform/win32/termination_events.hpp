#pragma once
// How a termination request reaches a process on Windows. A console delivers Ctrl+C, Ctrl+Break
// and the closing of its window to the console control handler; a program with no console of
// its own (started by a service, a test, or Wine) has none of those. So each process with a
// TerminationWatch also keeps one named event per request, "Local\drovara-termination-<pid>-<name>",
// which another process sets to deliver that request. Windows implementation detail.

#include <cstdint>

#include "platform/termination_signals.hpp"

namespace drovara::platform::win32 {

// Sets the process's event for `signal`; without one (no watch there), ends it for a terminate,
// and for an interrupt or a hang-up sends Ctrl+Break to its console process group when it leads
// one (`group_leader`: a Ctrl+Break sent to an id that leads no group reaches every process on
// the console, this one too). False when nothing could be delivered.
bool send_termination(std::uint32_t pid, TerminationSignal signal, bool group_leader);

}  // namespace drovara::platform::win32
