/*
 * Keeps a loopback listener busy with client sockets that connect and never send: each thread
 * fills its own queue, then drops its oldest socket for each new one, until it sees the stop flag
 * between two connects.
 */
#include "support/silent_flood.hpp"

#include <utility>

#include <boost/asio.hpp>

#include <deque>

namespace drovara::testing {

namespace asio = boost::asio;

SilentFlood::SilentFlood(std::uint16_t port, std::size_t held) {
  constexpr std::size_t kThreads = 4;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads_.emplace_back([this, port, each = held / kThreads] {
      asio::io_context io;
      const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
      // Declared after io, so the sockets are destroyed before the context they use.
      std::deque<asio::ip::tcp::socket> sockets;
      while (!stop_.load()) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(at, ec);
        if (ec) continue;
        opened_.fetch_add(1);
        sockets.push_back(std::move(s));
        if (sockets.size() > each) {
          sockets.pop_front();  // closed: its place is taken by a fresh one
        } else {
          held_.fetch_add(1);
        }
      }
    });
  }
}

SilentFlood::~SilentFlood() { stop(); }

void SilentFlood::stop() {
  stop_.store(true);
  for (auto& t : threads_) {
    // A thread is joined once only: the destructor calls this again after an explicit stop.
    if (t.joinable()) t.join();
  }
}

}  // namespace drovara::testing
