/*
 * Opens a connection, proves the key in both directions and then carries requests over it.
 * connect() sends the hello and the auth through request(), the path later commands take too;
 * request() judges the reply that exchange() fetched, and join() repeats connect() while its error
 * is retryable. That mostly rests on the dropped and timed_out flags set in exchange(). Replies
 * are matched to requests by order alone, so calls must not overlap.
 */
#include "service/rpc_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "util/digest.hpp"
#include "util/json.hpp"

namespace drovara::service {

RpcClient::RpcClient(std::unique_ptr<LineSocket> socket, ServiceAddress address, RpcClientOptions options)
    : socket_(std::move(socket)), address_(address), options_(options), identity_(std::make_unique<util::Json>()) {}

RpcClient::~RpcClient() { shutdown(); }

void RpcClient::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  socket_->shutdown_now();
}

util::Result<std::unique_ptr<RpcClient>, ConnectError> RpcClient::connect(const ServiceAddress& address,
                                                                          const RpcKey& key, RpcClientOptions options) {
  auto socket = LineSocket::connect(address, options.connect_timeout);
  if (!socket) {
    // A refused connection clears both flags, so join() stops at once; another connect failure
    // sets both and may be tried again.
    const bool refused = socket.error().refused;
    return util::unexpected(ConnectError{socket.error().message, !refused, !refused});
  }
  std::unique_ptr<RpcClient> client(new RpcClient(std::move(*socket), address, options));
  const auto fail = [&](std::string text, bool retryable = false) {
    client->shutdown();
    return util::unexpected(ConnectError{std::move(text), true, retryable});
  };
  const auto unexpected_identity = [&](const util::Json& reply) {
    return fail(fmt::format("unexpected service handshake identity from {}: {}", address.text(), util::dump_compact(reply)));
  };

  // Fresh for each connection, so a server proof recorded from an earlier one does not match.
  const auto client_nonce = util::random_bytes(kNonceBytes);
  auto challenge = client->request(hello_request(client_nonce));
  // An unanswered hello is tried again too: a host whose queue holds many connections that keep
  // silent may take this one from it only after the wait.
  if (!challenge) return fail(challenge.error().message, challenge.error().dropped || challenge.error().timed_out);
  if (!has_expected_identity(*challenge)) return unexpected_identity(*challenge);
  // Prove nothing to a service that cannot prove the key first: whoever holds the port without
  // it learns no proof it could use elsewhere.
  const auto server_nonce = nonce_member(*challenge, "server_nonce");
  const auto proof = challenge->find("server_proof");
  // The order of the tests matters: the nonce is dereferenced and the proof read as a string only
  // once both are known to be there.
  if (!server_nonce || proof == challenge->end() || !proof->is_string() ||
      !proof_matches(server_proof(key, client_nonce, *server_nonce), proof->get<std::string>())) {
    return fail(fmt::format("service at {} failed to prove the RPC key; refusing to use it", address.text()));
  }
  auto identity = client->request(
      util::Json{{"client_proof", util::to_hex(client_proof(key, client_nonce, *server_nonce))}, {"cmd", "auth"}});
  // Unlike the hello, an auth that times out is not retried; only a dropped connection is.
  if (!identity) return fail(identity.error().message, identity.error().dropped);
  if (!has_expected_identity(*identity)) return unexpected_identity(*identity);
  *client->identity_ = std::move(*identity);
  return client;
}

util::Result<std::unique_ptr<RpcClient>, ConnectError> RpcClient::join(const ServiceAddress& address, const RpcKey& key,
                                                                       RpcClientOptions options) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + options.join_window;
  // Short pauses first: a dropped newcomer usually gets in at once on its next try.
  Millis pause{50};
  for (;;) {
    auto connected = connect(address, key, options);
    // Gives up when the next pause would reach the end of the window, though an attempt already
    // begun may run past it. With the default 2000 ms and attempts that fail at once, the pauses
    // are 50, 100, 200 and four times 400, 1950 ms in all, and the eighth attempt is the last.
    if (connected || !connected.error().retryable || Clock::now() + pause >= give_up) return connected;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, Millis(400));
  }
}

util::Result<util::Json, RpcError> RpcClient::exchange(const util::Json& request, Millis work) {
  if (shut_down_) return util::unexpected(RpcError{"client connection is closed", false});
  // Only the opening words of the message tell the two kinds of failure apart, so rewording them
  // in the socket code would change which errors connect() marks retryable.
  if (auto sent = socket_->write_message(request, options_.send_timeout); !sent) {
    // An oversized or unencodable request never left; a failed write is the connection's end.
    const bool dropped = sent.error().message.starts_with("socket write error");
    return util::unexpected(RpcError{sent.error().message, false, dropped});
  }
  util::Json reply;
  // A negative work adds nothing; with the default timeout, 200 ms of work gives a wait of 950 ms.
  const Millis wait = options_.receive_timeout + std::max(work, Millis(0));
  const auto read = socket_->read_message(reply, wait);
  switch (read.status) {
    case ReadStatus::message:
      return reply;
    case ReadStatus::closed:
      return util::unexpected(RpcError{"RPC connection closed by server", false, true});
    case ReadStatus::timed_out:
      return util::unexpected(
          RpcError{fmt::format("RPC response timed out after {} ms", wait.count()), false, false, true});
    case ReadStatus::too_long:
      return util::unexpected(RpcError{"RPC response exceeded maximum size", false});
    case ReadStatus::invalid:
      return util::unexpected(RpcError{read.error, false});
    case ReadStatus::io_error:
      return util::unexpected(RpcError{"socket read error: " + read.error, false, true});
  }
  return util::unexpected(RpcError{"socket read error", false});
}

util::Result<util::Json, RpcError> RpcClient::request(const util::Json& request, Millis work) {
  auto reply = exchange(request, work);
  if (!reply) return reply;
  // Only a boolean true counts as success: a missing ok, false or the number 1 becomes a remote
  // error, with a stock text when error is no string.
  const auto ok = reply->find("ok");
  if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) return reply;
  const auto error = reply->find("error");
  return util::unexpected(
      RpcError{error != reply->end() && error->is_string() ? error->get<std::string>() : "RPC request failed", true});
}

util::Result<util::Json> request_self_improve_status(RpcClient& client) {
  auto reply = client.request(util::Json{{"cmd", "get_self_improve"}});
  // Keeps just the text, so the caller loses the flags that tell a refusal from a lost connection.
  if (!reply) return util::fail(std::move(reply).error().message);
  return std::move(*reply);
}

}  // namespace drovara::service
