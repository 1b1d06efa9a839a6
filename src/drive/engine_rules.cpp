// Engine standby and start: the autopilot never pushes throttle and steering into a truck whose
// engine is off. Without auto_engine it notices the stop once and stands by; with it, it brings
// the electrics up and cranks the starter until the engine runs, while the step keeps the
// controls neutral.

#include "drive/autopilot_state.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/section_actions.hpp"

namespace drovara::drive::engine {

using autopilot::announce;
using autopilot::press_now;

bool standby(AutopilotState& s, EngineMemory& m, const config::Features& features, const shm::TelemetrySnapshot& f) {
  if (shm::truck_flag(f, "engine_enabled")) {
    m.engine_seen_running = true;
    return false;
  }
  if (!shm::telemetry_field_available(f, "engine_enabled") || !m.engine_seen_running) return false;
  m.engine_seen_running = false;
  if (features.auto_engine) return false;
  announce(s, "engine off - waiting in standby");
  return true;
}

bool start(AutopilotState& s, const config::Features& features, const shm::TelemetrySnapshot& f, double now) {
  if (!features.auto_engine || shm::truck_flag(f, "engine_enabled")) return false;
  if (shm::truck_flag(f, "electric_enabled")) {
    if (press_now(s, now, "ignitionstrt", 0.6, 2.5)) announce(s, "starting engine");
  } else {
    press_now(s, now, "ignitionon", 0.15, 2.0);
  }
  return true;
}

}  // namespace drovara::drive::engine
