/*
 * Steps the rest and fuel planners each tick and decides when the truck should leave its route for
 * a stop. A timed scan gives each planner the first stop found on the route, or the target of a
 * detour already running for it, and the planners turn these into directives. If a planner still
 * wants a better stop, a detour is planned from the published index and that planner is stepped
 * again, so its directive follows the new target in the same tick. The scan state carries the
 * detour, its lane steps and the rejected stops between ticks.
 */
#include "world/service_stops.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

namespace drovara::world {
namespace {

constexpr double kStopScanIntervalS = 2.5;
constexpr double kStopApproachScanIntervalS = 1.0;  // while the rest planner closes in
constexpr double kStopRouteSetAboveM = 10.0;
constexpr double kStrayFromDetourM = 120.0;
constexpr double kRejectForS = 60.0;
constexpr double kDetourSlackM = 150.0;
constexpr double kOnRouteWinsWithinM = 500.0;  // an on-route stop this much farther than the detour still wins
constexpr double kFarCandidateM = 12000.0;
constexpr double kOffRouteLateralM = 14.0;
constexpr double kUrgentDetourM = 3500.0;
constexpr double kArmedDetourM = 4000.0;

// A distance that is not finite, or is 10 m or less, counts as no route.
bool stop_route_is_set(const shm::TelemetrySnapshot& t) {
  return t.game_process_id != 0 && std::isfinite(t.nav_distance_m) && t.nav_distance_m > kStopRouteSetAboveM;
}

// The two belong together: tracking measures the truck against the lane steps and updates the
// target, so neither may outlive the other.
void drop_service_detour(ServiceStopScan& scan) {
  scan.detour.reset();
  scan.detour_route.reset();
}

// Keeps a detour in progress or abandons it; returns the refreshed target while it lasts.
std::optional<ServiceStopCandidate> track_service_detour(ServiceStopScan& scan, shm::Vec2 truck, double now) {
  // The caller must have checked that a detour is set; its target is read below without another
  // check.
  if (!scan.detour_route || scan.detour_route->empty()) {
    drop_service_detour(scan);
    scan.detour_blocked_s = 0;
    return std::nullopt;
  }
  const auto& steps = *scan.detour_route;
  std::size_t nearest = 0;
  double nearest_dist = std::numeric_limits<double>::infinity();
  // Finds the step closest to the truck, taking each as a straight line and u as the fraction
  // along it. For a step from (0, 0) to (100, 0) and a truck at (30, 40), u is 0.3 and the
  // distance 40 m.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const double dx = steps[i].end.x - steps[i].start.x;
    const double dz = steps[i].end.z - steps[i].start.z;
    const double len2 = dx * dx + dz * dz;
    double u = 0;
    // A step of almost no length keeps u at 0, which avoids dividing by zero and measures from its
    // start.
    if (len2 > 1e-6) u = std::clamp(((truck.x - steps[i].start.x) * dx + (truck.z - steps[i].start.z) * dz) / len2, 0.0, 1.0);
    const double dist = std::hypot(steps[i].start.x + u * dx - truck.x, steps[i].start.z + u * dz - truck.z);
    if (dist < nearest_dist) {
      nearest_dist = dist;
      nearest = i;
    }
  }
  // With a NaN truck position no step compares as closer, so the distance stays infinite and the
  // detour is dropped as well.
  if (!(nearest_dist <= kStrayFromDetourM)) {
    // Noted before the drop, which clears the target. The entry keeps the next plans from choosing
    // this stop again for 60 s.
    scan.rejected_stops[scan.detour->target.item] = now + kRejectForS;
    drop_service_detour(scan);
    scan.detour_blocked_s = 0;
    return std::nullopt;
  }
  // The rest of the current step is taken straight from the truck to its end; the later steps add
  // their full straight lengths.
  double remaining = std::hypot(steps[nearest].end.x - truck.x, steps[nearest].end.z - truck.z);
  for (std::size_t i = nearest + 1; i < steps.size(); ++i) {
    remaining += std::hypot(steps[i].end.x - steps[i].start.x, steps[i].end.z - steps[i].start.z);
  }
  ServiceStopCandidate& target = scan.detour->target;
  const double straight = std::hypot(target.world_x - truck.x, target.world_z - truck.z);
  // Keeps the distance between the straight line and 150 m more. With 400 m straight, 900 m of
  // remaining lanes gives 550 m and 300 m gives 400 m.
  target.route_dist_m = std::max(straight, std::min(remaining, straight + kDetourSlackM));
  return target;
}

// A stop already found is good enough unless it is too far away or too far to the side. One 3800 m
// ahead and near the route satisfies an armed planner, but not an urgent one, whose limit is 3500
// m.
bool planner_wants_detour(const ServiceStopPlanner& p, const ServiceStopDirective& d) {
  if (!d.active) return false;
  if (!p.nearest) return true;
  const ServiceStopCandidate& c = *p.nearest;
  return c.route_dist_m > kFarCandidateM || std::fabs(c.lateral_m) > kOffRouteLateralM ||
         (c.route_dist_m > kUrgentDetourM && p.urgent) || (c.route_dist_m > kArmedDetourM && p.manual_armed);
}

void push_directive_lines(ServiceStopContext& ctx, const ServiceStopDirective& d) {
  if (d.message) ctx.push_event(*d.message);
  if (d.second_message) ctx.push_event(*d.second_message);
}

ServiceStopDirective step_stop_planner(ServiceStopContext& ctx, bool rest, const shm::TelemetrySnapshot& t, double now) {
  return rest ? RestStopFlow::step(ctx.rest_planner, t, now, ctx.vehicle_is_car)
              : FuelStopFlow::step(ctx.fuel_planner, t, now);
}

void start_wanted_detour(ServiceStopContext& ctx, ServiceStopDirectives& out, const shm::TelemetrySnapshot& t, double now) {
  ServiceStopScan& scan = ctx.scan;
  const bool rest_wants = planner_wants_detour(ctx.rest_planner, out.rest);
  const bool fuel_wants = planner_wants_detour(ctx.fuel_planner, out.fuel);
  if (!rest_wants && !fuel_wants) return;
  // When both want a detour, rest goes first unless fuel alone is urgent.
  const bool for_rest = rest_wants && fuel_wants ? !(ctx.fuel_planner.urgent && !ctx.rest_planner.urgent) : rest_wants;
  ServiceStopPlanner& planner = for_rest ? static_cast<ServiceStopPlanner&>(ctx.rest_planner) : ctx.fuel_planner;
  const bool on_route_ok = planner.nearest && std::fabs(planner.nearest->lateral_m) <= kOffRouteLateralM;

  // Expired rejections go first, so the exclusion set holds just the stops still barred.
  std::erase_if(scan.rejected_stops, [now](const auto& entry) { return entry.second <= now; });
  std::unordered_set<std::uint64_t> excluded;
  for (const auto& [item, expiry] : scan.rejected_stops) excluded.insert(item);

  const auto index = ctx.indexer.slot()->ready();
  if (!index) return;
  // Heading is a fraction of a full turn: 0 gives the direction (0, -1) and 0.25 gives (-1, 0).
  const double h = static_cast<double>(t.heading) * 2.0 * std::numbers::pi;
  const shm::Vec2 forward{-std::sin(h), -std::cos(h)};
  auto plan = ctx.readers.plan_detour(t, forward, index, for_rest, excluded.empty() ? nullptr : &excluded,
                                      ctx.vehicle_is_car ? kCarAccessMask : kTruckAccessMask);
  if (!plan) return;
  // With a detour of 2000 m, a stop on the route up to 2500 m ahead is kept instead.
  if (on_route_ok && planner.nearest->route_dist_m <= plan->detour_length + kOnRouteWinsWithinM) return;

  // The planner is stepped a second time this tick; its first line would be lost with the first
  // directive, so it goes out now.
  ServiceStopDirective& replaced = for_rest ? out.rest : out.fuel;
  push_directive_lines(ctx, replaced);
  ServiceStopCandidate target = plan->candidate;
  target.is_detour = true;
  ctx.push_event(fmt::format("DETOUR: Kører af ruten mod {} i nærliggende by ({:.1f} km) for {}", target.kind,
                             plan->detour_length / 1000.0, for_rest ? "pause" : "tankning"));
  scan.detour_route = std::move(plan->lanes);
  scan.detour = ServiceDetour{for_rest, target};
  scan.detour_blocked_s = 0;
  // Must be set before the second step, which reads it to choose the mode, speed cap and turn-in
  // side.
  planner.nearest = target;
  replaced = step_stop_planner(ctx, for_rest, t, now);
}

}  // namespace

