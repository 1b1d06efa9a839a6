#include "deck_app_stand_in.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace drovara::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Every Asio object is used on the server's own thread only; the callers reach it by posting.
struct DeckAppStandIn::Server {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outgoing;
  bool open = false, writing = false, close_asked = false, closing = false;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;  // guards the members below, which callers read
  std::condition_variable changed;
  std::vector<std::string> texts;
  bool ended = false;
  bool closed_cleanly = false;

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return finish(false);
      ws.emplace(std::move(socket));
      ws->async_accept([this](error_code handshake) {
        if (handshake) return finish(false);
        open = true;
        ws->text(true);
        read();
        write_next();
      });
    });
  }

  void read() {
    ws->async_read(buffer, [this](error_code ec, std::size_t) {
      // The backend's own close ends the read with `closed`; ours ends in async_close's handler,
      // and the read is cancelled.
      if (ec == asio::error::operation_aborted && closing) return;
      if (ec) return finish(ec == websocket::error::closed);
      {
        std::lock_guard lock(mu);
        texts.push_back(beast::buffers_to_string(buffer.data()));
      }
      buffer.consume(buffer.size());
      read();
    });
  }

  // One write at a time, in order; the close goes after everything queued before it.
  void write_next() {
    if (!open || writing || closing) return;
    if (!outgoing.empty()) {
      writing = true;
      ws->async_write(asio::buffer(outgoing.front()), [this](error_code ec, std::size_t) {
        writing = false;
        outgoing.pop_front();
        if (!ec) write_next();  // a failed write: the pending read tells how the connection ended
      });
      return;
    }
    if (close_asked) {
      closing = true;
      // Complete once the backend has answered; the pending read is then cancelled.
      ws->async_close(websocket::close_code::normal, [this](error_code ec) { finish(!ec); });
    }
  }

  void ask_close() {
    close_asked = true;
    if (!ws) {
      // Nobody has connected: there is nothing to close but the listener.
      error_code ignored;
      acceptor.close(ignored);
      return;
    }
    write_next();  // a handshake still under way closes once it is done
  }

  void finish(bool clean) {
    open = false;
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    closed_cleanly = clean;
    changed.notify_all();
  }
};

util::Result<std::unique_ptr<DeckAppStandIn>> DeckAppStandIn::start() {
  auto server = std::make_shared<Server>();
  error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  server->acceptor.open(loopback.protocol(), ec);
  if (!ec) server->acceptor.bind(loopback, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::fail("the stand-in Stream Deck application cannot listen: " + ec.message());
  server->port = server->acceptor.local_endpoint().port();
  server->accept();
  Server* raw = server.get();
  server->thread = std::thread([raw] {
    try {
      raw->io.run();
    } catch (const std::exception&) {
      raw->finish(false);
    }
  });
  return std::unique_ptr<DeckAppStandIn>(new DeckAppStandIn(std::move(server)));
}

DeckAppStandIn::~DeckAppStandIn() {
  (void)close(std::chrono::seconds(10));
  server_->work.reset();
  server_->io.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::uint16_t DeckAppStandIn::port() const { return server_->port; }

void DeckAppStandIn::send(std::string text) {
  Server* s = server_.get();
  asio::post(s->io, [s, text = std::move(text)]() mutable {
    s->outgoing.push_back(std::move(text));
    s->write_next();
  });
}

std::vector<std::string> DeckAppStandIn::received() const {
  std::lock_guard lock(server_->mu);
  return server_->texts;
}

bool DeckAppStandIn::close(std::chrono::milliseconds bound) {
  Server* s = server_.get();
  asio::post(s->io, [s] { s->ask_close(); });
  std::unique_lock lock(s->mu);
  s->changed.wait_for(lock, bound, [s] { return s->ended; });
  return s->ended && s->closed_cleanly;
}

}  // namespace drovara::tools
