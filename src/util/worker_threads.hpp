#pragma once
// Worker threads kept for their owner's lifetime, for background work the control loop hands out
// (the guard's scans and pre-warms, the service-stop index builds). A task runs on an idle
// worker; a new worker is made only while every one is busy (a let-go scan still running beside
// its successor, a pre-warm beside a scan). Ending a thread after each task made the loop's next
// cycle wait in its join for the thread's teardown, which on a busy machine (and far more under
// the address sanitizer, which hands the thread's stack and shadow back to the system there)
// took from tens of milliseconds to seconds, with the state lock held.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drovara::util {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  // Lets the running tasks and those already handed in finish, then joins every worker.
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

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

}  // namespace drovara::util
