/*
 * Decides whether the truck must hold before a junction because another vehicle may cross the
 * strip its rig will sweep. evaluate cuts the route's junction lanes into short straight samples
 * and tests the listed vehicles against them. Those with usable bodies are swept forward in time,
 * and their overlap windows are compared with the time the truck needs to reach and clear the
 * sample; the others are judged by distance and direction. CrossContext carries the set-up and the
 * work counters from vehicle to vehicle. Unusable data or a spent budget ends the scan with a
 * cautious result, while among predicted conflicts the nearest stop point wins.
 */
#include "gps/cross_traffic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "util/json.hpp"

namespace drovara::gps {
namespace {

constexpr double kCrossInf = std::numeric_limits<double>::infinity();
constexpr double kPredictionSeconds = 8.0;
constexpr double kParallelDot = 0.9;  // |cos| above this: the footprint runs along the sample
constexpr double kStopMargin = 3.0;   // m kept between the truck's front and the stop point
constexpr double kDefaultFront = 4.0;
// Used for the clearing time when the rig's reach is unknown; being long, it makes the truck
// occupy the junction for longer.
constexpr double kDefaultRigLength = 65.0;
constexpr double kMinLaunchAccel = 0.6;

double dot2(shm::Vec2 a, shm::Vec2 b) { return a.x * b.x + a.z * b.z; }
shm::Vec2 sub2(shm::Vec2 a, shm::Vec2 b) { return {a.x - b.x, a.z - b.z}; }
// Metres and metres per second: far from overflow, so the plain root (hypot is several times slower).
double norm2(shm::Vec2 a) { return std::sqrt(a.x * a.x + a.z * a.z); }
bool finite2(shm::Vec2 a) { return std::isfinite(a.x) && std::isfinite(a.z); }

// Half away from zero, as the windows are shown.
double round_centi(double x) { return std::round(100.0 * x) / 100.0; }

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Absent values are written out as None, so the text of a result has the same fields whether or
// not a conflict was measured.
std::string optional_number_text(const std::optional<double>& v) {
  return v ? "Some(" + util::format_float_text(*v) + ")" : "None";
}

std::string optional_window_text(const std::optional<TimeWindow>& w) {
  if (!w) return "None";
  return "Some((" + util::format_float_text(w->first) + ", " + util::format_float_text(w->second) + "))";
}

// One straight piece of a junction lane of the route path.
struct CrossPathSample {
  // The two ends are marked separately because the curve may give a height at one and not the
  // other; the height test needs both.
  bool start_height_valid = false;
  double start_height = 0;
  bool end_height_valid = false;
  double end_height = 0;
  shm::Vec2 p;
  shm::Vec2 dir;
  double length = 0;
  // Distance along the route, counted from t0 on the first lane.
  double d_start = 0;
  double boundary = kCrossInf;  // J when its lane was classified
  // The route has stayed in the junction it started in, and no boundary has been met.
  bool inside_start_junction = false;
  bool near_zone = false;

