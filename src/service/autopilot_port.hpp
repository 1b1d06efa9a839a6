#pragma once
// The slice of the controller's control interface that the MCP tools drive, and the handle on the
// shared control service that hands it out. The full controller interface (in process or over the
// local RPC service) implements AutopilotPort; ControlService stands for the acquired service
// handle, which the MCP session closes at its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

// Every failure is an English text that reaches the agent unchanged.
class AutopilotPort {
 public:
  virtual ~AutopilotPort() = default;

  // The status object (engaged, camera, settings, features, log, ...).
  virtual util::Result<util::Json> status() = 0;
  // Read without waiting for a running controller tick.
  virtual bool engaged() = 0;
  // One telemetry frame as the JSON object of the game link, truck flags included.
  virtual util::Result<util::Json> telemetry() = 0;

  // Absent values leave that control as it was.
  virtual util::Status set_controls(std::optional<double> steer, std::optional<double> throttle,
                                    std::optional<double> brake, std::optional<double> clutch) = 0;
  virtual util::Status tap(const std::string& name, double duration_s) = 0;
  virtual util::Status hold(const std::string& name, bool pressed) = 0;
  virtual util::Status set_camera(std::uint8_t preset) = 0;
  // Full disengage with every latched control released; never fails.
  virtual void release() = 0;

  virtual util::Status engage() = 0;
  virtual void disengage() = 0;
  virtual util::Status set_feature(const std::string& name, bool on) = 0;
  // Without a distance the stored lead-vehicle report is cleared.
  virtual util::Status report_lead(std::optional<double> distance_m, std::optional<double> lead_speed_ms) = 0;

  virtual util::Result<util::Json> get_tuning() = 0;
  virtual util::Result<util::Json> update_tuning(const util::Json& tuning, std::optional<bool> persist) = 0;
  virtual util::Result<util::Json> get_self_improve() = 0;
  virtual util::Result<util::Json> set_self_improve(std::optional<bool> enabled,
                                                    std::optional<bool> reset_history) = 0;
  virtual util::Result<util::Json> get_rest_stop() = 0;
  virtual util::Result<util::Json> set_rest_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                                 std::optional<bool> snooze) = 0;
  virtual util::Result<util::Json> get_fuel_stop() = 0;
  virtual util::Result<util::Json> set_fuel_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                                 std::optional<bool> snooze) = 0;
};

// An acquired control service: the controller, hosted here or reached as a client.
class ControlService {
 public:
  virtual ~ControlService() = default;
  virtual AutopilotPort& autopilot() = 0;
  // A hosting process stops its RPC server and the controller; a client closes its connection.
  virtual void close() = 0;
};

// Acquires the shared control service, or fails with the acquisition's text.
using AcquireService = std::function<util::Result<std::unique_ptr<ControlService>>()>;

}  // namespace drovara::service
