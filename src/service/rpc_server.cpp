#include "service/rpc_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/socket_handle.hpp"
#include "platform/system_random.hpp"
#include "platform/thread_name.hpp"
#include "service/asio_socket.hpp"
#include "config/logging.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace drovara::service {
// Named rather than anonymous: the server's Internals hold these, and the build may compile this
// file together with others.
namespace rpc_server_detail {

constexpr std::string_view kProtocolLogTarget = "drovara_service::protocol";

SteadyTime now() { return std::chrono::steady_clock::now(); }

// The identity's random bytes come straight from the system so that a failing source is an
// error of the start (the host then stops its controller) rather than an abort.
util::Status fill_identity_random(const RpcServerOptions& options, std::span<std::uint8_t> out) {
  if (options.identity_random) return options.identity_random(out);
  if (auto error = platform::fill_system_random(out)) return util::fail(error->message);
  return {};
}

// Refused and dropped connections are logged at most once a second, so that a flood of them
// cannot flood the log; the next record counts the ones left out.
constexpr std::chrono::seconds kRefusalLogInterval{1};

class RefusalLog {
 public:
  explicit RefusalLog(platform::Clock& clock) : clock_(clock) {}

  void refused(const std::string& what) {
    std::string line;
    {
      std::lock_guard lock(mu_);
      const auto now = clock_.steady_now();
      if (last_ && now - *last_ < kRefusalLogInterval) {
        ++left_out_;
        return;
      }
      last_ = now;
      line = left_out_ == 0 ? what : fmt::format("{} ({} more refusals not logged)", what, left_out_);
      left_out_ = 0;
    }
    config::log_warn(kProtocolLogTarget, line);
  }

 private:
  platform::Clock& clock_;
  std::mutex mu_;  // leaf lock
  std::optional<platform::Clock::SteadyTime> last_;
  std::uint64_t left_out_ = 0;
};

struct SessionThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace rpc_server_detail
using namespace rpc_server_detail;

struct RpcServerState::Internals {
  Internals(std::shared_ptr<RpcDispatcher> d, RpcKey k, RpcServerOptions o)
      : dispatcher(std::move(d)),
        key(std::move(k)),
        options(std::move(o)),
        refusals(options.clock ? *options.clock : platform::system_clock()) {}
  std::shared_ptr<RpcDispatcher> dispatcher;
  RpcKey key;
  RpcServerOptions options;
  std::atomic<bool> shutting_down{false};
  std::atomic<std::uint64_t> next_client_id{1};
  std::atomic<std::size_t> handshaking{0};  // kept by the accept thread, which owns those connections
  RefusalLog refusals;

  mutable std::mutex clients_mu;  // leaf lock: nothing else is taken while it is held
  std::map<std::uint64_t, std::shared_ptr<LineSocket>> clients;

  std::mutex threads_mu;  // leaf lock
  std::vector<SessionThread> threads;
};

RpcServerState::RpcServerState(ServerIdentity identity, ServiceAddress address, std::int64_t revision,
                               std::unique_ptr<Internals> in)
    : holds_(revision), identity_(std::move(identity)), listen_address_(address), in_(std::move(in)) {}
RpcServerState::~RpcServerState() = default;

bool RpcServerState::shutting_down() const { return in_->shutting_down.load(); }

std::size_t RpcServerState::client_count() const {
  std::lock_guard lock(in_->clients_mu);
  return in_->clients.size();
}

std::size_t RpcServerState::handshaking_count() const { return in_->handshaking.load(); }

util::Result<std::string> RpcDispatcher::dispatch_text(RpcServerState& server, const util::Json& request,
                                                       std::uint64_t client_id) {
  auto reply = dispatch(server, request, client_id);
  if (!reply) return util::unexpected(std::move(reply).error());
  return util::dump_compact(*reply);
}

util::Json RpcDispatcher::session() {
  if (auto status = this->status(); status && status->is_object()) {
    if (const auto it = status->find("session"); it != status->end()) return *it;
  }
  return util::Json::object();
}

util::Json RpcServerState::service_identity(std::uint64_t client_id) {
  return service::service_identity(identity_, in_->dispatcher->session(), platform::current_process_id(), client_id);
}

struct RpcServer::Threads {
  std::mutex mu;  // guards accept; stop takes it out once
  std::thread accept;
};

namespace {

// How long the accept thread waits for a handshake line to leave. The lines are a few hundred
// bytes and the connection is fresh, so the socket takes them at once; the bound only keeps a
// peer that never reads from holding up every other handshake.
constexpr Millis kHandshakeSendTimeout{20};

enum class Registration { registered, full };

// One client's connection past the proved key, to its end.
class Session {
 public:
  Session(std::shared_ptr<RpcServerState> state, std::shared_ptr<LineSocket> socket, std::uint64_t id)
      : state_(std::move(state)), in_(state_->internals()), socket_(std::move(socket)), id_(id) {}

