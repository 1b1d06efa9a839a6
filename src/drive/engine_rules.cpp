// Engine standby and start: the autopilot never pushes throttle and steering into a truck whose
// engine is off. Without auto_engine it notices the stop once and stands by; with it, it brings
// the electrics up and cranks the starter until the engine runs (not while the truck stands at
// the fuel or rest stop it arrived at), while the step keeps the controls neutral.

#include "drive/longitudinal_control.hpp"

namespace drovara::drive::sections {

EngineDecision engine_standby(const TickInputs& in, EngineMemory& m) {
  EngineDecision d;
  const shm::TelemetrySnapshot& f = in.frame;
  if (shm::truck_flag(f, "engine_enabled")) {
    m.engine_seen_running = true;
    return d;
  }
  if (!shm::telemetry_field_available(f, "engine_enabled") || !m.engine_seen_running) return d;
  m.engine_seen_running = false;
  if (in.features.auto_engine) return d;
  d.actions.announce("engine off - waiting in standby");
  d.end_step = true;
  return d;
}

EngineDecision engine_start(const TickInputs& in, bool at_service_stop) {
  EngineDecision d;
  const shm::TelemetrySnapshot& f = in.frame;
  if (!in.features.auto_engine || shm::truck_flag(f, "engine_enabled")) return d;
  // Arrived at a fuel or rest stop, the driver was asked to switch the engine off to refuel or
  // rest: cranking it again would undo that (the game refuels only a truck switched off). The
  // controls stay neutral until the stop is done.
  if (at_service_stop) {
    d.end_step = true;
    return d;
  }
  if (shm::truck_flag(f, "electric_enabled")) {
    d.actions.press("ignitionstrt", 0.6, 2.5, {Announce{"starting engine"}});
  } else {
    d.actions.press("ignitionon", 0.15, 2.0);
  }
  d.end_step = true;
  return d;
}

}  // namespace drovara::drive::sections
