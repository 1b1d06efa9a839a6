/*
 * Carries the steering over short gaps in the live route by falling back on the last lanes that
 * were stored. remember_live_route is the one writer of the RouteGapCache: it copies the lanes
 * with the truck's place, the speed cap and the navigation distance. steer_through_gap finds the
 * truck again on that copy, lays a short live path over it if there is one, and steers along the
 * result. live_route_continues_cached instead asks whether a live path still agrees with the copy,
 * and describe_gap reports the same figures as text. Age, distance and route key limit how long a
 * copy may be used.
 */
#include "gps/route_gap.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "gps/steering_law.hpp"
#include "native/lane_geometry.hpp"
#include "shm/lane_curve.hpp"
#include "util/json.hpp"
#include "util/plane_math.hpp"

namespace drovara::gps {
namespace {

using native::LaneCurve;

// The cosine of 35 degrees, the largest angle at which a remembered lane still counts as running
// the truck's way.
constexpr double kGapCos35 = 0.8191520442889918;

struct GapForward {
  double x = 0, z = 0;
};

GapForward gap_forward(float heading) {
  const double a = 2.0 * std::numbers::pi * static_cast<double>(heading);
  return {-std::sin(a), -std::cos(a)};
}

// The projection's own age limit: 12 s for the destination tracker's records, else 2 s.
double gap_projection_age_limit(const RememberedRoute& route) { return route.extended_age != 0 ? 12.0 : 2.0; }

double gap_tangent_dot(const shm::CurveSample& a, const shm::CurveSample& b) { return a.tx * b.tx + a.tz * b.tz; }

// The lanes that end what a remembered path may be bridged over: the end of the lane data, a
// company entry, a branch of the game's own.
bool gap_blocks_bridging(const LaneCurve& lane) { return lane.company_lane || lane.company_entry || lane.junction_run; }
bool gap_any_blocks_bridging(std::span<const LaneCurve> lanes) {
  return std::any_of(lanes.begin(), lanes.end(), gap_blocks_bridging);
}

// Path length ahead of parameter t on lanes[0], whole lengths after it.
double gap_length_ahead(std::span<const LaneCurve> lanes, double t) {
  if (lanes.empty()) return 0;
  // At t = 0.25 on a 40 m lane with a 20 m lane after it, this gives 30 + 20 = 50 m.
  double length = (1.0 - t) * lanes[0].length;
  for (std::size_t i = 1; i < lanes.size(); ++i) length += lanes[i].length;
  return length;
}

// Within the remaining route's growth limit: a reroute grows it by more than max(3 %, 5 m).
bool gap_route_not_grown(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry) {
  // From 1000 m the distance may grow to 1030 m, from 100 m to 105 m. A shorter distance passes
  // whatever the drop.
  const double before = cache.nav_distance_m;
  return telemetry.nav_distance_m <= before + std::max(0.03 * before, 5.0);
}

bool gap_near_capture(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry, double gain) {
  const double speed = std::max(static_cast<double>(telemetry.speed_ms), 0.0);
  // The gain works as seconds of travel: 0.25 at 20 m/s allows 6.5 m from the capture point. At 5
  // m/s it would be 2.75 m, so the 3 m floor applies.
  const double limit = std::max(gain * speed + 1.5, 3.0);
  return std::hypot(telemetry.pos_x - cache.captured_x, telemetry.pos_z - cache.captured_z) <= limit;
}

bool gap_same_route(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                    const native::TrafficSnapshot& snapshot) {
  return RouteKey::equals(route_gap::route_key(telemetry, snapshot), cache.route_key);
}

// The path a bridge needs ahead of the truck: its steering lookahead at this speed.
double gap_needed_length(double speed) { return std::clamp(0.56 * std::max(speed, 0.0) + 4.0, 5.0, 19.0); }

// Half away from zero to `scale` steps per unit.
double gap_round(double v, double scale) { return std::round(v * scale) / scale; }

// Casting a double that is NaN or out of range to an integer is undefined in C++, so those values
// are dealt with before the cast.
std::int64_t gap_saturating_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  // 2^63 is the first double past the largest signed 64-bit value.
  if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

namespace route_gap {

std::optional<RouteKey> route_key(const shm::TelemetrySnapshot& telemetry, const native::TrafficSnapshot& snapshot) {
  if (!snapshot.destination) return std::nullopt;
  const native::RouteDestination& d = *snapshot.destination;
  if (d.id.empty()) return std::nullopt;
  // Without a positive navigation distance there is no key, and so nothing is remembered; a NaN
  // distance is refused the same way.
  if (!(telemetry.nav_distance_m > 0)) return std::nullopt;
  RouteKey key;
  key.game_id = telemetry.game_id;
  key.destination_label = d.id;
  key.session_id = telemetry.session_id;
  // The coordinates are kept as bit patterns, so the smallest change of the destination gives
  // another key.
  key.destination_ids = {std::bit_cast<std::uint64_t>(d.x), std::bit_cast<std::uint64_t>(d.y),
                         std::bit_cast<std::uint64_t>(d.z)};
  key.game_process_id = telemetry.game_process_id;
  return key;
}

void remember_live_route(RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                         const native::TrafficSnapshot& snapshot, std::span<const LaneCurve> lanes, double t,
                         double cap_ms, double now) {
  // Clearing comes first, so a call that stores nothing also leaves no older route behind. It also
  // means that `lanes` must not be a view of the cache's own copy, which is made further down.
  cache.clear();
  auto key = route_key(telemetry, snapshot);
  if (!key || lanes.empty() || !native::itinerary::check_chain_connected(lanes)) return;
  RememberedRoute route;
  route.captured_at_s = now;
  route.lanes = std::vector<LaneCurve>(lanes.begin(), lanes.end());
  route.first_lane_t = t;
  route.speed_at_capture_ms = telemetry.speed_ms;
  route.extended_age = 0;
  cache.route = std::move(route);
  cache.route_key = std::move(key);
  cache.valid = true;
  cache.captured_x = telemetry.pos_x;
  cache.captured_z = telemetry.pos_z;
  cache.cap_ms = cap_ms;
  cache.nav_distance_m = telemetry.nav_distance_m;
}

std::optional<RouteProjection> project_to_nav_distance(const RememberedRoute& route,
                                                       const shm::TelemetrySnapshot& telemetry, double now,
                                                       double tolerance_m) {
  if (!route.lanes || route.lanes->empty() || !route.captured_at_s) return std::nullopt;
  const double age = now - *route.captured_at_s;
  if (!(age >= 0 && age <= gap_projection_age_limit(route))) return std::nullopt;
  if (!std::isfinite(telemetry.heading)) return std::nullopt;
  // The larger of the speed at capture and now sets how far the truck can have come, so braking
  // since then does not shorten the search. After 0.4 s at 20 m/s the reach is 13 m and the window
  // 15 m. The navigation distance itself plays no part in this projection.
  const double speed = std::max(static_cast<double>(route.speed_at_capture_ms),
                                std::max(static_cast<double>(telemetry.speed_ms), 0.0));
  const double reach = age * speed + 5.0;
  const double window = reach + 2.0;
  const GapForward f = gap_forward(telemetry.heading);
  const double x = telemetry.pos_x, z = telemetry.pos_z;
  const std::vector<LaneCurve>& lanes = *route.lanes;

  std::optional<RouteProjection> best;
  // Tests lane k with R the path length before it; true when its point could be evaluated.
  auto test_lane = [&](std::size_t k, double before) {
    const LaneCurve& lane = lanes[k];
    const auto s = shm::lane_curve_nearest_param(lane.geometry, x, z);
    if (!s) return false;
    const auto p = shm::lane_curve_point(lane.geometry, *s, 0.0);
    if (!p) return false;
    const double d = std::hypot(p->x - x, p->z - z);
    // Distance along the path from the point of capture. On lane 0 it is negative when the truck
    // projects behind that point, and down to -2 m is accepted here.
    const double along = k == 0 ? (*s - route.first_lane_t) * lane.length : *s * lane.length + before;
    bool ok = d <= tolerance_m && along >= -2.0 && along <= reach && p->tx * f.x + p->tz * f.z > kGapCos35;
    if (ok) {
      // Separates roads that cross above one another. If no height can be worked out, the lane is
      // judged by position and direction alone.
      if (const auto h = shm::lane_curve_height(lane.geometry, *s)) ok = std::fabs(*h - telemetry.pos_y) <= 2.0;
    }
    if (ok && (!best || d < best->distance_m)) best = RouteProjection{d, k, *s, along};
    return true;
  };

  double before = (1.0 - route.first_lane_t) * lanes[0].length;
  // Lanes that begin beyond the window need no test. With 40 m left on the first lane and a window
  // of 15 m the search ends there, unless that lane could not be evaluated.
  if (!(test_lane(0, 0.0) && window < before)) {
    for (std::size_t k = 1; k < lanes.size(); ++k) {
      const bool evaluated = test_lane(k, before);
      before += lanes[k].length;
      if (evaluated && window < before) break;
    }
  }
  return best;
}

std::optional<double> live_route_continues_cached(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                                                  const native::TrafficSnapshot& snapshot,
                                                  std::span<const LaneCurve> lanes, double t, double now) {
  if (!cache.valid || !cache.route || !cache.route->lanes || cache.route->lanes->empty() ||
      !cache.route->captured_at_s || lanes.empty() || !(t >= 0 && t <= 1)) {
    return std::nullopt;
  }
  const double speed = telemetry.speed_ms;
  const double age = now - *cache.route->captured_at_s;
  // The tests are written as negated conditions so that a NaN speed or age fails them too.
  if (!(speed >= 0.5) || !(age >= 0 && age <= 0.25)) return std::nullopt;
  if (!gap_same_route(cache, telemetry, snapshot) || !gap_route_not_grown(cache, telemetry)) return std::nullopt;
  if (!gap_near_capture(cache, telemetry, 0.25)) return std::nullopt;
  if (!native::itinerary::check_chain_connected(lanes)) return std::nullopt;
  if (std::any_of(lanes.begin(), lanes.end(), [](const LaneCurve& l) { return gap_blocks_bridging(l) || l.run_stop; })) {
    return std::nullopt;
  }
  const auto p = project_to_nav_distance(*cache.route, telemetry, now, kGapProjectionTolerance_m);
  const std::vector<LaneCurve>& remembered = *cache.route->lanes;
  // Tighter than the projection's own -2 m: the truck may not lie noticeably behind the point of
  // capture.
  if (!p || !(p->along_m >= -0.25) || p->lane_index >= remembered.size()) return std::nullopt;

  const auto a = shm::lane_curve_point(lanes[0].geometry, t, 0.0);
  const auto d = shm::lane_curve_point(remembered[p->lane_index].geometry, p->t, 0.0);
  const auto ha = shm::lane_curve_height(lanes[0].geometry, t);
  const auto hd = shm::lane_curve_height(remembered[p->lane_index].geometry, p->t);
  if (!a || !d || !ha || !hd) return std::nullopt;
  // Truck, live path and remembered path must agree at one place: 0.85 m from truck to live path,
  // 0.2 m between the paths, about 4.4 degrees and 0.25 m of height. Unlike in the projection, a
  // missing height refuses.
  if (!(std::hypot(a->x - telemetry.pos_x, a->z - telemetry.pos_z) <= 0.85) || !(util::planar_distance(*a, *d) <= 0.2) ||
      !(gap_tangent_dot(*a, *d) >= 0.997) || !(std::fabs(*ha - *hd) <= 0.25)) {
    return std::nullopt;
  }
  // Straight spans, so a live path that only bends back on itself does not pass for long.
  const auto end0 = shm::lane_curve_point(lanes[0].geometry, 1.0, 0.0);
  if (!end0) return std::nullopt;
  double span = util::planar_distance(*a, *end0);
  for (std::size_t i = 1; i < lanes.size(); ++i) {
    const auto s0 = shm::lane_curve_point(lanes[i].geometry, 0.0, 0.0);
    const auto s1 = shm::lane_curve_point(lanes[i].geometry, 1.0, 0.0);
    if (!s0 || !s1) return std::nullopt;
    span += util::planar_distance(*s0, *s1);
  }
  // At 5 m/s the first term decides with 7.25 m; at 10 m/s it is the steering lookahead with 9.6
  // m.
  if (!(span >= std::max(0.25 * speed + 6.0, gap_needed_length(speed)))) return std::nullopt;
  return cache.cap_ms;
}

std::optional<GapSteering> steer_through_gap(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                                             const native::TrafficSnapshot& snapshot, double now,
                                             std::string_view vehicle_kind, std::optional<double> yaw_rate,
                                             double wheelbase_m, std::optional<std::span<const LaneCurve>> live) {
  if (!cache.valid || !cache.route || !cache.route->lanes || cache.route->lanes->empty() ||
      !cache.route->captured_at_s) {
    return std::nullopt;
  }
  const double speed = telemetry.speed_ms;
  // A live path, even a short one, is trusted over an old memory: the short limits. Without one a
  // slow truck may go on for longer, under the falling cap below.
  double max_age = 0.45, gain = 0.18;
  // No `live` means steering from memory alone, while an empty span is refused further down. At
  // 7.5 m/s the slow limits allow 1.2 s and 10.5 m from the capture point; just above that speed
  // it is 0.45 s and about 4.9 m.
  if (!live) {
    const bool slow = speed <= 7.5;
    max_age = slow ? 1.2 : 0.45;
    gain = slow ? 1.2 : 0.45;
  }
  const double age = now - *cache.route->captured_at_s;
  if (!gap_same_route(cache, telemetry, snapshot) || !(age >= 0 && age <= max_age)) return std::nullopt;
  if (!(speed >= 0) || !gap_near_capture(cache, telemetry, gain) || !gap_route_not_grown(cache, telemetry)) {
    return std::nullopt;
  }
  const auto p = project_to_nav_distance(*cache.route, telemetry, now, kGapProjectionTolerance_m);
  const std::vector<LaneCurve>& remembered = *cache.route->lanes;
  if (!p || p->lane_index >= remembered.size() || !(p->along_m >= -0.25)) return std::nullopt;
  // A view into the cache that begins with the lane the truck is on, so t belongs to rest[0].
  const std::span<const LaneCurve> rest(remembered.begin() + static_cast<std::ptrdiff_t>(p->lane_index),
                                        remembered.end());
  const double t = p->t;
  const double needed = gap_needed_length(speed);
  // Ages above 0.45 s occur just for a slow truck without a live path. The old memory must then
  // hold the whole lookahead and no lane that ends bridging.
  if (age > 0.45 && (gap_any_blocks_bridging(rest) || !(gap_length_ahead(rest, t) >= needed))) return std::nullopt;

  std::vector<LaneCurve> path;
  double param = t;
  if (!live) {
    path.assign(rest.begin(), rest.end());
  } else {
    // Next to a live path the memory may be 0.18 s old at most, which is stricter than the max_age
    // tested above.
    if (live->empty() || !(age <= 0.18) || gap_any_blocks_bridging(rest)) return std::nullopt;
    auto r = splice_live_into_cached(telemetry.pos_x, telemetry.pos_z, rest, *live, t);
    // With no more than 0.65 m left on its lane, the truck may already get a live path that begins
    // on the next one. The overlay is tried again from there, with the parameter at the start of
    // that lane.
    if (!r && rest.size() >= 2 && (1.0 - t) * rest[0].length <= 0.65) {
      r = splice_live_into_cached(telemetry.pos_x, telemetry.pos_z, rest.subspan(1), *live, 0.0);
    }
    if (r) {
      path = std::move(r->first);
      param = r->second;
    } else {
      // The live path may start on a lane the truck has just left: lay it over the remembered path
      // from up to three lanes back and keep what lies ahead of the truck.
      if (p->lane_index == 0 || !(rest[0].length * t <= 2.0)) return std::nullopt;
      const std::size_t back = std::min<std::size_t>(p->lane_index, 3);
      bool found = false;
      for (std::size_t i = 1; i <= back && !found; ++i) {
        const std::span<const LaneCurve> from(remembered.begin() + static_cast<std::ptrdiff_t>(p->lane_index - i),
                                              remembered.end());
        // A further step back takes in the same lanes and one more, so a lane that blocks here
        // would block the later tries as well.
        if (gap_any_blocks_bridging(from)) return std::nullopt;
        auto ri = splice_live_into_cached(telemetry.pos_x, telemetry.pos_z, from, *live, 1.0);
        // Entry i of the result stands where the truck's lane is, so dropping the i lanes before
        // it makes the path begin there. The parameter returned by the splice is not used; param
        // keeps the projected t.
        if (ri && ri->first.size() > i) {
          path.assign(ri->first.begin() + static_cast<std::ptrdiff_t>(i), ri->first.end());
          found = true;
        }
      }
      if (!found) return std::nullopt;
    }
    if (path.empty() || !(gap_length_ahead(path, param) >= needed)) return std::nullopt;
  }

  SteerContext context;
  context.yaw_rate = yaw_rate;
  context.swing_length_m = 0;
  context.wheelbase_m = wheelbase_m;
  context.car_mode = telemetry.game_id == "ats" && vehicle_kind == "car";
  context.path_complete = true;
  context.fh_2024_mode = telemetry.truck_id == "vehicle.volvo.fh_2024";
  // A junction among the first three lanes sets junction_hold; one farther along the path does
  // not.
  const std::size_t first = std::min<std::size_t>(path.size(), 3);
  context.junction_hold = std::any_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(first),
                                      [](const LaneCurve& l) { return l.junction; });
  const auto command = gps_drive::steer_with_default_tuning(path, param, telemetry.pos_x, telemetry.pos_z,
                                                            telemetry.heading, speed, 0.0, context);
  if (!command) return std::nullopt;

