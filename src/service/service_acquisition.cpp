/*
 * Settles on one bind whether this process runs the controller or borrows the one behind the port,
 * and gives both outcomes the same handle type. acquire_service resolves the port and loads the
 * key, then goes on to host_service or client_handle. A null server pointer marks a client's
 * handle, and close() picks its shutdown path by it. Expected failures travel up as result texts.
 */
#include "service/service_acquisition.hpp"

#include <fmt/format.h>

#include <string_view>

#include "config/logging.hpp"
#include "drive/local_autopilot.hpp"
#include "platform/env.hpp"
#include "service/dispatcher.hpp"
#include "service/remote_autopilot.hpp"

namespace drovara::service {
namespace {

constexpr std::string_view kAcquisitionLogTarget = "drovara_service::protocol";
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Empty means invalid, which the caller warns about; blank text counts as unset and gives the
// default. One leading "+" is dropped, so " +08080 " gives 8080, while "+", "++1" and "-1" are
// refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return kDefaultRpcPort;  // blank: the default, silently
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so value is at most 655359 here (65535 followed by a 9) and cannot
    // wrap, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

util::Result<std::unique_ptr<ServiceHandle>> client_handle(std::unique_ptr<RpcClient> connection,
                                                           const ServiceAddress& address, RpcKey key,
                                                           const RpcClientOptions& options) {
  auto remote = std::make_shared<RemoteAutopilot>(std::move(connection), address, std::move(key), options);
  return std::make_unique<ServiceHandle>(std::move(remote), nullptr);
}

}  // namespace

std::uint16_t resolve_rpc_port() {
  const auto raw = platform::env_var("TARVOSSA_PORT");
  if (!raw) return kDefaultRpcPort;
  if (const auto port = parse_port(*raw)) return *port;
  config::log_warn(kAcquisitionLogTarget, fmt::format("Invalid TARVOSSA_PORT '{}'; falling back to {}", *raw, kDefaultRpcPort));
  return kDefaultRpcPort;
}

// hosting_ tests the member server_, not the moved-from parameter of the same call; this relies on
// server_ being declared before hosting_. It keeps its value after close(), when server() is
// already null.
ServiceHandle::ServiceHandle(drive::AutopilotHandle autopilot, std::unique_ptr<RpcServer> server)
    : autopilot_(std::move(autopilot)), server_(std::move(server)), hosting_(server_ != nullptr) {}

ServiceHandle::~ServiceHandle() { close(); }

void ServiceHandle::close() {
  // The flag is set before any stopping begins, so the destructor's call after an explicit close()
  // ends here.
  if (closed_) return;
  closed_ = true;
  if (server_) {
    // Clients first, so no command reaches the controller while it stops.
    server_->stop();
    if (autopilot_) autopilot_->stop();
    server_.reset();
  } else if (autopilot_) {
    autopilot_->stop();
  }
  autopilot_.reset();
}

util::Result<std::unique_ptr<ServiceHandle>> host_service(std::unique_ptr<LoopbackListener> listener,
                                                          const AutopilotFactory& make_controller, RpcKey key,
                                                          RpcServerOptions options) {
  auto made = make_controller();
  if (!made) return util::unexpected(made.error());
  drive::AutopilotHandle controller = std::move(*made);
  controller->start();
  // The server answers from the start (its dispatcher holds the first command that may act on the
  // game until the loop has looked for the game); this process's own first operation waits for
  // that look here instead.
  auto server = RpcServer::start(std::move(listener), std::make_shared<CommandDispatcher>(controller),
                                 std::move(key), std::move(options));
  if (!server) {
    controller->stop();
    return util::unexpected(server.error());
  }
  // A controller of another type skips the wait. The outcome is dropped on purpose: the handle is
  // returned whether or not a game was found in that time.
  if (const auto* local = dynamic_cast<const drive::LocalAutopilot*>(controller.get())) {
    (void)local->wait_for_game_link(kGameLinkAttachWait);
  }
  return std::make_unique<ServiceHandle>(std::move(controller), std::move(*server));
}

util::Result<std::unique_ptr<ServiceHandle>> acquire_service(const AutopilotFactory& make_controller,
                                                             const ServiceOptions& options) {
  const ServiceAddress address{resolve_rpc_port()};
  // Loaded before the bind, so a key failure returns without having taken the port.
  auto key = load_or_create_rpc_key();
  if (!key) return util::unexpected(key.error());

  using Kind = LoopbackListener::Kind;
  auto bound = LoopbackListener::bind(address.port);
  if (bound.kind == Kind::listener) return host_service(std::move(bound.listener), make_controller, *key, options.server);
  if (bound.kind == Kind::failed) return util::fail(bound.error);
  if (options.after_port_in_use) options.after_port_in_use();

  auto connected = RpcClient::join(address, *key, options.client);
  if (connected) return client_handle(std::move(*connected), address, *key, options.client);
  // A failed handshake means the port is still held, so binding again would not help; only other
  // connect failures go on to the second round.
  if (connected.error().handshake_failed) {
    return util::fail(fmt::format("port {} is occupied by an unresponsive or incompatible service: {}", address.port,
                                  connected.error().message));
  }

  // Refused: the holder has just gone. One more round, without waiting.
  bound = LoopbackListener::bind(address.port);
  if (bound.kind == Kind::listener) return host_service(std::move(bound.listener), make_controller, *key, options.server);
  if (bound.kind == Kind::failed) return util::fail(bound.error);
  connected = RpcClient::join(address, *key, options.client);
  if (connected) return client_handle(std::move(*connected), address, *key, options.client);
  // The second round is the last, so two processes coming and going cannot keep this one looping;
  // either kind of join failure ends here with its own text.
  return util::fail(std::move(connected).error().message);
}

}  // namespace drovara::service
