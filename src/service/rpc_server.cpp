#include "service/rpc_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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
  std::atomic<std::size_t> speaking{0};  // session threads not past the handshake yet
  RefusalLog refusals;

  mutable std::mutex clients_mu;  // leaf lock: nothing else is taken while it is held
  std::map<std::uint64_t, std::shared_ptr<LineSocket>> clients;
  // Connections still in the handshake, by id: the first entry is the oldest.
  struct Handshaking {
    std::shared_ptr<LineSocket> socket;
    SteadyTime accepted;
  };
  std::map<std::uint64_t, Handshaking> handshaking;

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

std::size_t RpcServerState::handshaking_count() const {
  std::lock_guard lock(in_->clients_mu);
  return in_->handshaking.size();
}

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

enum class Stage { hello, proof, ready };
enum class Registration { registered, full, evicted };

// One client's connection from accept to its end.
class Session {
 public:
  Session(std::shared_ptr<RpcServerState> state, std::shared_ptr<LineSocket> socket, std::uint64_t id,
          SteadyTime accepted)
      : state_(std::move(state)), in_(state_->internals()), socket_(std::move(socket)), id_(id), accepted_(accepted) {}

  void run() {
    const SteadyTime deadline = accepted_ + in_.options.handshake_timeout;
    const SteadyTime silent_deadline = std::min(deadline, accepted_ + in_.options.silent_timeout);
    while (!in_.shutting_down.load()) {
      util::Json message;
      const SteadyTime started = now();
      std::optional<SteadyTime> until;
      if (stage_ != Stage::ready) until = socket_->peer_has_sent() ? deadline : silent_deadline;
      const auto read = socket_->read_message(message, in_.options.receive_tick, until);
      if (read.status == ReadStatus::timed_out) {
        if (stage_ != Stage::ready && now() >= silent_deadline && !socket_->peer_has_sent()) {
          in_.refusals.refused(fmt::format("RPC connection {} closed: nothing sent within {} ms", id_,
                                           in_.options.silent_timeout.count()));
          break;
        }
        if (stage_ != Stage::ready && now() >= deadline) {  // no reply to a client too slow to shake hands
          in_.refusals.refused(fmt::format("RPC connection {} closed: no handshake within {} ms", id_,
                                           in_.options.handshake_timeout.count()));
          break;
        }
        if (now() - started < Millis(5)) std::this_thread::sleep_for(Millis(10));
        continue;
      }
      if (read.status == ReadStatus::closed || read.status == ReadStatus::io_error) break;
      if (read.status == ReadStatus::too_long) {
        (void)send(error_reply(fmt::format("message exceeds {} bytes", kMaxLineBytes)));
        break;
      }
      if (read.status == ReadStatus::invalid) {
        (void)send(error_reply(read.error));
        break;
      }
      if (!handle(message)) break;
    }
    finish();
  }

 private:
  bool send(const util::Json& value) { return socket_->write_message(value, in_.options.send_timeout).has_value(); }

  bool refuse(std::string_view text) {
    in_.refusals.refused(fmt::format("RPC connection {} refused: {}", id_, text));
    (void)send(error_reply(text));
    return false;
  }

