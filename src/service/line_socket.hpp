#pragma once
// One loopback TCP connection that carries protocol lines, with bounded waits, and the listening
// socket of the host. Boost.Asio does the work behind these classes; each connection runs its own
// small I/O context on the thread that reads and writes it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/protocol.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// 127.0.0.1:port, the only address the service uses.
struct ServiceAddress {
  std::uint16_t port = 0;
  std::string text() const;  // "127.0.0.1:48652"
};

class LineSocket {
 public:
  struct ConnectFailure {
    std::string message;
    bool refused = false;  // nobody listens at the address
  };

  // Connects to the address within `timeout`: "connection refused at {}: {}" (refused) or
  // "failed to connect to {}: {}".
  static util::Result<std::unique_ptr<LineSocket>, ConnectFailure> connect(const ServiceAddress& address, Millis timeout);

  struct Impl;
  explicit LineSocket(std::unique_ptr<Impl> impl);
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  // Reads one message into `out`. Each receive waits at most `receive_timeout`, and the whole
  // call never waits past `deadline`: bytes that keep trickling in do not extend it. A timed-out
  // read keeps the part of the line it has, and the next call goes on with it.
  ReadOutcome read_message(util::Json& out, Millis receive_timeout, std::optional<SteadyTime> deadline = std::nullopt);

  // Reads one message if one can be had without waiting: from the part of the stream already
  // received, or from what one receive finds waiting. timed_out when no whole line is there yet
  // (the part received stays, as with read_message). For a thread that watches many sockets and
  // reads a socket only when it is ready.
  ReadOutcome read_available(util::Json& out);

  // Writes one message and waits at most `send_timeout` for it to leave: "outgoing RPC message
  // exceeds 65536 bytes" (nothing sent) or "socket write error: {}".
  util::Status write_message(const util::Json& value, Millis send_timeout);
  // The same for a message already written as compact JSON text.
  util::Status write_text(std::string text, Millis send_timeout);
  // Writes raw bytes (tests speak broken protocol with it).
  util::Status write_raw(std::string_view bytes, Millis send_timeout);

  // Shuts both directions down. Safe from any thread: the reading thread sees the end of its
  // stream at its next (or current) wait.
  void shutdown();
  // The same, at once, from the thread that reads and writes the socket.
  void shutdown_now();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The host's listening socket on 127.0.0.1.
class LoopbackListener {
 public:
  enum class Kind { listener, in_use, failed };
  struct BindOutcome {
    Kind kind = Kind::failed;
    std::unique_ptr<LoopbackListener> listener;  // Kind::listener only
    std::string error;                           // Kind::failed only
  };

  // Binds 127.0.0.1:port (0 picks a free port) with SO_REUSEADDR (never SO_REUSEPORT: a second
  // listener must not share the port) and listens with a backlog of 128.
  static BindOutcome bind(std::uint16_t port);

  struct Impl;
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  ServiceAddress address() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovara::service
