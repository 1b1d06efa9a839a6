// The red-light parking-brake hold: while the truck stands at a red light the autopilot sets the
// parking brake for the driver and releases it on green; a truck arriving at a new red light is
// held with the service brake until the parking brake is set.
//
// States of RedLightHoldMemory::state:
//   0 idle
//   1 standing at a red light, waiting to set the parking brake
//   2 "parkingbrake" pressed to set it, waiting for the frame to show it set
//   3 parking brake set by the hold
//   4 "parkingbrake" pressed to release it
//   5 setting given up (not wanted any more, or green first): release it if it shows up set
//   6 done for this light (the driver set or released the brake, or the hold ended)
// States 2, 3 and 4 are the holding states.

#include "drive/red_light_hold.hpp"

#include <cmath>

#include "drive/autopilot_state.hpp"
#include "drive/step_actuator.hpp"

namespace drovara::drive {
namespace {

constexpr float kStandingMs = 0.1f;         // at most this fast counts as standing (as the game's single precision)
constexpr double kNearLightM = 9.0;         // a hold starts within this distance of the light
constexpr double kStandBeforeSetS = 0.7;    // standing this long before the brake is set
constexpr double kSetHoldS = 0.5;           // press length to set the brake
constexpr double kReleaseHoldS = 0.35;      // press length to release it
constexpr double kTapIntervalS = 0.6;       // the hold's presses are at least this far apart
constexpr double kSetConfirmWaitS = 0.35;   // a set press is given this long to show
constexpr double kGiveUpSettleS = 2.0;      // a given-up set may still show up this long
constexpr double kStopBrake = 0.4;          // service brake while holding the truck

using autopilot::red_hold_holding;

bool red_and_near(const LightAhead& light, float v) {
  return light.state == "red" && light.distance_m >= 0 && light.distance_m <= kNearLightM && v <= kStandingMs;
}

bool active_of(const RedLightHoldInputs& in, bool holding) { return in.wanted && (holding || !in.rearm_required); }

bool hold_decision(const RedLightHoldMemory& m, bool pb) {
  return red_hold_holding(m.state) ? (!pb || m.release_pressed) : m.stop_pending;
}

}  // namespace

namespace autopilot {

bool red_hold_runs(const RedLightHoldInputs& in, const RedLightHoldMemory& memory) {
  return (in.wanted || red_hold_holding(memory.state) || memory.stop_pending || memory.at_light) && in.buttons &&
         in.parking_brake_channel;
}

bool red_hold_needs_remembered(const RedLightHoldMemory& memory, bool step_runs) {
  return step_runs && memory.light_id && memory.state >= 1 && memory.state <= 5;
}

RedLightHoldDecision decide_red_light_hold(const RedLightHoldInputs& in, const RedLightHoldMemory& memory) {
  RedLightHoldDecision d;
  d.next = memory;
  d.holding_at_start = red_hold_holding(memory.state);
  d.runs = red_hold_runs(in, memory);
  if (!d.runs) return d;

  RedLightHoldMemory& m = d.next;
  const std::optional<LightAhead>& light = in.light;
  const bool pb = in.parking_brake;
  const bool active = active_of(in, d.holding_at_start);
  const float v = std::fabs(in.speed_ms);
  const double t = in.t;

  if (!m.scope || *m.scope != in.scope) {
    m.state = 0;
    m.light_id.reset();
    m.scope = in.scope;
  }
  const bool frame_unchanged = m.prev_frame == in.frame;
  m.prev_frame = in.frame;

  const auto remembered = [&]() -> std::optional<std::string> {
    return m.light_id ? in.remembered_state : std::nullopt;
  };
  // The press goes to the actuator; the state it leads to waits in the decision for settle. The
  // hold presses only with the buttons the tick started with.
  const auto tap = [&](double hold_s, std::uint8_t then) {
    if (!in.buttons_at_tick_start) return;
    d.actions.press("parkingbrake", hold_s, kTapIntervalS);
    d.state_if_pressed = then;
  };
  const auto release_check = [&] {
    if (frame_unchanged) return;
    if (active && remembered() != "green") return;
    tap(kReleaseHoldS, 4);
  };

  switch (m.state) {
    case 0:
    case 6: {
      const bool starts = light && active && in.gear >= 0 && red_and_near(*light, v);
      if (starts && pb) {
        m.state = 6;
        m.light_id = light->id;
      } else if (starts && m.state == 6 && m.light_id == light->id) {
        // Done for this light: the driver's choice stands until another light.
      } else if (starts) {
        m.state = 1;
        m.light_id = light->id;
        m.since = t;
      } else {
        m.state = 0;
        m.light_id.reset();
      }
      break;
    }
    case 1: {
      const auto state = remembered();
      if (!active || state == "green" || in.gear < 0) {
        m.state = 0;
        m.light_id.reset();
      } else if (pb) {
        m.state = 6;
      } else if (v > kStandingMs) {
        m.since = t;
      } else if (state == "red" && t - m.since >= kStandBeforeSetS) {
        tap(kSetHoldS, 2);
      }
      break;
    }
    case 2:
      if (pb) {
        m.state = 3;
        release_check();
      } else if (!frame_unchanged && t - m.since >= kSetConfirmWaitS && (!active || remembered() == "green")) {
        m.state = 5;
      }
      break;
    case 3:
    case 4:
      if (pb) {
        release_check();
      } else {
        m.state = 6;
      }
      break;
    case 5:
      if (pb) {
        m.state = 3;
        release_check();
      } else if (t - m.since >= kGiveUpSettleS) {
        m.state = 6;
      }
      break;
    default:
      m.state = 0;
      m.light_id.reset();
      break;
  }
  return d;
}

bool settle_red_light_hold(const RedLightHoldInputs& in, const RedLightHoldDecision& d, bool pressed,
                           RedLightHoldMemory& m) {
  m = d.next;
  const bool pb = in.parking_brake;
  if (!d.runs) return hold_decision(m, pb);
  const bool went_down = pressed && d.state_if_pressed.has_value();
  if (went_down) {
    m.state = *d.state_if_pressed;
    m.since = in.t;
  }
  const bool holding = d.holding_at_start;
  const bool active = active_of(in, holding);
  const std::optional<LightAhead>& light = in.light;
  const float v = std::fabs(in.speed_ms);

  if (red_hold_holding(m.state)) {
    m.stop_pending = false;
    m.at_light = true;
    m.released_light_id.reset();
    if (holding && went_down) m.release_pressed = true;
    if (!holding) m.release_pressed = false;
  } else if (!m.release_pressed) {
    if (holding) {
      m.stop_pending = false;
      m.at_light = !pb;
      if (light) m.released_light_id = light->id;
    } else if (pb || !active || in.gear < 0) {
      m.stop_pending = false;
      m.at_light = false;
    } else if (!light) {
      if (!m.stop_pending) {
        m.at_light = false;
        m.released_light_id.reset();
      }
    } else if (m.stop_pending) {
      if (light->state == "green") m.stop_pending = false;
    } else if (red_and_near(*light, v)) {
      // The light at which a hold just ended does not hold the truck again until it has changed.
      m.stop_pending = m.released_light_id != light->id;
      m.at_light = true;
    } else {
      m.stop_pending = false;
      m.at_light = false;
      m.released_light_id.reset();
    }
  }
  return hold_decision(m, pb);
}

}  // namespace autopilot

namespace {

// The state text of the remembered light, from the light ahead or from game memory.
std::optional<std::string> remembered_light_state(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                                  const std::optional<LightAhead>& light, std::string_view id) {
  if (light && light->id == id) return light->state;
  // Another light (or none) ahead: the remembered one is looked up in game memory.
  if (state.neighbours.traffic) return state.neighbours.traffic->light_state_by_id(frame, id);
  return std::nullopt;
}

RedLightHoldInputs red_light_hold_inputs(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t,
                                         bool buttons_at_tick_start) {
  const RedLightHoldMemory& memory = state.step.red_light_hold;
  RedLightHoldInputs in;
  in.t = t;
  in.wanted = state.features.red_light_stop && state.features.signal_handbrake;
  in.rearm_required = state.engagement.red_rearm_required;
  in.buttons = state.tick_state.buttons_supported;
  in.buttons_at_tick_start = buttons_at_tick_start;
  in.parking_brake_channel = shm::telemetry_field_available(frame, "parking_brake");
  in.parking_brake = shm::truck_flag(frame, "parking_brake");
  in.speed_ms = frame.speed_ms;
  in.gear = frame.gear_displayed;
  in.frame = frame.frame;
  in.scope = autopilot::session_scope_of(frame);
  const bool runs = autopilot::red_hold_runs(in, memory);
  if (runs && in.wanted && state.neighbours.traffic) {
    in.light = state.neighbours.traffic->light_ahead(frame);
    if (in.light && in.light->id.empty()) in.light.reset();
  }
  if (autopilot::red_hold_needs_remembered(memory, runs)) {
    in.remembered_state = remembered_light_state(state, frame, in.light, *memory.light_id);
  }
  return in;
}

}  // namespace

namespace autopilot {

bool run_red_light_hold(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t,
                        bool buttons_at_tick_start) {
  const RedLightHoldInputs in = red_light_hold_inputs(state, frame, t, buttons_at_tick_start);
  const RedLightHoldDecision decision = decide_red_light_hold(in, state.step.red_light_hold);
  const ActuationReport report = actuate(state, t, decision.actions);
  const bool pressed = !decision.actions.empty() && report.refused.empty();
  return settle_red_light_hold(in, decision, pressed, state.step.red_light_hold);
}

}  // namespace autopilot

util::Status AutopilotState::red_light_stop(const shm::TelemetrySnapshot& frame, double t) {
  gps.steer_decay = 0;
  decisions.speed_target_ms = 0.0;
  decisions.target_reason = "red_light_stop";
  decisions.speed_source = "hold";
  braking.independent_braking.red_braking = true;
  decisions.traffic_source = "red_light_stop";
  if (!engagement.engaged) braking.independent_braking_active = true;
  if (frame.cruise_control_ms > 0.5f) (void)press_timed(t, "cruiectrl", 0.15, 1.2);
  step.outputs.last_throttle_cmd = 0.0;
  step.outputs.last_brake_cmd = kStopBrake;
  if (auto sent = link->set_controls(std::nullopt, 0.0, kStopBrake, std::nullopt); !sent) {
    return util::fail(shm::display_error(sent.error()));
  }
  autopilot::record_throttle_command(*this, 0.0);
  autopilot::record_brake_command(*this, kStopBrake);
  step.outputs.last_output_speed_ms = frame.speed_ms;
  step.outputs.last_output_at = t;
  return {};
}

}  // namespace drovara::drive
