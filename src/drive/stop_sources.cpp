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

#include "drive/driving_helpers.hpp"
#include "drive/loop_time.hpp"
#include "drive/section_output.hpp"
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
double red_light_source(StopSourceMemory& m, const StopSourceInputs& in, StopSourceOutput& out, const FollowGaps& gaps) {
  const double d_brake = gaps.red_brake_distance_m;
  const double factor = in.previous_stop_reason == "red_light_stop" ? autopilot::kRedLightHysteresis : 1.0;
  const auto& lane_view = in.traffic.lane_view;
  if (!lane_view || !lane_view->light_ahead) {
    if (m.red_light_id && in.arrival.arriving) {
      out.stop_braking = true;
      return 0.4;
    }
    m.red_light_id.reset();
    return 0.0;
  }
  const LightAhead& light = *lane_view->light_ahead;
  const std::string key = light.id.empty() ? std::string("current") : light.id;
  const bool standing = light.distance_m <= kAtLineM && std::abs(in.v) <= kStandingMs;
  double b = 0.0;
  // A stop the truck committed to is one steady deceleration down to the line, whatever pedal the
  // truck needs for it; only a truck standing at the line is held by a pedal.
  const double stop_decel = autopilot::red_light_stop_decel(light.distance_m, in.v);
  if (light.state == "red" || light.state == "red-amber") {
    const bool due = autopilot::red_light_brake(light.state, light.distance_m, in.v, d_brake, factor) > 0 ||
                     stop_decel >= autopilot::kRedLightStopFromDecel;
    if (due || standing) m.red_light_id = key;
    if (m.red_light_id == key) {
      out.stop_braking = true;
      if (standing) b = 0.4;  // held at the line
      else out.stop_decel = stop_decel;
    }
  } else if (m.red_light_id == key) {
    if (light.state == "green") {
      m.red_light_id.reset();
    } else {
      // The light the truck committed to stop for changed to amber or another state.
      out.stop_braking = true;
      if (std::abs(in.v) <= kStandingMs) b = 0.4;
      else out.stop_decel = stop_decel;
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
StoppedVehicleOutcome stopped_vehicle_source(StopSourceMemory& m, const StopSourceInputs& in, StopSourceOutput& so,
                                             const FollowResult& lead, const config::Settings& settings) {
  SectionActions& actions = so.actions;
  const TrafficSnapshot& snap = in.traffic;
  const double v = in.v;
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
        m.stopped_vehicle_seen = StoppedVehicleSighting{in.now, gap_of(*found), in.frame.pos_x, in.frame.pos_z};
        if (gap_of(*found) > std::max(v, 0.0) * settings.acc_time_gap_s + 12.0 && out.brake == 0) {
          forget_stopped_vehicle(m);
        }
      }
    } else if (!found->chain_complete || snap.partial) {
      out_of_sight = true;
    } else {
      if (m.stopped_vehicle_seen) m.stopped_vehicle_seen->at = in.now;
      if (!m.stopped_vehicle_since) m.stopped_vehicle_since = in.now;
      const bool moves_away = found->along_speed && *found->along_speed > 1.2 && *found->along_speed >= v - 0.25;
      if (moves_away || lane_decision_moves(in.lane_reason) || in.now - *m.stopped_vehicle_since >= kOffPathWaitS) {
        forget_stopped_vehicle(m);
      } else {
        out.lost = true;
      }
    }
    if (out_of_sight) {
      // Unseen, the vehicle is braked for only until the bound: 4 s after it was last seen, or
      // once the truck has gone farther than its last gap from where it was seen.
      const StoppedVehicleSighting* seen = m.stopped_vehicle_seen ? &*m.stopped_vehicle_seen : nullptr;
      const bool expired = seen == nullptr || in.now - seen->at >= kStopLostForS ||
                           std::hypot(in.frame.pos_x - seen->truck_x, in.frame.pos_z - seen->truck_z) > seen->gap_m;
      if (expired) {
        forget_stopped_vehicle(m);
        out_of_sight = false;
      } else {
        out.lost = true;
      }
    }
  }
  note_out_of_sight(m, out_of_sight, in.now, actions);

  const TrafficVehicle* nearest = nearest_vehicle(snap);
  if (nearest != nullptr && !out.lost && !nearest->id.empty() && out.brake > 0) {
    m.stopped_vehicle_id = nearest->id;
    m.stopped_vehicle_since.reset();
    m.stopped_vehicle_seen = StoppedVehicleSighting{in.now, gap_of(*nearest), in.frame.pos_x, in.frame.pos_z};
  }

  if (out.lost) {
    out.brake = std::min(1.0, 0.4 + 0.15 * std::max(v, 0.0));
    m.lead_stop_latched = true;
  } else if (lead.slow_lead) {
    m.lead_stop_latched = out.brake > 0 || (m.lead_stop_latched && so.cap > lead.target_speed);
  } else {
    m.lead_stop_latched = false;
  }
  if (m.lead_stop_latched || out.brake > 0) so.stop_braking = true;
  return out;
}

// The truck follows moving traffic at its speed only with `npc_follow`. Without it the lead still
// slows and stops the truck when it stands or crawls, runs much slower than the speed the
// autopilot holds, or is nearer than its time gap (the truck drops back: it never runs into it).
constexpr double kSlowTrafficShare = 0.6;  // of the speed held
bool lead_slows_truck(const FollowResult& lead, bool follows_traffic, double held_ms) {
  if (follows_traffic) return true;
  if (!lead.lead_speed) return false;
  return lead.slow_lead || *lead.lead_speed <= kSlowTrafficShare * held_ms || lead.inside_time_gap;
}

