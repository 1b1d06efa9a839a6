/*
 * Follows a truck to the end of its route with one ArrivalTracker that three calls share. While
 * the navigation distance is positive, track_destination records the route end, the scaled
 * distance and the truck's position. capture_destination_path must run within 0.1 s of such an
 * observation and stores the lanes ahead. Once the distance reads zero, track_destination decides
 * from these records alone whether the truck has arrived, may finish on the stored lanes, or
 * neither. steer_to_destination changes nothing in the tracker and turns the stored lanes into a
 * steering value.
 */
#include "world/arrival.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "gps/steering_law.hpp"
#include "native/lane_geometry.hpp"

namespace drovara::world {
namespace {

constexpr double kArrivalCaptureWithinM = 120.0;
constexpr double kArrivalArrivedAtM = 4.0;        // remaining distance on the path that counts as arrived
constexpr double kArrivalStandingM = 8.0;  // truck to destination with fresh data
// Wider than kArrivalStandingM so that arrival doesn't flicker: a truck that arrived at 7 m and
// rolls to 11 m stays arrived.
constexpr double kArrivalStayM = 12.0;
constexpr double kArrivalFinishingForS = 12.0;
constexpr double kArrivalFreshForS = 2.0;
// A lane is steered along only when its direction lies within 35 degrees of the truck's heading.
constexpr double kArrivalCos35 = 0.8191520442889918;

double arrival_distance3(const WorldPoint3& a, const WorldPoint3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

bool finite_route_end(const native::RouteDestination& d) {
  return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z);
}

std::optional<WorldPoint3> arrival_truck_position(const shm::TelemetrySnapshot& t) {
  for (const char* name : {"pos_x", "pos_y", "pos_z"}) {
    if (!shm::telemetry_field_available(t, name)) return std::nullopt;
  }
  if (!std::isfinite(t.pos_x) || !std::isfinite(t.pos_y) || !std::isfinite(t.pos_z)) return std::nullopt;
  return WorldPoint3{t.pos_x, t.pos_y, t.pos_z};
}

double arrival_positive_speed(float speed) { return std::isfinite(speed) && speed > 0 ? static_cast<double>(speed) : 0.0; }

// A lane that carries any mark: a junction tag, junction attributes or a lane flag.
bool arrival_marked_lane(const native::LaneCurve& l) {
  return !l.tag.empty() || l.nav_id || l.nav_class || l.curve_cap_exempt || l.company_lane || l.company_entry ||
         l.cross_check || l.nav_bit15 || l.junction_run || l.run_stop || l.vehicle_lane || l.junction || l.prefab_lane;
}

std::optional<gps::RouteProjection> project_on_arrival_path(ArrivalTracker& a, const shm::TelemetrySnapshot& t, double now) {
  if (!a.path_captured) return std::nullopt;
  // A finishing truck may follow a capture up to 12 s old, otherwise 2 s.
  a.path.extended_age = a.finishing_since ? 1 : 0;
  return gps::route_gap::project_to_nav_distance(a.path, t, now, arrival::kPathTolerance_m);
}

native::RouteDestination route_end_with_remaining(native::RouteDestination view, double remaining) {
  view.destination_distance_m = remaining;
  view.nav_distance_m = remaining;
  return view;
}

// The point `distance` metres along the lanes from start_param on the first; none when an
// evaluation fails or the lanes run out.
std::optional<std::pair<std::size_t, double>> advance_along_arrival_path(std::span<const native::LaneCurve> lanes,
                                                                 double start_param, double distance) {
  // Only the first lane is entered part way, so later lanes start at 0. With 50 m to go and 30 m
  // left on the first lane, 20 m carry over to the second. Less than 1 cm left over counts as
  // reached.
  double left = distance;
  double from = start_param;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const auto step = native::itinerary::advance_along_curve(lanes[i], from, left);
    if (!step) return std::nullopt;
    if (step->leftover < 0.01) return std::pair{i, step->t};
    left = step->leftover;
    from = 0;
  }
  return std::nullopt;
}

}  // namespace

// The identity is saved before the assignment wipes every field and put back afterwards, so a
// reset in mid-session isn't taken for a change of game on the next tick.
void ArrivalTracker::reset() {
  const std::string game = std::move(game_id);
  const auto session = session_id;
  const auto pid = game_process_id;
  const bool identity = has_identity;
  *this = ArrivalTracker{};
  game_id = game;
  session_id = session;
  game_process_id = pid;
  has_identity = identity;
}

