#include "gps/steering_law.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "gps/gps_drive_memory.hpp"
#include "native/lane_geometry.hpp"
#include "util/plane_math.hpp"

namespace drovara::gps::gps_drive {
namespace {

using native::LaneCurve;
using native::NativeErrorKind;
using native::native_failure;
using native::NativeResult;
using shm::CurveSample;

// Lane following accepts a looser join than a chain proper: it tolerates small gaps where the
// game's lanes meet at a road seam.
constexpr double kFollowJoinGapM = 2.45;
constexpr double kFollowJoinDot = 0.9;
constexpr double kSeamGapM = 1.5;   // a larger gap during a lane change is the jump into the target lane
constexpr double kMinAheadM = 0.4;  // closer targets cannot be steered at

// A lane change follows a half-cosine S-curve whose peak lateral acceleration at the truck's
// speed is this, so a loaded truck is not thrown across (drivers keep a change well under
// 1.5 m/s²); the pursuit of it adds up to half as much again where the curve begins and ends.
// At 80 km/h a lane of 3.75 m takes about 107 m.
constexpr double kLaneChangeLatAccel = 0.8;  // m/s²
// In a bend the change takes what the bend leaves of this, and never less than the floor.
constexpr double kLaneChangeLatBudget = 1.0;   // m/s²
constexpr double kLaneChangeLatFloor = 0.4;    // m/s²
constexpr double kBendProbeM = 10.0;           // the bend is measured over this much lane ahead
// The S-curve never takes more than this share of the path still ahead, so a change that has
// only little room still ends on it, and never less than this length.
constexpr double kLaneChangeRoomShare = 0.85;
constexpr double kLaneChangeMinLengthM = 15.0;
// Heading error times lateral error (rad·m) of a truck heading away from its line at which the
// deadband has closed: 2 mm/m of heading at 1 cm, or 0.2 mm/m at 10 cm.
constexpr double kDeadbandAwayScale = 2e-5;
// The deadband narrows with the lateral error and is closed at this one, so it never holds the
// truck off its line by more than a few centimetres.
constexpr double kDeadbandOffsetM = 0.05;

// How far outside the lane centre a rig swinging out for its trailer may put its front axle: a
// cab 2.5 m wide in a lane of 3.6 m then keeps within 0.3 m of its edge, the end of the bend
// included, where the cab runs about 0.05 m past its aim as the rig straightens.
constexpr double kTrailerAimFrontReachM = 0.7;
// On a road bend the lane beside is a lane of traffic, often the oncoming one: the front axle
// swings out at most this far, so a cab 2.5 m wide keeps its wheels inside a lane of 2.9 m, and
// the front runs out hardly further than its own swing at a bend's end already takes it.
constexpr double kTrailerBendFrontReachM = 0.2;
// On an open road's long bend, driven at speed with traffic close beside, the swing keeps the front
// axle nearer the centre: within this of it from a bend of kOpenBendRadiusM on, growing to the
// town bend's reach by kTownBendRadiusM.
constexpr double kOpenBendFrontReachM = 0.1;
constexpr double kOpenBendRadiusM = 150.0;
constexpr double kTownBendRadiusM = 100.0;
// The swing on a road bend is sized by the bend this far past the target: the rig takes some 40 m
// to move across, so it swings out before the bend and is back on the line as the bend ends,
// where it runs wide by itself as it straightens.
constexpr double kTrailerBendBeyondM = 60.0;
// A road bend's curvature demand is read between the truck's lane point and this far ahead.
constexpr double kRoadBendSpanM = 6.0;
// Below this curvature (1/m) the path counts as a straight at speed and the feedback looks far
// ahead, softly. A long bend is no straight: looking 23 m ahead at 88 km/h the feedback is so soft
// that a steering which turns the wheels a few per cent less than asked holds the rig a steady
// 0.15 m outside a 300 m bend.
constexpr double kStraightMaxCurvature = 0.0015;
// A long rig turns in late only where its path bends at least this tightly (1/m, a 25 m radius),
// or in a junction.
constexpr double kLateTurnInMinCurvature = 0.04;

double sign_of(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

NativeResult<CurveSample> law_point(const LaneCurve& lane, double t, double offset) {
  const auto p = shm::lane_curve_point(lane.geometry, t, offset);
  if (!p) return native_failure(NativeErrorKind::NoCurve);
  return *p;
}

// Positive when b points to the left of a.
double signed_angle(double ax, double az, double bx, double bz) {
  return std::atan2(az * bx - ax * bz, ax * bx + az * bz);
}
double signed_angle(const CurveSample& a, const CurveSample& b) { return signed_angle(a.tx, a.tz, b.tx, b.tz); }

bool follow_joins(const CurveSample& end, const CurveSample& start) {
  return util::planar_distance(end, start) <= kFollowJoinGapM && end.tx * start.tx + end.tz * start.tz >= kFollowJoinDot;
}

// Whether lane i-1 ends where lane i starts; none when an end fails to evaluate.
std::optional<bool> chain_joins(std::span<const LaneCurve> lanes, std::size_t i) {
  return native::itinerary::lane_runs_on(lanes[i - 1].geometry, lanes[i].geometry);
}

struct PathPlace {
  std::size_t lane = 0;
  double t = 0;
  double leftover = 0;  // m that did not fit on the path
};

// Moves d metres from (lanes[0], t0) along the path, crossing only chain joins; stops at the end
// of the connected part.
NativeResult<PathPlace> advance_over_chain(std::span<const LaneCurve> lanes, double t0, double d) {
  const auto first = native::itinerary::advance_along_curve(lanes[0], t0, d);
  if (!first) return native_failure(first.error());
  PathPlace at{0, first->t, first->leftover};
  while (at.leftover > 0 && at.lane + 1 < lanes.size()) {
    const auto joined = chain_joins(lanes, at.lane + 1);
    if (!joined) return native_failure(NativeErrorKind::NoCurve);
    if (!*joined) break;
    const auto next = native::itinerary::advance_along_curve(lanes[at.lane + 1], 0.0, at.leftover);
    if (!next) return native_failure(next.error());
    at = {at.lane + 1, next->t, next->leftover};
  }
  return at;
}

struct Target {
  CurveSample point;
  std::size_t lane = 0;
  double t = 0;
};

// Step 7: the target L metres ahead, with the seam of a lane change and the end of a broken path.
NativeResult<Target> find_target(std::span<const LaneCurve> lanes, double t0, double lookahead, double e, double aim,
                                 const CurveSample& p0) {
  const bool changing = e != 0;
  const auto first = native::itinerary::advance_along_curve(lanes[0], t0, lookahead);
  if (!first) return native_failure(first.error());
  std::size_t lane = 0;
  double t = first->t;
  double rest = first->leftover;
  bool seam_taken = false;
  for (std::size_t i = 1; i < lanes.size() && rest > 0; ++i) {
    auto end = law_point(lanes[i - 1], 1.0, 0.0);
    if (!end) return native_failure(end.error());
    const auto start = law_point(lanes[i], 0.0, 0.0);
    if (!start) return native_failure(start.error());
    if (changing && !seam_taken && util::planar_distance(*end, *start) > kSeamGapM) {
      end = law_point(lanes[i - 1], 1.0, e);
      if (!end) return native_failure(end.error());
      seam_taken = true;
    }
    if (!(changing ? native::itinerary::lane_end_meets_start(*end, *start) : follow_joins(*end, *start))) {
      // A path broken far enough ahead still gives a target at the end of its connected part.
      if (!changing && util::planar_distance(*end, p0) >= 4.5) {
        lane = i - 1;
        t = 1.0;
        rest = 0;
        break;
      }
      return native_failure(NativeErrorKind::Recheck);
    }
    const auto along = native::itinerary::advance_along_curve(lanes[i], 0.0, rest);
    if (!along) return native_failure(NativeErrorKind::NoCurve);
    lane = i;
    t = along->t;
    rest = along->leftover;
  }
  // Past the seam the lanes are the target lane, e to the side of the lane the change started on.
  const double offset = changing ? (seam_taken ? aim - e : aim) : 0.0;
  auto point = law_point(lanes[lane], t, offset);
  if (!point) return native_failure(point.error());
  if (changing && rest > 0) {
    point->x += point->tx * rest;
    point->z += point->tz * rest;
  }
  return Target{*point, lane, t};
}

// Whether the path from the truck's lane up to the target's runs through a junction: a lane
// marked as one, or a junction's own lane, which carries a tag ("junction", "l", "r", ...).
bool through_junction(std::span<const LaneCurve> lanes, std::size_t target_lane) {
  for (std::size_t i = 0; i <= target_lane && i < lanes.size(); ++i) {
    if (lanes[i].junction || !lanes[i].tag.empty()) return true;
  }
  return false;
}

// Curvature (1/m, positive left) of the path's chord from the target to kTrailerBendBeyondM past
// it; 0 when the path ends first, runs into a junction, whose turn has its own aim from closer
// by, or cannot be measured.
double bend_beyond(std::span<const LaneCurve> lanes, double t0, double lookahead, const Target& target,
                   const CurveSample& p0) {
  const auto far = find_target(lanes, t0, lookahead + kTrailerBendBeyondM, 0, 0, p0);
  if (!far || through_junction(lanes, far->lane)) return 0.0;
  const double c = util::planar_distance(far->point, target.point);
  return c >= 0.5 * kTrailerBendBeyondM ? 2.0 * std::sin(signed_angle(target.point, far->point) / 2.0) / c : 0.0;
}

// m of path left from (lanes[0], t0) to the end of the list.
double path_room(std::span<const LaneCurve> lanes, double t0) {
  double room = (1.0 - t0) * lanes[0].length;
  for (std::size_t i = 1; i < lanes.size(); ++i) room += lanes[i].length;
  return std::isfinite(room) ? room : 0.0;
}

// The lateral acceleration (m/s²) the truck's lane itself asks for at `speed` where it is.
double bend_accel_at(const LaneCurve& lane, double t0, double speed) {
  const double dt = kBendProbeM / std::max(lane.length, 1.0);
  const auto a = shm::lane_curve_point(lane.geometry, t0, 0.0);
  const auto b = shm::lane_curve_point(lane.geometry, std::min(t0 + dt, 1.0), 0.0);
  if (!a || !b) return 0.0;
  const double d = util::planar_distance(*a, *b);
  if (!(d >= 1.0)) return 0.0;
  const double accel = speed * speed * std::fabs(signed_angle(*a, *b)) / d;
  return std::isfinite(accel) ? accel : 0.0;
}

}  // namespace

double lane_change_length(double offset_m, double speed, double room_m, double bend_accel) {
  const double accel = std::clamp(kLaneChangeLatBudget - std::max(bend_accel, 0.0), kLaneChangeLatFloor,
                                  kLaneChangeLatAccel);
  const double comfortable =
      std::numbers::pi * std::max(speed, 0.0) * std::sqrt(std::fabs(offset_m) / (2.0 * accel));
  return std::max(std::min(comfortable, kLaneChangeRoomShare * std::max(room_m, 0.0)), kLaneChangeMinLengthM);
}

double lane_change_length_from(const LaneCurve& lane, double t0, double offset_m, double speed, double room_m) {
  return lane_change_length(offset_m, speed, room_m, bend_accel_at(lane, t0, speed));
}

double lane_change_aim(double cross, double offset_m, double lookahead, double length) {
  if (offset_m == 0) return 0.0;
  // The S-curve y(u) = e (1 - cos πu) / 2 over u in [0, 1]: the truck's share of the move so far
  // places it on the curve, and the aim is the curve's offset one lookahead further on.
  const double done = std::clamp(cross / offset_m, 0.0, 1.0);
  const double at = std::acos(1.0 - 2.0 * done) / std::numbers::pi;
  const double ahead = std::clamp(at + lookahead / std::max(length, 1.0), 0.0, 1.0);
  return offset_m * (1.0 - std::cos(std::numbers::pi * ahead)) / 2.0;
}

namespace {

// The rear axle's aim towards the outside of a bend of curvature k (positive left): on it the
// front axle runs k wb²/2 outside the rear axle's path and the trailer's axle k a²/2 inside it.
// Midway between them the swept band sits on the lane centre, unless that would put the front
// axle further out than `front_reach_m`.
double trailer_swing(double path_k, double wheelbase_m, double trailer_axle_m, double front_reach_m) {
  if (!(trailer_axle_m > 0) || !std::isfinite(path_k)) return 0.0;
  const double k = std::fabs(path_k);
  const double centred = k * (trailer_axle_m * trailer_axle_m - wheelbase_m * wheelbase_m) / 4.0;
  const double room = front_reach_m - k * wheelbase_m * wheelbase_m / 2.0;
  return sign_of(path_k) * std::max(std::min(centred, room), 0.0);
}

}  // namespace

double trailer_junction_aim(double path_k, double wheelbase_m, double trailer_axle_m) {
  return trailer_swing(path_k, wheelbase_m, trailer_axle_m, kTrailerAimFrontReachM);
}

double trailer_bend_aim(double path_k, double turning_k, double beyond_k, double wheelbase_m, double trailer_axle_m) {
  if (!std::isfinite(path_k) || !std::isfinite(turning_k) || !std::isfinite(beyond_k) || beyond_k == 0) return 0.0;
  const double bend = std::fabs(path_k) > std::fabs(beyond_k) && path_k * beyond_k > 0 ? path_k : beyond_k;
  // Out of a bend the other way the swing grows only as the path and the rig itself turn round.
  const auto against = [&](double k) { return std::clamp(1.0 + k / bend, 0.0, 1.0); };
  // As the bend ends past the target the swing is taken back quickly, by the square of what that
  // stretch keeps of the bend: the rig is slow to move across and must be back as the bend ends.
  const double kept = beyond_k / bend;
  const double town = std::clamp((std::fabs(bend) - 1.0 / kOpenBendRadiusM) / (1.0 / kTownBendRadiusM - 1.0 / kOpenBendRadiusM),
                                  0.0, 1.0);
  const double reach = kOpenBendFrontReachM + town * (kTrailerBendFrontReachM - kOpenBendFrontReachM);
  return trailer_swing(bend, wheelbase_m, trailer_axle_m, reach) * kept * kept * against(path_k) * against(turning_k);
}

namespace {

double wheelbase_of(const SteerContext& c) { return c.wheelbase_m > 0 ? std::max(c.wheelbase_m, 2.5) : 4.0; }

double swing_of(const SteerContext& c, double wb) {
  if (c.swing_length_m > 0) return c.swing_length_m;
  return wb > 4.8 ? std::min(2.0 * (wb - 4.2), 5.2) : 0.0;
}

}  // namespace

native::NativeResult<SteerCommand> steer_along_lanes(std::span<const LaneCurve> lanes, double t0, double x, double z,
                                                     float heading, double speed, double lateral_target,
                                                     const SteerContext& context, const config::TuningConfig& tuning) {
  // 1-2.
  if (lanes.empty()) return native_failure(NativeErrorKind::NoRoute);
  const double wb = wheelbase_of(context);
  const double w = swing_of(context, wb);
  const bool long_rig = wb > 4.8 && context.swing_length_m == 0;  // G
  const double e = lateral_target;
  const bool following = e == 0;
  double lookahead = std::clamp(0.56 * std::max(speed, 0.0) + 4.0, 5.0, 19.0) * tuning.lookahead_scale;

  // 3. Long rigs look less far into a bend so the rear does not cut it.
  if (following && w > 0) lookahead = shorten_lookahead_in_curves(lanes, t0, lookahead, w);

  // 4. Junction exit: reach past a short remainder of the junction onto the road.
  const LaneCurve& own = lanes[0];
  if (following && long_rig && own.junction && lanes.size() > 1) {
    double h = (1.0 - t0) * own.length;
    for (std::size_t i = 1; i < lanes.size(); ++i) {
      if (!lanes[i].junction) {
        if (h < 0.65 * wb + 3.2) lookahead = std::max(lookahead, std::min(h + 3.0, 9.2));
        break;
      }
      h += lanes[i].length;
    }
  }

  // 5. The truck's lane point and its offset from the line (positive right).
  const auto p0_or = law_point(own, t0, 0.0);
  if (!p0_or) return native_failure(p0_or.error());
  const CurveSample p0 = *p0_or;
  const double cross = (x - p0.x) * -p0.tz + (z - p0.z) * p0.tx;

  // 6. Lane-change aim: a point of the change's S-curve one lookahead ahead of the truck.
  const double aim =
      following ? 0.0
                : lane_change_aim(cross, e, lookahead, lane_change_length_from(own, t0, e, speed, path_room(lanes, t0)));

  // 7.
  const auto target_or = find_target(lanes, t0, lookahead, e, aim, p0);
  if (!target_or) return native_failure(target_or.error());
  const Target& target = *target_or;

  // 8.
  const double dx = target.point.x - x;
  const double dz = target.point.z - z;
  if (!std::isfinite(lateral_target) || !std::isfinite(speed) || !std::isfinite(heading) || !std::isfinite(dx) ||
      !std::isfinite(dz)) {
    return native_failure(NativeErrorKind::NoRoute);
  }

  // 9.
  const double theta = 2.0 * std::numbers::pi * static_cast<double>(heading);
  const double sin_h = std::sin(theta);
  const double cos_h = std::cos(theta);
  if (-dx * sin_h - dz * cos_h < kMinAheadM) return native_failure(NativeErrorKind::TakeWheel);

  // 10. Lane change: plain pursuit of the offset target.
  if (!following) {
    const double lateral = dz * sin_h - dx * cos_h;
    const double steer = std::clamp(std::atan2(2.0 * wb * lateral, dx * dx + dz * dz) / 0.65, -1.0, 1.0);
    return SteerCommand{steer, std::string(words::kLaneChange)};
  }

  // 11. Path curvature between the lane point and the target.
  const double chord = util::planar_distance(target.point, p0);
  if (chord < kMinAheadM) return native_failure(NativeErrorKind::TakeWheel);
  if (context.yaw_rate && !std::isfinite(*context.yaw_rate)) return native_failure(NativeErrorKind::TakeWheel);
  double path_k = 2.0 * std::sin(signed_angle(p0, target.point) / 2.0) / chord;  // P

  // 12. Leaving a junction into a right-hand bend: take the bend at the target itself.
  bool leaves_junction = false;
  if (own.junction && target.lane > 0) {
    for (std::size_t i = 1; i <= target.lane; ++i) leaves_junction = leaves_junction || !lanes[i].junction;
  }
  if (leaves_junction) {
    const LaneCurve& tl = lanes[target.lane];
    const double dt = 1.8 / std::max(tl.length, 1.0);
    const auto a = shm::lane_curve_point(tl.geometry, std::clamp(target.t - dt, 0.0, 1.0), 0.0);
    const auto b = shm::lane_curve_point(tl.geometry, std::clamp(target.t + dt, 0.0, 1.0), 0.0);
    if (a && b && util::planar_distance(*a, *b) >= 0.35) {
      const double k = 2.0 * std::sin(signed_angle(*a, *b) / 2.0) / util::planar_distance(*a, *b);
      if (k < -0.025) path_k = std::min(path_k, 0.9 * k);
    }
  }
  // A rig with a trailer still in a junction's bend turns as the bend does where it is: the chord
  // to a target already on the exit reads a gentler bend, so the rear axle, and the cab swung out
  // ahead of it, would run wide onto the exit's lane while the trailer is still turning.
  if (context.trailer_axle_m > 0 && (own.junction || !own.tag.empty()) && target.lane > 0) {
    bool target_on_road = false;
    for (std::size_t i = 1; i <= target.lane; ++i) target_on_road = target_on_road || (!lanes[i].junction && lanes[i].tag.empty());
    const double held_k = target_on_road ? curvature_ahead(lanes, t0, p0) : 0.0;
    if (held_k * path_k > 0 && std::fabs(held_k) > std::fabs(path_k)) path_k = held_k;
  }

  // 13. Junction context.
  bool in_junction_context = own.junction || context.junction_hold;  // Q
  if (!in_junction_context && lanes.size() > 1 && lanes[1].junction) {
    in_junction_context = !own.tag.empty() || (1.0 - t0) * own.length < 12.0;
  }
  const bool q = in_junction_context;

  // 14. On a road the demand is the bend where the rig is, not the chord to the far target: the
  // chord reads a bend a lookahead early, so the rig turned in before the bend, straightened
  // before its end and ran out past it, 0.3 m on a 300 m bend at 88 km/h. A swinging rig asks for
  // less curvature, unless it already sits towards the outside.
  double demand = path_k;  // U
  if (!q && !own.junction) {
    const auto near = find_target(lanes, t0, kMinAheadM, 0, 0, p0);
    const auto far = find_target(lanes, t0, kRoadBendSpanM, 0, 0, p0);
    if (near && far && near->lane == far->lane && util::planar_distance(near->point, far->point) >= 0.5 * kRoadBendSpanM)
      demand = 2.0 * std::sin(signed_angle(near->point, far->point) / 2.0) / util::planar_distance(near->point, far->point);
  }
  if (w > 0 && !q) {
    const double outside = std::clamp(1.0 - std::max(sign_of(path_k) * cross, 0.0) / 0.3, 0.0, 1.0);
    const double ramp = long_rig ? std::clamp((std::fabs(path_k) - 0.05) / 0.02, 0.0, 1.0) : 1.0;
    const double cap = long_rig ? 0.3 : 0.38;
    demand *= 1.0 - std::min(cap, 0.75 * w * std::fabs(path_k)) * outside * ramp;
  }

  // 15. Heading error: from the truck's forward vector to the lane tangent.
  double psi = signed_angle(-sin_h, -cos_h, p0.tx, p0.tz);

  // 16. A long rig entering a junction's bend, or a bend as tight, turns in a little later. On a
  // road bend the later turn-in would hold all through the bend, the rig running wide of it by a
  // steady quarter of a metre and more.
  if (long_rig && (q || std::fabs(path_k) > kLateTurnInMinCurvature)) {
    const double ahead_k = curvature_ahead(lanes, t0, p0);
    if (ahead_k * path_k > 0) {
      psi -= std::clamp((q ? 0.35 : 0.44) * wb * sign_of(path_k) * std::min(std::fabs(ahead_k), std::fabs(demand)),
                        -0.28, 0.28);
    }
  }

  // 17. Predicted offset and yaw-rate damping.
  const double predicted = cross + 0.24 * speed * std::sin(psi);  // y
  const bool straight_at_speed = speed > 10 && !q && std::fabs(path_k) < kStraightMaxCurvature;  // S
  if (context.yaw_rate) {
    const double g = straight_at_speed && std::fabs(predicted) < 0.45 ? 0.12 : 0.24;
    psi += g * (speed * demand - *context.yaw_rate);
  }

  // 18. Lateral aim towards the outside of a bend: a rig with a known trailer swings out by what
  // its trailer cuts in, in a junction and on the road; a long rig without one by a little.
  double aim_x = 0;  // X
  if (context.trailer_axle_m > 0 && !own.curve_cap_exempt) {
    if (q || through_junction(lanes, target.lane)) {
      // Inside the junction the bend is taken at its curvature over the next 4 m, between the
      // rear axle and the front, so that the swing out ends as the front leaves the bend instead
      // of pushing the cab wide onto the exit.
      double bend_k = path_k;
      if (own.junction || !own.tag.empty()) {
        const double ahead_k = curvature_ahead(lanes, t0, p0);
        bend_k = ahead_k * path_k > 0 ? sign_of(path_k) * std::min(std::fabs(path_k), std::fabs(ahead_k)) : 0.0;
      }
      aim_x = trailer_junction_aim(bend_k, wb, context.trailer_axle_m);
    } else {
      const double turning_k =
          context.yaw_rate ? *context.yaw_rate / std::max(speed, 1.0) : curvature_ahead(lanes, t0, p0);
      aim_x = trailer_bend_aim(path_k, turning_k, bend_beyond(lanes, t0, lookahead, target, p0), wb,
                               context.trailer_axle_m);
    }
  } else if (long_rig && !own.curve_cap_exempt) {
    if (!leaves_junction && std::fabs(path_k) > 0.04 && own.junction) {
      aim_x = 0.24 * sign_of(demand);
    } else if ((leaves_junction || context.junction_hold) && demand < -0.04) {
      aim_x = 0.25;
    } else if (std::fabs(path_k) > 0.052 && !q) {
      aim_x = sign_of(demand) * std::min(std::max((std::fabs(path_k) - 0.052) * 0.26 * wb * wb, 0.0), 0.18) *
              std::min(std::max(1.0 + 4.0 * sign_of(demand) * predicted, 0.0), 1.0);
    }
  }
  const double eps = predicted - aim_x;

  // 19. Preview distance of the feedback.
  const bool s2 = straight_at_speed && std::fabs(eps) < 0.45;
  const double m = s2 ? 0.95 : 0.6 - 0.2 * std::clamp(psi * eps / 0.02, 0.0, 1.0);
  double preview = std::max(speed * m, (long_rig && q) ? 3.5 : 4.0);  // D
  if (context.path_complete) {
    if (long_rig && q) {
      if (std::fabs(eps) < 0.25) preview = std::max(preview, std::min(lookahead, 4.4));
    } else if (long_rig) {
      preview = std::max(preview, std::min(lookahead, 5.5));
    } else {
      preview = std::max(preview, lookahead);
    }
  }

  // 20-21.
  const double feedback = (2.0 * psi / preview + eps / (preview * preview)) * tuning.feedback_gain_scale;  // F
  const double c = wb <= 4.8 ? 4.2 : (q ? 6.4 : (s2 ? 4.2 : 5.4));
  const double wf = std::min(wb, c);

  // 22. The command for a feedback curvature on top of the demand.
  const auto command_of = [&](double f) {
    const double delta = std::atan(wf * f + wb * demand);
    double out = 0;
    if (context.fh_2024_mode) {
      out = std::atan(4.0 * f) / 0.65 + demand / 0.2;
    } else if (long_rig && q) {
      out = delta / 0.56;
    } else {
      out = delta / 0.65;
    }
    if (context.car_mode) out += demand / 0.2 - std::atan(4.0 * demand) / 0.65;
    return out;
  };
  double steer = command_of(feedback);

  // 23. Deadband on a straight, settled lane: stills the wheel without a step at its edge. It
  // bands only the correction on top of what the bend itself asks for, so a gentle bend, whose
  // whole command is smaller than the band, is not driven as a straight. And it narrows to
  // nothing while the truck heads away from the line: a heading held inside the band would
  // carry it across the band and back, a zigzag hundreds of metres long.
  const double db = tuning.steer_deadband;
  if (std::fabs(path_k) < 0.002 && db > 0 && std::fabs(eps) < 0.18 && std::fabs(psi) < 0.015) {
    const double bend = command_of(0.0);
    const double band = db * std::clamp(1.0 - psi * eps / kDeadbandAwayScale, 0.0, 1.0) *
                        std::clamp(1.0 - std::fabs(eps) / kDeadbandOffsetM, 0.0, 1.0);
    const double s = std::fabs(steer - bend);
    if (s <= band) {
      steer = bend;
    } else if (s < 3.0 * band) {
      steer = bend + sign_of(steer - bend) * 1.5 * (s - band);
    }
  }

  // 24.
  return SteerCommand{std::clamp(steer, -1.0, 1.0), std::string(words::kGpsSteer)};
}

native::NativeResult<SteerCommand> steer_with_default_tuning(std::span<const LaneCurve> lanes, double t0, double x,
                                                             double z, float heading, double speed,
                                                             double lateral_target, const SteerContext& context) {
  config::TuningConfig fixed;
  fixed.steer_deadband = 0;
  return steer_along_lanes(lanes, t0, x, z, heading, speed, lateral_target, context, fixed);
}

double shorten_lookahead_in_curves(std::span<const LaneCurve> lanes, double t0, double lookahead, double swing) {
  if (lanes.empty()) return lookahead;
  const auto start = shm::lane_curve_point(lanes[0].geometry, t0, 0.0);
  if (!start) return lookahead;
  CurveSample g = *start;
  std::size_t lane = 0;
  double t = t0;
  double budget = lookahead;
  double turn = 0;
  double walked = 0;
  double side = 0;  // 0 until a bending step fixes it
  std::optional<double> reversal;
  constexpr double kStepM = 2.0;
  while (budget >= 0.01) {
    const double step = std::min(kStepM, budget);
    const auto adv = native::itinerary::advance_along_curve(lanes[lane], t, step);
    if (!adv) break;
    const double moved = step - adv->leftover;
    budget -= moved;
    if (moved > 0.05) {
      if (const auto m = shm::lane_curve_point(lanes[lane].geometry, adv->t, 0.0)) {
        const double a = signed_angle(g, *m);
        if (moved > 0.2 && std::fabs(a) / moved > 0.025) {
          const double here = a > 0 ? 1.0 : -1.0;
          if (side == 0) {
            side = here;
          } else if (here != side && !reversal) {
            reversal = walked;
          }
        }
        turn += std::fabs(a);
        walked += moved;
        g = *m;
      }
    }
    if (adv->leftover > 0) {
      if (lane + 1 >= lanes.size()) break;
      const auto joined = chain_joins(lanes, lane + 1);
      if (!joined || !*joined) break;
      ++lane;
      t = 0;
    } else {
      t = adv->t;
    }
  }
  if (walked < 0.05) return lookahead;
  const double r = std::clamp((turn / std::max(walked, 1.0) - 0.012) / 0.045, 0.0, 1.0);
  double shortened = std::max(lookahead - std::min(0.55 * lookahead, 0.3 * swing) * r * r * (3.0 - 2.0 * r), 2.5);
  // An S-bend: aim no further than where the bend turns the other way.
  if (!lanes[0].junction && reversal && *reversal > 2.0) shortened = std::min(shortened, std::max(*reversal + 0.8, 3.8));
  return shortened;
}

double curvature_ahead(std::span<const LaneCurve> lanes, double t0, const CurveSample& p0) {
  if (lanes.empty()) return 0;
  const auto at = advance_over_chain(lanes, t0, 4.0);
  if (!at) return 0;
  const auto a = shm::lane_curve_point(lanes[at->lane].geometry, at->t, 0.0);
  if (!a) return 0;
  const double dx = a->x - p0.x;
  const double dz = a->z - p0.z;
  if (dx * dx + dz * dz < 0.16) return 0;
  return 2.0 * std::sin(signed_angle(p0, *a) / 2.0) / std::hypot(dx, dz);
}

}  // namespace drovara::gps::gps_drive
