#pragma once
// The backend's WebSocket client to the Stream Deck application: one plain TCP stream to a
// loopback port, text messages both ways. Only the session thread uses it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace drovara::deck::plugin {

struct WsRead {
  enum class Kind {
    timed_out,  // nothing complete yet; a partly read message is resumed by the next read
    text,
    ignored,    // a binary or pong message
    closed,     // the peer's close (answered) or a connection already closed
    failed,     // any other read error; `data` is its text
  };
  Kind kind = Kind::timed_out;
  std::string data;
};

// Incoming messages above this many bytes end the connection as a read error.
inline constexpr std::size_t kMaxIncomingMessage = 1024 * 1024;

// What the session needs of its connection; the WebSocket client is the one real kind.
class DeckConnection {
 public:
  virtual ~DeckConnection() = default;
  // Writes one text message and waits until it has left.
  virtual util::Status write_text(const std::string& text) = 0;
  // Waits at most `timeout` for one message. Pings are answered with equal pongs while reading,
  // and a close is answered before `closed` is reported.
  virtual WsRead read(std::chrono::milliseconds timeout) = 0;
};

class WebSocketClient final : public DeckConnection {
 public:
  // Connects to ws://127.0.0.1:{port}/ and completes the opening handshake, with TCP_NODELAY on
  // (a failure to set it is ignored). The error is the connection's own text.
  static util::Result<std::unique_ptr<WebSocketClient>> connect(std::uint16_t port);
  ~WebSocketClient() override;
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  util::Status write_text(const std::string& text) override;
  WsRead read(std::chrono::milliseconds timeout) override;

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovara::deck::plugin
