#include "deck/websocket_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace drovara::deck::plugin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WebSocketClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  // One async read stays pending across the timed runs of the io_context, so a message that
  // arrives in pieces is taken up where the previous read gave up.
  bool read_pending = false;
  std::optional<error_code> read_done;

  void start_read() {
    read_pending = true;
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      read_pending = false;
      read_done = ec;
    });
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
  // The socket goes without a further closing handshake; a pending read is cancelled.
  error_code ignored;
  impl_->ws.next_layer().close(ignored);
  impl_->io.restart();
  try {
    impl_->io.poll();
  } catch (const std::exception&) {
  }
}

util::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->ws.next_layer().connect(endpoint, ec);
  if (ec) return util::fail(ec.message());
  impl->ws.next_layer().set_option(tcp::no_delay(true), ec);  // best effort
  impl->ws.read_message_max(kMaxIncomingMessage);
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);  // no extra headers
  }));
  impl->ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
  if (ec) return util::fail(ec.message());
  impl->ws.text(true);
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

util::Status WebSocketClient::write_text(const std::string& text) {
  Impl& s = *impl_;
  std::optional<error_code> written;
  s.ws.async_write(asio::buffer(text), [&written](error_code ec, std::size_t) { written = ec; });
  // A read that completes meanwhile keeps its result for the next read().
  while (!written) {
    s.io.restart();
    if (s.io.run_one() == 0 && !written) return util::fail("WebSocket write did not complete");
  }
  if (*written) return util::fail(written->message());
  return {};
}

WsRead WebSocketClient::read(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (!s.read_done && !s.read_pending) s.start_read();
  if (!s.read_done) {
    s.io.restart();
    s.io.run_for(timeout);
  }
  if (!s.read_done) return {WsRead::Kind::timed_out, {}};
  const error_code ec = *s.read_done;
  s.read_done.reset();
  if (ec == websocket::error::closed || ec == asio::error::operation_aborted) return {WsRead::Kind::closed, {}};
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
