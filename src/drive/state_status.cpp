// The snapshot's inputs as the controller state holds them. Records the state does not keep yet
// (the GPS cap and curve allowance) keep their "none" values until their owners fill them.

#include "config/interventions.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/self_improve.hpp"
#include "drive/service_stop_status.hpp"
#include "drive/step_start.hpp"
#include "drive/status_snapshot.hpp"

namespace drovara::drive::autopilot {

// Gathers what status_json needs from the controller state. The caller holds the state lock.
// Several members are plain pointers into the state (obstacle, crossing, preview, overlay, last
// frame, event log), so the result must be used up before the lock is released or the state
// changes.
StatusInputs status_inputs(const AutopilotState& s, double t) {
  StatusInputs in;
  in.t = t;
  in.engaged = s.engagement.engaged;
  in.red_rearm_required = s.engagement.red_rearm_required;
  in.auto_disengage_alert_until = s.engagement.auto_disengage_alert_until;
  in.features = s.features;
  in.settings = s.settings;
  in.vehicle_is_car = s.identification.vehicle_profile == config::VehicleProfile::car;
  // Without an identity the id stays unset, which vehicle_json reports as an empty id with bound
  // false.
  if (s.identification.vehicle_identity) in.vehicle_id = s.identification.vehicle_identity->vehicle_id;
  in.profile_source = s.identification.profile_source;
  in.vehicle_revision = s.identification.vehicle_revision;
  in.camera_preset = s.camera_preset;
  in.state_id = s.state_id;
  in.last_error = s.last_error;
  in.suspension_holds_control = s.suspension_holds_control();
  in.unavailable_features = s.decisions.unavailable_features;
  in.speed_source = s.decisions.speed_source;
  in.holding = s.decisions.holding;
  in.arrived = s.decisions.arrived;
  in.speed_target_ms = s.decisions.speed_target_ms;
  in.target_reason = s.decisions.target_reason;
  in.traffic_source = s.decisions.traffic_source;
  in.captured_heading = s.step.heading_hold.captured_heading;
  in.yaw_rate = s.step.outputs.yaw_rate;
  in.step_limiter_braking = s.decisions.step_limiter_braking;
  in.prev_steering_cmd = s.step.outputs.prev_steering_cmd;
  // back() on an empty history is undefined. Left unset, the output makes active_commands name no
  // pedal.
  if (!s.step.outputs.throttle_history.empty()) in.newest_throttle_output = s.step.outputs.throttle_history.back();
  if (!s.step.outputs.brake_history.empty()) in.newest_brake_output = s.step.outputs.brake_history.back();
  in.gps_status = s.gps.status;
  in.gps_lane_reason = s.gps.lane_reason;
  in.stopped_vehicle_lost = s.step.stop_sources.stopped_vehicle_lost;
  // The &* pair turns a filled optional into a pointer to the value inside it, without a copy;
  // null stands for no record.
  in.static_obstacle = s.decisions.route_static_obstacle ? &*s.decisions.route_static_obstacle : nullptr;
  in.crossing = s.last_crossing ? &*s.last_crossing : nullptr;
  // The path the GPS section sampled this tick, which the Drive screen and the HUD draw.
  in.preview = s.step.gps_section.preview_geometry ? &*s.step.gps_section.preview_geometry : nullptr;
  in.overlay = s.route_overlay ? &*s.route_overlay : nullptr;
  // Distance and report time are taken together, because status_json judges the distance by its
  // age. With no report the distance stays unset and the time is not looked at.
  if (s.lead_feed) {
    in.lead_distance_m = s.lead_feed->distance_m;
    in.lead_reported_at = s.lead_feed->reported_at;
  }
  in.independent_braking_active = s.braking.independent_braking_active;
  in.red_braking = s.braking.independent_braking.red_braking;
  in.limiter_braking = s.braking.independent_braking.limiter_braking;
  in.red_hold_state = s.step.red_light_hold.state;
  in.red_release_pressed = s.step.red_light_hold.release_pressed;
  in.last_frame = s.tick_state.last_frame ? &*s.tick_state.last_frame : nullptr;
  // The frame is tested before it is dereferenced. Without one the vehicle counts as no coach, so
  // curve_cap_ms applies the minimum curve speed.
  in.is_coach = s.tick_state.last_frame && is_coach(s, *s.tick_state.last_frame);
  if (s.tick_state.plugin_info) in.plugin_info = *s.tick_state.plugin_info;
  // The link's lock comes after the state lock held here.
  if (s.link) in.selected_game = s.link->selected_game();
  // This status and the self-improve, rest-stop and fuel-stop ones are finished JSON values, so
  // status_json needs no access to their owners.
  in.journal_status = config::interventions::status_json(s.game_input.journal);
  if (s.neighbours.self_improve) in.self_improve = s.neighbours.self_improve->status_json();
  in.rest_stop = rest_stop::status_json(s.service_stop_plans.rest_stop);
  in.fuel_stop = fuel_stop::status_json(s.service_stop_plans.fuel_stop);
  // An empty path leaves the member unset, and tuning_path_text then falls back to
  // config::tuning_path().
  if (!s.live_tuning.path.empty()) in.tuning_file = s.live_tuning.path;
  in.event_log = s.event_log.get();
  return in;
}

// The inputs are a temporary that lives until status_json returns, so its pointers into the state
// do not outlast this call.
util::Json state_status_json(const AutopilotState& state, double t) { return status_json(status_inputs(state, t)); }

}  // namespace drovara::drive::autopilot
