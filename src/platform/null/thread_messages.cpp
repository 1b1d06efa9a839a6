#include "platform/thread_messages.hpp"

// No thread messages: posts fail, and a reader sees a quit at once, so a message loop ends.
namespace drovara::platform {

struct ThreadMessageQueue::State {};

MessageThreadId current_message_thread_id() { return 0; }

bool post_thread_message(MessageThreadId, std::uint32_t, std::uintptr_t, std::intptr_t) { return false; }

ThreadMessageQueue::ThreadMessageQueue() = default;
ThreadMessageQueue::~ThreadMessageQueue() = default;
MessageThreadId ThreadMessageQueue::thread_id() const { return 0; }
ThreadMessage ThreadMessageQueue::get() { return {kMsgQuit, 0, 0}; }
std::optional<ThreadMessage> ThreadMessageQueue::peek() { return std::nullopt; }
NativeHandle ThreadMessageQueue::wait_handle() const { return kNoNativeHandle; }

}  // namespace drovara::platform
