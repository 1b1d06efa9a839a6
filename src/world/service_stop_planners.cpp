#include "world/service_stop_planners.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace drovara::world {
namespace {

// Where the fuel and the rest machine differ once a stop is wanted.
struct StopFlowRules {
  // Pulling in this close stops the truck, and standing this close is arrived: a truck that
  // stopped where the cap told it to has arrived (a smaller arrival radius left it standing in
  // the gap, pulling in for ever).
  double stop_radius_m;
  double crawl_cap_ms;        // within 55 m
  double slow_cap_ms;         // within 100 m
  const char* arrived_text;
  const char* pulling_in_text;  // kind, effective distance, side
  const char* approaching_text;  // kind, km, preparation
  const char* farther_text;      // kind, km
};

constexpr StopFlowRules kFuelRules{22.0,
                                   3.2,
                                   6.2,
                                   "FUEL STOP ARRIVED — sluk motoren og hold Enter for at tanke",
                                   "Pulling into {} ({:.0f} m ahead, {}) to refuel",
                                   "Fuel station ({}) ahead in {:.1f} km — {}",
                                   "Low fuel — nearest {} in {:.1f} km"};
constexpr StopFlowRules kRestRules{24.0,
                                   3.5,
                                   6.5,
                                   "REST STOP ARRIVED — sluk motoren og tryk E for at holde pause",
                                   "Pulling into {} ({:.0f} m ahead, {}) for rest stop",
                                   "Rest stop ({}) ahead in {:.1f} km — {}",
                                   "Rest due — nearest {} in {:.1f} km"};

constexpr double kStopPullInM = 140.0;
constexpr double kStopApproachM = 2000.0;
constexpr double kStopApproachCapM = 350.0;
constexpr double kStopKeepRightM = 1500.0;
constexpr double kStopApproachCapMs = 18.0;
constexpr double kStopPullInCapMs = 10.5;
constexpr double kStopLeftSideM = -6.0;  // a stop farther left than this is entered to the left
constexpr double kStopTrustRouteAboveM = 260.0;  // nearer, a straight line may be the shorter truth
constexpr double kStopStandingMs = 0.6;

std::optional<double> available_stop_value(const shm::TelemetrySnapshot& t, std::string_view name, double value) {
  if (!shm::telemetry_field_available(t, name) || !std::isfinite(value)) return std::nullopt;
  return value;
}

void add_directive_line(ServiceStopDirective& d, std::string text) {
  if (!d.message) {
    d.message = std::move(text);
  } else {
    d.second_message = std::move(text);
  }
}

// Moves the planner to `mode`; the directive gets `text` only when the mode was not announced.
template <typename... Args>
void enter_stop_mode(ServiceStopPlanner& p, ServiceStopDirective& d, ServiceStopMode mode,
                fmt::format_string<Args...> text, Args&&... args) {
  p.mode = mode;
  if (p.announced_mode == mode) return;
  p.announced_mode = mode;
  add_directive_line(d, fmt::format(text, std::forward<Args>(args)...));
}

// The snooze, the not-searching and the searching steps, the same for fuel and rest. `fuel`
// fills the directive's urgent copy; `scanning` is the line of a search without a candidate.
void run_stop_machine(ServiceStopPlanner& p, ServiceStopDirective& d, const shm::TelemetrySnapshot& t, double now,
                      bool due, bool fuel, const StopFlowRules& rules, const std::string& scanning) {
  const bool snoozed = !p.manual_armed && p.snooze_until > now;
  const bool searching = snoozed ? (due && p.urgent) : (p.manual_armed || due);
  d.urgent = fuel && p.urgent;
  if (!searching) {
    p.arrived_latch = false;
    p.mode = (snoozed && due && !p.urgent) ? ServiceStopMode::snoozed : ServiceStopMode::idle;
    p.announced_mode = p.mode;
    d.mode = p.mode;
    return;
  }
  d.active = true;
  if (!p.nearest) {
    if (p.arrived_latch) {
      p.mode = ServiceStopMode::arrived;
      d.speed_cap_ms = 0.0;
      d.arrived = true;
    } else {
      enter_stop_mode(p, d, ServiceStopMode::searching, "{}", scanning);
    }
    d.mode = p.mode;
    return;
  }

  const ServiceStopCandidate& c = *p.nearest;
  const auto pos_x = available_stop_value(t, "pos_x", t.pos_x);
  const auto pos_z = available_stop_value(t, "pos_z", t.pos_z);
  // Unknown while the position is: the thresholds on it do not fire.
  const double straight = (pos_x && pos_z) ? std::hypot(c.world_x - *pos_x, c.world_z - *pos_z) : NAN;
  const double route = c.route_dist_m;
  const double effective = (std::isnan(route) || route > kStopTrustRouteAboveM) ? route : std::fmin(route, straight);
  const bool left = c.lateral_m < kStopLeftSideM;
  const double speed = t.speed_ms;

  if (p.arrived_latch || (std::fabs(speed) <= kStopStandingMs && straight <= rules.stop_radius_m)) {
    p.arrived_latch = true;
    enter_stop_mode(p, d, ServiceStopMode::arrived, "{}", rules.arrived_text);
    d.speed_cap_ms = 0.0;
    d.arrived = true;
  } else if (effective <= kStopPullInM) {
    enter_stop_mode(p, d, ServiceStopMode::pulling_in, fmt::runtime(rules.pulling_in_text), c.kind, effective,
               left ? "left" : "right");
    if (straight <= rules.stop_radius_m) {
      d.speed_cap_ms = 0.0;
    } else if (effective <= 55.0) {
      d.speed_cap_ms = rules.crawl_cap_ms;
    } else if (effective <= 100.0) {
      d.speed_cap_ms = rules.slow_cap_ms;
    } else {
      d.speed_cap_ms = kStopPullInCapMs;
    }
    d.target = c;
    d.keep_right = !left;
    d.turn_in_right = !left;
    d.turn_in_left = left;
  } else if (effective <= kStopApproachM) {
    enter_stop_mode(p, d, ServiceStopMode::approaching, fmt::runtime(rules.approaching_text), c.kind, effective / 1000.0,
               left ? "preparing left turn-in" : "moving to right lane");
    if (effective <= kStopApproachCapM) d.speed_cap_ms = kStopApproachCapMs;
    d.keep_right = !left && effective <= kStopKeepRightM;
  } else {
    enter_stop_mode(p, d, ServiceStopMode::searching, fmt::runtime(rules.farther_text), c.kind, effective / 1000.0);
  }
  d.mode = p.mode;
}

// Back to normal driving after a refuel or a rest: arming, arrival and snooze are over.
void resume_normal_route(ServiceStopPlanner& p) {
  p.manual_armed = false;
  p.arrived_latch = false;
  p.snooze_until = 0;
  p.mode = ServiceStopMode::idle;
  p.announced_mode = ServiceStopMode::idle;
}

}  // namespace

