#pragma once
// The controller of another process as the backend meets it in client mode: a FakeAutopilot
// served by a real RPC server on a loopback port, and the client the backend acquires for it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "deck_fixture.hpp"
#include "service/dispatcher.hpp"
#include "service/rpc_auth.hpp"
#include "service/rpc_server.hpp"
#include "service/service_acquisition.hpp"
#include "support/fake_autopilot.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::deck {

// The host's real dispatcher, with every reply passed through `rewrite` (request, reply) first.
class RewritingDispatcher final : public service::RpcDispatcher {
 public:
  using Rewrite = std::function<util::Json(const util::Json& request, util::Json reply)>;
  RewritingDispatcher(drive::AutopilotHandle autopilot, Rewrite rewrite)
      : inner_(std::make_shared<service::CommandDispatcher>(std::move(autopilot))), rewrite_(std::move(rewrite)) {}
  util::Result<util::Json> dispatch(service::RpcServerState& server, const util::Json& request,
                                    std::uint64_t client) override {
    auto reply = inner_->dispatch(server, request, client);
    if (!reply) return reply;
    return rewrite_(request, std::move(*reply));
  }
  util::Result<std::string> dispatch_text(service::RpcServerState& server, const util::Json& request,
                                          std::uint64_t client) override {
    auto reply = dispatch(server, request, client);
    if (!reply) return util::unexpected(reply.error());
    return util::dump_compact(*reply);
  }
  void client_disconnected(service::RpcServerState& server, std::uint64_t client) override {
    inner_->client_disconnected(server, client);
  }
  util::Result<util::Json> status() override { return inner_->status(); }

 private:
  std::shared_ptr<service::CommandDispatcher> inner_;
  Rewrite rewrite_;
};

// A rewrite of a host whose status replies carry settings the client cannot decode.
inline util::Json break_status_settings(const util::Json&, util::Json reply) {
  util::Json& status = reply.contains("status") ? reply["status"] : reply;
  if (status.is_object() && status.contains("settings")) status["settings"] = util::Json{{"display_units", 5}};
  return reply;
}

class RemoteHost {
 public:
  // Serves `fake` through `dispatcher` (none: the host's real dispatcher). Check ok() after.
  explicit RemoteHost(std::shared_ptr<testing::FakeAutopilot> fake,
                      std::shared_ptr<service::RpcDispatcher> dispatcher = nullptr) {
    env_.set("APPDATA", (dir_.path() / "appdata").string());
    auto bound = service::LoopbackListener::bind(0);
    if (!bound.listener) return;
    env_.set("TARVOSSA_PORT", std::to_string(bound.listener->address().port));
    auto key = service::load_or_create_rpc_key();
    if (!key) return;
    if (!dispatcher) dispatcher = std::make_shared<service::CommandDispatcher>(fake);
    auto server = service::RpcServer::start(std::move(bound.listener), std::move(dispatcher), *key);
    if (!server) return;
    server_ = std::move(*server);
    auto client = service::acquire_service(
        []() -> util::Result<drive::AutopilotHandle> { return util::fail("the test hosts"); });
    if (client && !(*client)->hosting()) client_ = std::move(*client);
  }

  bool ok() const { return client_ != nullptr; }
  drive::AutopilotHandle client() const { return client_->autopilot(); }
  service::RpcServer& server() { return *server_; }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::unique_ptr<service::RpcServer> server_;
  std::unique_ptr<service::ServiceHandle> client_;
};

// A backend in client mode whose controller's settings cannot be decoded: what reads them must
// write nothing on a guess.
class UnreadableSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An imperial user: a nudge read as the defaults' "metric" would move the speed in km/h.
    ASSERT_TRUE(fake_->update_settings(util::Json{{"display_units", "imperial"}}, false));
    fake_->clear_calls();
    ASSERT_TRUE(host_.ok());
    state_ = std::make_shared<actions::BackendState>(
        host_.client(), [this](std::string text) { sent_.push(std::move(text)); }, true);
  }

  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  RemoteHost host_{fake_, std::make_shared<RewritingDispatcher>(fake_, &break_status_settings)};
  SentMessages sent_;
  std::shared_ptr<actions::BackendState> state_;
};

}  // namespace drovara::deck
