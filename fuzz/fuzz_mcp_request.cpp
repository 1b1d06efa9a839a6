// Whatever an agent writes to the MCP server's standard input goes through the line reader, the
// JSON-RPC request handler and the tool dispatcher. Each input is one session over a stand-in
// controller: it must end without a crash or a hang, and every line it writes must be one JSON
// object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "service/control_service.hpp"
#include "service/mcp_server.hpp"
#include "service/mcp_telemetry.hpp"
#include "support/fake_autopilot.hpp"
#include "util/json.hpp"

namespace {

using namespace drovara;

class FuzzService final : public service::ControlService {
 public:
  drive::Autopilot& autopilot() override { return autopilot_; }
  void close() override {}

 private:
  testing::FakeAutopilot autopilot_;
};

// A link to a game that is running (a default frame) or not.
class FuzzLink final : public service::mcp::TelemetryLink {
 public:
  explicit FuzzLink(bool running) : running_(running) {}
  bool connect_once() override { return connected_ = running_; }
  bool is_connected() const override { return connected_; }
  util::Result<shm::TelemetrySnapshot> read_telemetry() const override {
    if (!connected_) return util::fail(std::string(service::mcp::kPluginNotRunning));
    return shm::TelemetrySnapshot{};
  }
  void disconnect() override { connected_ = false; }

 private:
  bool running_;
  bool connected_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the surroundings: the game running, the controller reachable.
  const bool game_running = (data[0] & 1) != 0;
  const bool service_up = (data[0] & 2) == 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  service::mcp::McpDeps deps;
  deps.acquire_service = [service_up]() -> util::Result<std::unique_ptr<service::ControlService>> {
    if (!service_up) return util::fail("cannot reach the Drovara service");
    return std::unique_ptr<service::ControlService>(std::make_unique<FuzzService>());
  };
  deps.open_telemetry_link = [game_running]() -> std::unique_ptr<service::mcp::TelemetryLink> {
    return std::make_unique<FuzzLink>(game_running);
  };

  std::istringstream in(input);
  std::ostringstream out;
  (void)service::mcp::run_stdio_server(in, out, std::move(deps));

  std::istringstream replies(out.str());
  std::string line;
  while (std::getline(replies, line)) {
    const auto reply = util::parse_json(line);
    if (!reply || !reply->is_object() || !reply->contains("jsonrpc")) std::abort();
  }
  return 0;
}
