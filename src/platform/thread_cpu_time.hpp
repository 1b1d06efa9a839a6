#pragma once
// The processor time of one thread, readable from any thread of the process while it runs: a
// watcher tells a thread that was kept waiting (little processor time in a long wall time) from
// one that was busy.

#include <cstdint>
#include <optional>

namespace drovara::platform {

class ThreadCpuClock {
 public:
  // The calling thread's clock.
  static ThreadCpuClock of_current_thread();

  ThreadCpuClock() = default;  // reads nothing
  ~ThreadCpuClock();
  ThreadCpuClock(ThreadCpuClock&& other) noexcept;
  ThreadCpuClock& operator=(ThreadCpuClock&& other) noexcept;
  ThreadCpuClock(const ThreadCpuClock&) = delete;
  ThreadCpuClock& operator=(const ThreadCpuClock&) = delete;

  // User and system time the thread has had, in seconds. None when the system cannot tell, and
  // on Linux once the thread has ended (Windows keeps an ended thread's final time).
  std::optional<double> seconds() const;

 private:
  // Gives back what of_current_thread took for the clock (Windows: the handle).
  static void release(std::intptr_t id);

  std::intptr_t id_ = 0;  // Linux: the thread's clock id; Windows: a handle of the thread
  bool valid_ = false;
};

}  // namespace drovara::platform