  bool heights_valid() const { return start_height_valid && end_height_valid; }
};

// One time step of a body's predicted footprint.
struct CrossSweepEntry {
  // Corners at time t0. They move in a straight line at `velocity` for `duration`; `margin` covers
  // what turning during the step adds.
  std::array<shm::Vec2, 4> corners;
  shm::Vec2 velocity;
  shm::Vec2 dir;
  double t0 = 0;
  double duration = 0;
  double margin = 0;
};

struct CrossBox {
  // Starts inside out, so the first point added sets all four sides and an empty box overlaps
  // nothing. A NaN coordinate leaves the sides as they were.
  double min_x = kCrossInf, min_z = kCrossInf, max_x = -kCrossInf, max_z = -kCrossInf;
  void add(double x, double z) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_z = std::min(min_z, z);
    max_z = std::max(max_z, z);
  }
  // Boxes that just touch count as overlapping.
  bool overlaps(const CrossBox& o) const {
    return min_x <= o.max_x && o.min_x <= max_x && min_z <= o.max_z && o.min_z <= max_z;
  }
};

struct CrossPath {
  std::vector<CrossPathSample> samples;
  std::optional<double> entry;  // E: path distance of the first junction lane
  // Stands in for the entry distance when the walk ends without meeting a junction.
  double walked = 0;
  // Also set when the curve gives no point, so a route that could not be followed is not mistaken
  // for a clear one.
  bool budget_failed = false;
};

// The junction samples of the route path up to the horizon.
CrossPath sample_cross_path(std::span<const native::LaneCurve> lanes, double t0, double horizon) {
  CrossPath out;
  out.samples.reserve(cross_traffic::kMaxSamples);
  const native::LaneCurve& first = lanes.front();
  // True while the route has not left its starting junction. It can begin true only on a junction
  // lane with its identifiers set that is open, already partly driven or marked cross_check, and
  // once lost it does not come back.
  bool carry = false;
  if (cross_traffic::is_junction_lane(first) && first.junction && first.nav_id && first.nav_class)
    carry = cross_traffic::is_open_junction_lane(first) || t0 > 0.001 || first.cross_check;
  double d = 0;
  double boundary = kCrossInf;
  int steps = 0;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    // A route with more lanes fails as a whole instead of being checked in part.
    if (i == cross_traffic::kMaxLanes) {
      out.budget_failed = true;
      break;
    }
    const native::LaneCurve& lane = lanes[i];
    // Only the first lane is entered partway; later ones are walked from their start.
    const double ts = i == 0 ? t0 : 0.0;
    const auto start = shm::lane_curve_point(lane.geometry, ts, 0.0);
    if (!start) {
      out.budget_failed = true;
      break;
    }
    // About 2 m per step; a length that is not a number takes one step.
    double wanted = std::ceil(lane.length * (1.0 - ts) * 0.5);
    if (!(wanted >= 1.0)) wanted = 1.0;
    if (!(wanted <= cross_traffic::kMaxStepsPerLane)) wanted = cross_traffic::kMaxStepsPerLane;
    // A 15 m lane entered at 0.4 has 9 m left, so 4.5 is rounded up to 5 steps.
    const int n = static_cast<int>(wanted);
    const bool junction = cross_traffic::is_junction_lane(lane);
    bool inside = false, near = false;
    if (!junction) {
      carry = false;
    } else {
      if (!out.entry) out.entry = d;
      const bool open = cross_traffic::is_open_junction_lane(lane);
      bool kept = carry;
      // The boundary is the start of the first junction lane that the truck may not simply carry
      // on into: one without identifiers, or one neither open nor marked cross_check. The lane it
      // is already partly along is exempt from the second case.
      if (!lane.nav_id || !lane.nav_class) {
        kept = false;
        boundary = std::min(boundary, d);
      } else if (!open && !(lane.cross_check || (i == 0 && t0 > 0.001))) {
        boundary = std::min(boundary, d);
      }
      inside = kept && boundary == kCrossInf;
      carry = kept && d < boundary;
      // Open lanes before the boundary are near zones, where the later checks ignore vehicles that
      // are far off or arrive late.
      near = open && (lane.prefab_lane || lane.curve_cap_exempt) && d < boundary;
    }
    shm::Vec2 prev{start->x, start->z};
    double prev_t = ts;
    bool reached = false;
    for (int k = 1; k <= n; ++k) {
      // Counts steps on ordinary lanes too, so a long approach uses the same budget as the
      // junction.
      if (++steps > cross_traffic::kMaxSteps) {
        out.budget_failed = true;
        break;
      }
      const double t = ts + k * (1.0 - ts) / n;
      const auto point = shm::lane_curve_point(lane.geometry, t, 0.0);
      if (!point) {
        out.budget_failed = true;
        break;
      }
      const shm::Vec2 q{point->x, point->z};
      const double seg = norm2(sub2(q, prev));
      // A step of a millimetre or less has no dependable direction. prev stays where it is, so the
      // short distance is carried into the next step instead of being lost.
      if (!(seg > 0.001)) continue;
      if (junction) {
        if (out.samples.size() == cross_traffic::kMaxSamples) {
          out.budget_failed = true;
          break;
        }
        CrossPathSample s;
        s.p = prev;
        s.dir = {(q.x - prev.x) / seg, (q.z - prev.z) / seg};
        s.length = seg;
        s.d_start = d;
        s.boundary = boundary;
        s.inside_start_junction = inside;
        s.near_zone = near;
        if (const auto h = shm::lane_curve_height(lane.geometry, prev_t)) {
          s.start_height_valid = true;
          s.start_height = *h;
        }
        if (const auto h = shm::lane_curve_height(lane.geometry, t)) {
          s.end_height_valid = true;
          s.end_height = *h;
        }
        out.samples.push_back(s);
      }
      d += seg;
      prev = q;
      prev_t = t;
      // Tested after the sample is stored, so the piece that crosses the horizon is still checked.
      if (d >= horizon) {
        reached = true;
        break;
      }
    }
    if (out.budget_failed || reached) break;
  }
  out.walked = d;
  return out;
}

// Projects the point onto the piece and holds it within the ends. For a 2 m piece, a point 5 m
// along and 4 m to the side is 3 m past the end, so the distance is 5 m.
double seg_distance(shm::Vec2 point, const CrossPathSample& s) {
  const shm::Vec2 rel = sub2(point, s.p);
  const double along = std::clamp(dot2(rel, s.dir), 0.0, s.length);
  return norm2({rel.x - s.dir.x * along, rel.z - s.dir.z * along});
}