  void run() {
    if (welcome()) serve();
    finish();
  }

 private:
  bool send(const util::Json& value) { return socket_->write_message(value, in_.options.send_timeout).has_value(); }

  // The identity that ends the handshake, or "too many clients" when every place is taken.
  bool welcome() {
    if (in_.shutting_down.load()) return false;
    if (register_client() == Registration::full) {
      in_.refusals.refused(fmt::format("RPC connection {} refused: too many clients", id_));
      (void)send(error_reply("too many clients"));
      return false;
    }
    return send(state_->service_identity(id_));
  }

  void serve() {
    while (!in_.shutting_down.load()) {
      util::Json message;
      const SteadyTime started = now();
      const auto read = socket_->read_message(message, in_.options.receive_tick);
      if (read.status == ReadStatus::timed_out) {
        if (now() - started < Millis(5)) std::this_thread::sleep_for(Millis(10));
        continue;
      }
      if (read.status == ReadStatus::closed || read.status == ReadStatus::io_error) return;
      if (read.status == ReadStatus::too_long) {
        (void)send(error_reply(fmt::format("message exceeds {} bytes", kMaxLineBytes)));
        return;
      }
      if (read.status == ReadStatus::invalid) {
        (void)send(error_reply(read.error));
        return;
      }
      if (!answer(message)) return;
    }
  }

  bool answer(const util::Json& message) {
    std::string reply;
    try {
      auto result = in_.dispatcher->dispatch_text(*state_, message, id_);
      reply = result ? std::move(*result) : util::dump_compact(error_reply(result.error().message));
    } catch (const std::exception& e) {
      config::log_warn(kProtocolLogTarget, fmt::format("RPC command failed for client {}: {}", id_, e.what()));
      reply = util::dump_compact(error_reply(std::string("internal error: ") + e.what()));
    }
    return socket_->write_text(std::move(reply), in_.options.send_timeout).has_value();
  }

  Registration register_client() {
    std::lock_guard lock(in_.clients_mu);
    if (in_.clients.size() >= in_.options.max_clients) return Registration::full;
    in_.clients.emplace(id_, socket_);
    registered_ = true;
    return Registration::registered;
  }

  void finish() {
    socket_->shutdown_now();
    if (!registered_) return;
    {
      std::lock_guard lock(in_.clients_mu);
      in_.clients.erase(id_);
    }
    try {
      in_.dispatcher->client_disconnected(*state_, id_);
    } catch (const std::exception& e) {
      config::log_warn(kProtocolLogTarget, fmt::format("disconnect clean-up failed for client {}: {}", id_, e.what()));
    }
  }

  std::shared_ptr<RpcServerState> state_;
  RpcServerState::Internals& in_;
  std::shared_ptr<LineSocket> socket_;
  std::uint64_t id_;
  bool registered_ = false;
};

// A connection that has proved the key gets its session thread; false when none could be made
// (the connection is then closed).
bool start_session(const std::shared_ptr<RpcServerState>& state, const std::shared_ptr<LineSocket>& socket,
                   std::uint64_t id) {
  auto& in = state->internals();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([state, socket, id, finished] {
      platform::set_current_thread_name(fmt::format("drovara-rpc-{}", id));
      try {
        Session(state, socket, id).run();
      } catch (const std::exception& e) {
        config::log_warn(kProtocolLogTarget, fmt::format("RPC session {} ended by a fault: {}", id, e.what()));
      } catch (...) {
        config::log_warn(kProtocolLogTarget, fmt::format("RPC session {} ended by a fault", id));
      }
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    socket->shutdown_now();
    config::log_warn(kProtocolLogTarget, fmt::format("failed to spawn RPC session thread: {}", e.what()));
    return false;
  }
  std::vector<SessionThread> done;
  {
    std::lock_guard lock(in.threads_mu);
    for (auto it = in.threads.begin(); it != in.threads.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(*it));
        it = in.threads.erase(it);
      } else {
        ++it;
      }
    }
    in.threads.push_back({std::move(thread), std::move(finished)});
  }
  for (auto& t : done) t.thread.join();  // already ended: returns at once
  return true;
}

// Every connection from its accept until it has proved the key, all watched together by the
// accept thread: each is read only when it is ready, and answered at once (a hello with the
// server's proof, a refusal), so no connection waits on another, none has a thread, and the
// proof work is one digest per hello, at the pace of accepted connections.
class Handshakes {
 public:
  Handshakes(std::shared_ptr<RpcServerState> state, LoopbackListener& listener)
      : state_(std::move(state)), in_(state_->internals()), listener_(listener.impl()) {}

