/*
 * Exercises the channel across threads: delivery from several producers, draining after close, and
 * waking a blocked receiver.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace drovara::util {
namespace {

TEST(Channel, ManyProducersNothingLostAndCloseDrains) {
  Channel<int> ch;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&ch, p] {
      // Each producer sends its own range, together 0 to 3999, so a lost or repeated value shows
      // in its counter.
      for (int i = 0; i < 1000; ++i) ch.send(p * 1000 + i);
    });
  for (auto& t : producers) t.join();
  ch.close();
  EXPECT_FALSE(ch.send(-1));
  std::vector<int> seen(4000, 0);
  while (auto v = ch.recv()) ++seen[static_cast<std::size_t>(*v)];
  for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(Channel, CloseWakesAWaitingReceiver) {
  Channel<int> ch;
  std::thread t([&] { EXPECT_FALSE(ch.recv()); });
  // Gives the receiver time to block first; the expectation holds in either order.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ch.close();
  t.join();
  EXPECT_FALSE(ch.recv_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace drovara::util