// Some body's height range over the prediction reaches within 4 m of the sample's heights.
bool passes_height_filter(const native::TrafficVehicle& vehicle, const CrossPathSample& s, bool vs_valid) {
  // A body at height 10 climbing 0.5 m/s covers 10 to 14 in 8 seconds. A sample between 17 and 18
  // reaches down to 13, so the two meet and the sample is tested.
  if (s.heights_valid() && vs_valid) {
    const double lo = std::min(s.start_height, s.end_height) - 4.0;
    const double hi = std::max(s.start_height, s.end_height) + 4.0;
    const double rise = kPredictionSeconds * *vehicle.vertical_speed;
    return std::any_of(vehicle.footprints.begin(), vehicle.footprints.end(), [&](const native::UnitFootprint& b) {
      if (!std::isfinite(b.height)) return false;
      const double y0 = std::min(b.height, b.height + rise), y1 = std::max(b.height, b.height + rise);
      return y0 <= hi && lo <= y1;
    });
  }
  // Without both sample heights and a vertical speed nothing can be ruled out by height, so one
  // body with a finite height is enough to pass.
  return std::any_of(vehicle.footprints.begin(), vehicle.footprints.end(),
                     [](const native::UnitFootprint& b) { return std::isfinite(b.height); });
}

shm::Vec2 rotate2(shm::Vec2 v, double c, double s) { return {v.x * c - v.z * s, v.x * s + v.z * c}; }

// A path must meet all these conditions or sweep_entries falls back to straight motion. It
// describes one point, so a vehicle with several bodies cannot use it.
bool usable_predicted_path(const native::TrafficVehicle& vehicle, const native::UnitFootprint& body) {
  if (vehicle.footprints.size() != 1 || !vehicle.predicted_path) return false;
  const auto& path = *vehicle.predicted_path;
  if (path.size() < 2 || path.size() > cross_traffic::kMaxPathPoints) return false;
  for (std::size_t k = 0; k < path.size(); ++k) {
    const native::PredictedPoint& p = path[k];
    // The points must be 0.25 s apart from time 0, because sweep_entries takes both the step
    // length and the step speed from that spacing.
    if (!(std::fabs(p.time_s - 0.25 * static_cast<double>(k)) <= 1e-6)) return false;
    if (!std::isfinite(p.x) || !std::isfinite(p.z) || !std::isfinite(p.tangent_x) || !std::isfinite(p.tangent_z))
      return false;
    if (!(std::fabs(std::hypot(p.tangent_x, p.tangent_z) - 1.0) <= 0.01)) return false;
  }
  // The path must set off within about 14 degrees of where the body points, since the corners are
  // turned relative to the first tangent.
  if (!(body.forward_x * path[0].tangent_x + body.forward_z * path[0].tangent_z >= 0.97)) return false;
  return std::isfinite(vehicle.x) && std::isfinite(vehicle.z);
}

std::vector<CrossSweepEntry> sweep_entries(const native::TrafficVehicle& vehicle, const native::UnitFootprint& body) {
  std::vector<CrossSweepEntry> out;
  const shm::Vec2 velocity{vehicle.vx, vehicle.vz};
  const shm::Vec2 axis{body.forward_x, body.forward_z};
  if (!usable_predicted_path(vehicle, body)) {
    // One entry carries the body straight on at its present velocity for the full 8 seconds.
    out.push_back({body.corners, velocity, axis, 0.0, kPredictionSeconds, 0.0});
    return out;
  }
  const auto& path = *vehicle.predicted_path;
  const shm::Vec2 position{vehicle.x, vehicle.z};
  const shm::Vec2 p0{path[0].x, path[0].z};
  const shm::Vec2 d0{path[0].tangent_x, path[0].tangent_z};
  std::array<shm::Vec2, 4> offsets;
  double r = 0;
  for (std::size_t c = 0; c < 4; ++c) {
    offsets[c] = sub2(body.corners[c], position);
    // The farthest corner from the vehicle's position is the one that swings most when the body
    // turns.
    r = std::max(r, norm2(offsets[c]));
  }
  // The body carried along the path: translated with the point, turned with its direction.
  auto posed = [&](std::size_t k) {
    const shm::Vec2 pk{path[k].x, path[k].z};
    const shm::Vec2 dk{path[k].tangent_x, path[k].tangent_z};
    // For unit tangents these are the cosine and sine of the turn since the first point.
    const double c = dot2(d0, dk);
    const double s = d0.x * dk.z - dk.x * d0.z;
    std::array<shm::Vec2, 4> corners;
    for (std::size_t i = 0; i < 4; ++i) {
      const shm::Vec2 rot = rotate2(offsets[i], c, s);
      corners[i] = {position.x + (pk.x - p0.x) + rot.x, position.z + (pk.z - p0.z) + rot.z};
    }
    return corners;
  };
  out.reserve(path.size() + 1);
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const shm::Vec2 dk{path[k].tangent_x, path[k].tangent_z};
    const shm::Vec2 dn{path[k + 1].tangent_x, path[k + 1].tangent_z};
    // Points are a quarter second apart, so a step of 2.5 m means 10 m/s.
    const shm::Vec2 step_velocity{4.0 * (path[k + 1].x - path[k].x), 4.0 * (path[k + 1].z - path[k].z)};
    // The body is moved without turning within a step. The margin is how far the turn would
    // displace the farthest corner: tangents 0.1 apart with a 5 m radius give 0.5 m.
    out.push_back({posed(k), step_velocity, dk, path[k].time_s, 0.25, norm2(sub2(dk, dn)) * r});
  }
  const native::PredictedPoint& last = path.back();
  // Past the end of a short path two futures are swept side by side: the body keeps its present
  // velocity as if it had not followed the path, or it goes on along the last tangent at its
  // present speed.
  if (last.time_s < kPredictionSeconds) {
    const double rest = kPredictionSeconds - last.time_s;
    std::array<shm::Vec2, 4> moved;
    for (std::size_t i = 0; i < 4; ++i)
      moved[i] = {body.corners[i].x + velocity.x * last.time_s, body.corners[i].z + velocity.z * last.time_s};
    out.push_back({moved, velocity, axis, last.time_s, rest, 0.0});
    const shm::Vec2 dl{last.tangent_x, last.tangent_z};
    const double speed = norm2(velocity);
    out.push_back({posed(path.size() - 1), {speed * dl.x, speed * dl.z}, dl, last.time_s, rest, 0.0});
  }
  return out;
}

