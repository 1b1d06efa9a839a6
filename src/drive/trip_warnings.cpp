// The trip's needs and its end: the fuel and rest warnings, the service-stop update of the tick
// with the choice of the stop to pull into, the caps and brakes towards that stop, and the coach's
// stop at the end of its route, which hands the coach back to the driver only on a parking brake
// the game confirms.

#include <cmath>

#include <fmt/format.h>

#include "drive/autopilot_state.hpp"
#include "drive/gps_section.hpp"
#include "drive/section_actions.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {
namespace {

constexpr std::string_view kCoachReason = "coach_bus_stop";
constexpr double kCompanyEntryReachM = 500.0;
constexpr double kCoachCapStartM = 28.0;
constexpr double kCoachStopWithinM = 30.0;
constexpr double kCoachAtStopWithinM = 38.0;
constexpr double kCoachAtStopSpeedMs = 0.35;
constexpr double kCoachHoldBrake = 0.55;
constexpr double kParkingBrakeIntervalS = 0.8;
constexpr double kParkingBrakeShowS = 1.2;  // how long the game may take to show the parking brake
constexpr double kArrivedHoldSpeedMs = 0.4;
constexpr double kArrivedHoldBrake = 0.45;
constexpr double kApproachSlack = 0.4;  // m/s over the approach speed before the brake helps
constexpr double kApproachBrakeGain = 0.14;  // per m/s over the approach speed
constexpr double kApproachBrakeMax = 0.45;

void warn_fuel_range(SectionActions& out, TripWarningMemory& m, const shm::TelemetrySnapshot& f) {
  const double route_km = static_cast<double>(f.nav_distance_m) / 1000.0;
  const double range_km = f.fuel_range_km;
  if (!(route_km > 1.0 && range_km > 0.0)) return;
  if (1.05 * route_km > range_km && !m.fuel_range_warned) {
    out.announce(fmt::format("fuel range {:.0f} km < route {:.0f} km - refuel on the way", range_km, route_km));
    m.fuel_range_warned = true;
  } else if (range_km > 1.3 * route_km) {
    m.fuel_range_warned = false;
  }
}

void warn_low_fuel(SectionActions& out, TripWarningMemory& m, const shm::TelemetrySnapshot& f) {
  if (!shm::truck_flag(f, "fuel_warning")) {
    m.low_fuel_warned = false;
  } else if (!m.low_fuel_warned) {
    out.announce("LOW FUEL");
    m.low_fuel_warned = true;
  }
}

void warn_rest(SectionActions& out, TripWarningMemory& m, const shm::TelemetrySnapshot& f) {
  const double rest_min = f.rest_stop_min;
  const double arrival_min = static_cast<double>(f.nav_time_s) / 60.0;
  if (!(f.rest_stop_min >= 0 && arrival_min > 1.0)) return;
  if (arrival_min > rest_min && !m.rest_warned) {
    out.announce(fmt::format("rest due in {:.1f} h, arrival in {:.1f} h - plan a stop", rest_min / 60.0, arrival_min / 60.0));
    m.rest_warned = true;
  } else if (rest_min > arrival_min + 60.0) {
    m.rest_warned = false;
  }
}

// The stop to pull into: the fuel stop, unless a rest stop is chosen too, lies strictly nearer
// along the route and the fuel is not urgent. Equal distances keep the fuel stop.
std::optional<PullInTarget> choose_pull_in(const ServiceStopDirectives& d) {
  const ServiceStopCandidate* stop = nullptr;
  std::string_view word;
  if (d.fuel.target) {
    stop = &*d.fuel.target;
    word = "FUEL PULL-IN";
    if (d.rest.target && !d.fuel.urgent && d.rest.target->route_dist_m < d.fuel.target->route_dist_m) {
      stop = &*d.rest.target;
      word = "REST PULL-IN";
    }
  } else if (d.rest.target) {
    stop = &*d.rest.target;
    word = "REST PULL-IN";
  }
  if (!stop) return std::nullopt;
  PullInTarget target;
  target.x = stop->world_x;
  target.z = stop->world_z;
  target.lateral_m = stop->lateral_m;
  target.item = stop->item;
  // A stop found through a parking trigger is no prefab: it has no junction lanes to match.
  target.no_junction_match = stop->is_trigger;
  target.word = std::string(word);
  return target;
}

// The GPS section's status word of the tick; a section run outside it sees the last published one.
const std::string& tick_gps_status(const AutopilotState& state, const StepContext& ctx) {
  return ctx.gps_tick ? ctx.gps_tick->status : state.gps.status;
}

// The planners' turn-in side replaces the GPS drive's request while pulling in, and fills in when
// the drive asks for none: left before right, whichever planner asks.
void pull_in_signal_request(StepContext& ctx) {
  if (!ctx.gps_tick) return;
  GpsTick& tick = *ctx.gps_tick;
  const bool pulling_in = tick.status == "FUEL PULL-IN" || tick.status == "REST PULL-IN";
  if (!pulling_in && tick.indicator) return;
  const ServiceStopDirectives& d = ctx.service_stops;
  if (d.rest.turn_in_left || d.fuel.turn_in_left) {
    tick.indicator = "l";
  } else if (d.rest.turn_in_right || d.fuel.turn_in_right) {
    tick.indicator = "r";
  }
}

bool within(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }

// How far the coach's stop lies ahead, or none when no stop is in reach this tick.
std::optional<double> coach_stop_distance(const AutopilotState& state, const StepContext& ctx) {
  if (state.step.arrival.arrived) return 0.0;
  if (tick_gps_status(state, ctx) == "COMPANY ENTRY") {
    // The company entry is the stop: its route distance, so the coach does not halt up to
    // 500 m early; only without a usable distance does it count as reached.
    const double nav = ctx.frame.nav_distance_m;
    if (!std::isfinite(nav)) return 0.0;
    if (nav <= kCompanyEntryReachM) return std::max(nav, 0.0);
  }
  if (const auto& dest = ctx.traffic.destination) {
    if (dest->destination_distance_m && within(*dest->destination_distance_m, 0.0, 140.0)) {
      return *dest->destination_distance_m;
    }
    if (within(dest->straight_m, 0.0, 120.0) && within(dest->nav_distance_m, 0.0, 250.0)) return dest->straight_m;
  }
  return std::nullopt;
}

void hold_at_stop(StepContext& ctx, double min_brake) {
  ctx.flags.stop_requested = true;
  ctx.flags.gps_speed_hold = true;
  ctx.lower_cap(0.0, kCoachReason);
  ctx.brake_demand = std::max(ctx.brake_demand, min_brake);
}

SectionResult finish_coach_stop(AutopilotState& state, StepContext& ctx, double d) {
  ctx.memory.coach_stop = CoachStopMemory{};
  state.features.gps_drive = false;
  state.ask_config_save();
  autopilot::announce(state, fmt::format("Coach stoppested forude ({:.0f} m) \u2014 parkeringsbremse aktiveret og GPS "
                                         "Drive sl\u00e5et fra",
                                         d));
  state.disengage(ctx.engaged, false, ctx.now);
  return SectionResult::end({}, true);
}

}  // namespace