namespace arrival {

std::optional<native::RouteDestination> track_destination(ArrivalTracker& a, const shm::TelemetrySnapshot& t,
                                                          std::optional<native::RouteDestination> view, double now) {
  // Distances and lanes from another game, session or process say nothing about this one, so they
  // go before the new identity is stored.
  if (a.has_identity &&
      (a.game_id != t.game_id || a.session_id != t.session_id || a.game_process_id != t.game_process_id)) {
    a.reset();
  }
  a.game_id = t.game_id;
  a.session_id = t.session_id;
  a.game_process_id = t.game_process_id;
  a.has_identity = true;

  const double nav = t.nav_distance_m;
  const auto truck = arrival_truck_position(t);
  // Without a usable distance and position nothing is kept, so a zero distance on a later tick
  // finds no destination and can't pass for an arrival.
  if (!shm::telemetry_field_available(t, "nav_distance_m") || !std::isfinite(nav) || nav < 0 || !truck) {
    a.reset();
    return view;
  }
  const double speed = arrival_positive_speed(t.speed_ms);

  if (nav > 0) {
    const bool end_ok = view && finite_route_end(*view);
    // A positive distance means the navigation is running again: an arrival or a finish in
    // progress ends here, and its destination and path go with it.
    if (a.arrived || a.finishing || !end_ok) a.reset();
    if (!end_ok) return view;
    a.arrived = false;
    const double scale = t.local_scale;
    std::optional<double> w;
    // The navigation distance divided by the local scale gives world metres: 1900 at scale 19 is
    // 100 m. Without a usable scale the remaining distance stays empty, which also blocks a
    // capture.
    if (shm::telemetry_field_available(t, "local_scale") && std::isfinite(scale) && scale >= 1.0 && scale <= 100.0) {
      w = nav / scale;
    }
    const ArrivalRouteKey key{view->id, WorldPoint3{view->x, view->y, view->z}};
    const bool same_route = a.route_key == key;
    // A small rise is tolerated, the larger of 3 % and 5 m: after 1000 the next value may reach
    // 1030, after 100 only 105. A bigger rise is treated like a new route, and the destination and
    // path are dropped.
    const bool not_grown = !a.nav_distance_m || nav <= *a.nav_distance_m + std::max(0.03 * *a.nav_distance_m, 5.0);
    if (!same_route || !not_grown) {
      a.destination.reset();
      a.path = gps::RememberedRoute{};
      a.path_captured = false;
    }
    a.route_key = key;
    a.route_end = view;
    a.observed_at = now;
    a.nav_distance_m = nav;
    a.remaining_m = w;
    a.truck_at_observation = truck;
    a.speed_at_observation = speed;
    if (!w) return view;
    // The route end is the destination when its straight distance agrees with the scaled one.
    if (*w <= kArrivalCaptureWithinM && std::fabs(arrival_distance3(*truck, key.end) - *w) <= std::max(0.1 * *w, 4.0)) {
      a.destination = key.end;
    }
    return route_end_with_remaining(*view, *w);
  }

  // The navigation has ended.
  if (!a.route_end || !a.destination) {
    a.arrived = false;
    return view;
  }
  const double age = a.observed_at ? now - *a.observed_at : std::numeric_limits<double>::infinity();
  // The higher of the two speeds is used so that a truck that has braked since the observation
  // isn't credited with too little ground covered.
  const double v = std::max(a.speed_at_observation, speed);

  if (a.finishing) {
    const auto projection = project_on_arrival_path(a, t, now);
    const double since = now - a.finishing_since.value_or(std::numeric_limits<double>::quiet_NaN());
    // Finishing lasts at most 12 s and needs the truck on the stored path, no more than 1 m behind
    // its furthest point. Otherwise the game's own view is returned again.
    const bool goes_on = a.finishing_since && since >= 0 && since <= kArrivalFinishingForS && projection &&
                         projection->along_m >= a.progress_max_m.value_or(0.0) - 1.0;
    if (!goes_on) {
      a.finishing = false;
      return view;
    }
    // Progress only grows, so jitter in the projection can't raise the remaining distance. With 60
    // m captured and 57 m covered, 3 m are left, which is within 4 m and is reported as arrived
    // with 0.
    a.progress_max_m = std::max(a.progress_max_m.value_or(projection->along_m), projection->along_m);
    double remaining = a.captured_remaining_m ? std::max(*a.captured_remaining_m - *a.progress_max_m, 0.0) : 0.0;
    if (remaining <= kArrivalArrivedAtM) {
      a.arrived = true;
      a.finishing = false;
      remaining = 0;
    }
    a.remaining_m = remaining;
    return route_end_with_remaining(*a.route_end, remaining);
  }

  const double d = arrival_distance3(*truck, *a.destination);
  const bool fresh = age >= 0 && age <= kArrivalFreshForS;
  // An arrival already made holds within 12 m however old the last observation is; only a new one
  // needs fresh data.
  const bool stays = d <= kArrivalStayM && a.arrived;
  bool arrived_now = stays;
  // The distance last seen must be one the truck can have covered since. At 5 m/s and 1 s that
  // allows 9 m left and, below, 7 m of movement, so a jump in position doesn't count as driving
  // up.
  if (a.remaining_m && *a.remaining_m <= std::max(age * v + 4.0, 8.0) && a.truck_at_observation) {
    const bool moved_ok = arrival_distance3(*truck, *a.truck_at_observation) <= std::max(v * age + 2.0, 4.0);
    arrived_now = stays || (d <= kArrivalStandingM && moved_ok && fresh);
  }
  if (arrived_now) {
    a.arrived = true;
    return route_end_with_remaining(*a.route_end, 0.0);
  }

  const auto projection = project_on_arrival_path(a, t, now);
  // A single marked lane, or no stored lanes, rules out finishing.
  const bool plain = a.path.lanes && std::none_of(a.path.lanes->begin(), a.path.lanes->end(), arrival_marked_lane);
  const double p = a.truck_at_observation ? arrival_distance3(*a.truck_at_observation, *a.destination)
                                          : std::numeric_limits<double>::infinity();
  // Finishing starts only close to the end: at 6 m/s within 20 m, at 15 m/s within the 80 m cap.
  // The straight distance p must also match the remaining one within 4 m, which leaves out paths
  // that bend noticeably.
  const bool starts = fresh && a.truck_at_observation && a.remaining_m && projection && a.captured_remaining_m &&
                      *a.remaining_m > kArrivalArrivedAtM && plain && *a.remaining_m <= std::min(v * v / 3.0 + 8.0, 80.0) &&
                      std::fabs(p - *a.remaining_m) <= 4.0 &&
                      arrival_distance3(*truck, *a.truck_at_observation) <= std::max(v * age + 2.0, 4.0);
  if (!starts) {
    a.arrived = false;
    return view;
  }
  a.finishing = true;
  // This start time also widens the age limit of the path from 2 s to 12 s, both for the
  // projection and in steer_to_destination.
  a.finishing_since = now;
  a.progress_max_m = std::max(projection->along_m, 0.0);
  a.remaining_m = std::max(*a.captured_remaining_m - *a.progress_max_m, 0.0);
  return route_end_with_remaining(*a.route_end, *a.remaining_m);
}

void capture_destination_path(ArrivalTracker& a, const shm::TelemetrySnapshot& t,
                              std::span<const native::LaneCurve> lanes, double start_param, double now) {
  // Written as a negated range so that NaN is refused too.
  if (!a.remaining_m || !(*a.remaining_m > 0 && *a.remaining_m <= kArrivalCaptureWithinM)) return;
  // Ties the capture to the track_destination call of the same moment; an older remaining distance
  // wouldn't fit the start of these lanes.
  if (!a.observed_at || !(std::fabs(now - *a.observed_at) <= 0.1) || a.arrived || lanes.empty()) return;
  if (!native::itinerary::check_chain_connected(lanes)) return;
  if (!(start_param >= 0.0 && start_param <= 1.0)) return;

  a.path.lanes.emplace(lanes.begin(), lanes.end());
  a.path_captured = true;
  a.path.captured_at_s = now;
  a.path.first_lane_t = start_param;
  a.path.speed_at_capture_ms = arrival_positive_speed(t.speed_ms);
  // Measured from start_param on the first lane; finishing later subtracts the progress along the
  // path from it.
  a.captured_remaining_m = a.remaining_m;

  // From here on a failure leaves the path stored and the destination as it was.
  const auto reached = advance_along_arrival_path(lanes, start_param, *a.remaining_m);
  if (!reached) return;
  const native::LaneCurve& lane = lanes[reached->first];
  const auto point = shm::lane_curve_point(lane.geometry, reached->second, 0.0);
  if (!point || !std::isfinite(point->x) || !std::isfinite(point->z)) return;
  std::optional<double> y = shm::lane_curve_height(lane.geometry, reached->second);
  if (!y || !std::isfinite(*y)) {
    y.reset();
    // The route end's height stands in only when it is within 2 m of the truck's, so an end on
    // another level isn't taken.
    if (a.route_end && std::isfinite(a.route_end->y) && std::isfinite(t.pos_y) &&
        std::fabs(a.route_end->y - t.pos_y) <= 2.0) {
      y = a.route_end->y;
    }
  }
  if (!y) return;
  a.destination = WorldPoint3{point->x, *y, point->z};
}

std::optional<double> steer_to_destination(const ArrivalTracker& a, const shm::TelemetrySnapshot& t, double now,
                                           std::string_view vehicle_kind) {
  if (!std::isfinite(t.speed_ms) || !a.path_captured || !a.path.lanes || a.path.lanes->empty()) return std::nullopt;
  if (!a.has_identity || a.game_id != t.game_id || a.session_id != t.session_id ||
      a.game_process_id != t.game_process_id) {
    return std::nullopt;
  }
  const double speed = arrival_positive_speed(t.speed_ms);
  if (!(speed > 0.2) || !a.path.captured_at_s) return std::nullopt;
  const double since = now - *a.path.captured_at_s;
  const double window = a.finishing_since ? kArrivalFinishingForS : kArrivalFreshForS;
  if (!(since >= 0 && since <= window)) return std::nullopt;

  // Bounds how far along the path the truck can be: 1.5 s after a capture at 10 m/s that is 20 m.
  const double lookahead = since * std::max(speed, a.path.speed_at_capture_ms) + 5.0;
  const double limit = lookahead + 2.0;
  const double h = static_cast<double>(t.heading) * 2.0 * std::numbers::pi;
  // The heading is a fraction of a turn: 0 faces -z and 0.25 faces -x.
  const double fx = -std::sin(h), fz = -std::cos(h);
  const auto& lanes = *a.path.lanes;

  struct Pick {
    std::size_t lane;
    double t;
    double distance;
  };
  std::optional<Pick> best;
  double along = 0;  // path distance to the current lane's start point of the walk
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const double from = i == 0 ? a.path.first_lane_t : 0.0;
    const double lane_left = lanes[i].length * (1.0 - from);
    const double lane_end = along + lane_left;
    std::optional<Pick> here;
    if (const auto nearest = shm::lane_curve_nearest_param(lanes[i].geometry, t.pos_x, t.pos_z)) {
      if (const auto point = shm::lane_curve_point(lanes[i].geometry, *nearest, 0.0)) {
        const double distance = std::hypot(point->x - t.pos_x, point->z - t.pos_z);
        // Path distance from the capture point, negative behind it. The limits on s keep a later
        // stretch that passes close by from being picked.
        const double s = along + (*nearest - from) * lanes[i].length;
        if (distance <= kPathTolerance_m && s >= -2.0 && s <= lookahead && point->tx * fx + point->tz * fz > kArrivalCos35) {
          here = Pick{i, *nearest, distance};
        }
      }
    }
    // Lanes after this one start out of reach, so the walk ends. A match here wins even over a
    // closer one on an earlier lane.
    if (lane_end > limit) {
      if (here) best = here;
      break;
    }
    if (here && (!best || here->distance < best->distance)) best = here;
    along = lane_end;
  }
  if (!best) return std::nullopt;

  gps::SteerContext context;
  if (std::isfinite(t.avel_y)) context.yaw_rate = static_cast<double>(t.avel_y) * 2.0 * std::numbers::pi;
  context.swing_length_m = 0.0;
  context.wheelbase_m = 4.0;
  context.car_mode = t.game_id == "ats" && vehicle_kind == "car";
  context.path_complete = true;
  context.fh_2024_mode = t.game_id == "eut2" && t.truck_id == "vehicle.volvo.fh_2024";
  context.junction_hold = false;
  // The span starts at the chosen lane because best->t is a parameter on that lane.
  const auto steered = gps::gps_drive::steer_with_default_tuning(
      std::span<const native::LaneCurve>(lanes).subspan(best->lane), best->t, t.pos_x, t.pos_z, t.heading, speed, 0.0,
      context);
  if (!steered) return std::nullopt;
  return steered->steer;
}

}  // namespace arrival
}  // namespace drovara::world
