#pragma once
// A multi-producer channel: any number of senders, one or more receivers, FIFO order. Closing
// wakes every receiver; values sent before the close are still received.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace drovara::util {

template <class T>
class Channel {
 public:
  Channel() = default;
  // Room for `capacity` unread values; try_send refuses beyond it (send does not look).
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // False when the channel is closed or full; the value is dropped, the sender never waits.
  bool try_send(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // False when the channel is closed (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until a value arrives; none once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  // Waits at most `timeout` (real time).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::size_t capacity_ = static_cast<std::size_t>(-1);
  bool closed_ = false;
};

}  // namespace drovara::util
