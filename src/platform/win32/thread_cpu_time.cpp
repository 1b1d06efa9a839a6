#include "platform/thread_cpu_time.hpp"

#include <windows.h>

namespace drovara::platform {
namespace {

HANDLE as_handle(std::intptr_t id) { return reinterpret_cast<HANDLE>(id); }

}  // namespace

ThreadCpuClock ThreadCpuClock::of_current_thread() {
  ThreadCpuClock clock;
  // GetCurrentThread is a pseudo handle that names whoever uses it: a real one for the others.
  HANDLE own = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own,
                      THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
    clock.id_ = reinterpret_cast<std::intptr_t>(own);
    clock.valid_ = true;
  }
  return clock;
}

void ThreadCpuClock::release(std::intptr_t id) { CloseHandle(as_handle(id)); }

std::optional<double> ThreadCpuClock::seconds() const {
  if (!valid_) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(as_handle(id_), &created, &exited, &kernel, &user)) return std::nullopt;
  // FILETIME counts 100 ns steps.
  const auto seconds = [](const FILETIME& f) {
    return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;
  };
  return seconds(kernel) + seconds(user);
}

}  // namespace drovara::platform