CrossBox sweep_box(const std::vector<CrossSweepEntry>& entries) {
  CrossBox box;
  for (const CrossSweepEntry& e : entries) {
    const double mx = e.velocity.x * e.duration, mz = e.velocity.z * e.duration;
    for (const shm::Vec2& c : e.corners) {
      // A corner's start and end both lie between these two points, whichever way it moves.
      box.add(c.x + std::min(mx, 0.0) - e.margin, c.z + std::min(mz, 0.0) - e.margin);
      box.add(c.x + std::max(mx, 0.0) + e.margin, c.z + std::max(mz, 0.0) + e.margin);
    }
  }
  return box;
}

// Where an entry's quadrilateral can be during its step. When all four edges give separating
// axes, the window test is exact, so an entry whose box stays clear of the sample's corridor
// box has no window and the test can be skipped; with a degenerate edge it always runs.
struct CrossEntryReach {
  CrossBox box;
  bool exact = false;
};

constexpr double kReachSlack = 1e-6;  // m: only clearly separated boxes skip the window test

CrossEntryReach entry_reach(const CrossSweepEntry& e) {
  CrossEntryReach r;
  r.exact = true;
  for (std::size_t i = 0; i < 4; ++i) {
    const shm::Vec2& c = e.corners[i];
    r.box.add(c.x, c.z);
    r.box.add(c.x + e.velocity.x * e.duration, c.z + e.velocity.z * e.duration);
    // corridor_window leaves out the axis of so short an edge, so its answer may be wider than the
    // true overlap and a box test could disagree with it.
    if (!(norm2(sub2(e.corners[(i + 1) % 4], c)) > 0.001)) r.exact = false;
  }
  return r;
}

CrossBox grown_box(CrossBox b, double by) {
  b.min_x -= by;
  b.min_z -= by;
  b.max_x += by;
  b.max_z += by;
  return b;
}

bool finite_body(const native::UnitFootprint& b) {
  if (!std::isfinite(b.height)) return false;
  return std::all_of(b.corners.begin(), b.corners.end(), finite2);
}

// The check's inputs for one call, after set-up.
struct CrossContext {
  const shm::TelemetrySnapshot* telemetry = nullptr;
  double v = 0;
  // Low launch acceleration means a late clearing time, so the default is also the lowest value
  // evaluate accepts.
  double a = kMinLaunchAccel;
  bool cap_usable = false;
  double cap = 0;
  double front = kDefaultFront;
  double stop_d = 0;  // D
  // Includes 0.8 m beyond the half width of the lane view.
  double half_width = 0;  // W
  double rig_length = kDefaultRigLength;
  bool behind_test = false;
  double clear_bonus = 0;
  double commit_horizon = 2;
  bool committed = false;
  // Both counters run over all vehicles of one call, so a crowded junction spends a single shared
  // budget.
  int pairs = 0;
  int narrow = 0;
};

using CrossOutcome = std::optional<CrossingResult>;

// Uses the stop point before the junction entry, so stop_d must be set before the first call.
CrossingResult check_failsafe(const CrossContext& c, std::string_view reason) {
  return CrossingResult::failsafe(cross_traffic::kCheckTraffic, reason, c.stop_d, c.v);
}