SectionActions trip_warnings(const TripWarningInputs& in, TripWarningMemory& m) {
  SectionActions out;
  if (!in.trip_warnings) return out;
  warn_fuel_range(out, m, in.frame);
  warn_low_fuel(out, m, in.frame);
  warn_rest(out, m, in.frame);
  return out;
}

ServiceStopPlan service_stop_plan(const ServiceStopDirectives& d) {
  // A stop on the right wants the truck in the right lane early and no overtaking meanwhile: the
  // GPS drive's quick lane moves.
  return {choose_pull_in(d), d.rest.keep_right || d.fuel.keep_right};
}

void service_stop_approaches(AutopilotState&, StepContext& ctx) {
  pull_in_signal_request(ctx);
  const ServiceStopDirectives& d = ctx.service_stops;
  const double v = ctx.v;
  if (d.fuel.arrived || d.rest.arrived) {
    ctx.flags.stop_requested = true;
    ctx.lower_cap(0.0, d.fuel.arrived ? "fuel_stop_arrived" : "rest_stop_arrived");
    if (ctx.features.speed_control && std::fabs(v) < kArrivedHoldSpeedMs) {
      ctx.brake_demand = std::max(ctx.brake_demand, kArrivedHoldBrake);
    }
    return;
  }
  std::optional<double> approach;
  std::string_view reason;
  if (d.fuel.speed_cap_ms) {
    approach = d.fuel.speed_cap_ms;
    reason = "fuel_stop_approach";
  }
  if (d.rest.speed_cap_ms && (!approach || *d.rest.speed_cap_ms < *approach)) {
    approach = d.rest.speed_cap_ms;
    reason = "rest_stop_approach";
  }
  if (!approach || !ctx.features.speed_control || !(*approach < ctx.cap)) return;
  const double a = *approach;
  ctx.lower_cap(a, reason);
  if (v > a + kApproachSlack) {
    ctx.flags.gps_speed_hold = true;
    ctx.brake_demand = std::max(ctx.brake_demand, std::clamp(kApproachBrakeGain * (v - a), 0.0, kApproachBrakeMax));
  }
}

