#pragma once
// The Stream Deck application as far as a backend meets it: a WebSocket server on a loopback
// port of its own that takes one connection, keeps every text the backend sends, sends the texts
// it is given in order, and closes the connection as the application does when it quits.
// Boost stays in the .cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace drovara::tools {

class DeckAppStandIn {
 public:
  // Listening on 127.0.0.1 at a free port.
  static util::Result<std::unique_ptr<DeckAppStandIn>> start();
  // Closes the connection as close() does when it is still open, then ends the server.
  ~DeckAppStandIn();
  DeckAppStandIn(const DeckAppStandIn&) = delete;
  DeckAppStandIn& operator=(const DeckAppStandIn&) = delete;

  std::uint16_t port() const;
  // Written once the backend has connected, in the order given.
  void send(std::string text);
  // Every text message the backend has sent so far, in order.
  std::vector<std::string> received() const;
  // Sends the close message (normal closure) and waits at most `bound` for the backend's answer;
  // true when the connection ended by the closing handshake.
  bool close(std::chrono::milliseconds bound);

  struct Server;

 private:
  explicit DeckAppStandIn(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  std::shared_ptr<Server> server_;
};

}  // namespace drovara::tools
