#include "service/rpc_client.hpp"

#include <fmt/format.h>

#include <algorithm>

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
  if (!socket) return util::unexpected(ConnectError{socket.error().message, !socket.error().refused});
  std::unique_ptr<RpcClient> client(new RpcClient(std::move(*socket), address, options));
  const auto fail = [&](std::string text) {
    client->shutdown();
    return util::unexpected(ConnectError{std::move(text), true});
  };
  const auto unexpected_identity = [&](const util::Json& reply) {
    return fail(fmt::format("unexpected service handshake identity from {}: {}", address.text(), util::dump_compact(reply)));
  };

  const auto client_nonce = util::random_bytes(kNonceBytes);
  auto challenge = client->request(hello_request(client_nonce));
  if (!challenge) return fail(std::move(challenge).error().message);
  if (!has_expected_identity(*challenge)) return unexpected_identity(*challenge);
  // Prove nothing to a service that cannot prove the key first: whoever holds the port without
  // it learns no proof it could use elsewhere.
  const auto server_nonce = nonce_member(*challenge, "server_nonce");
  const auto proof = challenge->find("server_proof");
  if (!server_nonce || proof == challenge->end() || !proof->is_string() ||
      !proof_matches(server_proof(key, client_nonce, *server_nonce), proof->get<std::string>())) {
    return fail(fmt::format("service at {} failed to prove the RPC key; refusing to use it", address.text()));
  }
  auto identity = client->request(
      util::Json{{"client_proof", util::to_hex(client_proof(key, client_nonce, *server_nonce))}, {"cmd", "auth"}});
  if (!identity) return fail(std::move(identity).error().message);
  if (!has_expected_identity(*identity)) return unexpected_identity(*identity);
  *client->identity_ = std::move(*identity);
  return client;
}

util::Result<util::Json, RpcError> RpcClient::exchange(const util::Json& request, Millis work) {
  if (shut_down_) return util::unexpected(RpcError{"client connection is closed", false});
  if (auto sent = socket_->write_message(request, options_.send_timeout); !sent) {
    return util::unexpected(RpcError{sent.error().message, false});
  }
  util::Json reply;
  const Millis wait = options_.receive_timeout + std::max(work, Millis(0));
  const auto read = socket_->read_message(reply, wait);
  switch (read.status) {
    case ReadStatus::message:
      return reply;
    case ReadStatus::closed:
      return util::unexpected(RpcError{"RPC connection closed by server", false});
    case ReadStatus::timed_out:
      return util::unexpected(
          RpcError{fmt::format("RPC response timed out after {} ms", wait.count()), false});
    case ReadStatus::too_long:
      return util::unexpected(RpcError{"RPC response exceeded maximum size", false});
    case ReadStatus::invalid:
      return util::unexpected(RpcError{read.error, false});
    case ReadStatus::io_error:
      return util::unexpected(RpcError{"socket read error: " + read.error, false});
  }
  return util::unexpected(RpcError{"socket read error", false});
}

util::Result<util::Json, RpcError> RpcClient::request(const util::Json& request, Millis work) {
  auto reply = exchange(request, work);
  if (!reply) return reply;
  const auto ok = reply->find("ok");
  if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) return reply;
  const auto error = reply->find("error");
  return util::unexpected(
      RpcError{error != reply->end() && error->is_string() ? error->get<std::string>() : "RPC request failed", true});
}

util::Result<util::Json> request_self_improve_status(RpcClient& client) {
  auto reply = client.request(util::Json{{"cmd", "get_self_improve"}});
  if (!reply) return util::fail(std::move(reply).error().message);
  return std::move(*reply);
}

}  // namespace drovara::service