// Fills `failure` and returns false when the vehicle makes the check fail safe.
bool static_branch(const CrossContext& c, const native::TrafficVehicle& vehicle, bool vs_valid,
                   const std::vector<CrossPathSample>& samples, CrossOutcome& failure) {
  const bool known = std::isfinite(vehicle.vx) && std::isfinite(vehicle.vz) && vehicle.speed_known;
  // Eight seconds of travel plus 35 m: at 5 m/s that is 75 m beyond the half width. An unknown
  // speed gets 235 m, the same as 25 m/s.
  const double reach = c.half_width + (known ? 8.0 * std::hypot(vehicle.vx, vehicle.vz) + 35.0 : 235.0);
  const bool lane_match = vehicle.junction_flag != 0;
  for (const CrossPathSample& s : samples) {
    if (!vehicle.footprints.empty() && !passes_height_filter(vehicle, s, vs_valid)) continue;
    const double dist = seg_distance({vehicle.x, vehicle.z}, s);
    // A position that is not a number would pass the distance comparisons below unnoticed.
    if (!std::isfinite(dist)) {
      failure = check_failsafe(c, cross_traffic::reasons::kIncompleteRig);
      return false;
    }
    if (dist > reach) continue;
    // In these two cases a vehicle matters only within 4 m of the corridor; a nonzero
    // junction_flag lifts that limit inside the starting junction, but not in a near zone.
    if (s.near_zone) {
      if (dist > c.half_width + 4.0) continue;
    } else if (s.inside_start_junction && dist > c.half_width + 4.0 && !lane_match) {
      continue;
    }
    // It stands at the junction: only a body running along the sample is known to stay clear.
    if (vehicle.footprints.empty()) {
      failure = check_failsafe(c, cross_traffic::reasons::kIncompleteRig);
      return false;
    }
    for (const native::UnitFootprint& b : vehicle.footprints) {
      const shm::Vec2 axis{b.forward_x, b.forward_z};
      // Within about 26 degrees of the sample, in either direction, counts as running along it. A
      // missing direction counts as crossing.
      if (!finite2(axis) || !(std::fabs(dot2(axis, s.dir)) > kParallelDot)) {
        failure = check_failsafe(c, cross_traffic::reasons::kIncompleteRig);
        return false;
      }
    }
  }
  return true;
}

bool motion_branch(CrossContext& c, const native::TrafficVehicle& vehicle, bool vs_valid,
                   const std::vector<CrossPathSample>& samples, const std::vector<CrossBox>& corridor_boxes,
                   CrossOutcome& failure, CrossOutcome& best) {
  using namespace cross_traffic::reasons;
  // Bad numbers are refused before any geometry, because boxes ignore a NaN and could then report
  // no overlap. One bad body rejects the whole vehicle.
  if (!std::all_of(vehicle.footprints.begin(), vehicle.footprints.end(), finite_body)) {
    failure = check_failsafe(c, kInvalidBody);
    return false;
  }
  if (!vehicle.speed_known) {
    failure = check_failsafe(c, kUnknownMotion);
    return false;
  }
  if (!std::isfinite(vehicle.vx) || !std::isfinite(vehicle.vz)) {
    failure = check_failsafe(c, kInvalidVelocity);
    return false;
  }
  const bool lane_match = vehicle.junction_flag != 0;
  std::vector<TimeWindow> windows;
  std::vector<CrossEntryReach> reach;
  for (const native::UnitFootprint& body : vehicle.footprints) {
    if (!std::isfinite(body.forward_x) || !std::isfinite(body.forward_z)) {
      failure = check_failsafe(c, kInvalidFootprint);
      return false;
    }
    const std::vector<CrossSweepEntry> entries = sweep_entries(vehicle, body);
    const CrossBox box = sweep_box(entries);
    reach.clear();
    for (const CrossSweepEntry& e : entries) reach.push_back(entry_reach(e));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const CrossPathSample& s = samples[i];
      // Without verified heights the test still runs, but a conflict is reported as kCheckTraffic
      // instead of kCrossTraffic.
      const bool verified = s.heights_valid() && vs_valid;
      if (verified && !passes_height_filter(vehicle, s, vs_valid)) continue;
      // Counted before the cheap tests, so the budget covers pairs that are then dropped at once.
      if (++c.pairs > cross_traffic::kMaxPairs) {
        failure = check_failsafe(c, kScanBudget);
        return false;
      }
      // The box test first: it is cheaper than the parallel test and both only skip the sample.
      if (!corridor_boxes[i].overlaps(box)) continue;
      // Negated so that a direction that is not a number counts as crossing.
      const auto crosses = [&](const CrossSweepEntry& e) { return !(std::fabs(dot2(e.dir, s.dir)) > kParallelDot); };
      if (std::none_of(entries.begin(), entries.end(), crosses)) continue;
      if (++c.narrow > cross_traffic::kMaxNarrowTests) {
        failure = check_failsafe(c, kScanBudget);
        return false;
      }
      windows.clear();
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const CrossSweepEntry& e = entries[k];
        if (!crosses(e)) continue;
        // The corridor tested below grows by the margin both along and across the sample, which
        // moves a corner by at most 1.42 margins on one axis. Twice the margin therefore covers
        // it, and the skip cannot lose a window.
        if (reach[k].exact && !grown_box(corridor_boxes[i], 2 * e.margin + kReachSlack).overlaps(reach[k].box)) continue;
        // The allowance for turning is put on the corridor instead of the body: longer at both
        // ends and wider on both sides.
        const shm::Vec2 start{s.p.x - s.dir.x * e.margin, s.p.z - s.dir.z * e.margin};
        if (const auto w = cross_traffic::corridor_window(e.corners, e.velocity, start, s.dir, s.length + 2 * e.margin,
                                                          c.half_width + e.margin, e.duration))
          windows.emplace_back(e.t0 + w->first, e.t0 + w->second);
      }
      if (windows.empty()) continue;
      const double d_c = s.d_start;
      const double to_front = std::max(d_c - c.front, 0.0);
      // Earliest arrival, at 6 m/s² and less one second. From 10 m/s with 25 m to go, the root is
      // 20, so the truck needs 1.67 s and t_reach is 0.67.
      double t_reach = std::max((std::sqrt(12.0 * to_front + c.v * c.v) - c.v) / 6.0 - 1.0, 0.0);
      // With verified heights and a known cap the estimate is closer, so only 0.35 s is taken off.
      if (verified && c.cap_usable) t_reach = std::max(cross_traffic::time_to_cover(to_front, c.v, c.cap) - 0.35, 0.0);
      // Latest clearing, at the launch acceleration plus 1.5 s. From 1 m/s at 1 m/s² with 40 m to
      // clear, the root is 9, which gives 8 + 1.5 = 9.5 s.
      double t_clear =
          (std::sqrt(2.0 * c.a * std::max(d_c + s.length + c.rig_length, 0.0) + c.v * c.v) - c.v) / c.a + 1.5;
      // A truck already committed to the junction heeds only overlaps that begin soon, so it is
      // not stopped in the middle for a distant vehicle.
      if (c.committed && verified) cross_traffic::retain_keys_up_to(windows, c.commit_horizon);
      if (verified && (s.near_zone || (s.inside_start_junction && !lane_match)))
        cross_traffic::retain_zero_or_small(windows, t_reach);
      t_clear += c.clear_bonus;
      // Two time spans meet unless one ends before the other starts. For a truck there from 3 to
      // 9.5 s, a window of 9 to 11 is a conflict and one of 10 to 12 is not.
      const auto hit = std::find_if(windows.begin(), windows.end(), [&](const TimeWindow& w) {
        return w.first <= t_clear && w.second >= t_reach;
      });
      if (hit == windows.end()) continue;
      // Stops before the boundary when that comes before the conflict and the truck can still halt
      // short of it. With the conflict at 40, the boundary at 25 and a front of 4, the stop is 25
      // - 4 - 3 = 18 m away.
      const double reference = c.front + kStopMargin < s.boundary ? std::min(d_c, s.boundary) : d_c;
      const double stop = std::max(reference - c.front - kStopMargin, 0.0);
      CrossingResult r = CrossingResult::failsafe(verified ? cross_traffic::kCrossTraffic : cross_traffic::kCheckTraffic,
                                                  d_c < s.boundary ? kPredictedOverlap : kControlBoundary, stop, c.v);
      r.conflict_distance_m = round_centi(d_c);
      r.npc_window_s = TimeWindow{round_centi(hit->first), round_centi(hit->second)};
      r.player_window_s = TimeWindow{round_centi(t_reach), round_centi(t_clear)};
      // Strictly nearer, so the first conflict found is kept on a tie.
      if (!best || best->stop_distance_m > r.stop_distance_m) best = std::move(r);
    }
  }
  return true;
}

}  // namespace

