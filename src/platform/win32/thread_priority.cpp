#include "platform/thread_priority.hpp"

#include <windows.h>

#include <string>

#include "platform/os_error.hpp"

namespace drovara::platform {

std::string current_thread_priority() {
  const int priority = GetThreadPriority(GetCurrentThread());
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
      return "idle priority";
    case THREAD_PRIORITY_LOWEST:
      return "lowest priority";
    case THREAD_PRIORITY_BELOW_NORMAL:
      return "below normal priority";
    case THREAD_PRIORITY_NORMAL:
      return "normal priority";
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return "above normal priority";
    case THREAD_PRIORITY_HIGHEST:
      return "highest priority";
    case THREAD_PRIORITY_TIME_CRITICAL:
      return "time-critical priority";
    default:
      return "priority " + std::to_string(priority);
  }
}

ThreadPriorityGrant raise_current_thread_priority() {
  // One step above normal is enough: the scheduler always runs a ready thread of a higher level
  // first, and the game's busy threads stay at normal (wake-up boosts go to threads that wait,
  // not to ones that compute). The levels above it are left to the game's own raised threads
  // (sound, input). Threads started later begin at normal: Windows hands no thread priority on.
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL)) {
    const OsError error = last_os_error();
    return {false, current_thread_priority() + ": the system refused above normal (" + error.message + ")"};
  }
  return {true, current_thread_priority() + ", ahead of the normal threads of every program"};
}

}  // namespace drovara::platform
