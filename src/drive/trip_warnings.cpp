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

// The planners' turn-in side replaces the GPS drive's request while pulling in, and fills in when
// the drive asks for none: left before right, whichever planner asks.
std::optional<std::string> pull_in_signal_request(const ServiceApproachInputs& in) {
  const bool pulling_in = in.gps_status == "FUEL PULL-IN" || in.gps_status == "REST PULL-IN";
  if (!pulling_in && in.indicator) return in.indicator;
  const ServiceStopDirectives& d = *in.stops;
  if (d.rest.turn_in_left || d.fuel.turn_in_left) return "l";
  if (d.rest.turn_in_right || d.fuel.turn_in_right) return "r";
  return in.indicator;
}

bool within(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }

// How far the coach's stop lies ahead, or none when no stop is in reach this tick.
std::optional<double> coach_stop_distance(const CoachStopInputs& in) {
  if (in.arrived) return 0.0;
  if (in.gps_status == "COMPANY ENTRY") {
    // The company entry is the stop: its route distance, so the coach does not halt up to
    // 500 m early; only without a usable distance does it count as reached.
    const double nav = in.nav_distance_m;
    if (!std::isfinite(nav)) return 0.0;
    if (nav <= kCompanyEntryReachM) return std::max(nav, 0.0);
  }
  if (const native::RouteDestination* dest = in.destination) {
    if (dest->destination_distance_m && within(*dest->destination_distance_m, 0.0, 140.0)) {
      return *dest->destination_distance_m;
    }
    if (within(dest->straight_m, 0.0, 120.0) && within(dest->nav_distance_m, 0.0, 250.0)) return dest->straight_m;
  }
  return std::nullopt;
}

