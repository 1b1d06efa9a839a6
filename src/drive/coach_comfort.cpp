// The coach comfort guard: the turn-load guard that slows the vehicle before a commanded turn
// overloads it, and the coach's comfort brake that shapes every brake demand into a deceleration
// the passengers can bear unless something ahead needs more. One law serves the engaged step and
// the driver-assist braking.

#include "drive/coach_comfort.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive {
namespace autopilot {
namespace {

// Steering commands no larger than this count as straight for the g-meter and rollover branches of
// turn_load_guard.
constexpr double kTinyCommand = 0.008;
// Share of a g-meter limit from which the turn guard acts even while the meter's zone is still
// below 2.
constexpr double kGuardLoadOn = 0.68;

// NaN passes straight through std::clamp, so values kept for the next tick or sent as a brake go
// through this as well.
double finite_or(double x, double fallback) { return std::isfinite(x) ? x : fallback; }
double abs_finite(double x) { return std::isfinite(x) ? std::fabs(x) : 0.0; }

// A blocked contact low enough to be driven over slowly: a kerb-like road support or a small
// static shape.
bool low_contact(const collision::CollisionVerdict& v) {
  // Missing or non-finite heights answer false, so a contact that cannot be measured gets the
  // ordinary obstacle treatment.
  if (!v.contact || !v.contact->triangle_above_box_floor_m || !v.category) return false;
  const auto& h = *v.contact->triangle_above_box_floor_m;
  const double m = std::max({h[0], h[1], h[2]});
  if (!std::isfinite(m)) return false;
  return (*v.category == ObstacleCategory::RoadSupport && m <= 0.18) ||
         (*v.category == ObstacleCategory::StaticObstacle && m <= 0.1);
}

// The cap of a blocked obstacle's deceleration by its kind; `near` is the row for a contact
// closer than 4.5 m, which leaves the deceleration as it is.
double cap_obstacle_decel(double d_decel, bool low, bool confirmed, std::optional<ObstacleCategory> category, double v,
                          double soft_cap, double firm_cap, bool near) {
  // This test comes before the category, so a low road support gets the low-contact cap: 1.85
  // until the block is confirmed, then soft_cap.
  if (low) return std::min(d_decel, confirmed ? soft_cap : 1.85);
  if (category == ObstacleCategory::RoadSupport) {
    return (v <= 4.0 || confirmed) ? std::min(d_decel, firm_cap) : std::min(d_decel, 2.05);
  }
  if (near) return d_decel;
  return (v > 4.0 && !confirmed) ? std::min(d_decel, 2.15) : d_decel;
}

bool stop_light(const std::string& state) { return state == "red" || state == "amber" || state == "red-amber"; }

}  // namespace

bool is_special_reason(const std::optional<std::string>& reason) {
  if (!reason) return false;
  static constexpr std::array<std::string_view, 6> kSpecial{"curve_speed",        "lane_rejoin",
                                                            "junction_approach",  "coach_gmeter_guard",
                                                            "fuel_stop_approach", "rest_stop_approach"};
  return std::find(kSpecial.begin(), kSpecial.end(), *reason) != kSpecial.end();
}

// Turns a brake demand into a comfortable one. It finds the deceleration needed ahead, bounds it
// by what the passengers already feel, maps it to a brake share, trims that with the slowly
// integrated feather, and rate-limits the result from last tick's output. The incoming brake
// mostly opens the gate; its size matters in the near-standstill pass-through, the obstacle stop
// and a few output ceilings.
double coach_gmeter_guard(ComfortMemory& memory, const shm::TelemetrySnapshot& frame, const ComfortBrakeInputs& in) {
  const double prev = memory.comfort_brake;
  double& feather = memory.comfort_feather;
  const double b = in.brake;
  const double dt = in.dt;
  const double v_raw = static_cast<double>(frame.speed_ms);

  // The output drops to 0 at once, but the memory fades, so a demand that returns soon resumes
  // from what is left: 0.30 becomes 0.2575 after a 0.05 s tick. A negative feather goes straight
  // to 0.
  if (b <= 0.0) {
    memory.comfort_brake = std::max(prev - 0.85 * dt, 0.0);
    feather = std::max(feather - 0.35 * dt, 0.0);
    return 0.0;
  }
  // Almost standing, the demand passes unshaped, so the rate limit cannot delay the brake that
  // holds the vehicle. The memory takes the same value, which lets shaping continue from there
  // without a jump.
  if (std::fabs(v_raw) < 0.55 && (in.target < 0.35 || in.stop_requested)) {
    memory.comfort_brake = b;
    feather = 0.0;
    return b;
  }
  const double v = std::max(v_raw, 0.0);
  const GMeterReading* g = in.gmeter ? &*in.gmeter : nullptr;
  // Index 2 is the lengthwise limit and index 0 the sideways one. Without a usable reading 6.0 and
  // 4.5 stand in, and the clamps keep both well above zero for the divisions below.
  const double lz = (g && std::isfinite(g->limits[2])) ? std::clamp(g->limits[2], 1.5, 12.0) : 6.0;
  const double lx = (g && std::isfinite(g->limits[0])) ? std::clamp(g->limits[0], 1.5, 12.0) : 4.5;
  // With lz = 6.0 these come to 3.2, 3.25, 2.25 and 4.8 m/s²; the first three are held by their
  // upper bounds.
  const double soft_cap = std::clamp(0.65 * lz, 1.5, 3.2);
  const double firm_cap = std::clamp(0.68 * lz, 1.6, 3.25);
  const double base_decel = std::clamp(0.42 * lz, 0.85, 2.25);
  const double hard_decel = std::clamp(0.8 * lz, 1.2, 6.5);
  const double v2 = v * v;

  // ---- what ahead asks for ----
  double d_decel = 0.0;
  const collision::CollisionVerdict* obstacle =
      in.obstacle && in.obstacle->outcome == ScanOutcome::Blocked ? in.obstacle : nullptr;
  const bool low = obstacle && low_contact(*obstacle);
  const bool confirmed = in.block_confirmed;
  const std::optional<double> obstacle_d =
      obstacle && obstacle->distance_m && std::isfinite(*obstacle->distance_m) ? obstacle->distance_m : std::nullopt;
  const std::optional<ObstacleCategory> category = obstacle ? obstacle->category : std::nullopt;
  if (obstacle) {
    // Stopping from v within a distance d takes v²/(2d), here ending 1.2 m short. At 10 m/s with
    // 21.2 m left that is 100/40 = 2.5 m/s². The 0.35 m floor keeps the divisor positive at
    // contact, and a block without a distance asks for 3.5.
    d_decel = obstacle_d ? v2 / (2.0 * std::max(*obstacle_d - 1.2, 0.35)) : 3.5;
    const bool near = obstacle_d && *obstacle_d < 4.5;
    d_decel = std::max(cap_obstacle_decel(d_decel, low, confirmed, category, v, soft_cap, firm_cap, near), 0.0);
  }

  bool hard_crossing = false;
  bool soft_crossing = false;
  if (const gps::CrossingResult* c = in.crossing; c && (v > c->cap_ms || c->brake > 0.0)) {
    const double dmax = std::min(std::max(0.75 * lz, 1.2), 3.8);
    const bool conflict_finite = c->conflict_distance_m && std::isfinite(*c->conflict_distance_m);
    double s = c->stop_distance_m;
    if (std::isfinite(s)) {
      // A conflict point more than 10 m away can lengthen the stop distance but not shorten it:
      // conflict at 30 m and stop distance 15 m give s = 20.5 m.
      const double x = conflict_finite && *c->conflict_distance_m > 10.0 ? std::max(*c->conflict_distance_m - 9.5, 0.0) : 0.0;
      s = std::max(s, x);
    }
    double need = 0.0;
    if (!std::isfinite(s)) {
      need = c->brake * 3.8;
    } else {
      const double e = std::max(s - 0.8, 0.35);
      const double cap = std::max(c->cap_ms, 0.0);
      // The larger of a full stop, limited to dmax, and slowing to the crossing's cap, which is
      // not limited here. At 10 m/s with cap 5 and e = 5 m the stop is held to at most 3.8, but
      // reaching the cap needs 75/10 = 7.5, so 7.5 wins.
      need = std::max(std::min(v2 / (2.0 * e), dmax), (v2 - cap * cap) / (2.0 * e));
    }
    // A missing time window or conflict distance counts as met, so the crossing is treated as hard
    // on the stop distance and speed alone.
    hard_crossing = v > 2.5 && std::isfinite(c->stop_distance_m) && c->stop_distance_m <= 2.5 &&
                    (!c->npc_window_s || c->npc_window_s->first <= 1.2) &&
                    (!c->conflict_distance_m || *c->conflict_distance_m <= 6.0);
    if (hard_crossing) {
      d_decel = std::max(d_decel, need);
    } else if (const double y = std::min(need, dmax); y > d_decel) {
      d_decel = y;
      soft_crossing = true;
    }
  }

  if ((in.stop_requested || in.independent_braking) && in.light && stop_light(in.light->state) &&
      std::isfinite(in.light->distance_m)) {
    // Aims to stand 8 m before the light's distance: at 12 m/s with the light 48 m away, 144/80 =
    // 1.8 m/s².
    d_decel = std::max(d_decel, v2 / (2.0 * std::max(in.light->distance_m - 8.0, 0.35)));
  }

  bool lead_urgent = false;
  if (in.traffic && in.traffic->vehicles) {
    const double own_front = in.traffic->lane_view ? std::clamp(in.traffic->lane_view->front_extent, 3.5, 9.5) : 6.5;
    for (const TrafficVehicle& other : *in.traffic->vehicles) {
      if (!other.path_distance || !(*other.path_distance > 0.0) || !std::isfinite(*other.path_distance)) continue;
      // The path distance is shortened by the own front and by the other vehicle's chain extent,
      // so gap is the free way between them; q is what remains beyond the wanted queue gap.
      const double gap = *other.path_distance - own_front - other.chain_extent.value_or(0.0);
      const double q = gap - in.queue_gap_m;
      const double s = std::max(other.speed, 0.0);
      // Inside the queue gap the need is at least 5.2 while closing and 4.0 otherwise. Less than
      // 2.2 m left, or a need above 5.8, makes it urgent and lifts the comfort bounds.
      if (q <= 0.0) {
        const double g2 = std::max(gap, 0.35);
        const double need = s < v ? std::max((v2 - s * s) / (2.0 * g2), 5.2) : 4.0;
        d_decel = std::max(d_decel, need);
        if (g2 < 2.2 || need > 5.8) lead_urgent = true;
      } else if (s < v) {
        d_decel = std::max(d_decel, (v2 - s * s) / (2.0 * std::max(q, 0.35)));
      }
    }
  }

  const bool obstacle_stop = in.stop_requested && in.cap_reason == "physical_obstacle";
  if (obstacle_stop) {
    // The demand itself is read as a deceleration, so 0.6 means 2.7 m/s². Passing near as false
    // keeps the cap for unconfirmed blocks even at close range: above 4 m/s an ordinary obstacle
    // gives 2.15.
    d_decel = std::max(d_decel, cap_obstacle_decel(4.5 * b, low, confirmed, category, v, soft_cap, firm_cap, false));
  }
  if (in.arrived) d_decel = std::max(d_decel, 1.55);

  // ---- what the coach feels ----
  const bool lacc_x_ok = shm::telemetry_field_available(frame, "lacc_x") && std::isfinite(frame.lacc_x);
  // The fallback is yaw rate times speed; the factor 2π is there because the yaw rate is in turns
  // per second.
  const double lat = lacc_x_ok ? std::fabs(static_cast<double>(frame.lacc_x))
                               : std::fabs(in.yaw_rate) * 2.0 * std::numbers::pi * v;
  std::optional<double> drop_rate;
  // Positive means slowing. A tiny dt is skipped because it would blow up the quotient, and the
  // driver-assist entry sets no previous speed.
  if (dt > 0.001 && in.prev_speed_ms) drop_rate = std::clamp((*in.prev_speed_ms - v) / dt, -2.5, 12.0);
  double measured = 0.0;
  if (shm::telemetry_field_available(frame, "lacc_z") && std::isfinite(frame.lacc_z)) {
    measured = std::clamp(static_cast<double>(frame.lacc_z), -2.5, 12.0);
    // The larger of the two measurements counts, so braking that only one of them shows still
    // eases the pedal.
    if (drop_rate) measured = std::max(measured, *drop_rate);
  } else if (drop_rate) {
    measured = *drop_rate;
  } else if (g) {
    measured = std::clamp(g->accel[2], 0.0, 12.0);
  }
  double peak = 0.0, load = 0.0, inst = 0.0;
  if (g) {
    peak = std::max(abs_finite(g->meter_now[2]), abs_finite(g->meter_peak[2]));
    load = std::max(peak / lz, (0.35 * abs_finite(g->accel[2]) + 0.65 * abs_finite(g->meter_now[2])) / lz);
    inst = abs_finite(g->accel[2]) / lz;
  }
  // Without a g-meter reading the three loads stay 0, so the ride counts as comfortable and the
  // overload branch below is not taken.
  const bool comfortable = load < 0.78 && peak < 0.78 * lz && inst < 0.88;

  const double lat_ratio = std::clamp(finite_or(lat / lx, 0.0), 0.0, 0.88);
  // Sideways load leaves less room for braking, as on a circle: 2.7 of 4.5 m/s² is a ratio of 0.6,
  // the root is 0.8, and a base of 2.25 becomes 1.8. The 0.25 floor keeps at least half of the
  // base before the final clamp.
  const double comfort_product = base_decel * std::sqrt(std::max(1.0 - lat_ratio * lat_ratio, 0.25));
  const double comfort_decel = std::isfinite(comfort_product) ? std::clamp(comfort_product, 0.75, base_decel) : 0.75;

  const double o = std::max(v - finite_or(in.target, 0.0), 0.0);
  double s_decel = 0.0;
  if (is_special_reason(in.cap_reason) && o > 0.35) {
    const double half = 0.5 * lz;
    // Special caps brake in proportion to the overspeed: 2 m/s over asks for 1.3 m/s², with an
    // upper bound of 2.75 when lz is 6.
    s_decel = std::min(std::max(0.65 * o, 0.45), std::isfinite(half) ? std::clamp(half, 1.35, 2.75) : 1.35);
  }
  const double p_decel = std::clamp(0.35 * o, 0.22, 1.25);
  const double m_decel = std::max(d_decel, s_decel);
  // Plain overspeed decides alone only when nothing ahead and no special cap asks for anything;
  // otherwise it is just a lower bound of at most 1.1.
  const double e_decel = m_decel > 0.0 ? std::max(m_decel, std::min(p_decel, 1.1)) : p_decel;

  // ---- how firmly ----
  const bool close = obstacle && obstacle_d && *obstacle_d < 2.2;
  const bool u = lead_urgent || (close && !low);
  const bool road_support_block = obstacle && category == ObstacleCategory::RoadSupport;
  // Firm braking raises the pedal faster and skips the relief for overshoot. Road supports, soft
  // crossings and low contacts cannot become firm through a high d_decel alone.
  const bool firm = hard_crossing || u || (!road_support_block && !soft_crossing && !low && d_decel > lz + 0.5);
  const bool urgent = u || (firm && !hard_crossing);
  double target_decel = 0.0;
  if (urgent) {
    // An urgent target ignores the passenger limits up to 8.5 m/s². A hard crossing that is not
    // otherwise urgent stops at 4.5 or less.
    target_decel = std::clamp(e_decel, 0.22, 8.5);
  } else if (hard_crossing) {
    target_decel = std::clamp(e_decel, 0.22, std::clamp(0.92 * lz, 2.5, 4.5));
  } else if (comfortable) {
    target_decel = std::min(e_decel, hard_decel);
  } else {
    target_decel = std::min(e_decel, std::max(0.88 * hard_decel, comfort_decel));
  }
  const bool obstacle_far = !obstacle_d || *obstacle_d >= 4.5;
  const bool gentle = !lead_urgent && !confirmed &&
                      ((obstacle && ((v > 4.0 && obstacle_far) || (low && v > 2.0))) || (obstacle_stop && v > 4.0));

  // ---- feedback on the measured deceleration ----
  const bool asked = in.stop_requested || in.independent_braking;
  const double err = target_decel - measured;
  // The direct share of the pedal, with 7.8 m/s² standing for full brake: a target of 2.25 gives
  // about 0.29 before feather and relief correct it.
  const double base = std::clamp(target_decel / 7.8, 0.03, 0.95);
  double relief = 0.0;
  if (comfortable || firm) {
    if (err > 0.15) {
      // The ceiling on the feather depends on why the vehicle brakes. A feather built up for a
      // stronger reason is pulled down to the new ceiling on the next tick whose error exceeds
      // 0.15. Errors from -0.2 to 0.15 leave it alone.
      double ceiling = 0.14;
      if (m_decel == 0.0 && !asked) {
        ceiling = 0.04;
      } else if (s_decel > 0.0 && d_decel == 0.0) {
        ceiling = 0.24;
      } else if (d_decel > comfort_decel) {
        ceiling = 0.42;
      }
      feather = finite_or(std::clamp(feather + std::min(err, 3.5) * 0.09 * dt, -0.24, ceiling), -0.24);
    } else if (err < -0.2) {
      // Too much braking is undone faster than too little is made up, 0.14 against 0.09 per second
      // for each m/s² of error.
      feather = finite_or(std::clamp(feather + std::max(err, -3.5) * 0.14 * dt, -0.24, 0.42), -0.24);
    }
    if (measured > target_decel + 0.35 && !firm) relief = std::min((measured - target_decel) * 0.06, 0.22);
  } else {
    // Over the comfort threshold the feather may only be zero or negative, and relief acts within
    // the same tick. With a highest share and load of 0.95, over is 0.17, relief about 0.25, and
    // the feather falls by 0.65 per second.
    const double over = std::max(std::max({peak / lz, load, inst}) - 0.78, 0.05);
    feather = finite_or(std::clamp(feather - (1.2 * over + 0.45) * dt, -0.24, 0.0), -0.24);
    relief = std::min(0.55 * over + 0.08 + (load >= 0.92 ? 0.08 : 0.0), 0.45);
  }

  double out = std::clamp(finite_or(feather + base - relief, 0.0), 0.0, 1.0);
  // The motor brake already slows the vehicle, so the service brake may add no more than 0.1 over
  // its direct share.
  if (shm::truck_flag(frame, "motor_brake") && comfortable && m_decel <= comfort_decel) out = std::min(out, base + 0.1);
  // For overspeed alone the output stays within 0.14 and within the incoming demand, though that
  // second bound is never below 0.05. The next line does the same with 0.42 and 0.18 for special
  // caps.
  if (m_decel == 0.0 && !asked) out = std::min({out, 0.14, std::max(b, 0.05)});
  if (m_decel != 0.0 && s_decel > 0.0 && d_decel == 0.0 && !asked) out = std::min({out, 0.42, std::max(b, 0.18)});
  if (gentle && d_decel <= 2.25) {
    out = std::min(out, 0.22);
  } else if (low) {
    out = std::min(out, 0.48);
  }

  // ---- rate limit ----
  const double up =
      firm ? 3.5
           : finite_or(0.48 + 1.95 * std::clamp((target_decel - comfort_decel) / std::max(hard_decel - comfort_decel, 0.5), 0.0, 1.0),
                       0.48);
  // The pedal rises by 0.48 to 2.43 per second, or 3.5 when firm, and falls faster when the ride
  // is uncomfortable. A firm step from 0.20 towards 0.60 reaches 0.375 after 0.05 s.
  const double down = comfortable ? 0.85 : 1.45;
  const double diff = out - prev;
  const double step = std::isfinite(diff) ? std::clamp(diff, -down * dt, up * dt) : -down * dt;
  // The stored value is the one returned, so the next tick's limit starts from what was really
  // asked.
  memory.comfort_brake = std::clamp(finite_or(prev + step, 0.0), 0.0, 1.0);
  return memory.comfort_brake;
}

// Works on its own copy of the tick and lets at most one branch act, in this order: coach g-meter,
// coach curve, strong rollover signs, curve speed, remaining rollover cases. A coach returns
// before the rollover branches.
TurnLoadTick turn_load_guard(const TurnLoadSetup& setup, const TurnLoadCommand& c, TurnLoadTick tick) {
  const auto apply = [&](double cap, std::string_view reason, double ceiling) {
    tick.turn_guard_active = true;
    // Caps only go down and the brake demand only goes up, so earlier and stricter decisions
    // survive. The reason changes only when this cap becomes the lowest.
    if (cap < tick.curve_cap_ms) tick.curve_cap_ms = cap;
    if (cap < tick.cap) {
      tick.cap = cap;
      tick.cap_reason = std::string(reason);
    }
    const double raise = finite_or((c.v - cap) * setup.curve_brake_gain, 0.0);
    tick.brake_demand = std::max(tick.brake_demand, std::clamp(raise, 0.0, ceiling));
  };
  const auto curve_branch = [&] {
    // This is the speed at which v² times the commanded curvature equals the limit: a limit of 2
    // and a curvature of 0.02 give 10 m/s. Callers test a_cmd against the limit first.
    apply(std::sqrt(c.limit / (c.k * std::fabs(c.cmd))), "curve_speed", 0.6);
    if (tick.brake_demand > 0.0) tick.gps_speed_hold = true;
  };
  // The floor keeps the divisions below from reaching zero on a nearly straight command.
  const double bend = std::max(std::fabs(c.cmd) * c.k, 0.001);

  if (!setup.speed_control || c.aligned_straight) return tick;
  if (setup.coach && setup.gmeter && std::fabs(c.cmd) > kTinyCommand) {
    const GMeterReading& g = *setup.gmeter;
    const double latlim = std::max(g.limits[0], 0.5);
    const double longlim = std::max(g.limits[2], 0.5);
    // The worst share over both axes counts, taken from the meter and its peak, a blend of meter
    // and acceleration, and the raw acceleration at 0.85, so a short jolt weighs a little less.
    const double load = std::max(
        {std::max(std::fabs(g.meter_now[0]), std::fabs(g.meter_peak[0])) / latlim,
         std::max(std::fabs(g.meter_now[2]), std::fabs(g.meter_peak[2])) / longlim,
         (0.35 * std::fabs(g.accel[0]) + 0.65 * std::fabs(g.meter_now[0])) / latlim,
         (0.35 * std::fabs(g.accel[2]) + 0.65 * std::fabs(g.meter_now[2])) / longlim,
         0.85 * std::max(std::fabs(g.accel[0]) / latlim, std::fabs(g.accel[2]) / longlim)});
    if (g.zone >= 2 || load >= kGuardLoadOn) {
      // Raising the limit to 1.05 keeps the clamp's bounds in order. A sideways limit of 4.5
      // allows 2.43 m/s² if c.limit permits it, and a bend of 0.0243 then gives a cap of 10 m/s.
      const double ay = std::isfinite(c.limit) ? std::max(c.limit, 1.05) : 4.2;
      const double allowed = std::clamp(std::isfinite(g.limits[0]) ? 0.54 * g.limits[0] : 2.43, 1.05, ay);
      apply(std::sqrt(allowed / bend), "coach_gmeter_guard", 0.32);
      if (tick.brake_demand > 0.0 || load >= kGuardLoadOn) tick.gps_speed_hold = true;
      return tick;
    }
  }
  if (setup.coach) {
    if (setup.curve_speed && c.a_cmd > c.limit) curve_branch();
    return tick;
  }
  if (std::fabs(c.cmd) > kTinyCommand && c.v > 8.0 && (setup.roll_risk >= 0.068 || setup.slip_angle >= 0.075)) {
    apply(std::sqrt(std::clamp(0.72 * c.limit, 1.75, 3.2) / bend), "rollover_guard", 0.75);
    tick.gps_speed_hold = true;
    return tick;
  }
  if (setup.curve_speed) {
    if (c.a_cmd > c.limit) curve_branch();
    return tick;
  }
  // Reached only when curve speed is off. Either acceleration over the limit is enough to act;
  // below it, both more than 8 m/s and a roll risk of 0.062 are needed.
  if (std::fabs(c.cmd) <= kTinyCommand ||
      (c.a_cmd <= c.limit && c.a_yaw <= c.limit && (c.v <= 8.0 || setup.roll_risk < 0.062))) {
    return tick;
  }
  apply(std::sqrt(c.limit / bend), "rollover_guard", 0.75);
  if (setup.roll_risk >= 0.055 || tick.brake_demand > 0.0) tick.gps_speed_hold = true;
  return tick;
}

// Returns a line only when the comfort level or the sideways limit, compared in hundredths, has
// changed. Losing the reading clears the key, so the line appears again when it comes back.
std::optional<std::string> gmeter_activity_line(GMeterLogKey& key, bool coach, const std::optional<GMeterReading>& gmeter,
                                                const HandlingEnvelope& envelope) {
  if (!coach || !gmeter || gmeter->source != 1) {
    key.reset();
    return std::nullopt;
  }
  const double scaled = std::round(gmeter->limits[0] * 100.0);
  std::int32_t red_limit = 0;
  // The range is checked before the cast because converting an out-of-range double to an integer
  // is undefined; NaN fails every test and leaves 0.
  if (scaled >= 2147483647.0) {
    red_limit = std::numeric_limits<std::int32_t>::max();
  } else if (scaled <= -2147483648.0) {
    red_limit = std::numeric_limits<std::int32_t>::min();
  } else if (std::isfinite(scaled)) {
    red_limit = static_cast<std::int32_t>(scaled);
  }
  const std::optional<std::uint8_t> level =
      gmeter->comfort_known ? std::optional<std::uint8_t>(gmeter->comfort_level) : std::nullopt;
  const auto now_key = std::make_pair(level, red_limit);
  if (key && *key == now_key) return std::nullopt;
  key = now_key;
  const std::string feathers = level ? fmt::format("Some({})", *level) : std::string("None");
  return fmt::format(
      "Coach G-meter active: feathers={} red_limit={:.2f}/{:.2f} m/s^2 dynamic_curve_lat={:.2f} m/s^2 "
      "entry_decel={:.2f} m/s^2",
      feathers, gmeter->limits[0], gmeter->limits[2], envelope.dynamic_curve_lat, envelope.entry_decel);
}

}  // namespace autopilot

