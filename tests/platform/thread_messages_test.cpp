/*
 * Exercises the per-thread message queue from both ends: the thread that owns a ThreadMessageQueue
 * reads, and posts reach it by thread id. QueueThread runs such an owner in the background,
 * publishes its id before the constructor returns and collects what it reads under a mutex, so a
 * test can post, wait for a count and compare. Other tests keep the queue on the test thread
 * itself or post to a thread that has ended, and on Linux the queue's wait handle is polled as
 * well.
 */
#include "platform/thread_messages.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#ifdef __linux__
#include <poll.h>
#endif

namespace drovara::platform {
namespace {

// A thread that owns a queue and hands every message it reads back, until a quit.
class QueueThread {
 public:
  QueueThread() {
    thread_ = std::thread([this] {
      ThreadMessageQueue queue;
      id_.set_value(queue.thread_id());
      for (;;) {
        ThreadMessage m = queue.get();
        std::promise<void>* seen = nullptr;
        {
          std::lock_guard lock(mu_);
          received_.push_back(m);
          // For a given expected_ the size matches once, so done_ is set a single time; the
          // initial 0 never matches after a push. The promise is fulfilled outside the lock, so
          // the woken waiter can take mu_ at once.
          if (received_.size() == expected_) seen = &done_;
        }
        if (seen != nullptr) seen->set_value();
        if (m.message == kMsgQuit) return;
      }
    });
    // Blocks until the thread has built its queue, so a post made right after construction finds a
    // queue to land in.
    id = id_.get_future().get();
  }
  ~QueueThread() {
    if (thread_.joinable()) {
      post_thread_message(id, kMsgQuit);
      thread_.join();
    }
  }
  // Waits until `count` messages have been read.
  std::vector<ThreadMessage> wait_for(std::size_t count) {
    std::future<void> f;
    {
      std::lock_guard lock(mu_);
      expected_ = count;
      if (received_.size() >= count) return received_;
      // get_future() throws on a second call for the same promise, so one object can take this
      // slow path only once.
      f = done_.get_future();
    }
    f.wait();
    std::lock_guard lock(mu_);
    return received_;
  }
  void join() { thread_.join(); }

  MessageThreadId id = 0;

 private:
  std::promise<MessageThreadId> id_;
  std::mutex mu_;
  std::vector<ThreadMessage> received_;
  std::size_t expected_ = 0;
  std::promise<void> done_;
  std::thread thread_;
};

TEST(ThreadMessages, ProjectMessageNumbers) {
  EXPECT_EQ(kMsgHotkey, 0x0312u);
  EXPECT_EQ(kMsgQuit, 0x0012u);
  EXPECT_EQ(kMsgHudWake, 0x8007u);
  EXPECT_EQ(kMsgRebindHotkeys, 0x800Bu);
}

TEST(ThreadMessages, ArriveInOrderWithTheirParametersAcrossThreads) {
  QueueThread owner;
  ASSERT_NE(owner.id, 0u);
  EXPECT_NE(owner.id, current_message_thread_id());
  ASSERT_TRUE(post_thread_message(owner.id, kMsgHudWake, 1, -2));
  ASSERT_TRUE(post_thread_message(owner.id, kMsgRebindHotkeys, 3, 4));
  ASSERT_TRUE(post_thread_message(owner.id, kMsgHotkey, 2, 0));
  ASSERT_TRUE(post_thread_message(owner.id, kMsgQuit));
  const auto got = owner.wait_for(4);
  owner.join();
  const std::vector<ThreadMessage> want{
      {kMsgHudWake, 1, -2}, {kMsgRebindHotkeys, 3, 4}, {kMsgHotkey, 2, 0}, {kMsgQuit, 0, 0}};
  EXPECT_EQ(got, want);
}

TEST(ThreadMessages, PostToNoOrAnEndedQueueFails) {
  EXPECT_FALSE(post_thread_message(0, kMsgHudWake));
  MessageThreadId ended = 0;
  // The queue is destroyed as the lambda returns, so after join() the id names a thread that had a
  // queue and has none.
  std::thread([&] {
    ThreadMessageQueue queue;
    ended = queue.thread_id();
  }).join();
  ASSERT_NE(ended, 0u);
  EXPECT_FALSE(post_thread_message(ended, kMsgHudWake));
}

TEST(ThreadMessages, PeekTakesWithoutWaiting) {
  ThreadMessageQueue queue;
  EXPECT_EQ(queue.thread_id(), current_message_thread_id());
  EXPECT_EQ(queue.peek(), std::nullopt);
  ASSERT_TRUE(post_thread_message(queue.thread_id(), kMsgHudWake, 7, 8));
  ASSERT_TRUE(post_thread_message(queue.thread_id(), kMsgRebindHotkeys));
  EXPECT_EQ(queue.peek(), (ThreadMessage{kMsgHudWake, 7, 8}));
  EXPECT_EQ(queue.get(), (ThreadMessage{kMsgRebindHotkeys, 0, 0}));
  EXPECT_EQ(queue.peek(), std::nullopt);
}

#ifdef __linux__
bool readable(NativeHandle handle) {
  pollfd p{static_cast<int>(handle), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ThreadMessages, WaitHandleIsReadableExactlyWhileMessagesWait) {
  ThreadMessageQueue queue;
  ASSERT_NE(queue.wait_handle(), kNoNativeHandle);
  EXPECT_FALSE(readable(queue.wait_handle()));
  ASSERT_TRUE(post_thread_message(queue.thread_id(), kMsgHudWake));
  ASSERT_TRUE(post_thread_message(queue.thread_id(), kMsgHudWake));
  EXPECT_TRUE(readable(queue.wait_handle()));
  ASSERT_TRUE(queue.peek().has_value());
  // One of the two messages is left, so the handle must stay readable until the second is taken.
  EXPECT_TRUE(readable(queue.wait_handle()));
  ASSERT_TRUE(queue.peek().has_value());
  EXPECT_FALSE(readable(queue.wait_handle()));
}
#endif

}  // namespace
}  // namespace drovara::platform