  void run() {
    error_code ec;
    listener_.acceptor.non_blocking(true, ec);
    std::vector<std::intptr_t> handles;
    std::vector<std::uint8_t> ready;
    while (!in_.shutting_down.load()) {
      handles.assign(1, static_cast<std::intptr_t>(listener_.acceptor.native_handle()));
      for (const auto& p : pending_) handles.push_back(static_cast<std::intptr_t>(p.socket->impl().socket.native_handle()));
      ready.assign(handles.size(), 0);
      if (!platform::wait_readable(handles, ready, wait_time())) std::this_thread::sleep_for(Millis(10));
      if (in_.shutting_down.load()) break;
      serve_ready(ready);
      if (ready[0] != 0) accept_queued();
      in_.handshaking.store(pending_.size());
    }
    for (auto& p : pending_) p.socket->shutdown_now();
    pending_.clear();
    in_.handshaking.store(0);
    listener_.acceptor.close(ec);
  }

 private:
  struct Pending {
    std::uint64_t id;
    std::shared_ptr<LineSocket> socket;
    SteadyTime accepted;
    bool challenged = false;  // the hello is answered: the key proof comes next
    std::vector<std::uint8_t> client_nonce, server_nonce;
  };
  enum class Next { wait, close, hand_over };

  SteadyTime deadline(const Pending& p) const { return p.accepted + in_.options.handshake_timeout; }

  // Until the oldest connection's deadline, and never longer than a receive tick, so the stop
  // flag is seen as soon as by a session.
  Millis wait_time() const {
    Millis wait = in_.options.receive_tick;
    if (!pending_.empty()) {
      const auto left = std::chrono::ceil<Millis>(deadline(pending_.front()) - now());
      wait = std::clamp(left, Millis(0), wait);
    }
    return wait;
  }

  bool send(Pending& p, const util::Json& value) {
    return p.socket->write_message(value, kHandshakeSendTimeout).has_value();
  }

  Next refuse(Pending& p, std::string_view text) {
    in_.refusals.refused(fmt::format("RPC connection {} refused: {}", p.id, text));
    (void)send(p, error_reply(text));
    return Next::close;
  }

  // Every line the connection has ready, as far as the handshake goes.
  Next step(Pending& p) {
    for (;;) {
      util::Json message;
      const auto read = p.socket->read_available(message);
      switch (read.status) {
        case ReadStatus::timed_out:
          return Next::wait;
        case ReadStatus::closed:
        case ReadStatus::io_error:
          return Next::close;
        case ReadStatus::too_long:
          (void)send(p, error_reply(fmt::format("message exceeds {} bytes", kMaxLineBytes)));
          return Next::close;
        case ReadStatus::invalid:
          (void)send(p, error_reply(read.error));
          return Next::close;
        case ReadStatus::message:
          break;
      }
      if (p.challenged) {
        const auto cmd = message.find("cmd");
        const auto proof = message.find("client_proof");
        const bool proved = cmd != message.end() && *cmd == "auth" && proof != message.end() && proof->is_string() &&
                            proof_matches(client_proof(in_.key, p.client_nonce, p.server_nonce), proof->get<std::string>());
        if (!proved) return refuse(p, "authentication failed: the client did not prove the RPC key");
        return Next::hand_over;
      }
      auto nonce = check_hello(message);
      if (!nonce) return refuse(p, nonce.error().message);
      p.client_nonce = std::move(*nonce);
      p.server_nonce = util::random_bytes(kNonceBytes);
      const auto proof = server_proof(in_.key, p.client_nonce, p.server_nonce);
      p.challenged = true;
      if (!send(p, util::Json{{"auth", "hmac-sha256"},
                              {"ok", true},
                              {"product", std::string(kProduct)},
                              {"protocol", kProtocolVersion},
                              {"server_nonce", util::to_hex(p.server_nonce)},
                              {"server_proof", util::to_hex(proof)}})) {
        return Next::close;
      }
    }
  }

  // Takes the handshake as far as the connection's lines go: true while it has more to send,
  // else it has been closed or handed to its session.
  bool still_waiting(Pending& p) {
    switch (step(p)) {
      case Next::wait:
        return true;
      case Next::close:
        p.socket->shutdown_now();
        return false;
      case Next::hand_over:
        (void)start_session(state_, p.socket, p.id);
        return false;
    }
    return false;
  }

  // ready[i + 1] belongs to pending_[i]. Past its deadline a connection goes without a reply.
  void serve_ready(const std::vector<std::uint8_t>& ready) {
    const SteadyTime t = now();
    std::deque<Pending> still;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Pending& p = pending_[i];
      if (ready[i + 1] != 0 && !still_waiting(p)) continue;
      if (t >= deadline(p)) {
        in_.refusals.refused(fmt::format("RPC connection {} closed: no handshake within {} ms", p.id,
                                         in_.options.handshake_timeout.count()));
        p.socket->shutdown_now();
        continue;
      }
      still.push_back(std::move(p));
    }
    pending_ = std::move(still);
  }

