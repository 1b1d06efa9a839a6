#include "platform/thread_messages.hpp"

#include <windows.h>

namespace drovara::platform {

struct ThreadMessageQueue::State {
  MessageThreadId id = 0;
};

namespace {

// A message for a window goes to its window procedure; true when `msg` was one.
bool dispatch_window_message(const MSG& msg) {
  if (msg.hwnd == nullptr) return false;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
  return true;
}

ThreadMessage from_msg(const MSG& msg) {
  return {msg.message, static_cast<std::uintptr_t>(msg.wParam), static_cast<std::intptr_t>(msg.lParam)};
}

}  // namespace

MessageThreadId current_message_thread_id() { return GetCurrentThreadId(); }

bool post_thread_message(MessageThreadId id, std::uint32_t message, std::uintptr_t w, std::intptr_t l) {
  if (id == 0) return false;
  return PostThreadMessageW(id, message, static_cast<WPARAM>(w), static_cast<LPARAM>(l)) != 0;
}

ThreadMessageQueue::ThreadMessageQueue() : state_(std::make_shared<State>()) {
  // Windows gives a thread its queue on its first call of a message function; a peek makes it
  // exist now, so posts from other threads succeed from here on.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  state_->id = GetCurrentThreadId();
}

// The system queue lives as long as the thread.
ThreadMessageQueue::~ThreadMessageQueue() = default;

MessageThreadId ThreadMessageQueue::thread_id() const { return state_->id; }

ThreadMessage ThreadMessageQueue::get() {
  for (;;) {
    MSG msg{};
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return {WM_QUIT, static_cast<std::uintptr_t>(msg.wParam), 0};
    if (got < 0) return {WM_QUIT, 0, 0};
    if (!dispatch_window_message(msg)) return from_msg(msg);
  }
}

std::optional<ThreadMessage> ThreadMessageQueue::peek() {
  MSG msg{};
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != 0) {
    if (!dispatch_window_message(msg)) return from_msg(msg);
  }
  return std::nullopt;
}

NativeHandle ThreadMessageQueue::wait_handle() const { return kNoNativeHandle; }

}  // namespace drovara::platform