ServiceStopDirective FuelStopFlow::step(FuelStopPlanner& p, const shm::TelemetrySnapshot& t, double now) {
  ServiceStopDirective d;
  p.fuel_l = available_stop_value(t, "fuel_l", t.fuel_l);
  if (p.fuel_l && *p.fuel_l < 0) p.fuel_l.reset();
  const double capacity = t.fuel_capacity_l;
  p.fuel_pct = (p.fuel_l && std::isfinite(capacity) && capacity > 1.0)
                   ? std::optional<double>(std::clamp(*p.fuel_l / capacity * 100.0, 0.0, 100.0))
                   : std::nullopt;
  p.fuel_range_km = available_stop_value(t, "fuel_range_km", t.fuel_range_km);
  if (p.fuel_range_km && *p.fuel_range_km <= 0) p.fuel_range_km.reset();
  p.fuel_warning = shm::telemetry_field_available(t, "fuel_warning") && shm::truck_flag(t, "fuel_warning");
  auto route_m = available_stop_value(t, "nav_distance_m", t.nav_distance_m);
  if (route_m && *route_m <= 1000.0) route_m.reset();

  const bool refuelled = (p.fuel_l && p.prev_fuel_l && *p.fuel_l >= *p.prev_fuel_l + 25.0) ||
                         (p.fuel_pct && p.prev_fuel_pct && *p.fuel_pct >= *p.prev_fuel_pct + 15.0);
  if (refuelled) {
    resume_normal_route(p);
    add_directive_line(d, fmt::format("Refueled ({:.0f}% / {:.0f} km range) — resuming normal route", p.fuel_pct.value_or(100.0),
                               p.fuel_range_km.value_or(0.0)));
  }
  if (p.fuel_l) p.prev_fuel_l = p.fuel_l;
  if (p.fuel_pct) p.prev_fuel_pct = p.fuel_pct;

  bool due = false;
  if (p.fuel_warning) {
    p.urgent = true;
    due = p.auto_enabled;
  } else {
    p.urgent = (p.fuel_pct && *p.fuel_pct <= 10.0) || (p.fuel_range_km && *p.fuel_range_km <= 90.0);
    // A range that will not last the remaining route (with 12 % to spare) is due on long routes.
    const bool short_for_route = route_m && *route_m / 1000.0 > 5.0 && p.fuel_range_km &&
                                 *p.fuel_range_km < 1.12 * (*route_m / 1000.0) && *p.fuel_range_km <= 350.0;
    due = p.auto_enabled && ((p.fuel_pct && *p.fuel_pct <= 18.0) ||
                             (p.fuel_range_km && *p.fuel_range_km <= 180.0) || short_for_route);
  }
  const std::string range_word = p.fuel_range_km ? fmt::format("{:.0f} km", *p.fuel_range_km) : std::string("manual");
  run_stop_machine(p, d, t, now, due, true, kFuelRules,
                   fmt::format("Low fuel ({}) — scanning route for nearest tankstation", range_word));
  return d;
}

