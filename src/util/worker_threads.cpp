#include "util/worker_threads.hpp"

#include <utility>

namespace drovara::util {

WorkerThreads::~WorkerThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerThreads::run(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    // Each waiting task has a worker of its own: one already idle, or a new one. Only this
    // thread hands tasks in, so the idle count can only grow until the task is queued.
    spawn = tasks_.size() + 1 > idle_;
  }
  // Made before the task is queued: a thread that cannot be made leaves nothing behind.
  if (spawn) threads_.emplace_back([this] { work(); });
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

std::size_t WorkerThreads::worker_count() const { return threads_.size(); }

void WorkerThreads::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, with nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();  // the owners' tasks catch their own failures
    task = nullptr;
    lock.lock();
  }
}

}  // namespace drovara::util