ServiceStopDirectives update_service_stops(ServiceStopContext& ctx, const shm::TelemetrySnapshot& t, double now) {
  ServiceStopScan& scan = ctx.scan;
  if (!ctx.index_refreshed) ctx.indexer.refresh_service_stop_index(t);

  // This is the mode left by the previous tick, since the planners are stepped further down.
  const ServiceStopMode rest_mode = ctx.rest_planner.mode;
  const double interval = (rest_mode == ServiceStopMode::approaching || rest_mode == ServiceStopMode::pulling_in)
                              ? kStopApproachScanIntervalS
                              : kStopScanIntervalS;
  // Held for the whole tick because it also gates the detour planning below, after the scan time
  // has been overwritten.
  const bool scan_due = now - scan.last_stop_scan >= interval;
  if (scan_due) {
    if (!stop_route_is_set(t)) {
      ctx.rest_planner.nearest.reset();
      ctx.fuel_planner.nearest.reset();
      drop_service_detour(scan);
    } else {
      const auto found = ctx.readers.find_stops(t, ctx.indexer.slot()->ready());
      std::optional<ServiceStopCandidate> rest = found.rest.empty() ? std::nullopt : std::optional(found.rest.front());
      std::optional<ServiceStopCandidate> fuel = found.fuel.empty() ? std::nullopt : std::optional(found.fuel.front());
      if (scan.detour) {
        const bool for_rest = scan.detour->for_rest;
        // The detour's target replaces the scanned stop of the planner it serves. If tracking has
        // just dropped the detour, the scanned stop stands.
        if (auto target = track_service_detour(scan, shm::Vec2{t.pos_x, t.pos_z}, now)) (for_rest ? rest : fuel) = *target;
      }
      ctx.rest_planner.nearest = std::move(rest);
      ctx.fuel_planner.nearest = std::move(fuel);
    }
    scan.last_stop_scan = now;
  }

  ServiceStopDirectives out;
  out.rest = step_stop_planner(ctx, true, t, now);
  out.fuel = step_stop_planner(ctx, false, t, now);

  // Checked after both steps because they decide whether a stop is still wanted; a snooze or a
  // refuel can end that.
  if (scan.detour && !(scan.detour->for_rest ? out.rest : out.fuel).active) {
    drop_service_detour(scan);
    ctx.push_event("Service detour afsluttet — vender tilbage til hovedruten");
  }

  // Planned at most once per scan, and after the check above, so a detour that has just ended can
  // make way for another in the same tick.
  if (scan_due && !scan.detour && stop_route_is_set(t)) start_wanted_detour(ctx, out, t, now);

  // For a planner stepped twice this sends the second directive's lines; the first's went out
  // before it was replaced.
  push_directive_lines(ctx, out.rest);
  push_directive_lines(ctx, out.fuel);
  return out;
}

}  // namespace drovara::world
