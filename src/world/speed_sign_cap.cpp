/*
 * Computes the highest speed at which the vehicle can still slow down in time for the speed signs
 * ahead, or infinity when no sign asks for less. It finds the player's vehicle among the game's
 * vehicle records, decodes its lane and projects the position onto it. The signs on that lane give
 * a first cap. The route is then followed item by item, adding up distance, and each lane with
 * signs may lower the cap. A failure before the own lane is known gives no cap; a later one keeps
 * the cap found so far.
 */
#include "world/speed_sign_cap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "native/checked_address.hpp"
#include "native/gps_route.hpp"
#include "native/lane_geometry.hpp"
#include "shm/lane_curve.hpp"
#include "util/plane_math.hpp"

namespace drovara::world::speed_signs {

namespace {

// Infinity is neutral under std::min, so caps of several signs and lanes combine without a special
// case.
constexpr double kNoSignCap = std::numeric_limits<double>::infinity();
constexpr double kMinSignSpeed = 1.0;            // m/s
constexpr double kOwnVehicleRadius = 3.0;        // m
constexpr double kOwnLaneProjectionLimit = 4.0;  // m
constexpr double kRouteMatchTolerance = 4.0;     // m, current item against the lane, both ends
constexpr double kRouteContinuity = 0.2;         // m between consecutive items
constexpr double kMaxHorizon = 850.0;            // m
constexpr double kLimitMargin = 0.05;            // m/s below the road limit
constexpr double kKmhToMs = 0.2777777777777778;
constexpr double kMphToMs = 0.44704;
constexpr double kSamplesPerMetre = 0.125;       // one segment per 8 m
// From v^2 = u^2 + 2*a*d: the square of the speed that may be shed per metre of braking distance.
constexpr double kBrakingTerm = 1.7;             // 2 * 0.85 m/s^2
constexpr std::uint64_t kRegistryVehicleArray = 528;
constexpr std::uint64_t kVehicleRecordSize = 240;
constexpr std::uint64_t kLaneDistanceField = 236;  // f32, m along the record's lane
constexpr std::uint64_t kMaxVehiclePointers = 512;

// The lookup has no tolerance: the four coordinates read from the game must equal those in the
// cache file exactly.
LaneKey key_of(const native::LaneCurve& lane) {
  return LaneKey::of(lane.geometry.start.x, lane.geometry.start.z, lane.geometry.end.x, lane.geometry.end.z);
}

struct OwnVehicle {
  native::Bytes record;
  double distance = 0;
};

// Walks the registry's pointer array and keeps records whose first field is the vehicle class
// address in this module and whose position lies within 3 m of the snapshot's; the nearest wins.
// An unreadable entry is skipped, while a failure to read the registry or its array ends the
// search.
std::optional<OwnVehicle> find_own_vehicle(const native::NativeRead& reader, const shm::TelemetrySnapshot& snapshot,
                                           std::uint64_t module_base, const native::GameBuild& build) {
  const auto registry = native::read_u64_at(reader, module_base,
                                            build.relative_addresses[native::build_index::kTrafficRegistry]);
  if (!registry || native::is_absent_address(*registry)) return std::nullopt;
  const auto header = native::checked_add(*registry, kRegistryVehicleArray);
  if (!header) return std::nullopt;
  const auto pointers = reader.read_array(*header, 8, kMaxVehiclePointers);
  if (!pointers) return std::nullopt;
  const auto vehicle_class = native::checked_add(module_base,
                                                 build.relative_addresses[native::build_index::kVehicleProxyClass]);
  if (!vehicle_class) return std::nullopt;

  std::optional<OwnVehicle> best;
  for (std::size_t off = 0; off + 8 <= pointers->size(); off += 8) {
    const auto pointer = native::field_u64(*pointers, off);
    if (!pointer || native::is_absent_address(*pointer)) continue;
    auto record = reader.read_bytes(*pointer, kVehicleRecordSize);
    if (!record) continue;
    const auto cls = native::field_u64(*record, 0);
    if (!cls || *cls != *vehicle_class) continue;
    const auto pos = native::awareness::decode_world_position(*record);
    if (!pos) continue;
    const double d = std::sqrt((pos->x - snapshot.pos_x) * (pos->x - snapshot.pos_x) +
                               (pos->y - snapshot.pos_y) * (pos->y - snapshot.pos_y) +
                               (pos->z - snapshot.pos_z) * (pos->z - snapshot.pos_z));
    // Negated so that a NaN distance is refused as well.
    if (!(d <= kOwnVehicleRadius)) continue;
    if (!best || d < best->distance) best = OwnVehicle{std::move(*record), d};
  }
  return best;
}

// A straight 1 m lane ending at the item's start, coming from behind it.
native::LaneCurve approach_curve(shm::Vec2 start, shm::Vec2 direction) {
  // `direction` must have unit length, or the chord would not agree with the length of 1.0 set
  // below.
  native::LaneCurve lane;
  lane.geometry.start = {start.x - direction.x, start.z - direction.z};
  lane.geometry.end = start;
  lane.geometry.start_handle = {direction.x / 3.0, direction.z / 3.0};
  lane.geometry.end_handle = lane.geometry.start_handle;
  lane.length = 1.0;
  return lane;
}

}  // namespace

// A vehicle standing, crawling or reversing gets no cap, nor does one without a navigation speed
// limit. The negated comparisons let a NaN speed or limit through.
bool sign_cap_preconditions(const shm::TelemetrySnapshot& snapshot) {
  return (snapshot.game_id == "eut2" || snapshot.game_id == "ats") && snapshot.game_process_id != 0 &&
         !(snapshot.speed_ms < kMinSignSpeed) && !(snapshot.nav_speed_limit_ms <= 0);
}

std::uint64_t sign_sample_count(double lane_length, double t, double t0) {
  // With a 100 m lane, t0 0.25 and t 0.75, 50 m at one segment per 8 m is 6.25, rounded up to 7.
  const double wanted = std::ceil(lane_length * (t - t0) * kSamplesPerMetre);
  // NaN and anything below 1 give one segment; the conversion happens only inside the range.
  if (!(wanted >= 1.0)) return 1;
  if (wanted >= static_cast<double>(kMaxSignSamples)) return kMaxSignSamples;
  return static_cast<std::uint64_t>(wanted);
}

// `t0` is where on the lane the measuring starts and `d0` the distance from the vehicle to that
// point. Each sign gives the speed from which braking at 0.85 m/s^2 reaches the sign's speed a
// margin before it, and the lowest one is returned. `evaluations` may be null; it is added to, not
// reset.
double sign_brake_envelope(const SpeedSignCache& cache, const native::LaneCurve& lane, double t0, double d0,
                           std::string_view vehicle_kind, std::string_view game_id, double nav_speed_limit_ms,
                           double offset_ms, double speed_ms, std::uint64_t* evaluations) {
  const auto signs = cache.lane_signs(key_of(lane));
  if (signs.empty()) return kNoSignCap;
  // Distances along a lane of no finite length mean nothing.
  if (!std::isfinite(lane.length)) return kNoSignCap;
  // Two seconds of travel but at least 7 m: 40 m at 20 m/s, and 7 m at 3.5 m/s or less.
  const double margin = std::max(2.0 * speed_ms, 7.0);
  const double threshold = nav_speed_limit_ms - kLimitMargin;
  const double factor = game_id == "ats" ? kMphToMs : kKmhToMs;
  const bool car = vehicle_kind == "car";
  std::uint64_t spent = 0;
  double cap = kNoSignCap;
  for (const BoundSign& sign : signs) {
    const std::optional<double> limit = car ? sign.car_limit : sign.truck_limit;
    if (!limit || !(*limit > 0)) continue;
    const double limit_ms = *limit * factor;
    // Only a sign clearly below the road's limit counts: 80 km/h is 22.22 m/s and is skipped when
    // the navigation limit is 22.22 too.
    if (limit_ms >= threshold) continue;
    const auto t = shm::lane_curve_nearest_param(lane.geometry, sign.x, sign.z);
    // Signs already behind the starting point no longer bind.
    if (!t || *t < t0) continue;
    auto p = shm::lane_curve_point(lane.geometry, t0, 0.0);
    ++spent;
    if (!p) continue;
    const std::uint64_t n = sign_sample_count(lane.length, *t, t0);
    // Distance along the curve is summed from short chords between evenly spaced parameters,
    // starting with what was already driven before this lane.
    double dist = d0;
    for (std::uint64_t k = 1; k <= n; ++k) {
      const double tk = t0 + static_cast<double>(k) * (*t - t0) / static_cast<double>(n);
      const auto q = shm::lane_curve_point(lane.geometry, tk, 0.0);
      ++spent;
      // The sum so far is kept. It is too short rather than too long, so the cap can only come out
      // lower.
      if (!q) break;
      dist += std::hypot(q->x - p->x, q->z - p->z);
      p = q;
    }
    // The floor: an offset never brings a sign below half its own limit (a 20 km/h sign with a
    // -20 km/h offset would otherwise stop the truck).
    const double at_sign = std::max(limit_ms + offset_ms, 0.5 * limit_ms);
    // For a 50 km/h sign (13.89 m/s) 140 m ahead at 20 m/s without offset, 100 m remain after the
    // margin: sqrt(192.9 + 170) is about 19.05 m/s. Inside the margin the cap is the sign's own
    // speed.
    const double v = std::sqrt(at_sign * at_sign + kBrakingTerm * std::max(dist - margin, 0.0));
    if (!std::isnan(v)) cap = std::min(cap, v);
  }
  if (evaluations) *evaluations += spent;
  return cap;
}

double speed_sign_cap(const native::NativeRead& reader, const shm::TelemetrySnapshot& snapshot,
                      std::string_view vehicle_kind, double offset_ms, const SpeedSignCache& cache,
                      const native::GameBuilds& builds, const RoadLanes& road_lanes) {
  // Checked first because these tests need no read of the game's memory.
  if (!sign_cap_preconditions(snapshot) || cache.empty()) return kNoSignCap;
  const auto verified = native::verify_game_build(reader, snapshot.game_id, builds);
  if (!verified) return kNoSignCap;
  const std::uint64_t base = verified->module_base;
  const native::GameBuild& build = *verified->build;

  const auto own = find_own_vehicle(reader, snapshot, base, build);
  if (!own) return kNoSignCap;
  const auto lane = native::awareness::decode_lane_curve(own->record);
  if (!lane) return kNoSignCap;
  // The record's own distance along the lane tells the projection where to look for the vehicle's
  // position.
  const auto hint = native::field_f32(own->record, kLaneDistanceField);
  if (!hint) return kNoSignCap;
  const auto t0 = native::itinerary::project_point_near(*lane, snapshot.pos_x, snapshot.pos_z, *hint,
                                                        kOwnLaneProjectionLimit);
  if (!t0) return kNoSignCap;

  const double speed = snapshot.speed_ms;
  const double limit = snapshot.nav_speed_limit_ms;
  double cap = sign_brake_envelope(cache, *lane, *t0, 0.0, vehicle_kind, snapshot.game_id, limit, offset_ms, speed);
  // From here on each early return hands back the own lane's cap instead of dropping it.
  if (!(snapshot.nav_distance_m > 0)) return cap;

  const auto route = native::itinerary::read_gps_route(reader, base, build, snapshot.nav_distance_m, kMaxHorizon,
                                                       std::nullopt, nullptr);
  if (!route || !route->place || *route->place >= route->items.size()) return cap;
  const std::size_t i = *route->place;
  const auto& items = route->items;
  // Both ends of the current route item must lie within 4 m of the lane's ends. Otherwise the
  // items after it would be measured from the wrong place.
  if (!(util::planar_distance(items[i].start, lane->geometry.start) <= kRouteMatchTolerance) ||
      !(util::planar_distance(items[i].end, lane->geometry.end) <= kRouteMatchTolerance)) {
    return cap;
  }
  // Two seconds of travel, the braking distance to a standstill and 20 m: at 20 m/s that is 40 +
  // 235.3 + 20, about 295 m.
  const double horizon = std::min(2.0 * speed + speed * speed / kBrakingTerm + 20.0, kMaxHorizon);
  // What is left of the own lane: at t0 0.25 on a 100 m lane, 75 m.
  double dist = (1.0 - *t0) * lane->length;
  shm::Vec2 prev_end = items[i].end;
  for (std::size_t j = i + 1; j < items.size(); ++j) {
    if (!(dist <= horizon)) break;
    const auto& item = items[j];
    // After a gap the summed distance would no longer describe the road, so the walk ends.
    if (!(util::planar_distance(prev_end, item.start) <= kRouteContinuity)) break;
    prev_end = item.end;
    // The map lookup comes before the road lane reads, so items without signs cost no further
    // reading. If the direction or the lane cannot be had, the item's signs are passed over but
    // its length still counts.
    if (cache.has_lane(LaneKey::of(item.start.x, item.start.z, item.end.x, item.end.z))) {
      if (const auto dir = road_lanes.travel_direction(reader, item)) {
        if (const auto road = road_lanes.road_lane(reader, item, approach_curve(item.start, *dir))) {
          cap = std::min(cap, sign_brake_envelope(cache, *road, 0.0, dist, vehicle_kind, snapshot.game_id, limit,
                                                  offset_ms, speed));
        }
      }
    }
    // The straight line between the ends is never longer than the curve, so on bends the distance
    // errs short and later caps err low.
    dist += util::planar_distance(item.start, item.end);
  }
  return cap;
}

}  // namespace drovara::world::speed_signs