ServiceStopDirective RestStopFlow::step(RestStopPlanner& p, const shm::TelemetrySnapshot& t, double now,
                                        bool vehicle_is_car) {
  ServiceStopDirective d;
  if (vehicle_is_car) {
    p.urgent = false;
    p.mode = ServiceStopMode::idle;
    return d;
  }
  p.rest_stop_min = shm::telemetry_field_available(t, "rest_stop_min") ? std::optional(t.rest_stop_min) : std::nullopt;
  const auto eta_s = available_stop_value(t, "nav_time_s", t.nav_time_s);
  p.eta_min = (eta_s && *eta_s > 60.0) ? std::optional(*eta_s / 60.0) : std::nullopt;

  if (p.rest_stop_min) {
    // In 64 bits: the game's minutes may sit anywhere in the 32-bit range.
    if (p.prev_rest_stop_min &&
        std::int64_t{*p.rest_stop_min} >= std::int64_t{*p.prev_rest_stop_min} + 180) {
      resume_normal_route(p);
      add_directive_line(d, fmt::format("Rest completed ({:.1f} h until next rest) — resuming normal route",
                                 *p.rest_stop_min / 60.0));
    }
    p.prev_rest_stop_min = p.rest_stop_min;
  }

  const auto minutes = p.rest_stop_min;
  p.urgent = minutes && *minutes < 46;
  // Due early when the destination lies beyond the next break.
  const bool due = p.auto_enabled && minutes &&
                   (*minutes < 121 || (p.eta_min && *minutes < 181 && *p.eta_min > *minutes));
  const std::string rest_word = minutes ? fmt::format("{} min", *minutes) : std::string("manual");
  run_stop_machine(p, d, t, now, due, false, kRestRules,
                   fmt::format("Rest due ({}) — scanning route for nearest P-plads", rest_word));
  return d;
}

}  // namespace drovara::world
