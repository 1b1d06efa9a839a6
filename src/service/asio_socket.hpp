#pragma once
// Internal to the service module: the Asio objects behind LineSocket and LoopbackListener.
// Included only by the module's .cpp files, so Boost stays out of its public headers.

#include <boost/asio.hpp>

#include <array>
#include <memory>
#include <string>

#include "service/line_socket.hpp"
#include "service/quick_json_reader.hpp"

namespace drovara::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Runs `io` until `done` or `deadline`. On the deadline the socket's operations are cancelled
// and their handlers run before it returns false, so no handler outlives the caller's frame.
template <class Cancellable>
bool run_until(asio::io_context& io, Cancellable& object, const bool& done, SteadyTime deadline) {
  io.restart();
  while (!done) {
    if (io.run_one_until(deadline) == 0 && !done) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      io.restart();
    }
  }
  if (done) return true;
  error_code ignored;
  object.cancel(ignored);
  io.restart();
  while (!done) io.run_one();
  return false;
}

struct LineSocket::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  LineAssembler lines;
  // Kept from one message to the next with their capacity: see QuickJsonReader.
  std::string line;
  QuickJsonReader reader;
  std::array<char, kReceiveBufferBytes> chunk{};
  bool eof = false;

  // Per-connection options of an accepted or connected socket; failures are ignored.
  void configure() {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }
};

struct LoopbackListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};

  // Waits for the next connection. Returns it, or null with `ec` set (operation_aborted after
  // cancel_soon()).
  std::unique_ptr<LineSocket::Impl> accept(error_code& ec);
  // The next connection already waiting, without waiting: null with `ec` would_block when
  // there is none. The acceptor must be in non-blocking mode.
  std::unique_ptr<LineSocket::Impl> try_accept(error_code& ec);
  // Makes a waiting or the next accept() return operation_aborted. Safe from any thread.
  void cancel_soon() {
    asio::post(io, [this] {
      error_code ignored;
      acceptor.cancel(ignored);
    });
  }
};

}  // namespace drovara::service
