#pragma once
// Which process hosts the controller. The loopback service port is the arbiter: whoever binds
// 127.0.0.1 on it becomes the host (creates the controller, starts it, serves it over RPC);
// a process that finds the port taken connects to the host and drives its controller through a
// RemoteAutopilot. Either way the caller gets a ServiceHandle with the one Autopilot it uses
// from then on. No process ever starts another.

#include <cstdint>
#include <functional>
#include <memory>

#include "drive/autopilot.hpp"
#include "service/line_socket.hpp"
#include "service/rpc_auth.hpp"
#include "service/rpc_client.hpp"
#include "service/rpc_server.hpp"
#include "util/result.hpp"

namespace drovara::service {

inline constexpr std::uint16_t kDefaultRpcPort = 48652;

// TARVOSSA_PORT (blanks around it allowed, an optional "+", 1 to 65535, leading zeros allowed),
// else 48652; a value that does not parse is warned about and 48652 used. Never fails.
std::uint16_t resolve_rpc_port();

// Makes the controller a hosting process serves; acquisition calls it only when it hosts.
using AutopilotFactory = std::function<util::Result<drive::AutopilotHandle>()>;

struct ServiceOptions {
  RpcServerOptions server;
  RpcClientOptions client;
  // Runs after the first bind found the port taken and before the connect, so a test can let
  // the holder go at exactly that moment.
  std::function<void()> after_port_in_use;
};

// What acquisition hands its process. Closing it (close(), or dropping it) stops a hosted
// controller after disconnecting every client, or closes a remote client's connection without
// touching the host. The Autopilot object outlives the handle for holders of further references,
// but is stopped (hosted) or refuses every request (remote).
class ServiceHandle {
 public:
  ServiceHandle(drive::AutopilotHandle autopilot, std::unique_ptr<RpcServer> server);
  ~ServiceHandle();
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  const drive::AutopilotHandle& autopilot() const { return autopilot_; }
  bool hosting() const { return hosting_; }
  bool closed() const { return closed_; }
  // The RPC server while hosting and open; null otherwise.
  RpcServer* server() const { return server_.get(); }

  // Only the first call does anything.
  void close();

 private:
  drive::AutopilotHandle autopilot_;
  std::unique_ptr<RpcServer> server_;
  bool hosting_;
  bool closed_ = false;
};

// The host step on a bound listener: make and start the controller, then serve it. When the
// server does not start the controller is stopped again and the server's text returned.
util::Result<std::unique_ptr<ServiceHandle>> host_service(std::unique_ptr<LoopbackListener> listener,
                                                          const AutopilotFactory& make_controller, RpcKey key,
                                                          RpcServerOptions options = {});

// Host or client, decided by the exclusive bind of 127.0.0.1 on resolve_rpc_port(). A port held
// by something that does not complete the handshake gives "port {} is occupied by an
// unresponsive or incompatible service: {}"; a refused connection (the holder has just gone)
// tries the bind once more. Leaves nothing open when it fails.
util::Result<std::unique_ptr<ServiceHandle>> acquire_service(const AutopilotFactory& make_controller,
                                                             const ServiceOptions& options = {});

}  // namespace drovara::service