SectionResult coach_bus_stop(AutopilotState& state, StepContext& ctx) {
  CoachStopMemory& m = ctx.memory.coach_stop;
  // A fuel or rest stop being pulled into is the coach's stop for now.
  const bool service_stop_chosen = ctx.service_stops.rest.target || ctx.service_stops.fuel.target;
  if (!ctx.coach || !ctx.features.gps_arrival_stop || service_stop_chosen) return SectionResult::go_on();
  const std::optional<double> distance = coach_stop_distance(state, ctx);
  if (!distance) {
    m = CoachStopMemory{};
    return SectionResult::go_on();
  }
  const double d = *distance;
  const double v = ctx.frame.speed_ms;
  if (ctx.features.speed_control) {
    ctx.lower_cap(std::sqrt(std::max(d - kCoachCapStartM, 0.0) * 2.2), kCoachReason);
  }
  if (d <= kCoachStopWithinM) {
    const double brake = std::fabs(v) < 0.4 ? kCoachHoldBrake : std::clamp(0.16 * std::max(v, 0.0), 0.12, 0.4);
    hold_at_stop(ctx, ctx.features.speed_control ? brake : 0.0);
  }
  if (d > kCoachAtStopWithinM) {
    m = CoachStopMemory{};
    return SectionResult::go_on();
  }
  if (!(std::fabs(v) < kCoachAtStopSpeedMs)) return SectionResult::go_on();

  if (!m.since) m.since = ctx.now;
  hold_at_stop(ctx, kCoachHoldBrake);
  const bool flag_channel = shm::telemetry_field_available(ctx.frame, "parking_brake");
  if (flag_channel && shm::truck_flag(ctx.frame, "parking_brake")) return finish_coach_stop(state, ctx, d);

  // Not confirmed yet: the coach stays held on the service brake and engaged. The toggle is
  // pressed again only while the game shows it off; without the flag a second press could as
  // well release it, so it is pressed once.
  const bool pressed_before = state.last_pressed.contains("parkingbrake") && *m.since <= state.last_pressed["parkingbrake"];
  if (state.buttons_supported && (flag_channel || !pressed_before)) {
    (void)autopilot::press_now(state, ctx.now, "parkingbrake", 0.15, kParkingBrakeIntervalS);
  }
  const bool waited = !state.buttons_supported || !flag_channel || ctx.now - *m.since >= kParkingBrakeShowS;
  if (waited && !m.unconfirmed_told) {
    autopilot::announce(state, fmt::format("Coach stoppested forude ({:.0f} m) \u2014 parkeringsbremsen er ikke "
                                           "bekr\u00e6ftet; holder med bremsen",
                                           d));
    m.unconfirmed_told = true;
  }
  return SectionResult::go_on();
}

}  // namespace drovara::drive::sections

namespace drovara::drive::autopilot {

void update_service_stops(AutopilotState& state, StepContext& ctx) {
  ctx.service_stops = state.service_stops ? state.service_stops->update(state, ctx.frame, ctx.now)
                                          : ServiceStopDirectives{};
  sections::ServiceStopPlan plan = sections::service_stop_plan(ctx.service_stops);
  ctx.pull_in = std::move(plan.pull_in);
  state.gps.quick_maneuvers = plan.quick_maneuvers;
}

}  // namespace drovara::drive::autopilot