namespace sections {

double coach_comfort(const CoachComfortInputs& in, ComfortMemory& memory) {
  if (!in.coach || in.holding) {
    // The memory follows the unshaped brake, so when shaping starts again its rate limit begins at
    // the pedal in use.
    memory.comfort_brake = in.brake.brake;
    return in.brake.brake;
  }
  return autopilot::coach_gmeter_guard(memory, in.frame, in.brake);
}

}  // namespace sections

namespace autopilot {

// The result points into state and ctx, so use it within the same step, before either changes.
sections::CoachComfortInputs coach_comfort_inputs(const AutopilotState& state, const StepContext& ctx) {
  sections::CoachComfortInputs out{ctx.frame, ctx.coach, state.decisions.holding, {}};
  ComfortBrakeInputs& in = out.brake;
  in.dt = ctx.dt;
  in.brake = ctx.brake;
  in.target = ctx.cap;
  in.stop_requested = ctx.stop_braking || ctx.flags.stop_requested;
  in.cap_reason = ctx.cap_reason;
  in.traffic = &ctx.traffic;
  in.gmeter = ctx.gmeter;
  in.light = ctx.light;
  in.obstacle = state.decisions.route_static_obstacle ? &*state.decisions.route_static_obstacle : nullptr;
  in.block_confirmed = state.step.gps_section.obstacles.block_confirmed;
  in.crossing = state.last_crossing ? &*state.last_crossing : nullptr;
  in.queue_gap_m = state.settings.queue_gap_m;
  in.yaw_rate = state.step.outputs.yaw_rate;
  in.prev_speed_ms = state.step.prev_speed_ms;
  in.independent_braking = state.braking.independent_braking_active;
  in.arrived = state.decisions.arrived;
  return out;
}

}  // namespace autopilot

