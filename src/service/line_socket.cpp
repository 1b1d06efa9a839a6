/*
 * Connecting, read_message and write_raw turn asynchronous socket operations into bounded waits:
 * each starts one operation, keeps its outcome in local variables and lets run_until drive the
 * connection's own I/O context until the operation ends or the time is up. Received bytes go from
 * a fixed chunk into a line assembler, and both read methods look there for a whole line before
 * they touch the socket. The end of the stream is noted in a flag, so lines received ahead of it
 * are still handed out. The listener configures accepted peers the same way as outgoing
 * connections.
 */
#include "service/line_socket.hpp"

#include <fmt/format.h>

#include "platform/socket_handle.hpp"
#include "service/asio_socket.hpp"
#include "util/json.hpp"

namespace drovara::service {
namespace {

SteadyTime now() { return std::chrono::steady_clock::now(); }

}  // namespace

std::string ServiceAddress::text() const { return fmt::format("127.0.0.1:{}", port); }

util::Result<std::unique_ptr<LineSocket>, LineSocket::ConnectFailure> LineSocket::connect(const ServiceAddress& address,
                                                                                          Millis timeout) {
  auto impl = std::make_unique<Impl>();
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), address.port);
  bool done = false;
  error_code ec;
  // The handler writes to locals of this call by reference, so it must not be left pending once
  // the function returns. The read and write below rely on the same rule.
  impl->socket.async_connect(endpoint, [&](const error_code& e) {
    ec = e;
    done = true;
  });
  if (!run_until(impl->io, impl->socket, done, now() + timeout)) {
    return util::unexpected(ConnectFailure{fmt::format("failed to connect to {}: connection timed out after {} ms",
                                                       address.text(), timeout.count()),
                                           false});
  }
  // Only this case sets the refused flag, which lets a caller tell "nobody listens" from a timeout
  // or another failure without comparing texts.
  if (ec == asio::error::connection_refused) {
    return util::unexpected(ConnectFailure{fmt::format("connection refused at {}: {}", address.text(), ec.message()), true});
  }
  if (ec) return util::unexpected(ConnectFailure{fmt::format("failed to connect to {}: {}", address.text(), ec.message()), false});
  platform::set_socket_not_inherited(impl->socket.native_handle());
  impl->configure();
  return std::make_unique<LineSocket>(std::move(impl));
}

LineSocket::LineSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineSocket::~LineSocket() = default;

namespace {

// The next whole line already received, or none while the line is still incomplete.
std::optional<ReadOutcome> take_line(LineSocket::Impl& s, util::Json& out) {
  // Whole lines come before the end-of-stream check: if the peer sends two lines and closes, both
  // are returned first and only then closed. An unfinished line left at the end is not delivered.
  switch (s.lines.take(s.line)) {
    case LineAssembler::Take::line:
      return parse_message(s.line, out, s.reader);
    case LineAssembler::Take::too_long:
      return ReadOutcome{ReadStatus::too_long, {}};
    case LineAssembler::Take::need_more:
      break;
  }
  if (s.eof) return ReadOutcome{ReadStatus::closed, {}};
  return std::nullopt;
}

}  // namespace

ReadOutcome LineSocket::read_message(util::Json& out, Millis receive_timeout, std::optional<SteadyTime> deadline) {
  Impl& s = *impl_;
  for (;;) {
    // One receive can bring several lines, so a later call may be answered from here without any
    // wait.
    if (auto taken = take_line(s, out)) return std::move(*taken);
    const SteadyTime t = now();
    // The receive window starts anew on each pass, while the deadline stays fixed. With a window
    // of 500 ms and a deadline 200 ms away the wait is 200 ms; a window of zero or a past deadline
    // times out before anything is received.
    SteadyTime until = t + receive_timeout;
    if (deadline && *deadline < until) until = *deadline;
    if (t >= until) return {ReadStatus::timed_out, {}};

    bool done = false;
    error_code ec;
    std::size_t n = 0;
    s.socket.async_read_some(asio::buffer(s.chunk), [&](const error_code& e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    const bool in_time = run_until(s.io, s.socket, done, until);
    // Bytes are stored before the error is looked at, so those that arrive just as the time runs
    // out stay available for the next call.
    if (n > 0) s.lines.feed(std::string_view(s.chunk.data(), n));
    if (!ec) continue;
    // An abort counts as a timeout only when the time really ran out; an abort within the time
    // means the socket was stopped, and is handled below as the end of the stream.
    if (!in_time && ec == asio::error::operation_aborted) return {ReadStatus::timed_out, {}};
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::shut_down) {
      // Going round once more lets take_line hand out a buffered line before it reports closed.
      s.eof = true;
      continue;
    }
    return {ReadStatus::io_error, ec.message()};
  }
}

ReadOutcome LineSocket::read_available(util::Json& out) {
  Impl& s = *impl_;
  for (bool received = false;; received = true) {
    if (auto taken = take_line(s, out)) return std::move(*taken);
    // At most one successful receive is made per call, so a peer that keeps sending cannot hold
    // the thread. If that receive brings half a line, the half stays in the assembler and the
    // result is timed_out.
    if (received) return {ReadStatus::timed_out, {}};
    error_code ec;
    s.socket.non_blocking(true, ec);
    // If the mode could not be switched, the receive is skipped, since it might block, and the
    // error from the switch is judged below.
    const std::size_t n = ec ? 0 : s.socket.read_some(asio::buffer(s.chunk), ec);
    error_code ignored;
    // Blocking mode is restored whatever the receive gave, and into a separate variable so that
    // the receive's own error survives.
    s.socket.non_blocking(false, ignored);
    if (n > 0) s.lines.feed(std::string_view(s.chunk.data(), n));
    if (!ec) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
      return {ReadStatus::timed_out, {}};
    }
    if (ec == asio::error::eof || ec == asio::error::shut_down || ec == asio::error::bad_descriptor) {
      s.eof = true;
      continue;
    }
    return {ReadStatus::io_error, ec.message()};
  }
}

