#pragma once
// The client side of one RPC connection: connect with bounded waits, the handshake (the
// server must prove the RPC key before this side proves it back), then one request line for one
// reply line at a time, telling a refusal by the service from a failure of the transport.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "service/line_socket.hpp"
#include "service/rpc_auth.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

struct ConnectError {
  std::string message;
  // False only for a refused connection (nobody listens: the host has just gone).
  bool handshake_failed = true;
  // The service could not take the connection or dropped it before the handshake was done (a
  // full queue, a connection closed or reset): a later try may well get in.
  bool retryable = false;
};

struct RpcError {
  std::string message;
  // True only when the service answered with a well-formed refusal; the connection is still in step.
  bool remote = false;
  // The connection was closed, reset or failed under the request (not a refusal, not a time-out).
  bool dropped = false;
  // No reply came within the wait.
  bool timed_out = false;
};

struct RpcClientOptions {
  Millis connect_timeout{500};
  Millis receive_timeout{750};
  Millis send_timeout{750};
  // How long join() goes on trying after a dropped or untaken connection.
  Millis join_window{2000};
};

class RpcClient {
 public:
  // Connects to 127.0.0.1:port and completes the handshake with `key`.
  static util::Result<std::unique_ptr<RpcClient>, ConnectError> connect(const ServiceAddress& address,
                                                                        const RpcKey& key,
                                                                        RpcClientOptions options = {});
  // connect(), tried again a few times within options.join_window while the failure is
  // retryable: a host busy with connections that keep silent drops a newcomer now and then, or
  // takes it from its queue too late to answer the hello in time. The last failure is returned;
  // a refused connection or a wrong service ends it at once.
  static util::Result<std::unique_ptr<RpcClient>, ConnectError> join(const ServiceAddress& address, const RpcKey& key,
                                                                     RpcClientOptions options = {});
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // One exchange: the reply object (its "ok" is true) or the error. `work` is how long the
  // command itself takes on the host (a tap's press); the reply is awaited that much longer.
  util::Result<util::Json, RpcError> request(const util::Json& request, Millis work = Millis(0));

  // Shuts both directions down once; later requests fail with "client connection is closed".
  void shutdown();

  // The identity the server answered the handshake with.
  const util::Json& identity() const { return *identity_; }
  const ServiceAddress& address() const { return address_; }

 private:
  RpcClient(std::unique_ptr<LineSocket> socket, ServiceAddress address, RpcClientOptions options);
  // One line out, one line back, without interpreting "ok".
  util::Result<util::Json, RpcError> exchange(const util::Json& request, Millis work);

  std::unique_ptr<LineSocket> socket_;
  ServiceAddress address_;
  RpcClientOptions options_;
  std::unique_ptr<util::Json> identity_;
  bool shut_down_ = false;
};

// {"cmd":"get_self_improve"}: the whole reply object, or the error text.
util::Result<util::Json> request_self_improve_status(RpcClient& client);

}  // namespace drovara::service