  double cap = cache.cap_ms;
  // From 0.45 s to 1.2 s the allowed speed falls linearly from 5 m/s to a stop.
  if (age > 0.45 && !std::isnan(cap)) cap = std::min(cap, 5.0 * std::clamp((1.2 - age) / 0.75, 0.0, 1.0));
  GapSteering out;
  out.lanes = std::move(path);
  out.steer = command->steer;
  out.lane_t = param;
  out.cap_ms = cap;
  return out;
}

RouteGapDescription describe_gap(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                                 const native::TrafficSnapshot& snapshot, std::span<const LaneCurve> live, double t,
                                 double now) {
  RouteGapDescription d;
  // The age is reported even when it is past the limits that steering obeys.
  if (cache.route && cache.route->captured_at_s) d.age_ms = gap_saturating_ms(now - *cache.route->captured_at_s);
  const auto current = route_key(telemetry, snapshot);
  d.same_route = cache.route_key && current && *cache.route_key == *current;
  d.live_length_m = live.empty() ? 0.0 : gap_round(gap_length_ahead(live, t), 100.0);
  d.live_count = live.size();
  d.cached_count = cache.route && cache.route->lanes ? cache.route->lanes->size() : 0;
  if (cache.route) {
    // Uses the same tolerance as the steering. The four figures are the distance to the path, the
    // lane index, the parameter on that lane and the distance along the path, in that order.
    if (const auto p = project_to_nav_distance(*cache.route, telemetry, now, kGapProjectionTolerance_m)) {
      d.cached_projection = std::array<double, 4>{gap_round(p->distance_m, 1000.0),
                                                  gap_round(static_cast<double>(p->lane_index), 1000.0),
                                                  gap_round(p->t, 1000.0), gap_round(p->along_m, 1000.0)};
    }
  }
  return d;
}

std::optional<std::pair<std::vector<LaneCurve>, double>> splice_live_into_cached(double x, double z,
                                                                                std::span<const LaneCurve> remembered,
                                                                                std::span<const LaneCurve> live,
                                                                                double t) {
  const std::size_t n = remembered.size(), m = live.size();
  // The live lanes replace the first m remembered ones and the remembered rest follows, so the
  // result has n lanes. A live path with as many lanes or more leaves no remembered lane to add
  // and is refused.
  if (!(m < n)) return std::nullopt;
  std::vector<LaneCurve> out;
  out.reserve(n);
  bool start_moved = false;
  for (std::size_t i = 0; i < m; ++i) {
    const LaneCurve& l = live[i];
    const LaneCurve& r = remembered[i];
    bool equal = native::itinerary::lane_curve_equals(l, r);
    // A difference in cross_check alone is accepted when the live lane has the mark and the
    // remembered one lacks it. The reverse is not forgiven here.
    if (!equal && l.cross_check) {
      LaneCurve marked = r;
      marked.cross_check = true;
      equal = native::itinerary::lane_curve_equals(l, marked);
    }
    if (equal) {
      out.push_back(l);
      continue;
    }
    // A road lane read live over the tail of a remembered junction lane: the live geometry with
    // the junction's attributes.
    if (r.tag.empty() || !l.tag.empty() || !native::itinerary::check_curve_on_tail(l, r)) return std::nullopt;
    const auto l0 = shm::lane_curve_point(l.geometry, 0.0, 0.0);
    if (!l0) return std::nullopt;
    const auto s = shm::lane_curve_nearest_param(r.geometry, l0->x, l0->z);
    if (!s) return std::nullopt;
    const auto rs = shm::lane_curve_point(r.geometry, *s, 0.0);
    if (!rs || !(util::planar_distance(*rs, *l0) <= 0.35) || !(gap_tangent_dot(*rs, *l0) >= 0.98)) return std::nullopt;
    const auto rh = shm::lane_curve_height(r.geometry, *s);
    const auto lh = shm::lane_curve_height(l.geometry, 0.0);
    // Heights are compared when both are known at the live lane's start. From then on both end
    // heights are needed as well, and each pair must agree within 1 m.
    if (rh && lh) {
      const auto re = shm::lane_curve_height(r.geometry, 1.0);
      const auto le = shm::lane_curve_height(l.geometry, 1.0);
      if (!(std::fabs(*rh - *lh) <= 1.0) || !re || !le || !(std::fabs(*re - *le) <= 1.0)) return std::nullopt;
    }
    LaneCurve merged = l;
    merged.tag = r.tag;
    merged.nav_id = r.nav_id;
    merged.nav_class = r.nav_class;
    merged.access_mask = r.access_mask;
    merged.curve_cap_exempt = r.curve_cap_exempt;
    merged.nav_bit15 = r.nav_bit15;
    merged.junction = r.junction;
    merged.prefab_lane = r.prefab_lane;
    // A mark on either lane survives the merge, while the other copied fields come from the
    // remembered lane.
    merged.cross_check = l.cross_check || r.cross_check;
    out.push_back(std::move(merged));
    if (i == 0) {
      const auto r0 = shm::lane_curve_point(r.geometry, 0.0, 0.0);
      // The parameter counts on the first lane alone, so its start is the one that matters. If a
      // live lane covers the last 10 m of a straight 40 m lane, a truck at 35 m goes from t =
      // 0.875 to 0.5 and has to be projected anew.
      if (!r0 || util::planar_distance(*l0, *r0) > 0.15) start_moved = true;
    }
  }
  out.insert(out.end(), remembered.begin() + static_cast<std::ptrdiff_t>(m), remembered.end());
  double param = t;
  if (start_moved) {
    const auto s = shm::lane_curve_nearest_param(out[0].geometry, x, z);
    if (!s) return std::nullopt;
    param = *s;
  }
  return std::pair{std::move(out), param};
}

}  // namespace route_gap

namespace {

std::string gap_optional_int_text(const std::optional<std::int64_t>& v) {
  // Gives Some(120) for a present value and None for a missing one, the form in which text()
  // prints its optional fields.
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

std::string gap_projection_text(const std::optional<std::array<double, 4>>& p) {
  if (!p) return "None";
  return "Some([" + util::format_float_text((*p)[0]) + ", " + util::format_float_text((*p)[1]) + ", " +
         util::format_float_text((*p)[2]) + ", " + util::format_float_text((*p)[3]) + "])";
}

}  // namespace

std::string RouteGapDescription::text() const {
  return "RouteGapDescription { age_ms: " + gap_optional_int_text(age_ms) +
         ", same_route: " + (same_route ? "true" : "false") + ", live_length_m: " + util::format_float_text(live_length_m) +
         ", live_count: " + std::to_string(live_count) + ", cached_count: " + std::to_string(cached_count) +
         ", cached_projection: " + gap_projection_text(cached_projection) + " }";
}

}  // namespace drovara::gps