util::Status LineSocket::write_message(const util::Json& value, Millis send_timeout) {
  auto line = encode_message(value);
  if (!line) return util::unexpected(std::move(line).error());
  return write_raw(*line, send_timeout);
}

util::Status LineSocket::write_text(std::string text, Millis send_timeout) {
  auto line = frame_message(std::move(text));
  if (!line) return util::unexpected(std::move(line).error());
  return write_raw(*line, send_timeout);
}

util::Status LineSocket::write_raw(std::string_view bytes, Millis send_timeout) {
  Impl& s = *impl_;
  bool done = false;
  error_code ec;
  asio::async_write(s.socket, asio::buffer(bytes.data(), bytes.size()), [&](const error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  // One time limit covers the whole buffer, however many partial sends it takes. After a timeout
  // part of the line may already have left, so a further message on this connection would run into
  // that fragment.
  if (!run_until(s.io, s.socket, done, now() + send_timeout)) {
    return util::fail(fmt::format("socket write error: send timed out after {} ms", send_timeout.count()));
  }
  if (ec) return util::fail("socket write error: " + ec.message());
  return {};
}


void LineSocket::shutdown() {
  Impl* s = impl_.get();
  // Posting moves the work to the thread that runs the context, because an Asio socket must not be
  // used from two threads at once. It takes effect when that context next runs, and the LineSocket
  // must stay alive during this call.
  asio::post(s->io, [s] {
    error_code ignored;
    s->socket.shutdown(tcp::socket::shutdown_both, ignored);
  });
}

void LineSocket::shutdown_now() {
  error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

std::unique_ptr<LineSocket::Impl> LoopbackListener::Impl::accept(error_code& ec) {
  auto peer = std::make_unique<LineSocket::Impl>();
  bool done = false;
  acceptor.async_accept(peer->socket, [&](const error_code& e) {
    ec = e;
    done = true;
  });
  // A context that has run out of work counts as stopped, and run_one would then return at once
  // without handling anything, making the loop spin. The wait has no time limit and ends only when
  // the accept completes or fails.
  io.restart();
  while (!done) io.run_one();
  if (ec) return nullptr;
  platform::set_socket_not_inherited(peer->socket.native_handle());
  peer->configure();
  return peer;
}

std::unique_ptr<LineSocket::Impl> LoopbackListener::Impl::try_accept(error_code& ec) {
  auto peer = std::make_unique<LineSocket::Impl>();
  // The peer is discarded on any error, so a null result always comes with the reason in ec.
  acceptor.accept(peer->socket, ec);
  if (ec) return nullptr;
  platform::set_socket_not_inherited(peer->socket.native_handle());
  peer->configure();
  return peer;
}

LoopbackListener::BindOutcome LoopbackListener::bind(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  // The outcome starts as failed, so the early returns below only need to fill in the error text.
  BindOutcome out;
  error_code ec;
  impl->acceptor.open(tcp::v4(), ec);
  if (ec) {
    out.error = "socket() failed: " + ec.message();
    return out;
  }
  platform::set_socket_not_inherited(impl->acceptor.native_handle());
  // Lets a restarted host bind at once while old connections sit in TIME_WAIT. Unlike
  // SO_REUSEPORT it does not let a second listener share the port on Linux.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) {
    out.error = "setsockopt(SO_REUSEADDR) failed: " + ec.message();
    return out;
  }
  impl->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  // Windows can answer "access denied" when another socket holds the port exclusively, so both
  // codes mean that the port is taken. The error text stays empty for this kind.
  if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
    out.kind = Kind::in_use;
    return out;
  }
  if (ec) {
    out.error = fmt::format("bind(127.0.0.1:{}) failed: {}", port, ec.message());
    return out;
  }
  impl->acceptor.listen(128, ec);
  if (ec) {
    out.error = "listen() failed: " + ec.message();
    return out;
  }
  out.kind = Kind::listener;
  out.listener = std::make_unique<LoopbackListener>(std::move(impl));
  return out;
}

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackListener::~LoopbackListener() = default;

ServiceAddress LoopbackListener::address() const {
  error_code ec;
  // Asking the socket gives the real port even when bind was called with 0 and the system chose
  // one. Port 0 in the result means the query failed.
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ServiceAddress{ec ? std::uint16_t{0} : endpoint.port()};
}

}  // namespace drovara::service
