#include "support/keyless_flood.hpp"

#include <boost/asio.hpp>

#include <array>
#include <memory>
#include <string>

namespace drovara::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The product's hello with a nonce of the right length: the server answers it with its proof.
const std::string kHello =
    "{\"client_nonce\":\"" + std::string(64, 'a') + "\",\"cmd\":\"hello\",\"product\":\"com.fenwardesoftware.drovara\","
    "\"protocol\":4}\n";

// One place of the flood: connect, say its part, read until the server drops it, and connect
// again at once. Everything runs as handlers of one thread's I/O context, so no place waits for
// another's connect.
class Place : public std::enable_shared_from_this<Place> {
 public:
  Place(asio::io_context& io, tcp::endpoint at, std::size_t kind, std::atomic<std::uint64_t>& opened,
        std::atomic<std::uint64_t>& dropped, std::atomic<std::size_t>& held)
      : io_(io), at_(at), kind_(kind), opened_(opened), dropped_(dropped), held_(held) {}

  void open() {
    socket_ = std::make_unique<tcp::socket>(io_);
    socket_->async_connect(at_, [self = shared_from_this()](const error_code& ec) { self->connected(ec); });
  }

 private:
  void connected(const error_code& ec) {
    if (ec) return open();  // a full queue, a listener gone: tried again at once
    opened_.fetch_add(1);
    held_.fetch_add(1);
    const std::size_t said = kind_ == 0 ? kHello.size() : kind_ == 1 ? kHello.size() / 2 : 0;
    error_code ignored;
    if (said > 0) asio::write(*socket_, asio::buffer(kHello.data(), said), ignored);
    read();
  }

  void read() {
    socket_->async_read_some(asio::buffer(sink_), [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (!ec) return self->read();  // the server's challenge: the proof never follows
      self->held_.fetch_sub(1);
      if (ec == asio::error::operation_aborted) return;  // the flood ends
      self->dropped_.fetch_add(1);
      self->open();
    });
  }

  asio::io_context& io_;
  tcp::endpoint at_;
  std::size_t kind_;  // 0 a whole hello, 1 half a hello, 2 nothing
  std::atomic<std::uint64_t>& opened_;
  std::atomic<std::uint64_t>& dropped_;
  std::atomic<std::size_t>& held_;
  std::unique_ptr<tcp::socket> socket_;
  std::array<char, 1024> sink_{};
};

}  // namespace

KeylessFlood::KeylessFlood(std::uint16_t port, std::size_t held, std::chrono::seconds limit) {
  constexpr std::size_t kThreads = 4;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads_.emplace_back([this, port, limit, t, each = held / kThreads] {
      asio::io_context io;
      const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
      for (std::size_t i = 0; i < each; ++i) {
        std::make_shared<Place>(io, at, (t + i) % 3, opened_, dropped_, held_)->open();
      }
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!stop_.load() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(20));
      // Dropping the context closes every socket and frees every place with its handlers.
    });
  }
}

KeylessFlood::~KeylessFlood() { stop(); }

void KeylessFlood::stop() {
  stop_.store(true);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace drovara::testing
