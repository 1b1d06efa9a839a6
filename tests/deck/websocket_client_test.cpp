// The backend's WebSocket client against a Beast server on loopback: a message that arrives in
// pieces across read timeouts, pings answered with equal pongs, the close handshake, and the
// deadline of a write, and a read that fails on an oversized message.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdint>
#include <future>
#include <thread>

#include "deck/session.hpp"
#include "deck/websocket_client.hpp"

namespace drovara::deck::plugin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(WebSocketClient, APartlyReadMessageIsResumedAndPingsAndTheCloseAreAnswered) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::promise<void> first_part_missed;
  std::string pong, echoed;
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.text(true);
    ws.write_some(false, asio::buffer(std::string(R"({"event":)")));
    first_part_missed.get_future().wait();
    ws.write_some(true, asio::buffer(std::string(R"("keyDown"})")));
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    ws.ping("are you there");
    beast::flat_buffer buffer;
    ws.read(buffer);
    echoed = beast::buffers_to_string(buffer.data());
    ws.close(websocket::close_code::normal);
    try {
      for (;;) ws.read(buffer);
    } catch (const std::exception&) {
    }
  });

  auto client = WebSocketClient::connect(acceptor.local_endpoint().port());
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->read(kReadTimeout).kind, WsRead::Kind::timed_out);
  first_part_missed.set_value();
  WsRead message;
  for (int i = 0; i < 200 && message.kind == WsRead::Kind::timed_out; ++i) message = (*client)->read(kReadTimeout);
  EXPECT_EQ(message.kind, WsRead::Kind::text);
  EXPECT_EQ(message.data, R"({"event":"keyDown"})");
  // The ping is answered inside the next read.
  EXPECT_EQ((*client)->read(50ms).kind, WsRead::Kind::timed_out);
  ASSERT_TRUE((*client)->write_text("after the ping"));
  WsRead end;
  for (int i = 0; i < 200 && end.kind == WsRead::Kind::timed_out; ++i) end = (*client)->read(kReadTimeout);
  EXPECT_EQ(end.kind, WsRead::Kind::closed);
  server.join();
  EXPECT_EQ(pong, "are you there");
  EXPECT_EQ(echoed, "after the ping");
}

// An application that stops reading fills the connection's buffers; a write then gives up after
// its deadline instead of holding the session (and what it holds) for ever.
TEST(WebSocketClient, AWriteThatCannotLeaveFailsAfterItsDeadline) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::promise<void> done;
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    done.get_future().wait();  // reads nothing
  });
  auto client = WebSocketClient::connect(acceptor.local_endpoint().port());
  ASSERT_TRUE(client) << client.error().message;
  const std::string mebibyte(1024 * 1024, 'x');
  util::Status written;
  for (int i = 0; i < 256 && written; ++i) written = (*client)->write_text(mebibyte);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "WebSocket write did not complete within 1 s");
  EXPECT_EQ((*client)->read(kReadTimeout).kind, WsRead::Kind::closed);  // the connection is dropped
  done.set_value();
  server.join();
}

// A message over the cap fails the read, which closes the connection; an application that neither
// answers that close nor ends the connection leaves the failure a failure, not a clean close.
TEST(WebSocketClient, AnOversizedMessageIsAFailureEvenWhenItsCloseIsNeverAnswered) {
#if defined(_WIN32)
  GTEST_SKIP() << "this exchange does not end under Wine (cause not yet found); Linux runs it";
#else
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::promise<void> done;
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    // Only the frame's header, which announces the size: the reader refuses on it.
    const std::uint64_t size = kMaxIncomingMessage + 1;
    std::array<unsigned char, 10> header{0x81, 127};  // a final text frame, 64-bit length, unmasked
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
    asio::write(ws.next_layer(), asio::buffer(header));
    done.get_future().wait();  // reads nothing more: the close frame stays unanswered
  });
  auto client = WebSocketClient::connect(acceptor.local_endpoint().port());
  ASSERT_TRUE(client) << client.error().message;
  WsRead end;
  for (int i = 0; i < 200 && end.kind == WsRead::Kind::timed_out; ++i) end = (*client)->read(kReadTimeout);
  EXPECT_EQ(end.kind, WsRead::Kind::failed);
  EXPECT_FALSE(end.data.empty());
  done.set_value();
  server.join();
#endif
}

TEST(WebSocketClient, APortNobodyListensOnFailsWithTheSystemsText) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  auto client = WebSocketClient::connect(port);
  ASSERT_FALSE(client);
  EXPECT_FALSE(client.error().message.empty());
}

}  // namespace
}  // namespace drovara::deck::plugin