// The cap is the speed from which 1.8 m/s² stops the truck in d, after 0.7 s at the present speed.
// With d 17 and v 10, 10 m remain, so the cap is 6 m/s and the brake (10 - 6) * 0.10 = 0.4.
CrossingResult CrossingResult::failsafe(std::string_view state, std::string_view reason, double d, double v) {
  const double s = std::sqrt(std::max(d - 0.7 * v, 0.0) * 3.6);
  CrossingResult r;
  r.cap_ms = d > 0.5 ? s : 0.0;
  // Closer in, the brake responds harder, and within 4 m it may reach full force.
  const double gain = d <= 6.0 ? 0.14 : 0.10;
  const double ceiling = d <= 4.0 ? 1.0 : 0.58;
  r.brake = std::min(ceiling, std::max(0.0, (v - s) * gain));
  // At the stop point the cap is 0, and the brake is held at 0.4 or more even when the truck
  // stands still.
  if (d <= 0.5) r.brake = std::max(r.brake, 0.4);
  r.state = std::string(state);
  r.stop_distance_m = d;
  r.reason = std::string(reason);
  return r;
}

std::string crossing_text(const CrossingResult& r) {
  return "CrossingResult { cap_ms: " + util::format_float_text(r.cap_ms) +
         ", brake: " + util::format_float_text(r.brake) + ", state: " + quoted_text(r.state) +
         ", stop_distance_m: " + util::format_float_text(r.stop_distance_m) + ", reason: " + quoted_text(r.reason) +
         ", conflict_distance_m: " + optional_number_text(r.conflict_distance_m) +
         ", npc_window_s: " + optional_window_text(r.npc_window_s) +
         ", player_window_s: " + optional_window_text(r.player_window_s) + " }";
}

