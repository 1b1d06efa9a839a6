#pragma once
// Stand-ins for the controller service and the game link of an MCP session: every operation is
// recorded as a line of text, and failures can be scripted.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/autopilot_port.hpp"
#include "service/mcp_server.hpp"
#include "service/mcp_telemetry.hpp"
#include "util/json.hpp"

namespace drovara::testing {

struct FakeControllerState {
  std::vector<std::string> calls;
  // Operation name -> failure text.
  std::map<std::string, std::string> failures;
  bool engaged = false;
  util::Json status = util::Json{{"engaged", false}, {"log", util::Json::array()}};
  util::Json telemetry = util::Json::object();
  std::optional<std::string> acquire_failure;
  int acquisitions = 0;
  int closes = 0;
};

std::string describe(const std::optional<double>& v);
std::string describe(const std::optional<bool>& v);

class FakeAutopilot final : public service::AutopilotPort {
 public:
  explicit FakeAutopilot(std::shared_ptr<FakeControllerState> state) : s_(std::move(state)) {}

  util::Result<util::Json> status() override { return value("status", s_->status); }
  bool engaged() override {
    s_->calls.push_back("engaged");
    return s_->engaged;
  }
  util::Result<util::Json> telemetry() override { return value("telemetry", s_->telemetry); }
  util::Status set_controls(std::optional<double> steer, std::optional<double> throttle, std::optional<double> brake,
                            std::optional<double> clutch) override {
    return done("set_controls " + describe(steer) + " " + describe(throttle) + " " + describe(brake) + " " +
                describe(clutch));
  }
  util::Status tap(const std::string& name, double duration_s) override {
    return done("tap " + name + " " + describe(std::optional<double>(duration_s)));
  }
  util::Status hold(const std::string& name, bool pressed) override {
    return done("hold " + name + " " + describe(std::optional<bool>(pressed)));
  }
  util::Status set_camera(std::uint8_t preset) override {
    return done("set_camera " + std::to_string(preset));
  }
  void release() override { s_->calls.push_back("release"); }
  util::Status engage() override { return done("engage"); }
  void disengage() override { s_->calls.push_back("disengage"); }
  util::Status set_feature(const std::string& name, bool on) override {
    return done("set_feature " + name + " " + describe(std::optional<bool>(on)));
  }
  util::Status report_lead(std::optional<double> distance_m, std::optional<double> speed_ms) override {
    return done("report_lead " + describe(distance_m) + " " + describe(speed_ms));
  }
  util::Result<util::Json> get_tuning() override { return value("get_tuning", {{"tuning", {{"a", 1}}}}); }
  util::Result<util::Json> update_tuning(const util::Json& tuning, std::optional<bool> persist) override {
    return value("update_tuning " + util::dump_compact(tuning) + " " + describe(persist), {{"changed", {}}});
  }
  util::Result<util::Json> get_self_improve() override { return value("get_self_improve", {{"enabled", true}}); }
  util::Result<util::Json> set_self_improve(std::optional<bool> enabled, std::optional<bool> reset) override {
    return value("set_self_improve " + describe(enabled) + " " + describe(reset), {{"enabled", true}});
  }
  util::Result<util::Json> get_rest_stop() override { return value("get_rest_stop", {{"mode", "rest"}}); }
  util::Result<util::Json> set_rest_stop(std::optional<bool> a, std::optional<bool> m,
                                         std::optional<bool> s) override {
    return value("set_rest_stop " + describe(a) + " " + describe(m) + " " + describe(s), {{"mode", "rest"}});
  }
  util::Result<util::Json> get_fuel_stop() override { return value("get_fuel_stop", {{"mode", "fuel"}}); }
  util::Result<util::Json> set_fuel_stop(std::optional<bool> a, std::optional<bool> m,
                                         std::optional<bool> s) override {
    return value("set_fuel_stop " + describe(a) + " " + describe(m) + " " + describe(s), {{"mode", "fuel"}});
  }

 private:
  std::optional<std::string> failure_of(const std::string& call);
  util::Status done(const std::string& call);
  util::Result<util::Json> value(const std::string& call, util::Json v);

  std::shared_ptr<FakeControllerState> s_;
};

class FakeControlService final : public service::ControlService {
 public:
  explicit FakeControlService(std::shared_ptr<FakeControllerState> state) : s_(state), autopilot_(state) {}
  service::AutopilotPort& autopilot() override { return autopilot_; }
  void close() override {
    ++s_->closes;
    s_->calls.push_back("close");
  }

 private:
  std::shared_ptr<FakeControllerState> s_;
  FakeAutopilot autopilot_;
};

service::AcquireService fake_acquire(std::shared_ptr<FakeControllerState> state);

struct FakeGameState {
  bool running = false;  // a connect succeeds
  bool connected = false;
  std::optional<std::string> read_failure;
  shm::TelemetrySnapshot snapshot;
  int opened = 0;
  int connects = 0;
  int disconnects = 0;
};

class FakeTelemetryLink final : public service::mcp::TelemetryLink {
 public:
  explicit FakeTelemetryLink(std::shared_ptr<FakeGameState> state) : s_(std::move(state)) {}
  bool connect_once() override {
    ++s_->connects;
    s_->connected = s_->running;
    return s_->running;
  }
  bool is_connected() const override { return s_->connected && s_->running; }
  util::Result<shm::TelemetrySnapshot> read_telemetry() const override {
    if (s_->read_failure) return util::fail(*s_->read_failure);
    return s_->snapshot;
  }
  void disconnect() override {
    ++s_->disconnects;
    s_->connected = false;
  }

 private:
  std::shared_ptr<FakeGameState> s_;
};

service::mcp::OpenTelemetryLink fake_link_factory(std::shared_ptr<FakeGameState> state);

// A session wired to fresh fakes.
struct FakeSession {
  std::shared_ptr<FakeControllerState> controller = std::make_shared<FakeControllerState>();
  std::shared_ptr<FakeGameState> game = std::make_shared<FakeGameState>();
  service::mcp::McpDeps deps() const { return {fake_acquire(controller), fake_link_factory(game)}; }
};

}  // namespace drovara::testing