void hold_at_stop(SpeedRequest& speed, double min_brake) {
  speed.stop_requested = true;
  speed.gps_speed_hold = true;
  speed.lower_cap(0.0, kCoachReason);
  speed.demand_brake(min_brake);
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

ServiceApproachOutput service_stop_approaches(const ServiceApproachInputs& in) {
  ServiceApproachOutput out;
  out.indicator = pull_in_signal_request(in);
  const ServiceStopDirectives& d = *in.stops;
  const double v = in.v;
  SpeedRequest& speed = out.speed;
  if (d.fuel.arrived || d.rest.arrived) {
    speed.stop_requested = true;
    speed.lower_cap(0.0, d.fuel.arrived ? "fuel_stop_arrived" : "rest_stop_arrived");
    // The brake is held as the speed hold's, as a coach's at its stop: a stop request alone adds
    // no brake demand, and the truck stood at the pump on no brake at all, free to roll.
    if (in.speed_control && std::fabs(v) < kArrivedHoldSpeedMs) {
      speed.demand_brake(kArrivedHoldBrake);
      speed.gps_speed_hold = true;
    }
    return out;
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
  if (!approach || !in.speed_control || !(*approach < in.cap)) return out;
  const double a = *approach;
  speed.lower_cap(a, reason);
  if (v > a + kApproachSlack) {
    speed.gps_speed_hold = true;
    speed.demand_brake(std::clamp(kApproachBrakeGain * (v - a), 0.0, kApproachBrakeMax));
  }
  return out;
}

CoachStopOutput coach_bus_stop(const CoachStopInputs& in, CoachStopMemory& m) {
  CoachStopOutput out;
  if (!in.coach || !in.gps_arrival_stop || in.service_stop_chosen) return out;
  const std::optional<double> distance = coach_stop_distance(in);
  if (!distance) {
    m = CoachStopMemory{};
    return out;
  }
  const double d = *distance;
  const double v = in.v;
  if (in.speed_control) out.speed.lower_cap(std::sqrt(std::max(d - kCoachCapStartM, 0.0) * 2.2), kCoachReason);
  if (d <= kCoachStopWithinM) {
    const double brake = std::fabs(v) < 0.4 ? kCoachHoldBrake : std::clamp(0.16 * std::max(v, 0.0), 0.12, 0.4);
    hold_at_stop(out.speed, in.speed_control ? brake : 0.0);
  }
  if (d > kCoachAtStopWithinM) {
    m = CoachStopMemory{};
    return out;
  }
  if (!(std::fabs(v) < kCoachAtStopSpeedMs)) return out;

  if (!m.since) m.since = in.now;
  hold_at_stop(out.speed, kCoachHoldBrake);
  if (in.parking_brake_channel && in.parking_brake_shown) {
    m = CoachStopMemory{};
    out.finish = true;
    out.actions.announce(fmt::format("Coach stoppested forude ({:.0f} m) \u2014 parkeringsbremse aktiveret og GPS "
                                     "Drive sl\u00e5et fra",
                                     d));
    return out;
  }

  // Not confirmed yet: the coach stays held on the service brake and engaged. The toggle is
  // pressed again only while the game shows it off; without the flag a second press could as
  // well release it, so it is pressed once.
  const bool pressed_before = in.parking_brake_pressed_at && *m.since <= *in.parking_brake_pressed_at;
  if (in.buttons && (in.parking_brake_channel || !pressed_before)) {
    out.actions.press("parkingbrake", 0.15, kParkingBrakeIntervalS);
  }
  const bool waited = !in.buttons || !in.parking_brake_channel || in.now - *m.since >= kParkingBrakeShowS;
  if (waited && !m.unconfirmed_told) {
    out.actions.announce(fmt::format("Coach stoppested forude ({:.0f} m) \u2014 parkeringsbremsen er ikke "
                                     "bekr\u00e6ftet; holder med bremsen",
                                     d));
    m.unconfirmed_told = true;
  }
  return out;
}

}  // namespace drovara::drive::sections

namespace drovara::drive::autopilot {

void apply(const sections::SpeedRequest& request, StepContext& ctx) {
  if (request.cap) ctx.lower_cap(*request.cap, request.cap_reason);
  ctx.brake_demand = std::max(ctx.brake_demand, request.brake_demand);
  ctx.decel_demand = std::max(ctx.decel_demand, request.decel_demand);
  if (request.stop_requested) ctx.flags.stop_requested = true;
  if (request.gps_speed_hold) ctx.flags.gps_speed_hold = true;
}

namespace {

// The GPS section's status word of the tick; a section run outside it sees the last published one.
std::string_view tick_gps_status(const AutopilotState& state, const StepContext& ctx) {
  return ctx.gps_tick ? ctx.gps_tick->status : state.gps.status;
}

}  // namespace

sections::CoachStopInputs coach_stop_inputs(const AutopilotState& state, const StepContext& ctx) {
  sections::CoachStopInputs in;
  in.now = ctx.now;
  in.v = ctx.frame.speed_ms;
  in.coach = ctx.coach;
  in.gps_arrival_stop = ctx.features.gps_arrival_stop;
  in.speed_control = ctx.features.speed_control;
  in.service_stop_chosen = ctx.service_stops.rest.target || ctx.service_stops.fuel.target;
  in.arrived = state.step.arrival.arrived;
  in.gps_status = tick_gps_status(state, ctx);
  in.nav_distance_m = ctx.frame.nav_distance_m;
  if (ctx.traffic.destination) in.destination = &*ctx.traffic.destination;
  in.parking_brake_channel = shm::telemetry_field_available(ctx.frame, "parking_brake");
  in.parking_brake_shown = shm::truck_flag(ctx.frame, "parking_brake");
  in.buttons = state.tick_state.buttons_supported;
  if (const auto pressed = state.game_input.last_pressed.find("parkingbrake"); pressed != state.game_input.last_pressed.end()) {
    in.parking_brake_pressed_at = pressed->second;
  }
  return in;
}

SectionResult coach_bus_stop(AutopilotState& state, StepContext& ctx) {
  const sections::CoachStopOutput out = sections::coach_bus_stop(coach_stop_inputs(state, ctx), ctx.memory.coach_stop);
  apply(out.speed, ctx);
  if (!out.finish) {
    (void)actuate(state, ctx.now, out.actions);
    return SectionResult::go_on();
  }
  state.features.gps_drive = false;
  state.ask_config_save();
  (void)actuate(state, ctx.now, out.actions);
  state.disengage(ctx.engaged, false, ctx.now);
  return SectionResult::end({}, true);
}

void service_stop_approaches(StepContext& ctx) {
  sections::ServiceApproachInputs in;
  in.stops = &ctx.service_stops;
  in.v = ctx.v;
  in.cap = ctx.cap;
  in.speed_control = ctx.features.speed_control;
  if (ctx.gps_tick) {
    in.gps_status = ctx.gps_tick->status;
    in.indicator = ctx.gps_tick->indicator;
  }
  const sections::ServiceApproachOutput out = sections::service_stop_approaches(in);
  // The turn-in side is the GPS section's indicator request: none outside it.
  if (ctx.gps_tick) ctx.gps_tick->indicator = out.indicator;
  apply(out.speed, ctx);
}

void update_service_stops(AutopilotState& state, StepContext& ctx) {
  ctx.service_stops = state.neighbours.service_stops ? state.neighbours.service_stops->update(state, ctx.frame, ctx.now)
                                          : ServiceStopDirectives{};
  sections::ServiceStopPlan plan = sections::service_stop_plan(ctx.service_stops);
  ctx.pull_in = std::move(plan.pull_in);
  state.gps.quick_maneuvers = plan.quick_maneuvers;
}

}  // namespace drovara::drive::autopilot