// The driver-assist braking's entry: the limiter speed is the target and braking for a light or
// a vehicle is the stop request; the traffic comes from the snapshot that braking step shares.
double AutopilotControlStep::coach_comfort_brake(AutopilotState& state, const shm::TelemetrySnapshot& frame, double dt,
                                                 double brake, double limiter_ms, bool red_braking) {
  TrafficSnapshot traffic = native::awareness::make_unavailable_snapshot();
  if (state.neighbours.traffic) {
    TrafficRequest request;
    request.red_light = true;
    traffic = state.neighbours.traffic->traffic_snapshot(frame, request);
  }
  autopilot::ComfortBrakeInputs in;
  in.dt = dt;
  in.brake = brake;
  in.target = limiter_ms;
  in.stop_requested = red_braking;
  in.traffic = &traffic;
  if (traffic.g_meter.source != 2) in.gmeter = traffic.g_meter;
  if (traffic.lane_view) in.light = traffic.lane_view->light_ahead;
  in.queue_gap_m = state.settings.queue_gap_m;
  in.yaw_rate = state.step.outputs.yaw_rate;
  in.independent_braking = true;  // this entry runs only while the driver-assist step brakes
  return autopilot::coach_gmeter_guard(memory_.comfort, frame, in);
}

void AutopilotControlStep::ease_coach_load(double amount) {
  // The rate limit starts from this value, so lowering it makes the next shaped brake begin lower;
  // the feather is left as it is.
  memory_.comfort.comfort_brake = std::max(memory_.comfort.comfort_brake - amount, 0.0);
}

}  // namespace drovara::drive
