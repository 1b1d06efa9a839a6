/*
 * Runs a real RPC server on a loopback port with a small command set, for tests of locking, holds
 * and disconnects. A request goes from the client through the server to TestDispatcher, which
 * updates the server's hold state and calls the recording controller. The controller guards its
 * data with a mutex, so a test can read or change it while requests run.
 */
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace drovara::testing {

util::Result<util::Json> RecordingController::status() {
  std::lock_guard lock(mu_);
  return util::Json{{"session", {{"game", "eut2"}}}, {"vehicle", {{"revision", revision_}}}};
}

util::Status RecordingController::client_hold(const std::string& name, bool pressed) {
  std::lock_guard lock(mu_);
  // Recorded before the refusal is checked, so calls() also lists attempts on the refused button.
  calls_.push_back(std::string(pressed ? "press " : "release ") + name);
  if (name == refused_) return util::fail("unknown button '" + name + "'");
  return {};
}

util::Status RecordingController::neutral_controls() {
  std::lock_guard lock(mu_);
  calls_.push_back("neutral");
  return {};
}

std::vector<std::string> RecordingController::calls() const {
  // Returns a copy made under the lock, so the caller can inspect it while more calls are
  // recorded.
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingController::set_revision(std::int64_t r) {
  std::lock_guard lock(mu_);
  revision_ = r;
}

void RecordingController::refuse_button(const std::string& name) {
  std::lock_guard lock(mu_);
  refused_ = name;
}

util::Result<util::Json> TestDispatcher::dispatch(service::RpcServerState& server, const util::Json& request,
                                                  std::uint64_t client_id) {
  const auto cmd = request.value("cmd", std::string());
  // Taken before any hold state is touched and kept until the reply is built, except while
  // "slow_unlocked" waits.
  auto guard = server.dispatch_lock().lock();
  // Runs for each command, even an unknown one, so a revision changed by the test is noticed at
  // the next request.
  server.holds().refresh_vehicle_revision(*controller_);
  if (cmd == "ping") return server.service_identity(client_id);
  if (cmd == "echo") return util::Json{{"echo", request.value("value", util::Json())}, {"ok", true}};
  if (cmd == "hold") {
    auto r = server.holds().apply_client_hold(*controller_, request.at("name").get<std::string>(),
                                              request.at("pressed").get<bool>(), client_id);
    if (!r) return util::fail(r.error().message);
    return util::Json{{"ok", true}};
  }
  if (cmd == "set_controls") {
    // Only the owner is recorded; no control values reach the controller.
    server.holds().set_analog_owner(client_id);
    return util::Json{{"ok", true}};
  }
  if (cmd == "engage") {
    controller_->engaged_flag = true;
    server.holds().clear_analog_owner();
    return util::Json{{"ok", true}};
  }
  if (cmd == "slow" || cmd == "slow_unlocked") {
    // Both commands block until the test opens the gate. "slow" keeps the dispatch lock meanwhile,
    // so other requests queue behind it, while "slow_unlocked" lets them through.
    const auto wait = [&] { slow_gate.wait(); };
    if (cmd == "slow") wait();
    else guard.unlocked(wait);
    return util::Json{{"ok", true}};
  }
  if (cmd == "huge") return util::Json{{"ok", true}, {"blob", std::string(70000, 'x')}};
  return util::fail("unknown cmd '" + cmd + "'");
}

void TestDispatcher::client_disconnected(service::RpcServerState& server, std::uint64_t client_id) {
  server.holds().release_on_disconnect(server.dispatch_lock(), *controller_, client_id,
                                       [&] { return server.shutting_down(); });
  // Counted last, so a test that sees the count rise knows the release has returned.
  disconnects.fetch_add(1);
}

ServiceFixture::ServiceFixture(service::RpcServerOptions options) {
  auto bound = service::LoopbackListener::bind(0);
  if (bound.kind != service::LoopbackListener::Kind::listener) throw std::runtime_error("bind failed: " + bound.error);
  auto started = service::RpcServer::start(std::move(bound.listener), dispatcher, key, options);
  if (!started) throw std::runtime_error(started.error().message);
  server = std::move(*started);
  address = server->address();
}

ServiceFixture::~ServiceFixture() {
  if (server) server->stop();
}

std::unique_ptr<service::RpcClient> ServiceFixture::connect() {
  auto client = try_connect(key);
  if (!client) {
    ADD_FAILURE() << client.error().message;
    // ADD_FAILURE does not end the test, so the caller must check for null before using the
    // client.
    return nullptr;
  }
  return std::move(*client);
}

util::Result<std::unique_ptr<service::RpcClient>, service::ConnectError> ServiceFixture::try_connect(
    const service::RpcKey& k) {
  return service::RpcClient::connect(address, k);
}

}  // namespace drovara::testing
