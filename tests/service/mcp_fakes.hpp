#pragma once
// Stand-ins for the control service and the game link of an MCP session. The controller is the
// shared FakeAutopilot; the acquisition and the close are recorded among its calls.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/control_service.hpp"
#include "service/mcp_server.hpp"
#include "service/mcp_telemetry.hpp"
#include "support/fake_autopilot.hpp"

namespace drovara::testing {

// The controller behind the fake service, and what happened to the service itself.
struct FakeController {
  FakeAutopilot autopilot;
  std::optional<std::string> acquire_failure;
  int acquisitions = 0;
  int closes = 0;
  // The controller's calls when the service was closed.
  std::vector<std::string> calls_at_close;
  std::vector<std::string> calls() const { return autopilot.calls(); }
};

class FakeControlService final : public service::ControlService {
 public:
  explicit FakeControlService(std::shared_ptr<FakeController> controller) : c_(std::move(controller)) {}
  drive::Autopilot& autopilot() override { return c_->autopilot; }
  void close() override {
    ++c_->closes;
    c_->calls_at_close = c_->autopilot.calls();
  }

 private:
  std::shared_ptr<FakeController> c_;
};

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

service::AcquireService fake_acquire(std::shared_ptr<FakeController> controller);
service::mcp::OpenTelemetryLink fake_link_factory(std::shared_ptr<FakeGameState> state);

// A session wired to fresh fakes.
struct FakeSession {
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::shared_ptr<FakeGameState> game = std::make_shared<FakeGameState>();
  service::mcp::McpDeps deps() const { return {fake_acquire(controller), fake_link_factory(game)}; }
};

}  // namespace drovara::testing