namespace cross_traffic {

bool is_junction_lane(const native::LaneCurve& lane) { return !lane.tag.empty(); }

bool is_open_junction_lane(const native::LaneCurve& lane) {
  if (!is_junction_lane(lane) || lane.nav_id != 0u || lane.nav_bit15 || !lane.nav_class) return false;
  // Read only after the test above has shown that the lane has a nav_class.
  const std::uint32_t k = *lane.nav_class;
  return k == 0 || k == 10 || k == 11 || k == 12;
}

// True only when each corner lies more than x behind the truck's position. Any doubt returns
// false, which keeps the vehicle in the check; an incomplete chain is such a doubt, as its unread
// bodies could reach further forward.
bool is_behind(const native::TrafficVehicle& vehicle, const shm::TelemetrySnapshot& telemetry, double x) {
  if (!(std::isfinite(x) && x > 0 && x <= 120)) return false;
  if (!std::isfinite(telemetry.pos_x) || !std::isfinite(telemetry.pos_z) || !std::isfinite(telemetry.heading))
    return false;
  if (!vehicle.chain_complete || vehicle.footprints.empty() || vehicle.footprints.size() > 32) return false;
  const double theta = 2.0 * std::numbers::pi * static_cast<double>(telemetry.heading);
  // The heading is in turns: 0 looks towards -z and 0.25 towards -x.
  const double fx = -std::sin(theta), fz = -std::cos(theta);
  for (const native::UnitFootprint& b : vehicle.footprints)
    for (const shm::Vec2& c : b.corners) {
      if (!finite2(c)) return false;
      const double forward = (c.x - telemetry.pos_x) * fx + (c.z - telemetry.pos_z) * fz;
      if (!(forward < -x)) return false;
    }
  return true;
}

// Finds when a moving quadrilateral overlaps the corridor rectangle. On each axis the two shadows
// overlap for one span of time, and the window is what all the spans have in common; a single axis
// that keeps them apart means no window.
std::optional<TimeWindow> corridor_window(const std::array<shm::Vec2, 4>& quad, shm::Vec2 velocity, shm::Vec2 start,
                                          shm::Vec2 dir, double length, double half_width, double duration) {
  const shm::Vec2 across{-dir.z, dir.x};
  const std::array<shm::Vec2, 4> rect{
      shm::Vec2{start.x + half_width * across.x, start.z + half_width * across.z},
      shm::Vec2{start.x - half_width * across.x, start.z - half_width * across.z},
      shm::Vec2{start.x + length * dir.x + half_width * across.x, start.z + length * dir.z + half_width * across.z},
      shm::Vec2{start.x + length * dir.x - half_width * across.x, start.z + length * dir.z - half_width * across.z}};
  std::array<shm::Vec2, 6> axes;
  std::size_t count = 0;
  axes[count++] = dir;
  axes[count++] = across;
  for (std::size_t i = 0; i < 4; ++i) {
    const shm::Vec2 edge = sub2(quad[(i + 1) % 4], quad[i]);
    const double len = norm2(edge);
    // An edge of a millimetre or less gives no usable normal and is left out.
    if (len > 0.001) axes[count++] = {-edge.z / len, edge.x / len};
  }
  double t_in = 0, t_out = duration;
  for (std::size_t k = 0; k < count; ++k) {
    const shm::Vec2 axis = axes[k];
    double rmin = kCrossInf, rmax = -kCrossInf, qmin = kCrossInf, qmax = -kCrossInf;
    for (const shm::Vec2& p : rect) {
      const double x = dot2(p, axis);
      rmin = std::min(rmin, x);
      rmax = std::max(rmax, x);
    }
    for (const shm::Vec2& p : quad) {
      const double x = dot2(p, axis);
      qmin = std::min(qmin, x);
      qmax = std::max(qmax, x);
    }
    const double m = dot2(velocity, axis);
    // The shadows overlap while the distance moved lies between gap and reach. With a gap of 6, a
    // reach of 14 and 2 m/s along the axis, that is from 3 to 7 s.
    const double gap = rmin - qmax, reach = rmax - qmin;
    // With no motion along this axis the shadows are either apart for the whole step or set no
    // limit on the time; dividing would only blow up the numbers.
    if (std::fabs(m) < 1e-6) {
      if (gap > 0 || reach < 0) return std::nullopt;
      continue;
    }
    const double a = gap / m, b = reach / m;
    const double lo = std::min(a, b), hi = std::max(a, b);
    if (lo > t_in) t_in = lo;  // a NaN keeps the old bound
    if (hi < t_out) t_out = hi;
    if (t_in > t_out) return std::nullopt;
  }
  return TimeWindow{t_in, t_out};
}

// Speeds up at 6 m/s² to the top speed, then holds it. For 20 m from 2 m/s with a top of 10, the
// ramp takes 8 m and 1.33 s and the other 12 m take 1.2 s, so 2.53 s in all. A top below the
// present speed does not slow the truck, and one that cannot move gets infinity.
double time_to_cover(double distance, double speed, double top) {
  const double x = distance > 0 ? distance : 0.0;
  const double top_speed = std::max(speed, top);
  if (x == 0) return 0;
  if (!(top_speed > 0)) return kCrossInf;
  const double ramp = (top_speed * top_speed - speed * speed) / 12.0;
  if (ramp >= x) return (std::sqrt(speed * speed + 12.0 * x) - speed) / 6.0;
  return (top_speed - speed) / 6.0 + (x - ramp) / top_speed;
}

// Judged by the start of the window; a start that is NaN is dropped.
void retain_keys_up_to(std::vector<TimeWindow>& windows, double limit) {
  std::erase_if(windows, [limit](const TimeWindow& w) { return !(w.first <= limit); });
}

// Keeps bodies that are in the corridor already, or within 0.3 s when the truck itself arrives
// within a second.
void retain_zero_or_small(std::vector<TimeWindow>& windows, double x) {
  std::erase_if(windows, [x](const TimeWindow& w) { return !(w.first == 0 || (x <= 1 && w.first <= 0.3)); });
}

}  // namespace cross_traffic

