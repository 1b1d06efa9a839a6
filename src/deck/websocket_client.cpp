#include "deck/websocket_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace drovara::deck::plugin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bounds of the waits on the application. Over loopback each takes microseconds; the bounds keep
// an application that stopped reading, or one that sent its close and keeps the connection open,
// from holding the backend, and the game buttons it holds, for ever.
constexpr std::chrono::seconds kConnectDeadline{5};      // connect and opening handshake
constexpr std::chrono::milliseconds kWriteDeadline{1000};
constexpr std::chrono::milliseconds kCloseDeadline{1000};  // from the application's close to the end

using Clock = std::chrono::steady_clock;
// Filled by a completion handler; shared, so a handler that runs after its waiter gave up
// writes into live memory.
using Outcome = std::shared_ptr<std::optional<error_code>>;

struct WebSocketClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  // One async read stays pending across the timed runs of the io_context, so a message that
  // arrives in pieces is taken up where the previous read gave up.
  bool read_pending = false;
  Outcome read_done = std::make_shared<std::optional<error_code>>();
  // The connection was dropped here: whatever ends a read now is the connection's end.
  bool ending = false;

  void start_read() {
    read_pending = true;
    read_done->reset();
    ws.async_read(buffer, [this, done = read_done](error_code ec, std::size_t) {
      read_pending = false;
      *done = ec;
    });
  }

  // Runs handlers until `outcome` is filled or the deadline passes; false on the deadline.
  bool run_until(const Outcome& outcome, Clock::time_point deadline) {
    while (!outcome->has_value()) {
      if (Clock::now() >= deadline) return false;
      io.restart();
      if (io.run_one_until(deadline) == 0 && !outcome->has_value() && io.stopped() && Clock::now() < deadline) {
        return false;  // nothing left that could fill it
      }
    }
    return true;
  }

  // Ends the connection without a further handshake; every pending operation completes, aborted.
  void drop() {
    ending = true;
    error_code ignored;
    ws.next_layer().close(ignored);
    io.restart();
    try {
      io.poll();
    } catch (const std::exception&) {
    }
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
  // The socket goes without a further closing handshake; a pending read is cancelled.
  impl_->drop();
}

util::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  const auto deadline = Clock::now() + kConnectDeadline;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto connected = std::make_shared<std::optional<error_code>>();
  impl->ws.next_layer().async_connect(endpoint, [connected](error_code ec) { *connected = ec; });
  if (!impl->run_until(connected, deadline)) {
    impl->drop();
    return util::fail("the connection did not complete within 5 s");
  }
  if (**connected) return util::fail((*connected)->message());
  error_code ec;
  impl->ws.next_layer().set_option(tcp::no_delay(true), ec);  // best effort
  impl->ws.read_message_max(kMaxIncomingMessage);
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);  // no extra headers
  }));
  auto shaken = std::make_shared<std::optional<error_code>>();
  impl->ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", [shaken](error_code e) { *shaken = e; });
  if (!impl->run_until(shaken, deadline)) {
    impl->drop();
    return util::fail("the WebSocket handshake did not complete within 5 s");
  }
  if (**shaken) return util::fail((*shaken)->message());
  impl->ws.text(true);
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

util::Status WebSocketClient::write_text(const std::string& text) {
  Impl& s = *impl_;
  // After the application's close nothing more may be sent, and the answer to it holds the write
  // side until the connection ends.
  if (!s.ws.is_open()) return util::fail("the WebSocket connection is closing");
  auto written = std::make_shared<std::optional<error_code>>();
  s.ws.async_write(asio::buffer(text), [written](error_code ec, std::size_t) { *written = ec; });
  // A read that completes meanwhile keeps its result for the next read().
  if (!s.run_until(written, Clock::now() + kWriteDeadline)) {
    s.drop();  // an application that reads nothing more is gone for this backend
    return util::fail("WebSocket write did not complete within 1 s");
  }
  if (**written) return util::fail((*written)->message());
  return {};
}

WsRead WebSocketClient::read(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (!s.read_done->has_value() && !s.read_pending) s.start_read();
  if (!s.read_done->has_value()) {
    s.io.restart();
    s.io.run_for(timeout);
  }
  // The pending read took the application's close and answered it; it now waits for the
  // application to end the connection, which one that keeps it open never does.
  // A read that failed on its own (a message too big) closes the same way and keeps its error.
  // Dropping it there aborts the read, and with it the read's own error: a close the application
  // never sent is that failure's close, not the application's, and is said as a failure.
  bool own_close_unanswered = false;
  if (!s.read_done->has_value() && !s.ws.is_open()) {
    if (!s.run_until(s.read_done, Clock::now() + kCloseDeadline)) {
      own_close_unanswered = s.ws.reason().code == websocket::close_code::none;
      s.drop();
    }
  }
  if (!s.read_done->has_value()) return {WsRead::Kind::timed_out, {}};
  const error_code ec = **s.read_done;
  s.read_done->reset();
  if (own_close_unanswered) {
    return {WsRead::Kind::failed,
            "the WebSocket read failed and the application did not end the connection within 1 s"};
  }
  if (ec == websocket::error::closed || ec == asio::error::operation_aborted || (ec && s.ending))
    return {WsRead::Kind::closed, {}};
  if (ec) return {WsRead::Kind::failed, ec.message()};
  WsRead result;
  if (s.ws.got_text()) {
    result.kind = WsRead::Kind::text;
    result.data = beast::buffers_to_string(s.buffer.data());
  } else {
    result.kind = WsRead::Kind::ignored;
  }
  s.buffer.consume(s.buffer.size());
  return result;
}

}  // namespace drovara::deck::plugin
