/*
 * Keeps each thread clock's id with one owner: a move clears the source's valid_, so its
 * destructor releases nothing.
 */
#include "platform/thread_cpu_time.hpp"

#include <utility>

namespace drovara::platform {

ThreadCpuClock::~ThreadCpuClock() {
  if (valid_) release(id_);
}

ThreadCpuClock::ThreadCpuClock(ThreadCpuClock&& other) noexcept
    : id_(other.id_), valid_(std::exchange(other.valid_, false)) {}

ThreadCpuClock& ThreadCpuClock::operator=(ThreadCpuClock&& other) noexcept {
  // A self-move would release the id and then go on using it.
  if (this != &other) {
    if (valid_) release(id_);
    id_ = other.id_;
    valid_ = std::exchange(other.valid_, false);
  }
  return *this;
}

}  // namespace drovara::platform
