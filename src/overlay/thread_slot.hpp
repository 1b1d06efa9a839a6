#pragma once
// The id of a thread that sleeps on its message queue, shared between the thread (it writes its id
// at start and 0 at exit) and the threads that wake it. Wake-ups go only to a non-zero id.

#include <cstdint>
#include <mutex>

#include "platform/thread_messages.hpp"

namespace drovara::overlay {

class ThreadIdSlot {
 public:
  void store(platform::MessageThreadId id) {
    std::lock_guard lock(mu_);
    id_ = id;
  }
  platform::MessageThreadId load() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  // Posts `message` with both parameters 0 when a thread is registered; false when none is or the
  // post failed.
  bool post(std::uint32_t message) const {
    const platform::MessageThreadId id = load();
    return id != 0 && platform::post_thread_message(id, message, 0, 0);
  }

 private:
  mutable std::mutex mu_;
  platform::MessageThreadId id_ = 0;
};

}  // namespace drovara::overlay
