#pragma once
// The guard's worker threads, kept for the guard's lifetime. A scan or pre-warm runs on an idle
// worker; a new worker is made only while every one is busy (a let-go scan still running beside
// its successor, a pre-warm beside a scan). Ending a thread after each scan made the loop's next
// step wait in its join for the thread's teardown, which on a busy machine (and far more under
// the address sanitizer, which hands the thread's stack and shadow back to the system there)
// took from tens of milliseconds to seconds, with the state lock held.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drovara::collision::guard {

class GuardWorkers {
 public:
  GuardWorkers() = default;
  // Lets the running tasks and those already handed in finish, then joins every worker.
  ~GuardWorkers();
  GuardWorkers(const GuardWorkers&) = delete;
  GuardWorkers& operator=(const GuardWorkers&) = delete;

  // Starts `task` at once on an idle worker, or on a new one; never waits for a running task.
  // A failure to make a thread propagates (std::system_error), as std::thread's does.
  void run(std::function<void()> task);
  std::size_t worker_count() const;

 private:
  void work();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_: workers waiting for a task
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // touched only by the owner's thread
};

}  // namespace drovara::collision::guard
