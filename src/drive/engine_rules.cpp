// Engine standby and start: the autopilot never pushes throttle and steering into a truck whose
// engine is off. Without auto_engine it notices the stop once and stands by; with it, it brings
// the electrics up and cranks the starter until the engine runs, keeping the controls neutral.

#include "drive/autopilot_state.hpp"
#include "drive/longitudinal_control.hpp"

namespace drovara::drive::engine {
namespace {

util::Status neutral_controls(AutopilotState& s) {
  s.last_steering_cmd = 0.0;
  s.last_throttle_cmd = 0.0;
  s.last_brake_cmd = 0.0;
  if (auto sent = s.link->set_controls(0.0, 0.0, 0.0, std::nullopt); !sent) {
    return util::fail(shm::display_error(sent.error()));
  }
  return {};
}

bool press(AutopilotState& s, double now, std::string_view name, double hold_s, double min_interval_s) {
  const auto pressed = s.press_timed(now, name, hold_s, min_interval_s);
  return pressed && *pressed;
}

}  // namespace

std::optional<util::Status> standby(AutopilotState& s, EngineMemory& m, const config::Features& features,
                                    const shm::TelemetrySnapshot& f, double /*now*/) {
  const bool engine_on = shm::truck_flag(f, "engine_enabled");
  if (engine_on) {
    m.engine_seen_running = true;
    return std::nullopt;
  }
  if (!shm::telemetry_field_available(f, "engine_enabled") || !m.engine_seen_running) return std::nullopt;
  m.engine_seen_running = false;
  if (features.auto_engine) return std::nullopt;
  if (s.event_log) autopilot::push_event(*s.event_log, "engine off - waiting in standby");
  return neutral_controls(s);
}

std::optional<util::Status> start(AutopilotState& s, const config::Features& features,
                                  const shm::TelemetrySnapshot& f, double now) {
  if (!features.auto_engine || shm::truck_flag(f, "engine_enabled")) return std::nullopt;
  if (shm::truck_flag(f, "electric_enabled")) {
    if (press(s, now, "ignitionstrt", 0.6, 2.5) && s.event_log) autopilot::push_event(*s.event_log, "starting engine");
  } else {
    press(s, now, "ignitionon", 0.15, 2.0);
  }
  return neutral_controls(s);
}

}  // namespace drovara::drive::engine
