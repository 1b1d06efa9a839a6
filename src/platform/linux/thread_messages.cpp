/*
 * Gives a thread a message queue that other threads post to by kernel thread id and that can also
 * be waited on as a file descriptor. A process-wide map leads from the id to a weak reference to
 * the queue's state. A post looks the state up under the map's mutex, lets that go, then raises
 * the eventfd count and pushes under the state's own mutex. get() and peek() both take messages
 * through pop(), in posting order.
 */
#include "platform/thread_messages.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

namespace drovara::platform {

// The eventfd runs in semaphore mode and counts the queued messages, so it is readable exactly
// while the queue holds one; push and pop change both under `mu`.
struct ThreadMessageQueue::State {
  MessageThreadId id = 0;
  int event_fd = -1;
  std::mutex mu;
  std::deque<ThreadMessage> messages;

  std::optional<ThreadMessage> pop() {
    std::lock_guard lock(mu);
    if (messages.empty()) return std::nullopt;
    std::uint64_t one = 0;
    // Each read takes one off the count, not all of it: with three messages queued, two remain and
    // the descriptor stays readable.
    while (::read(event_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    ThreadMessage m = messages.front();
    messages.pop_front();
    return m;
  }
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<MessageThreadId, std::weak_ptr<ThreadMessageQueue::State>>& registry() {
  static std::map<MessageThreadId, std::weak_ptr<ThreadMessageQueue::State>> queues;
  return queues;
}

}  // namespace

MessageThreadId current_message_thread_id() { return static_cast<MessageThreadId>(::syscall(SYS_gettid)); }

bool post_thread_message(MessageThreadId id, std::uint32_t message, std::uintptr_t w, std::intptr_t l) {
  if (id == 0) return false;
  std::shared_ptr<ThreadMessageQueue::State> state;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(id);
    if (it == registry().end()) return false;
    state = it->second.lock();
  }
  if (!state) return false;
  std::lock_guard lock(state->mu);
  const std::uint64_t one = 1;
  ssize_t written = 0;
  while ((written = ::write(state->event_fd, &one, sizeof one)) < 0 && errno == EINTR) {
  }
  // The count is raised before the push, so a failed write leaves the queue as it was and the two
  // still agree.
  if (written != sizeof one) return false;
  state->messages.push_back({message, w, l});
  return true;
}

ThreadMessageQueue::ThreadMessageQueue() : state_(std::make_shared<State>()) {
  state_->id = current_message_thread_id();
  state_->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  // Without a descriptor the queue cannot signal: it stays unregistered, so posts to it fail and
  // get() reads a quit.
  if (state_->event_fd < 0) return;
  std::lock_guard lock(registry_mutex());
  // A second queue on the same thread replaces the first here, and later posts reach the newer
  // one.
  registry()[state_->id] = state_;
}

ThreadMessageQueue::~ThreadMessageQueue() {
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(state_->id);
    // A newer queue of the same thread may have taken over the id; its entry must stay.
    if (it != registry().end() && it->second.lock() == state_) registry().erase(it);
  }
  if (state_->event_fd >= 0) ::close(state_->event_fd);
}

MessageThreadId ThreadMessageQueue::thread_id() const { return state_->id; }

ThreadMessage ThreadMessageQueue::get() {
  if (state_->event_fd < 0) return {kMsgQuit, 0, 0};
  for (;;) {
    // Looks before it polls, and looks again after a wake-up, since another taker may have emptied
    // the queue or a signal cut the poll short.
    if (auto m = state_->pop()) return *m;
    pollfd p{state_->event_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return {kMsgQuit, 0, 0};
  }
}

std::optional<ThreadMessage> ThreadMessageQueue::peek() {
  if (state_->event_fd < 0) return std::nullopt;
  return state_->pop();
}

NativeHandle ThreadMessageQueue::wait_handle() const {
  return state_->event_fd < 0 ? kNoNativeHandle : static_cast<NativeHandle>(state_->event_fd);
}

}  // namespace drovara::platform