  // Returns false when the session is to end.
  bool handle(const util::Json& message) {
    switch (stage_) {
      case Stage::hello: {
        auto nonce = check_hello(message);
        if (!nonce) return refuse(nonce.error().message);
        client_nonce_ = std::move(*nonce);
        server_nonce_ = util::random_bytes(kNonceBytes);
        const auto proof = server_proof(in_.key, client_nonce_, server_nonce_);
        stage_ = Stage::proof;
        return send(util::Json{{"auth", "hmac-sha256"},
                               {"ok", true},
                               {"product", std::string(kProduct)},
                               {"protocol", kProtocolVersion},
                               {"server_nonce", util::to_hex(server_nonce_)},
                               {"server_proof", util::to_hex(proof)}});
      }
      case Stage::proof: {
        const auto cmd = message.find("cmd");
        const auto proof = message.find("client_proof");
        const bool proved = cmd != message.end() && *cmd == "auth" && proof != message.end() && proof->is_string() &&
                            proof_matches(client_proof(in_.key, client_nonce_, server_nonce_), proof->get<std::string>());
        if (!proved) return refuse("authentication failed: the client did not prove the RPC key");
        switch (register_client()) {
          case Registration::registered:
            break;
          case Registration::full:
            return refuse("too many clients");
          case Registration::evicted:
            return false;  // closed to make room while it shook hands
        }
        stage_ = Stage::ready;
        in_.speaking.fetch_sub(1);
        return send(state_->service_identity(id_));
      }
      case Stage::ready: {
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
    }
    return false;
  }

  Registration register_client() {
    std::lock_guard lock(in_.clients_mu);
    if (in_.handshaking.erase(id_) == 0) return Registration::evicted;
    if (in_.clients.size() >= in_.options.max_clients) return Registration::full;
    in_.clients.emplace(id_, socket_);
    registered_ = true;
    return Registration::registered;
  }

  void finish() {
    socket_->shutdown_now();
    if (stage_ != Stage::ready) in_.speaking.fetch_sub(1);
    if (!registered_) {
      std::lock_guard lock(in_.clients_mu);
      in_.handshaking.erase(id_);
      return;
    }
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
  SteadyTime accepted_;
  Stage stage_ = Stage::hello;
  bool registered_ = false;
  std::vector<std::uint8_t> client_nonce_, server_nonce_;
};

// Enters a new connection into the handshake; false when it was turned away. At the cap a place
// is made by closing the oldest connection that has sent nothing; one that has spoken is never
// closed for a newcomer, and when every place holds one the newcomer goes. A newcomer that has
// not spoken either takes the place only of a connection silent for min_silent_age, else it goes
// at once: turning it away costs nothing, so a flood of silent connections is drained as fast as
// it arrives, and a real client, whose hello is already there when it is accepted from a queue,
// gets in. One accepted at once, before its hello came, is turned away only while every place
// has just been taken, and joins on its next try. The connection closed to make room is one of
// the waiting room's (only those have sent nothing); its id is put in `evicted`.
bool admit(RpcServerState::Internals& in, std::uint64_t id, const std::shared_ptr<LineSocket>& socket,
           SteadyTime accepted, std::optional<std::uint64_t>& evicted) {
  std::shared_ptr<LineSocket> closed;
  bool turned_away = false;
  {
    std::lock_guard lock(in.clients_mu);
    if (in.handshaking.size() >= std::max<std::size_t>(in.options.max_handshaking, 1)) {
      const auto silent = std::find_if(in.handshaking.begin(), in.handshaking.end(),
                                       [](const auto& entry) { return !entry.second.socket->peer_has_sent(); });
      if (silent == in.handshaking.end() ||
          (accepted - silent->second.accepted < in.options.min_silent_age && !socket->peer_has_sent())) {
        turned_away = true;
      } else {
        evicted = silent->first;
        closed = std::move(silent->second.socket);
        in.handshaking.erase(silent);
      }
    }
    if (!turned_away) in.handshaking.emplace(id, RpcServerState::Internals::Handshaking{socket, accepted});
  }
  if (turned_away) {
    in.refusals.refused(fmt::format("RPC connection {} closed: all {} places for the handshake are taken", id,
                                    in.options.max_handshaking));
    return false;
  }
  if (closed) {
    closed->shutdown_now();  // a waiting room connection: this thread is the one that owns it
    in.refusals.refused(fmt::format("RPC connection {} closed: {} connections were waiting for the handshake; "
                                    "making room for connection {}",
                                    *evicted, in.options.max_handshaking, id));
  }
  return true;
}

// A connection that has spoken gets its session thread; false when none could be made (the
// connection is then closed).
bool start_session(const std::shared_ptr<RpcServerState>& state, const std::shared_ptr<LineSocket>& socket,
                   std::uint64_t id, SteadyTime accepted) {
  auto& in = state->internals();
  if (in.speaking.load() >= std::max<std::size_t>(in.options.max_speaking, 1)) {
    in.refusals.refused(fmt::format("RPC connection {} closed: all {} places for the handshake are taken", id,
                                    in.options.max_speaking));
    {
      std::lock_guard lock(in.clients_mu);
      in.handshaking.erase(id);
    }
    socket->shutdown_now();
    return false;
  }
  in.speaking.fetch_add(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([state, socket, id, accepted, finished] {
      platform::set_current_thread_name(fmt::format("drovara-rpc-{}", id));
      try {
        Session(state, socket, id, accepted).run();
      } catch (const std::exception& e) {
        config::log_warn(kProtocolLogTarget, fmt::format("RPC session {} ended by a fault: {}", id, e.what()));
      } catch (...) {
        config::log_warn(kProtocolLogTarget, fmt::format("RPC session {} ended by a fault", id));
      }
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    in.speaking.fetch_sub(1);
    {
      std::lock_guard lock(in.clients_mu);
      in.handshaking.erase(id);
    }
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

// Connections accepted that have sent nothing yet wait here, watched all together by the accept
// thread, with no thread and no read of their own: silent ones cost a socket only, so a flood of
// them neither holds the accept queue full nor makes threads. The first byte of a connection
// gives it its session thread; the end of one that never spoke, or its silent deadline, closes it.
class WaitingRoom {
 public:
  WaitingRoom(std::shared_ptr<RpcServerState> state, LoopbackListener& listener)
      : state_(std::move(state)), in_(state_->internals()), listener_(listener.impl()) {}

  void run() {
    error_code ec;
    listener_.acceptor.non_blocking(true, ec);
    std::vector<std::intptr_t> handles;
    std::vector<std::uint8_t> ready;
    while (!in_.shutting_down.load()) {
      handles.assign(1, static_cast<std::intptr_t>(listener_.acceptor.native_handle()));
      for (const auto& w : waiting_) handles.push_back(static_cast<std::intptr_t>(w.socket->impl().socket.native_handle()));
      ready.assign(handles.size(), 0);
      if (!platform::wait_readable(handles, ready, wait_time())) std::this_thread::sleep_for(Millis(10));
      if (in_.shutting_down.load()) break;
      look_at_waiting(ready);
      if (ready[0] != 0) accept_waiting();
    }
    for (auto& w : waiting_) w.socket->shutdown_now();
    listener_.acceptor.close(ec);
  }

 private:
  struct Waiting {
    std::uint64_t id;
    std::shared_ptr<LineSocket> socket;
    SteadyTime accepted;
  };

  SteadyTime silent_deadline(const Waiting& w) const {
    return w.accepted + std::min(in_.options.silent_timeout, in_.options.handshake_timeout);
  }

  // Until the oldest waiting connection's deadline, and never longer than a receive tick, so
  // the stop flag is seen as soon as by a session.
  Millis wait_time() const {
    Millis wait = in_.options.receive_tick;
    if (!waiting_.empty()) {
      const auto left = std::chrono::ceil<Millis>(silent_deadline(waiting_.front()) - now());
      wait = std::clamp(left, Millis(0), wait);
    }
    return wait;
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(in_.clients_mu);
    in_.handshaking.erase(id);
  }

  // ready[i + 1] belongs to waiting_[i].
  void look_at_waiting(const std::vector<std::uint8_t>& ready) {
    const SteadyTime t = now();
    std::vector<Waiting> still;
    still.reserve(waiting_.size());
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      Waiting& w = waiting_[i];
      if (ready[i + 1] != 0) {
        if (w.socket->peer_has_sent()) {
          start_session(state_, w.socket, w.id, w.accepted);
        } else {  // ended or failed before it said anything
          forget(w.id);
          w.socket->shutdown_now();
        }
        continue;
      }
      if (t >= silent_deadline(w)) {
        in_.refusals.refused(fmt::format("RPC connection {} closed: nothing sent within {} ms", w.id,
                                         in_.options.silent_timeout.count()));
        forget(w.id);
        w.socket->shutdown_now();
        continue;
      }
      still.push_back(std::move(w));
    }
    waiting_ = std::move(still);
  }

  // Every connection the queue holds, so the queue never stays full behind a flood (a full
  // queue makes a real client's connect wait for its next try, a second later).
  void accept_waiting() {
    for (;;) {
      if (in_.shutting_down.load()) return;
      error_code ec;
      auto peer = listener_.try_accept(ec);
      if (!peer) return;  // none left, or an accept error: the next wait tries again
      const SteadyTime accepted = now();
      const std::uint64_t id = in_.next_client_id.fetch_add(1);
      auto socket = std::make_shared<LineSocket>(std::move(peer));
      std::optional<std::uint64_t> evicted;
      if (!admit(in_, id, socket, accepted, evicted)) {
        socket->shutdown_now();  // turned away before it spoke: the client's join tries again
        continue;
      }
      if (evicted) {
        std::erase_if(waiting_, [&](const Waiting& w) { return w.id == *evicted; });
      }
      if (socket->peer_has_sent()) {
        start_session(state_, socket, id, accepted);
      } else {
        waiting_.push_back({id, std::move(socket), accepted});
      }
    }
  }

  std::shared_ptr<RpcServerState> state_;
  RpcServerState::Internals& in_;
  LoopbackListener::Impl& listener_;
  std::vector<Waiting> waiting_;  // oldest first; this thread only
};

void accept_loop(std::shared_ptr<RpcServerState> state, LoopbackListener* listener) {
  platform::set_current_thread_name("drovara-rpc-accept");
  WaitingRoom(std::move(state), *listener).run();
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
  std::map<std::uint64_t, RpcServerState::Internals::Handshaking> handshaking;
  {
    std::lock_guard lock(in.clients_mu);
    clients.swap(in.clients);
    handshaking.swap(in.handshaking);
  }
  for (auto& [id, socket] : clients) socket->shutdown();
  for (auto& [id, entry] : handshaking) entry.socket->shutdown();
  clients.clear();
  handshaking.clear();

  std::thread accept;
  {
    std::lock_guard lock(threads_->mu);
    accept = std::move(threads_->accept);
  }
  if (accept.joinable()) accept.join();  // it sees the stop flag within one receive tick
  std::vector<SessionThread> sessions;
  {
    std::lock_guard lock(in.threads_mu);
    sessions.swap(in.threads);
  }
  for (auto& s : sessions) s.thread.join();
}

}  // namespace drovara::service
