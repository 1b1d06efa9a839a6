#pragma once
// The RPC server of the hosting process. It takes over a listening socket on 127.0.0.1 and
// runs the handshake of every connection (hello with the client's nonce, the server's key proof,
// the client's key proof) on the thread "drovara-rpc-accept", which watches all of them at once;
// a connection that has proved the key gets a thread "drovara-rpc-{n}" (n = the client id,
// counted from 1) that answers one reply line per command line, each command handed to the
// dispatcher. A connection that has not proved the key has no thread of its own and costs a
// socket and its line buffer only; such connections do not count toward the client cap. They
// have a cap of their own, and at that cap the oldest of them is closed to make room for the
// newcomer, whatever it has sent so far; each has handshake_timeout from its accept to prove the
// key. A real client proves the key within a few round trips of its connect, so it is always
// among the newest: connections that keep silent, or say hello and never prove anything, cannot
// keep it out however many of them are reopened, and a client of ours that is slow to speak
// keeps its place for the whole handshake time. Refusals are logged, at most one record a second.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/clock.hpp"
#include "service/client_holds.hpp"
#include "service/dispatch_lock.hpp"
#include "service/line_socket.hpp"
#include "service/protocol.hpp"
#include "service/rpc_auth.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

class RpcServerState;

// What the server hands each command to. Called from the session threads, concurrently; the
// implementation serialises its commands with the server's dispatch lock.
class RpcDispatcher {
 public:
  virtual ~RpcDispatcher() = default;
  // The reply to one command of a client past the handshake: a reply object, or a refusal text
  // (sent as {"error":<text>,"ok":false}).
  virtual util::Result<util::Json> dispatch(RpcServerState& server, const util::Json& request,
                                            std::uint64_t client_id) = 0;
  // The same reply as compact JSON text, which is what the session sends. A dispatcher that
  // keeps parts of its replies as text overrides it; by default it writes dispatch's reply.
  virtual util::Result<std::string> dispatch_text(RpcServerState& server, const util::Json& request,
                                                  std::uint64_t client_id);
  // The connection of a client past the handshake has ended (the server may be stopping).
  virtual void client_disconnected(RpcServerState& server, std::uint64_t client_id) = 0;
  // The controller's status: its vehicle revision seeds the client state.
  virtual util::Result<util::Json> status() = 0;
  // The "session" member of the status, for the identity; by default read from status().
  virtual util::Json session();
};

struct RpcServerOptions {
  std::size_t max_clients = 32;          // connections past the handshake
  // Connections still in the handshake; at the cap the oldest makes room. Each costs a socket
  // (a few descriptors) and a line buffer: no thread.
  std::size_t max_handshaking = 2048;
  Millis handshake_timeout{750};         // from accept to the proved key, whatever arrives meanwhile
  Millis send_timeout{750};
  Millis receive_tick{50};               // how often an idle session looks at the stop flag
  // Fills the 16 random bytes of the server identity; empty means the system's random source. A
  // failure stops the start with "failed to create server identity: {}".
  std::function<util::Status(std::span<std::uint8_t>)> identity_random;
  // Paces the refusal log; null means the system clock. It must outlive the server.
  platform::Clock* clock = nullptr;
};

// The state the server's threads share with the dispatcher.
class RpcServerState {
 public:
  DispatchLock& dispatch_lock() { return dispatch_lock_; }
  ClientHolds& holds() { return holds_; }
  bool shutting_down() const;
  const ServerIdentity& identity() const { return identity_; }
  const ServiceAddress& listen_address() const { return listen_address_; }
  // The identity object for this client, as the handshake and "ping" answer it.
  util::Json service_identity(std::uint64_t client_id);
  // Clients past the handshake.
  std::size_t client_count() const;
  // Connections still in the handshake.
  std::size_t handshaking_count() const;

  struct Internals;
  RpcServerState(ServerIdentity identity, ServiceAddress address, std::int64_t revision, std::unique_ptr<Internals> in);
  ~RpcServerState();
  Internals& internals() { return *in_; }

 private:
  DispatchLock dispatch_lock_;
  ClientHolds holds_;
  ServerIdentity identity_;
  ServiceAddress listen_address_;
  std::unique_ptr<Internals> in_;
};

class RpcServer {
 public:
  // Starts the server on `listener`: "failed to inspect listener address: {}", "failed to create
  // server identity: {}" or "failed to spawn accept thread: {}"; the listener is closed on failure.
  static util::Result<std::unique_ptr<RpcServer>> start(std::unique_ptr<LoopbackListener> listener,
                                                        std::shared_ptr<RpcDispatcher> dispatcher, RpcKey key,
                                                        RpcServerOptions options = {});
  // Stops the server.
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Disconnects every client and ends every server thread; the listener is closed when it
  // returns. Safe to call more than once and from any thread.
  void stop();

  RpcServerState& state() { return *state_; }
  const ServiceAddress& address() const { return state_->listen_address(); }

  struct Threads;
  RpcServer(std::shared_ptr<RpcServerState> state, std::unique_ptr<LoopbackListener> listener);

 private:
  std::shared_ptr<RpcServerState> state_;
  std::unique_ptr<LoopbackListener> listener_;
  std::unique_ptr<Threads> threads_;
};

}  // namespace drovara::service