  // The oldest connection in the handshake goes to make room for a newcomer.
  void make_room(std::uint64_t newcomer, std::string_view why) {
    Pending& oldest = pending_.front();
    in_.refusals.refused(fmt::format("RPC connection {} closed: {}; making room for connection {}", oldest.id, why,
                                     newcomer));
    oldest.socket->shutdown_now();
    pending_.pop_front();
  }

  // Every connection the queue holds, so the queue never stays full behind a flood (a full
  // queue makes a real client's connect wait for its next try, a second later).
  void accept_queued() {
    const std::size_t cap = std::max<std::size_t>(in_.options.max_handshaking, 1);
    while (!in_.shutting_down.load()) {
      error_code ec;
      auto peer = listener_.try_accept(ec);
      if (!peer) {
        // Out of descriptors: the oldest handshake gives its socket up for the one waiting.
        if ((ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) &&
            !pending_.empty()) {
          make_room(in_.next_client_id.load(), "the process has no descriptor left");
          continue;
        }
        return;  // none left, or an accept error: the next wait tries again
      }
      const std::uint64_t id = in_.next_client_id.fetch_add(1);
      if (pending_.size() >= cap) {
        make_room(id, fmt::format("{} connections were waiting for the handshake", cap));
      }
      Pending p{id, std::make_shared<LineSocket>(std::move(peer)), now(), false, {}, {}};
      // A client writes its hello right after its connect: it is often here already.
      if (still_waiting(p)) pending_.push_back(std::move(p));
    }
  }

  std::shared_ptr<RpcServerState> state_;
  RpcServerState::Internals& in_;
  LoopbackListener::Impl& listener_;
  std::deque<Pending> pending_;  // oldest first; this thread only
};

void accept_loop(std::shared_ptr<RpcServerState> state, LoopbackListener* listener) {
  platform::set_current_thread_name("drovara-rpc-accept");
  Handshakes(std::move(state), *listener).run();
}

}  // namespace

RpcServer::RpcServer(std::shared_ptr<RpcServerState> state, std::unique_ptr<LoopbackListener> listener)
    : state_(std::move(state)), listener_(std::move(listener)), threads_(std::make_unique<Threads>()) {}

util::Result<std::unique_ptr<RpcServer>> RpcServer::start(std::unique_ptr<LoopbackListener> listener,
                                                          std::shared_ptr<RpcDispatcher> dispatcher, RpcKey key,
                                                          RpcServerOptions options) {
  error_code ec;
  const auto endpoint = listener->impl().acceptor.local_endpoint(ec);
  if (ec) return util::fail("failed to inspect listener address: " + ec.message());
  const ServiceAddress address{endpoint.port()};

  std::array<std::uint8_t, 16> random{};
  if (auto filled = fill_identity_random(options, random); !filled) {
    return util::fail("failed to create server identity: " + filled.error().message);
  }
  ServerIdentity identity = make_server_identity(random, address.text());

  std::int64_t revision = 0;
  if (auto status = dispatcher->status(); status) revision = vehicle_revision_of(*status).value_or(0);

  // Each connection in the handshake holds a few descriptors, and a flood of them must find the
  // places it is given rather than a soft limit of 1024.
  (void)platform::raise_descriptor_limit();
  auto in = std::make_unique<RpcServerState::Internals>(std::move(dispatcher), std::move(key), options);
  auto state = std::make_shared<RpcServerState>(std::move(identity), address, revision, std::move(in));
  auto server = std::make_unique<RpcServer>(state, std::move(listener));
  try {
    server->threads_->accept = std::thread(accept_loop, state, server->listener_.get());
  } catch (const std::system_error& e) {
    state->internals().shutting_down.store(true);
    return util::fail(std::string("failed to spawn accept thread: ") + e.what());
  }
  config::log_info(kProtocolLogTarget, fmt::format("RPC server listening on {}", address.text()));
  return server;
}

RpcServer::~RpcServer() { stop(); }

void RpcServer::stop() {
  auto& in = state_->internals();
  if (in.shutting_down.exchange(true)) return;

  std::map<std::uint64_t, std::shared_ptr<LineSocket>> clients;
  {
    std::lock_guard lock(in.clients_mu);
    clients.swap(in.clients);
  }
  for (auto& [id, socket] : clients) socket->shutdown();
  clients.clear();

  std::thread accept;
  {
    std::lock_guard lock(threads_->mu);
    accept = std::move(threads_->accept);
  }
  if (accept.joinable()) accept.join();  // it sees the stop flag within one receive tick and closes the handshakes
  std::vector<SessionThread> sessions;
  {
    std::lock_guard lock(in.threads_mu);
    sessions.swap(in.threads);
  }
  for (auto& s : sessions) s.thread.join();
}

}  // namespace drovara::service
