#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/socket_handle.hpp"

namespace drovara::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::intptr_t handle_of(tcp::socket& s) { return static_cast<std::intptr_t>(s.native_handle()); }

// One wait over several accepted connections at once tells apart the quiet one from the ones
// that sent a byte or ended; the listener is ready while a connection waits to be accepted.
TEST(SocketWait, TellsQuietConnectionsFromOnesThatSentOrEnded) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto at = acceptor.local_endpoint();
  const std::vector<std::intptr_t> listener{static_cast<std::intptr_t>(acceptor.native_handle())};
  std::vector<std::uint8_t> ready(1, 1);

  // Nothing pending: the whole time passes and nothing is ready.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_readable(listener, ready, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  EXPECT_EQ(ready[0], 0);

  struct Case {
    const char* name;
    bool sends, ends;
    std::uint8_t ready;
  };
  const Case cases[] = {{"quiet", false, false, 0}, {"sent", true, false, 1}, {"ended", false, true, 1}};
  std::vector<tcp::socket> clients, accepted;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back(io).connect(at);
    ready.assign(1, 0);
    ASSERT_TRUE(wait_readable(listener, ready, 5000ms));
    EXPECT_EQ(ready[0], 1) << "a connection waits to be accepted";
    accepted.push_back(acceptor.accept());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].sends) asio::write(clients[i], asio::buffer("{", 1));
    if (cases[i].ends) clients[i].close();
  }
  std::vector<std::intptr_t> handles;
  for (auto& s : accepted) handles.push_back(handle_of(s));
  // The ready ones may come in over more than one wait on a busy machine.
  std::vector<std::uint8_t> seen(handles.size(), 0);
  for (int round = 0; round < 50 && (seen[1] == 0 || seen[2] == 0); ++round) {
    ready.assign(handles.size(), 0);
    ASSERT_TRUE(wait_readable(handles, ready, 100ms));
    for (std::size_t i = 0; i < seen.size(); ++i) seen[i] |= ready[i];
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen[i], cases[i].ready) << cases[i].name;
}

// Raised once, the limit stays where it was put: asking again changes nothing. On Linux it is at
// least the smaller of the hard limit and the wanted count (a soft limit above that is kept);
// Windows keeps no such limit.
TEST(SocketWait, TheDescriptorLimitIsRaisedTowardTheHardLimitOnce) {
  const auto raised = raise_descriptor_limit();
#ifdef _WIN32
  EXPECT_FALSE(raised.has_value());
#else
  ASSERT_TRUE(raised.has_value());
  EXPECT_GE(*raised, 1024u);
#endif
  EXPECT_EQ(raise_descriptor_limit(), raised);
}

}  // namespace
}  // namespace drovara::platform
