// The speed-sign cap and the follow, red-light and stop sources: what lies ahead on the road
// lowers the tick's cap, and the stop brake asks for brake where a cap alone would stop the
// truck too late. Small memories carry a stop once begun through the ticks that follow.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <string_view>
#include <utility>

#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/section_output.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"
#include "util/plane_math.hpp"

namespace drovara::drive::sections {
namespace {

namespace awareness = native::awareness;
using awareness::FollowGaps;
using awareness::FollowResult;

// A remembered stopped vehicle out of sight is braked for at most this long after it was last
// seen (it may have been culled or despawned rather than be standing there).
constexpr double kStopLostForS = 4.0;
// A vehicle off the truck's path is waited for this long before it is forgotten.
constexpr double kOffPathWaitS = 0.45;
constexpr double kStandingMs = 0.1;
constexpr double kAtLineM = 9.0;

void forget_stopped_vehicle(StopSourceMemory& m) {
  m.stopped_vehicle_id.reset();
  m.stopped_vehicle_since.reset();
  m.stopped_vehicle_seen.reset();
}

// One event line where the out-of-sight state starts and one where it ends, however it ends.
void note_out_of_sight(StopSourceMemory& m, bool out_of_sight, double now, SectionActions& actions) {
  if (out_of_sight && !m.stopped_vehicle_lost && m.stopped_vehicle_id && m.stopped_vehicle_seen) {
    m.stopped_vehicle_lost = StoppedVehicleLost{*m.stopped_vehicle_id, m.stopped_vehicle_seen->at};
    actions.announce(fmt::format("stopped vehicle {} out of sight - braking for it", *m.stopped_vehicle_id));
  } else if (!out_of_sight && m.stopped_vehicle_lost) {
    actions.announce(fmt::format("stopped vehicle {} no longer braked for ({:.1f} s since last seen)",
                                 m.stopped_vehicle_lost->id, now - m.stopped_vehicle_lost->last_seen_at));
    m.stopped_vehicle_lost.reset();
  }
}

double gap_of(const TrafficVehicle& v) { return *v.path_distance - *v.chain_extent; }

// The vehicle on the path with the smallest gap; ties keep the earlier entry.
const TrafficVehicle* nearest_vehicle(const TrafficSnapshot& snap) {
  if (!snap.vehicles) return nullptr;
  const TrafficVehicle* best = nullptr;
  for (const TrafficVehicle& v : *snap.vehicles) {
    if (!v.path_distance || !v.chain_extent) continue;
    if (best == nullptr || std::strong_order(gap_of(v), gap_of(*best)) < 0) best = &v;
  }
  return best;
}

const TrafficVehicle* vehicle_by_id(const TrafficSnapshot& snap, const std::string& id) {
  if (!snap.vehicles) return nullptr;
  for (const TrafficVehicle& v : *snap.vehicles)
    if (v.id == id) return &v;
  return nullptr;
}

bool lane_decision_moves(std::string_view decision) {
  return decision == "pass" || decision == "route" || decision == "return" || decision == "keep_right";
}

// The red light ahead: the brake B it asks for; sets the stop-braking flag.
double red_light_source(StopSourceMemory& m, StepContext& ctx, const FollowGaps& gaps, const ArrivalFlags& arrival) {
  const double d_brake = gaps.red_brake_distance_m;
  const double factor = ctx.previous_stop_reason == "red_light_stop" ? autopilot::kRedLightHysteresis : 1.0;
  const auto& lane_view = ctx.traffic.lane_view;
  if (!lane_view || !lane_view->light_ahead) {
    if (m.red_light_id && arrival.arriving) {
      ctx.stop_braking = true;
      return 0.4;
    }
    m.red_light_id.reset();
    return 0.0;
  }
  const LightAhead& light = *lane_view->light_ahead;
  const std::string key = light.id.empty() ? std::string("current") : light.id;
  const bool standing = light.distance_m <= kAtLineM && std::abs(ctx.v) <= kStandingMs;
  double b = 0.0;
  if (light.state == "red" || light.state == "red-amber") {
    b = autopilot::red_light_brake(light.state, light.distance_m, ctx.v, d_brake, factor);
    if (b > 0 || standing) m.red_light_id = key;
    if (m.red_light_id == key) {
      ctx.stop_braking = true;
      if (standing) b = std::max(b, 0.4);  // held at the line
    }
  } else if (m.red_light_id == key) {
    if (light.state == "green") {
      m.red_light_id.reset();
    } else {
      // The light the truck committed to stop for changed to amber or another state.
      ctx.stop_braking = true;
      b = std::abs(ctx.v) <= kStandingMs ? 0.4
                                         : autopilot::red_light_brake_demand("red", light.distance_m, ctx.v, d_brake);
    }
  } else {
    m.red_light_id.reset();
  }
  return b;
}

struct StoppedVehicleOutcome {
  double brake = 0;  // W
  bool lost = false;
};

// The vehicle the truck stopped behind: found, released, or lost (braked for while unseen).
StoppedVehicleOutcome stopped_vehicle_source(AutopilotState& state, StopSourceMemory& m, StepContext& ctx,
                                             const FollowResult& lead, SectionActions& actions) {
  const TrafficSnapshot& snap = ctx.traffic;
  const double v = ctx.v;
  StoppedVehicleOutcome out{lead.brake, false};
  bool out_of_sight = false;
  if (m.stopped_vehicle_id) {
    const TrafficVehicle* found = vehicle_by_id(snap, *m.stopped_vehicle_id);
    if (found == nullptr) {
      out_of_sight = true;
    } else if (found->path_distance) {
      if (!found->chain_extent || !found->chain_complete) {
        out_of_sight = true;
      } else {
        m.stopped_vehicle_since.reset();
        m.stopped_vehicle_seen = StoppedVehicleSighting{ctx.now, gap_of(*found), ctx.frame.pos_x, ctx.frame.pos_z};
        if (gap_of(*found) > std::max(v, 0.0) * state.settings.acc_time_gap_s + 12.0 && out.brake == 0) {
          forget_stopped_vehicle(m);
        }
      }
    } else if (!found->chain_complete || snap.partial) {
      out_of_sight = true;
    } else {
      if (m.stopped_vehicle_seen) m.stopped_vehicle_seen->at = ctx.now;
      if (!m.stopped_vehicle_since) m.stopped_vehicle_since = ctx.now;
      const bool moves_away = found->along_speed && *found->along_speed > 1.2 && *found->along_speed >= v - 0.25;
      if (moves_away || lane_decision_moves(state.gps.lane_reason) || ctx.now - *m.stopped_vehicle_since >= kOffPathWaitS) {
        forget_stopped_vehicle(m);
      } else {
        out.lost = true;
      }
    }
    if (out_of_sight) {
      // Unseen, the vehicle is braked for only until the bound: 4 s after it was last seen, or
      // once the truck has gone farther than its last gap from where it was seen.
      const StoppedVehicleSighting* seen = m.stopped_vehicle_seen ? &*m.stopped_vehicle_seen : nullptr;
      const bool expired = seen == nullptr || ctx.now - seen->at >= kStopLostForS ||
                           std::hypot(ctx.frame.pos_x - seen->truck_x, ctx.frame.pos_z - seen->truck_z) > seen->gap_m;
      if (expired) {
        forget_stopped_vehicle(m);
        out_of_sight = false;
      } else {
        out.lost = true;
      }
    }
  }
  note_out_of_sight(m, out_of_sight, ctx.now, actions);

  const TrafficVehicle* nearest = nearest_vehicle(snap);
  if (nearest != nullptr && !out.lost && !nearest->id.empty() && out.brake > 0) {
    m.stopped_vehicle_id = nearest->id;
    m.stopped_vehicle_since.reset();
    m.stopped_vehicle_seen = StoppedVehicleSighting{ctx.now, gap_of(*nearest), ctx.frame.pos_x, ctx.frame.pos_z};
  }

  if (out.lost) {
    out.brake = std::min(1.0, 0.4 + 0.15 * std::max(v, 0.0));
    m.lead_stop_latched = true;
  } else if (lead.slow_lead) {
    m.lead_stop_latched = out.brake > 0 || (m.lead_stop_latched && ctx.cap > lead.target_speed);
  } else {
    m.lead_stop_latched = false;
  }
  if (m.lead_stop_latched || out.brake > 0) ctx.stop_braking = true;
  return out;
}

bool reason_source_enabled(std::string_view reason, const config::Features& f, bool speed_control) {
  if (reason == "gps_drive") return f.gps_drive && speed_control;
  if (reason == "npc_follow") return f.npc_follow && speed_control;
  if (reason == "red_light_stop") return f.red_light_stop;
  if (reason == "gps_arrival_stop") return f.gps_arrival_stop && speed_control;
  return false;
}

// The source that stopped the truck can no longer be seen: the truck may not speed up.
void hold_for_unseen_reason(StopSourceMemory& m, StepContext& ctx, const ArrivalFlags& arrival, bool lost) {
  const auto& prev = ctx.previous_stop_reason;
  if (!prev || lost || arrival.arriving || arrival.arrived) return;
  if (!reason_source_enabled(*prev, ctx.features, ctx.speed_control_active)) return;
  const TrafficSnapshot& snap = ctx.traffic;
  const bool unseen = *prev == "gps_arrival_stop" ? !snap.destination : (!snap.lane_view || snap.partial);
  if (!unseen) return;
  m.stop_cap_active = true;
  double& engage_after = ctx.memory.longitudinal.cruise_engage_after;
  engage_after = util::max_keeping_first(engage_after, ctx.now + 1.0);
  ctx.cap = std::min(ctx.cap, std::max(ctx.v, 0.0));
}

void apply_stop_caps(StopSourceMemory& m, StepContext& ctx, const FollowGaps& gaps, SectionActions& actions) {
  const config::Features& f = ctx.features;
  const bool sc = ctx.speed_control_active;
  struct Candidate {
    std::string_view word;
    bool enabled;
    TrafficRequest request;
  };
  TrafficRequest follow, red, arrival, gps;
  follow.follow = true;
  red.red_light = true;
  arrival.arrival = true;
  gps.gps_traffic = true;
  const Candidate candidates[] = {
      {"npc_follow", f.npc_follow && sc, follow},
      {"red_light_stop", f.red_light_stop, red},
      {"gps_arrival_stop", f.gps_arrival_stop && sc, arrival},
      {"gps_drive", f.gps_drive && sc, gps},
  };
  double best = std::numeric_limits<double>::infinity();
  std::string_view word = "npc_follow";
  for (const Candidate& c : candidates) {
    if (!c.enabled) continue;
    const double cap = awareness::compute_stop_speed_cap(ctx.traffic, c.request, gaps, ctx.lead.has_value());
    if (cap < best) {  // an equal cap keeps the earlier source
      best = cap;
      word = c.word;
    }
  }
  if (ctx.lead && best > ctx.lead->target_speed) {
    best = ctx.lead->target_speed;
    word = f.npc_follow && sc ? "npc_follow" : f.red_light_stop ? "red_light_stop" : "gps_drive";
  }
  if (!ctx.lower_cap(best, word)) return;
  m.stop_cap_active = true;
  m.stop_reason = std::string(word);
  double& engage_after = ctx.memory.longitudinal.cruise_engage_after;
  engage_after = util::max_keeping_first(engage_after, ctx.now + 2.0);
  // The game's cruise control off, so that the step's own pedals govern the stop.
  if (ctx.frame.cruise_control_ms > 0.5f) actions.press("cruiectrl", 0.15, 1.2);
}

}  // namespace

void sign_sources(AutopilotState& state, StepContext& ctx) {
  StopSourceMemory& m = state.step.stop_sources;
  const config::Features& f = ctx.features;
  const bool target_known = ctx.speed_control_active && !ctx.waiting_for_road_limit;
  if (target_known && f.speed_control && state.settings.speed_mode == "road_limit" && state.speed_signs) {
    const double offset = state.settings.road_offset_enabled ? state.settings.speed_offset_kmh / 3.6 : 0.0;
    const std::string_view kind = state.vehicle_profile == config::VehicleProfile::car ? "car" : "truck";
    const auto started = ctx.clock->steady_now();
    const double sign = state.speed_signs->request_cap(ctx.frame, kind, offset, ctx.now);
    ctx.timings.signs += ctx.clock->steady_now() - started;
    m.sign_cap_at = ctx.now;
    m.sign_cap_ms = sign;
    if (ctx.lower_cap(sign, "upcoming_sign")) ctx.overspeed_margin = 0.04;
  }

  if (!f.red_light_stop || ctx.v < -0.2) m.red_light_id.reset();
  if (ctx.v < -0.2 || (!f.npc_follow && !f.red_light_stop && !f.gps_drive)) {
    m.lead_stop_latched = false;
    forget_stopped_vehicle(m);
  }
  ctx.previous_stop_reason = std::exchange(m.stop_reason, std::nullopt);
  m.stop_cap_active = false;
}

void follow_stop_sources(AutopilotState& state, StepContext& ctx) {
  StopSourceMemory& m = state.step.stop_sources;
  SectionActions actions;
  if (!ctx.traffic_asked) {
    note_out_of_sight(m, false, ctx.now, actions);
    actuate(state, ctx.now, actions);
    return;
  }
  const config::Features& f = ctx.features;
  const bool sc = ctx.speed_control_active;
  const FollowGaps gaps = autopilot::follow_gaps(state.settings, ctx.coach);
  const ArrivalFlags arrival = state.step.arrival;
  const TrafficSnapshot& snap = ctx.traffic;

  bool parked_on_path = false;
  if (snap.vehicles) {
    parked_on_path = std::any_of(snap.vehicles->begin(), snap.vehicles->end(),
                                 [](const TrafficVehicle& v) { return v.parked && v.path_distance; });
  }
  if ((f.npc_follow && sc) || f.red_light_stop || (f.gps_drive && sc && parked_on_path)) {
    ctx.lead = awareness::follow_lead_vehicle(snap, gaps, ctx.v);
  }

  const double b = f.red_light_stop ? red_light_source(m, ctx, gaps, arrival) : 0.0;
  StoppedVehicleOutcome stopped;
  if (ctx.lead) {
    stopped = stopped_vehicle_source(state, m, ctx, *ctx.lead, actions);
  } else {
    note_out_of_sight(m, false, ctx.now, actions);
  }
  ctx.stop_brake = std::isnan(stopped.brake) ? b : std::max(b, stopped.brake);

  hold_for_unseen_reason(m, ctx, arrival, stopped.lost);
  apply_stop_caps(m, ctx, gaps, actions);
  ctx.stop_cap_active = m.stop_cap_active;
  ctx.red_light_tracked = m.red_light_id.has_value();
  actuate(state, ctx.now, actions);
}

}  // namespace drovara::drive::sections
