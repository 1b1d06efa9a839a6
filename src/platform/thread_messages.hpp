#pragma once
// Thread message queues: a thread creates a queue for itself, any thread posts small messages to
// it by the owner's thread id. Windows uses the thread's own message queue (PostThreadMessageW,
// GetMessageW); Linux keeps the messages in-process and signals them through an eventfd, so the
// owner can wait on its queue and another descriptor (an X connection) together.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/native_handle.hpp"

namespace drovara::platform {

// A thread's id as the messages address it: the Windows thread id, the Linux task id. 0 is none.
using MessageThreadId = std::uint32_t;

// The message numbers this project uses, the same on every platform.
inline constexpr std::uint32_t kMsgHotkey = 0x0312;     // WM_HOTKEY
inline constexpr std::uint32_t kMsgQuit = 0x0012;       // WM_QUIT
inline constexpr std::uint32_t kMsgHudWake = 0x8007;    // WM_APP + 7: the HUD has commands waiting
inline constexpr std::uint32_t kMsgRebindHotkeys = 0x800B;  // WM_APP + 11: hotkey texts changed

struct ThreadMessage {
  std::uint32_t message = 0;
  std::uintptr_t w = 0;
  std::intptr_t l = 0;
  friend bool operator==(const ThreadMessage&, const ThreadMessage&) = default;
};

// The calling thread's id.
MessageThreadId current_message_thread_id();

// Queues a message for the thread `id`. False when no live queue has that id (or id is 0).
bool post_thread_message(MessageThreadId id, std::uint32_t message, std::uintptr_t w = 0, std::intptr_t l = 0);

// The calling thread's queue. Only the thread that created it reads it; messages posted before it
// exists are not received. On Windows, window messages met while reading are dispatched to their
// windows and never returned.
class ThreadMessageQueue {
 public:
  ThreadMessageQueue();
  ~ThreadMessageQueue();
  ThreadMessageQueue(const ThreadMessageQueue&) = delete;
  ThreadMessageQueue& operator=(const ThreadMessageQueue&) = delete;

  MessageThreadId thread_id() const;
  // Blocks until a message arrives. A failed wait reads as a quit message.
  ThreadMessage get();
  // Takes the next message without waiting.
  std::optional<ThreadMessage> peek();
  // A descriptor that is readable while messages are waiting (Linux); kNoNativeHandle elsewhere.
  NativeHandle wait_handle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drovara::platform