bool reason_source_enabled(std::string_view reason, const config::Features& f, bool speed_control) {
  if (reason == "gps_drive") return f.gps_drive && speed_control;
  if (reason == "npc_follow") return f.npc_follow && speed_control;
  if (reason == "red_light_stop") return f.red_light_stop;
  if (reason == "gps_arrival_stop") return f.gps_arrival_stop && speed_control;
  return false;
}

// The source that stopped the truck can no longer be seen: the truck may not speed up.
// Asks the cruise control to engage no earlier than `at`.
void hold_off_cruise(StopSourceOutput& out, double at) {
  out.cruise_engage_after = util::max_keeping_first(out.cruise_engage_after.value_or(kNever), at);
}

void hold_for_unseen_reason(StopSourceMemory& m, const StopSourceInputs& in, StopSourceOutput& out, bool lost) {
  const auto& prev = in.previous_stop_reason;
  if (!prev || lost || in.arrival.arriving || in.arrival.arrived) return;
  if (!reason_source_enabled(*prev, in.features, in.speed_control_active)) return;
  const TrafficSnapshot& snap = in.traffic;
  const bool unseen = *prev == "gps_arrival_stop" ? !snap.destination : (!snap.lane_view || snap.partial);
  if (!unseen) return;
  m.stop_cap_active = true;
  hold_off_cruise(out, in.now + 1.0);
  out.cap = std::min(out.cap, std::max(in.v, 0.0));
}

void apply_stop_caps(StopSourceMemory& m, const StopSourceInputs& in, StopSourceOutput& out, const FollowGaps& gaps) {
  const config::Features& f = in.features;
  const bool sc = in.speed_control_active;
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
    const double cap = awareness::compute_stop_speed_cap(in.traffic, c.request, gaps, out.lead.has_value());
    if (cap < best) {  // an equal cap keeps the earlier source
      best = cap;
      word = c.word;
    }
  }
  if (out.lead && best > out.lead->target_speed) {
    best = out.lead->target_speed;
    word = f.npc_follow && sc ? "npc_follow" : f.red_light_stop ? "red_light_stop" : "gps_drive";
  }
  if (!(best < out.cap)) return;  // only a lower cap names its source
  out.cap = best;
  out.cap_reason = std::string(word);
  m.stop_cap_active = true;
  m.stop_reason = std::string(word);
  hold_off_cruise(out, in.now + 2.0);
  // The game's cruise control off, so that the step's own pedals govern the stop.
  if (in.frame.cruise_control_ms > 0.5f) out.actions.press("cruiectrl", 0.15, 1.2);
}

}  // namespace

SignSourceOutput sign_sources(const SignSourceInputs& in, StopSourceMemory& m) {
  SignSourceOutput out;
  const config::Features& f = in.features;
  if (in.sign_cap_ms) {
    m.sign_cap_at = in.now;
    m.sign_cap_ms = *in.sign_cap_ms;
    out.sign_cap_ms = in.sign_cap_ms;
  }
  if (!f.red_light_stop || in.v < -0.2) m.red_light_id.reset();
  if (in.v < -0.2 || (!f.npc_follow && !f.red_light_stop && !f.gps_drive)) {
    m.lead_stop_latched = false;
    forget_stopped_vehicle(m);
  }
  out.previous_stop_reason = std::exchange(m.stop_reason, std::nullopt);
  m.stop_cap_active = false;
  return out;
}

StopSourceOutput follow_stop_sources(const StopSourceInputs& in, StopSourceMemory& m, const config::Settings& settings) {
  StopSourceOutput out;
  out.cap = in.cap;
  out.cap_reason = in.cap_reason;
  if (!in.traffic_asked) {
    note_out_of_sight(m, false, in.now, out.actions);
    return out;
  }
  const config::Features& f = in.features;
  const bool sc = in.speed_control_active;
  const FollowGaps gaps = autopilot::follow_gaps(settings, in.coach);
  const TrafficSnapshot& snap = in.traffic;

  if (sc || f.red_light_stop) {
    const FollowResult lead = awareness::follow_lead_vehicle(snap, gaps, in.v, autopilot::standing_plan(in.lane_reason == "pass"));
    out.lead = lead_slows_truck(lead, f.npc_follow && sc, in.cap)
                   ? lead
                   : FollowResult{std::numeric_limits<double>::infinity(), 0.0, false, lead.lead_speed, false};
  }

  const double b = f.red_light_stop ? red_light_source(m, in, out, gaps) : 0.0;
  StoppedVehicleOutcome stopped;
  if (out.lead) {
    stopped = stopped_vehicle_source(m, in, out, *out.lead, settings);
  } else {
    note_out_of_sight(m, false, in.now, out.actions);
  }
  out.stop_brake = std::isnan(stopped.brake) ? b : std::max(b, stopped.brake);

  hold_for_unseen_reason(m, in, out, stopped.lost);
  apply_stop_caps(m, in, out, gaps);
  out.stop_cap_active = m.stop_cap_active;
  out.red_light_tracked = m.red_light_id.has_value();
  return out;
}

}  // namespace drovara::drive::sections
