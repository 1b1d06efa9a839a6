#pragma once
// The physical reference of the service benchmarks: a plain loopback TCP peer that answers every
// line it reads with a reply line (the line itself, or a fixed line of a chosen size), and a
// client connected to it. No JSON on either side.

#include <boost/asio.hpp>

#include <optional>
#include <string>
#include <thread>

namespace drovara::bench {

class LoopbackEcho {
 public:
  // `reply`: the line each request is answered with (ending in '\n'); none echoes the request.
  explicit LoopbackEcho(std::optional<std::string> reply = std::nullopt)
      : reply_(std::move(reply)), acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    peer_thread_ = std::thread([this] { serve(); });
    client_.connect(acceptor_.local_endpoint());
    client_.set_option(tcp::no_delay(true));
  }
  ~LoopbackEcho() {
    boost::system::error_code ec;
    client_.shutdown(tcp::socket::shutdown_both, ec);
    client_.close(ec);
    peer_thread_.join();
  }
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  // Writes `line` (ending in '\n') and reads one reply line.
  void round_trip(const std::string& line) {
    boost::asio::write(client_, boost::asio::buffer(line));
    const std::size_t n = boost::asio::read_until(client_, in_, '\n');
    in_.consume(n);
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void serve() {
    tcp::socket peer(io_);
    acceptor_.accept(peer);
    peer.set_option(tcp::no_delay(true));
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = boost::asio::read_until(peer, buf, '\n', ec);
      if (ec) return;
      if (reply_) {
        boost::asio::write(peer, boost::asio::buffer(*reply_), ec);
      } else {
        boost::asio::write(peer, boost::asio::buffer(buf.data(), n), ec);
      }
      buf.consume(n);
      if (ec) return;
    }
  }

  std::optional<std::string> reply_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  boost::asio::io_context client_io_;
  tcp::socket client_{client_io_};
  boost::asio::streambuf in_;
  std::thread peer_thread_;
};

}  // namespace drovara::bench