std::optional<CrossingResult> CrossTrafficCheck::evaluate(const native::TrafficSnapshot& traffic,
                                                          std::span<const native::LaneCurve> lanes, double t0,
                                                          const shm::TelemetrySnapshot& telemetry, bool committed,
                                                          double launch_accel, std::optional<double> cap) {
  CrossContext c;
  c.telemetry = &telemetry;
  const double speed = telemetry.speed_ms;
  // Reversing and a NaN speed both count as standing still.
  c.v = speed > 0 ? speed : 0.0;
  if (std::isfinite(launch_accel) && launch_accel >= 0.6 && launch_accel <= 2.0) c.a = launch_accel;
  c.cap_usable = cap && std::isfinite(*cap) && *cap >= 0;
  if (c.cap_usable) c.cap = *cap;
  if (lanes.empty()) return std::nullopt;
  // At 15 m/s this is 15 + 30 + 75 = 120 m; a standing truck still looks 45 m ahead.
  const double horizon = std::clamp(15.0 + 2.0 * c.v + c.v * c.v / 3.0, 45.0, 150.0);

  const CrossPath path = sample_cross_path(lanes, t0, horizon);
  const auto& view = traffic.lane_view;
  if (view && view->front_extent >= 0.5 && view->front_extent <= 15.0) c.front = view->front_extent;
  // Set before the first failure below can use it. A walk that broke off before any junction stops
  // short of where it ended.
  c.stop_d = std::max(path.entry.value_or(path.walked) - c.front - kStopMargin, 0.0);
  if (path.budget_failed) return check_failsafe(c, cross_traffic::reasons::kPathBudget);
  // Comes before the snapshot test, so missing traffic data matters only with a junction ahead.
  if (!path.entry || path.samples.empty()) return std::nullopt;

  // An absent vehicle list means the vehicles were not read, not that there are none.
  if (traffic.status != "available" || !view || traffic.partial || !traffic.vehicles)
    return check_failsafe(c, cross_traffic::reasons::kUnavailableSnapshot);
  c.half_width = view->half_width + 0.8;
  // Vehicles behind are skipped only when the rig's reach is really known; the default length
  // would not show where the trailer ends.
  if (std::isfinite(view->rig_reach) && view->rig_reach > 0 && view->rig_reach <= 120) {
    c.rig_length = view->rig_reach;
    c.behind_test = true;
  }
  c.clear_bonus = c.a > 0.6 ? 0.5 : 0.0;
  // At 8 m/s a committed truck looks 5 s ahead.
  c.commit_horizon = std::clamp(0.5 * c.v + 1.0, 2.0, 8.0);
  c.committed = committed && c.v > 0.3;

  // Each sample's segment box grown by the corridor half width, shared by every body.
  std::vector<CrossBox> corridor_boxes(path.samples.size());
  for (std::size_t i = 0; i < path.samples.size(); ++i) {
    const CrossPathSample& s = path.samples[i];
    CrossBox b;
    b.add(s.p.x, s.p.z);
    b.add(s.p.x + s.dir.x * s.length, s.p.z + s.dir.z * s.length);
    corridor_boxes[i] = grown_box(b, c.half_width);
  }

  CrossOutcome best;
  CrossOutcome failure;
  for (const native::TrafficVehicle& vehicle : *traffic.vehicles) {
    if (c.behind_test && cross_traffic::is_behind(vehicle, telemetry, c.rig_length)) continue;
    const bool vs_valid = vehicle.vertical_speed && std::isfinite(*vehicle.vertical_speed);
    const bool has_bodies = !vehicle.footprints.empty();
    bool motion = false;
    // A parked vehicle goes to the motion test even if its chain is incomplete, and is left out
    // when it has no bodies.
    if (vehicle.parked) {
      if (!has_bodies) continue;
      motion = true;
    } else {
      motion = has_bodies && vehicle.chain_complete;
    }
    const bool ok = motion ? motion_branch(c, vehicle, vs_valid, path.samples, corridor_boxes, failure, best)
                           : static_branch(c, vehicle, vs_valid, path.samples, failure);
    // A failure returns at once and replaces any conflict found earlier, because the scan can no
    // longer vouch for the remaining vehicles.
    if (!ok) return failure;
  }
  return best;
}

}  // namespace drovara::gps
