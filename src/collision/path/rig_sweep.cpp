/*
 * Turns a measured rig and the selected lane curves into swept boxes, step by step. sweep_rig
 * first rejects unusable input, pairs bodies with metadata units, samples the path, and derives
 * the ground extension, couplers and blend lengths. RigStepper reads these through references
 * while sweep_rig advances along the path, halving a step until no unit turns too far. A trailer
 * hangs on the unit ahead, so poses are computed truck first, and an accepted step starts from the
 * poses the last one ended with. The first failing check ends the sweep with its error and no
 * partial path.
 */
#include "collision/path/rig_sweep.hpp"

#include <algorithm>
#include <cmath>

#include "shm/lane_curve.hpp"

namespace drovara::collision::path {

namespace {

using math::cross;
using math::dot;
using math::GeometryErrorKind;

constexpr double kMaxRotationPerStep = 0.05235987755982989;  // 3 degrees
constexpr double kMinStepM = 0.002;
constexpr double kMaxRotationNormError = 0.002;
constexpr double kMaxExtentM = 120;
constexpr double kWheelWidthSlackM = 0.1;
constexpr double kMaxCouplerMismatchM = 0.75;
constexpr double kFloorAbovePathM = 0.05;
constexpr double kMinSupportUp = 0.8;
constexpr double kSingleLongVehicleLengthM = 10.5;

double len(Vec3 v) { return std::sqrt(dot(v, v)); }
// Eases from 0 to 1 with zero slope at both ends, so a blend starts and stops without a kink.
// Beyond the blend length it stays at 1.
double smoothstep01(double u) {
  u = std::clamp(u, 0.0, 1.0);
  return u * u * (3 - 2 * u);
}
bool finite_quat(const Quat& q) {
  return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}
Vec3 to_vec(const shm::rig::Point& p) { return {p[0], p[1], p[2]}; }

// Everything the steps need of one unit, built once per call.
struct SweepUnit {
  RigPose measured;
  Vec3 bounds_min;
  Vec3 bounds_max;
  Vec3 extended_min;  // bounds_min lowered towards the road
  double ground_extension = 0;
  Vec3 hook;
  Vec3 mean_wheel;
  Vec3 coupler;  // trailers: the hitch point in the previous unit's frame
  Quat residual;  // roll left after yaw and pitch
  double hook_to_axle = 0;
  // Yaw of the hook seen from the mean wheel in the unit's own frame; 0 when the hook lies
  // straight ahead along -z.
  double hook_bearing = 0;
  std::vector<Vec3> wheels_world;  // at capture
};

// How the truck's start offset fades out along the path. A single long vehicle fades the along and
// lateral parts separately, any other rig fades the whole horizontal offset with one factor.
struct Convergence {
  bool single_long = false;
  Vec3 offset;  // D: measured truck position minus the path's first point
  double along = 0;
  double lateral = 0;
  double lateral_blend = 0;
  double blend = 0;  // other rigs
  Vec3 start_tangent;
  double sx = 0;  // S, the horizontal start direction
  double sz = -1;
};

// Since q = yaw_pitch_rotation * residual, multiplying a new yaw and pitch by the residual later
// keeps the roll measured at capture.
Quat residual_of(const Quat& q) {
  const YawPitch yp = yaw_pitch(forward_of(q));
  return quat_mul(quat_conj(yaw_pitch_rotation(yp.yaw, yp.pitch)), q);
}

// Needs as many present units as bodies, because units[k] is read for each body without a bounds
// check; sweep_rig compares the counts before calling.
RigPathResult<std::vector<SweepUnit>> pair_units(std::span<const RigBody> bodies,
                                                 const shm::rig::RigMetadata& metadata) {
  std::vector<const shm::rig::RigUnit*> units;
  for (const auto& unit : metadata.units) {
    if (unit.present) units.push_back(&unit);
  }
  std::stable_sort(units.begin(), units.end(), [](const auto* a, const auto* b) { return a->index < b->index; });
  std::vector<const RigBody*> sorted;
  for (const RigBody& body : bodies) sorted.push_back(&body);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->index < b->index; });

  std::vector<SweepUnit> out;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const RigBody& body = *sorted[k];
    const shm::rig::RigUnit& unit = *units[k];
    // After sorting, index k must stand at place k, so gaps and duplicates fail: indices 0, 1, 1
    // are rejected at k = 2.
    if (body.index != k || unit.index != k) return rig_path_error(RigPathErrorKind::InvalidRigOrder);
    if (!math::is_finite(body.position)) return rig_geometry_error(GeometryErrorKind::NonfiniteGeometry);
    if (!finite_quat(body.rotation)) return rig_geometry_error(GeometryErrorKind::NonfiniteGeometry);
    const double norm = quat_norm(body.rotation);
    // The comparison is negated so that a NaN would fail too. Small deviations pass here and are
    // scaled out when the measured pose is stored.
    if (!(std::abs(norm - 1.0) <= kMaxRotationNormError)) {
      return rig_geometry_error(GeometryErrorKind::InvalidBodyRotation);
    }
    if (!math::is_finite(body.bounds_min) || !math::is_finite(body.bounds_max)) {
      return rig_geometry_error(GeometryErrorKind::NonfiniteGeometry);
    }
    for (int a = 0; a < 3; ++a) {
      const double extent = math::component(body.bounds_max, a) - math::component(body.bounds_min, a);
      if (!(extent > 0 && extent < kMaxExtentM)) return rig_path_error(RigPathErrorKind::InvalidPhysicalBounds);
    }
    if (!unit.hook_position) return rig_path_error(RigPathErrorKind::MissingHookPosition);
    const Vec3 hook = to_vec(*unit.hook_position);
    if (!math::is_finite(hook)) return rig_geometry_error(GeometryErrorKind::NonfiniteGeometry);
    const std::size_t wheels = unit.wheel_positions.size();
    if (wheels < 1 || wheels > kMaxUnitWheels || wheels != unit.wheel_count) {
      return rig_path_error(RigPathErrorKind::MissingWheelGroup);
    }
    Vec3 sum;
    for (const auto& w : unit.wheel_positions) {
      const Vec3 wheel = to_vec(w);
      if (!math::is_finite(wheel)) return rig_geometry_error(GeometryErrorKind::NonfiniteGeometry);
      if (wheel.x < body.bounds_min.x - kWheelWidthSlackM || wheel.x > body.bounds_max.x + kWheelWidthSlackM) {
        return rig_path_error(RigPathErrorKind::WheelOutsideWidth);
      }
      sum = sum + wheel;
    }
    SweepUnit u;
    u.mean_wheel = (1.0 / static_cast<double>(wheels)) * sum;
    u.hook = hook;
    u.hook_to_axle = std::hypot(hook.x - u.mean_wheel.x, hook.z - u.mean_wheel.z);
    // The stepper divides by this length to turn a trailer, so a tiny one would make it spin. The
    // truck is steered by the path and is exempt.
    if (k > 0 && !(u.hook_to_axle > 0.25 && u.hook_to_axle < 100)) {
      return rig_path_error(RigPathErrorKind::InvalidHookToAxle);
    }
    u.hook_bearing = std::atan2(hook.x - u.mean_wheel.x, -(hook.z - u.mean_wheel.z));
    // rotation_axes and rotation_angle assume a unit quaternion, hence the division by the norm.
    u.measured = {body.position, quat_scale(1.0 / norm, body.rotation)};
    u.bounds_min = body.bounds_min;
    u.bounds_max = body.bounds_max;
    u.residual = residual_of(u.measured.rotation);
    for (const auto& w : unit.wheel_positions) {
      u.wheels_world.push_back(u.measured.position + rotate(u.measured.rotation, to_vec(w)));
    }
    out.push_back(u);
  }
  return out;
}

// Moves the start to the lane point nearest the truck when the truck stands a little ahead of
// the given start on the same lane.
RigPathResult<double> start_parameter(std::span<const native::LaneCurve> curves, double start_t, double shift,
                                      Vec3 truck) {
  // An unusable start or an empty path is passed through unchanged; sample_selected_path rejects
  // it with the proper error. A shifted path also keeps its given start.
  if (!(start_t >= 0 && start_t <= 1) || shift != 0 || curves.empty()) return start_t;
  const shm::LaneCurve& lane = curves[0].geometry;
  const auto p = shm::lane_curve_point(lane, start_t, 0.0);
  if (!p) return no_curve_error();
  const double ox = truck.x - p->x;
  const double oz = truck.z - p->z;
  const double o = std::hypot(ox, oz);
  // Only a truck more than 1.35 m and at most 3 m away, and on the forward side of the start
  // point, is worth a search. Nearer, the start serves as it is.
  if (!(o > 1.35 && o <= 3 && ox * p->tx + oz * p->tz > 0)) return start_t;
  const auto t2 = shm::lane_curve_nearest_param(lane, truck.x, truck.z);
  if (!t2) return no_curve_error();
  const auto p2 = shm::lane_curve_point(lane, *t2, 0.0);
  if (!p2) return no_curve_error();
  // Distance is estimated from the parameter difference: from 0.20 to 0.22 on a 100 m curve is 2
  // m.
  const double ahead = (*t2 - start_t) * curves[0].length;
  // The new start must lie at most 3 m on, bring the truck within 1.35 m, and have nearly the same
  // direction. Otherwise the given start stays, which also keeps the search from jumping to
  // another stretch of a bending lane.
  if (ahead > 0 && ahead <= 3 && std::hypot(p->x - p2->x, p->z - p2->z) <= 3 &&
      std::hypot(truck.x - p2->x, truck.z - p2->z) <= 1.35 && p->tx * p2->tx + p->tz * p2->tz >= 0.98) {
    return *t2;
  }
  return start_t;
}

class RigStepper {
 public:
  // Only references are stored, so path, convergence and units must outlive the stepper, and
  // changes made to them later are seen by it.
  RigStepper(const SelectedPath& path, const Convergence& conv, const std::vector<SweepUnit>& units)
      : path_(path), conv_(conv), units_(units) {}

  // The truck's position by the convergence rule.
  Vec3 truck_position(double s) const {
    const Vec3 p = point_at(path_, s);
    if (conv_.single_long) {
      double hx = conv_.sx;
      double hz = conv_.sz;
      // Local path direction over a window of up to 8 cm, cut at the path's ends. If the points
      // coincide, the start tangent stands in.
      const Vec3 diff = point_at(path_, std::min(s + 0.04, last())) - point_at(path_, std::max(s - 0.04, 0.0));
      const double l = len(diff);
      Vec3 dir = conv_.start_tangent;
      if (l >= 1e-9 && std::isfinite(l)) dir = (1.0 / l) * diff;
      const double hl = std::hypot(dir.x, dir.z);
      if (hl > 1e-6) {
        hx = dir.x / hl;
        hz = dir.z / hl;
      }
      // At s = 0 both factors are 1, so the truck starts at its measured position as long as the
      // local heading equals the start direction. The along part is gone after 3.5 m, the lateral
      // one after lateral_blend.
      const double ka = conv_.along * (1 - smoothstep01(s / 3.5));
      const double kl = conv_.lateral * (1 - smoothstep01(s / conv_.lateral_blend));
      // The offset is rebuilt in the local path frame, so it turns with a curve. Its height part
      // is never faded: the truck keeps its measured height above the path's points.
      return {p.x + ka * hx - kl * hz, p.y + conv_.offset.y, p.z + ka * hz + kl * hx};
    }
    const double k = 1 - smoothstep01(s / conv_.blend);
    return {p.x + k * conv_.offset.x, p.y + conv_.offset.y, p.z + k * conv_.offset.z};
  }

  // The poses of every unit at distance s, the trailers moved from `current`.
  RigPathResult<std::vector<RigPose>> poses_at(double s, const std::vector<RigPose>& current) const {
    std::vector<RigPose> out(units_.size());
    const SweepUnit& truck = units_[0];
    const double w = conv_.single_long ? 0.35 : 0.02;
    const double b = smoothstep01(s / (conv_.single_long ? 3.8 : conv_.blend));
    const double covered = path_.covered_m;
    double ahead = std::min(s + w, covered);
    double behind = std::max(s - w, 0.0);
    if (ahead - behind < 1e-4) {
      ahead = std::min(s + 0.02, covered);
      behind = std::max(s - 0.02, 0.0);
    }
    // Taken from converged truck positions rather than raw path points, so the truck also points
    // into its sideways drift back to the path.
    const Vec3 heading = truck_position(ahead) - truck_position(behind);
    const double hl = len(heading);
    if (!(hl >= 1e-9) || !std::isfinite(hl)) return rig_geometry_error(GeometryErrorKind::DegenerateRigDirection);
    const YawPitch yp = yaw_pitch(heading);
    Quat q = quat_mul(yaw_pitch_rotation(yp.yaw, yp.pitch), truck.residual);
    const Quat& measured = truck.measured.rotation;
    // q and -q are the same rotation, but a linear blend of opposite signs would turn the long way
    // round or cancel to almost zero.
    if (quat_dot(q, measured) < 0) q = quat_scale(-1, q);
    // Weighted sum, normalised below: b = 0 gives the measured rotation and b = 1 the path heading
    // with the measured roll.
    const Quat blended = quat_add(quat_scale(1 - b, measured), quat_scale(b, q));
    const double bl = quat_norm(blended);
    out[0] = {truck_position(s), bl > 1e-12 ? quat_scale(1.0 / bl, blended) : measured};

    for (std::size_t i = 1; i < units_.size(); ++i) {
      const SweepUnit& u = units_[i];
      const RigPose& cur = current[i];
      // Uses the new pose of the unit ahead, out[i - 1], against this trailer's old hook. The
      // difference is how far the hook is pulled in this step, so units must be handled in index
      // order.
      const Vec3 hitch = out[i - 1].position + rotate(out[i - 1].rotation, u.coupler);
      const Vec3 hook_now = cur.position + rotate(cur.rotation, u.hook);
      const Vec3 delta = hitch - hook_now;
      const YawPitch now = yaw_pitch(forward_of(cur.rotation));
      const double ell = u.hook_to_axle;
      // The part of the hook's pull that lies across heading beta, positive to the right; only
      // this part turns the trailer.
      const auto lateral = [&](double beta) { return std::cos(beta) * delta.x + std::sin(beta) * delta.z; };
      const double beta0 = now.yaw + u.hook_bearing;
      // Midpoint rule: half the turn is estimated first, then the full turn is taken at that
      // heading. With ell = 8 and a 0.5 m pull at 30 degrees to the right, the sideways part is
      // 0.25 m and the half turn 0.0156 rad; at that heading it is 0.243 m, so the trailer turns
      // 0.030 rad.
      const double beta_mid = beta0 + 0.5 * lateral(beta0) / ell;
      const double yaw = now.yaw + lateral(beta_mid) / ell;
      double pitch = now.pitch;
      const double horizontal = std::hypot(delta.x, delta.z);
      if (horizontal > 1e-8) {
        // Pitch moves towards the slope of the hook's own motion by the share of the length
        // pulled: a 0.5 m pull on an 8 m trailer closes 1/16 of the difference. Without horizontal
        // motion there is no slope, and pitch stays.
        const double target = std::atan2(hitch.y - hook_now.y, horizontal);
        pitch = now.pitch + (target - now.pitch) * std::min(len(delta) / ell, 1.0);
      }
      const Quat rotation = quat_mul(yaw_pitch_rotation(yaw, pitch), u.residual);
      // The position follows from the rotation, so that the trailer's hook lands exactly on the
      // hitch point.
      out[i] = {hitch - rotate(rotation, u.hook), rotation};
    }
    return out;
  }

 private:
  double last() const { return path_.distances.empty() ? 0.0 : path_.distances.back(); }

  const SelectedPath& path_;
  const Convergence& conv_;
  const std::vector<SweepUnit>& units_;
};

SweptSegment make_segment(const RigPose& a, const RigPose& b, Vec3 bmin, Vec3 bmax, double step) {
  SweptSegment s;
  s.source = SegmentSource{a, b, bmin, bmax, step};
  s.box = swept_box(a, b, bmin, bmax, step);
  return s;
}

}  // namespace

// The box keeps the orientation of pose a and slides along d. As the body also turns on the way,
// each half extent is widened by a bound on what the rotation can move along that axis.
math::SweptBox swept_box(const RigPose& a, const RigPose& b, Vec3 bmin, Vec3 bmax, double step_m) {
  const Axes axes = rotation_axes(a.rotation);
  const double omega = rotation_angle(a.rotation, b.rotation);
  const Quat rel = quat_mul(b.rotation, quat_conj(a.rotation));
  const Vec3 axis_part{rel.x, rel.y, rel.z};
  const double al = len(axis_part);
  double k[3] = {0, 0, 0};
  if (al > 1e-10) {
    const Vec3 n = (1.0 / al) * axis_part;
    // A unit vector square to the rotation axis moves by this chord; the cross products scale it
    // by how far each box axis is off the rotation axis. A 3 degree turn about the box's y axis
    // gives k = (0.0524, 0, 0.0524), so with r = 10 m about 0.52 m is added in x and z and nothing
    // in y.
    const double chord = 2 * std::sin(omega / 2);
    k[0] = chord * len(cross(n, axes.x));
    k[1] = chord * len(cross(n, axes.y));
    k[2] = chord * len(cross(n, axes.z));
  }
  const Vec3 c = 0.5 * (bmin + bmax);
  const Vec3 e = 0.5 * (bmax - bmin);
  // Upper bound on the distance of any box point from the body origin, plus half the step. It is
  // longer than the true corner distance unless c and e line up.
  const double r = len(e) + len(c) + step_m / 2;
  math::SweptBox box;
  box.c = a.position + rotate(a.rotation, c);
  box.a0 = axes.x;
  box.a1 = axes.y;
  box.a2 = axes.z;
  box.e0 = e.x + r * k[0] + 1e-5;
  box.e1 = e.y + r * k[1] + 1e-5;
  box.e2 = e.z + r * k[2] + 1e-5;
  box.d = (b.position + rotate(b.rotation, c)) - box.c;
  return box;
}

RigPathResult<SweptPath> sweep_rig(std::span<const native::LaneCurve> curves, double start_t, const SweepScope& scope,
                                   std::span<const RigBody> bodies, const RigMetadataInput& metadata, double shift) {
  // Admission.
  if (!std::isfinite(scope.speed_ms) || !std::isfinite(start_t) || !std::isfinite(shift)) {
    return rig_path_error(RigPathErrorKind::NonfiniteRigGeometry);
  }
  if (!(std::abs(shift) <= kMaxSweepShiftM)) return rig_path_error(RigPathErrorKind::HorizonOrShiftBudget);
  // A negative speed counts as standing still, which gives the minimum horizon of 12 m.
  const double v = std::max(scope.speed_ms, 0.0);
  const double horizon = sweep_horizon_m(v);
  // The horizon grows with the square of the speed: 25 m/s gives 162.5 m, and the 500 m limit is
  // passed at about 46.6 m/s.
  if (horizon > kMaxSweepHorizonM) return rig_path_error(RigPathErrorKind::HorizonOrShiftBudget);
  if (!metadata || metadata->game_id != scope.game_id || metadata->game_process_id != scope.game_process_id ||
      metadata->session_id != scope.session_id) {
    return rig_path_error(RigPathErrorKind::MetadataUnavailable);
  }
  // The file's configuration against the one the scope was taken with.
  if (scope.rig_metadata_seq && *scope.rig_metadata_seq != metadata->config_seq) {
    return rig_path_error(RigPathErrorKind::ConfigurationChanged);
  }
  if (bodies.empty() || bodies.size() > kMaxRigUnits) return rig_path_error(RigPathErrorKind::IncompletePhysicalRig);
  // Only present units count, the same ones pair_units collects, so its indexing stays in range.
  const auto present = std::count_if(metadata->units.begin(), metadata->units.end(), [](const auto& u) { return u.present; });
  if (static_cast<std::size_t>(present) != bodies.size()) {
    return rig_path_error(RigPathErrorKind::IncompleteConfiguration);
  }
  auto paired = pair_units(bodies, *metadata);
  if (!paired) return util::unexpected(paired.error());
  std::vector<SweepUnit>& units = *paired;

  SweptPath result;
  for (const SweepUnit& u : units) result.wheel_points.push_back(u.wheels_world);

  const SweepUnit& truck = units[0];
  auto start = start_parameter(curves, start_t, shift, truck.measured.position);
  if (!start) return util::unexpected(start.error());
  start_t = *start;

  auto sampled = sample_selected_path(curves, start_t, horizon, shift);
  if (!sampled) return util::unexpected(sampled.error());
  const SelectedPath& path = *sampled;
  const Vec3 p0 = point_at(path, 0);
  Convergence conv;
  conv.offset = truck.measured.position - p0;
  const double covered = path.covered_m;

  // Off-path test against the lane start and the path's first point.
  const auto c = shm::lane_curve_point(curves[0].geometry, start_t, 0.0);
  if (!c) return no_curve_error();
  double off;
  {
    const double ex = p0.x - c->x, ez = p0.z - c->z;
    const double tx = truck.measured.position.x - c->x, tz = truck.measured.position.z - c->z;
    const double ee = ex * ex + ez * ez;
    // Without a shift the first path point lies on the lane centre and plain distance is used.
    // With a shift, distance is measured to the line between both points: at a 3.5 m shift, a
    // truck 1.75 m over towards the target has off = 0, so one midway through the change is not
    // taken for off the path.
    if (ee <= 1e-10) {
      off = std::hypot(tx, tz);
    } else {
      const double g = std::clamp((tx * ex + tz * ez) / ee, 0.0, 1.0);
      off = std::hypot(tx - g * ex, tz - g * ez);
    }
  }
  const Vec3 tb_min = truck.bounds_min, tb_max = truck.bounds_max;
  // A lone vehicle over 10.5 m on an unshifted path gets wider start limits and the separate along
  // and lateral fade.
  conv.single_long = shift == 0 && units.size() == 1 && tb_max.z - tb_min.z > kSingleLongVehicleLengthM;
  const double near = conv.single_long ? 1.95 : 1.35;
  const double far = conv.single_long ? 2.4 : 1.75;
  const double slow = conv.single_long ? 10.5 : 2.0;
  const double min_cos = conv.single_long ? 0.882947592858927 : 0.9396926207859084;
  auto t0 = tangent_at(path, 0);
  if (!t0) return rig_geometry_error(t0.error().kind);
  conv.start_tangent = *t0;
  const Vec3 f = forward_of(truck.measured.rotation);
  const double dy = std::abs(conv.offset.y);
  // Height off by more than 1.5 m always fails. Between near and far the truck is still accepted,
  // but only when slow, level with the path, unshifted and pointing along it within about 20
  // degrees, or 28 for a single long vehicle.
  if (dy > 1.5 || (off > near && (dy > 0.35 || v > slow || shift != 0 || off > far || dot(f, *t0) < min_cos))) {
    return rig_path_error(RigPathErrorKind::TractorOutsidePath);
  }
  result.rejoin = off > near;

  // Path frame at the start.
  const Vec3 n_raw = cross(*t0, Vec3{0, 1, 0});
  const double nl = len(n_raw);
  // The cross product with the vertical vanishes when the path starts straight up or down, leaving
  // no side direction.
  if (!(nl >= 1e-9) || !std::isfinite(nl)) return rig_geometry_error(GeometryErrorKind::DegenerateRigDirection);
  const Vec3 side = (1.0 / nl) * n_raw;
  const Vec3 up_raw = cross(side, *t0);
  const double ul = len(up_raw);
  if (!(ul >= 1e-9) || !std::isfinite(ul)) return rig_geometry_error(GeometryErrorKind::DegenerateRigDirection);
  const Vec3 up = (1.0 / ul) * up_raw;

  // Ground extension: lower each box floor to 0.05 m above the path plane through its start.
  for (SweepUnit& u : units) {
    const Axes ax = rotation_axes(u.measured.rotation);
    const double cy = dot(ax.y, up);
    // h below is divided by cy, so a unit tilted more than about 37 degrees from the path's up
    // direction is refused.
    if (!(cy >= kMinSupportUp)) return rig_path_error(RigPathErrorKind::SupportOrientationUnknown);
    const double cx = dot(ax.x, up), cz = dot(ax.z, up);
    // Lowest contribution of the box's x and z corners along up, so the tilted box's deepest
    // corner decides the floor.
    const double s = std::min(u.bounds_min.x * cx, u.bounds_max.x * cx) + std::min(u.bounds_min.z * cz, u.bounds_max.z * cz);
    const double h = (kFloorAbovePathM - dot(u.measured.position - p0, up) - s) / cy;
    // For a level unit whose origin is 1 m above the path, h is -0.95; a floor at -0.6 is then
    // lowered by 0.35. A floor already below h stays and the extension is 0.
    u.ground_extension = std::max(u.bounds_min.y - h, 0.0);
    u.extended_min = {u.bounds_min.x, std::min(u.bounds_min.y, h), u.bounds_min.z};
  }

  // Couplers: each trailer's hitch point in the frame of the unit ahead.
  for (std::size_t k = 1; k < units.size(); ++k) {
    SweepUnit& u = units[k];
    const SweepUnit& ahead = units[k - 1];
    const Vec3 trailer_hook = u.measured.position + rotate(u.measured.rotation, u.hook);
    if (k == 1) {
      const Vec3 truck_hook = ahead.measured.position + rotate(ahead.measured.rotation, ahead.hook);
      if (len(truck_hook - trailer_hook) > kMaxCouplerMismatchM) {
        return rig_path_error(RigPathErrorKind::IncoherentCoupler);
      }
      // The truck's own hook is the hinge, so a mismatch of up to 0.75 m is pulled shut in the
      // first step.
      u.coupler = ahead.hook;
    } else {
      // Behind the first trailer the hitch is taken from the measured poses, so these joints start
      // without any gap.
      u.coupler = rotate_inverse(ahead.measured.rotation, trailer_hook - ahead.measured.position);
    }
  }

  // Convergence lengths.
  const double sl = std::hypot(t0->x, t0->z);
  if (sl > 1e-6) {
    conv.sx = t0->x / sl;
    conv.sz = t0->z / sl;
  }
  conv.along = conv.offset.x * conv.sx + conv.offset.z * conv.sz;
  // Positive to the right of the start direction: heading (0, -1) with an offset of x = 1 gives
  // lateral = 1.
  conv.lateral = conv.sx * conv.offset.z - conv.offset.x * conv.sz;
  // Grows with speed between a floor and 14 m: at 10 m/s it is 8.5 m, or 9.5 m when rejoining.
  conv.lateral_blend = std::max(std::min(0.85 * v, 14.0), result.rejoin ? 9.5 : 6.5);
  // A shifted path is approached over 3.5 seconds of travel, so 35 m at 10 m/s, but never under
  // the floor.
  conv.blend = std::max(result.rejoin ? 8.0 : 4.0, shift != 0 ? 3.5 * v : 4.0);

  // Stepping.
  const RigStepper stepper(path, conv, units);
  std::vector<RigPose> current;
  for (const SweepUnit& u : units) current.push_back(u.measured);
  double y = 0;
  while (y < covered - 1e-7) {
    // Steps are finer over the first 35 m, and the last one is cut to end on the covered length.
    double step = std::min(y < 35 ? 0.5 : 1.0, covered - y);
    std::vector<RigPose> next;
    for (;;) {
      // Each attempt starts again from the same current poses, so a step that was too long leaves
      // no trace.
      auto poses = stepper.poses_at(y + step, current);
      if (!poses) return util::unexpected(poses.error());
      double worst = 0;
      for (std::size_t i = 0; i < units.size(); ++i) {
        worst = std::max(worst, rotation_angle(current[i].rotation, (*poses)[i].rotation));
      }
      if (!(worst > kMaxRotationPerStep)) {
        next = std::move(*poses);
        break;
      }
      // One unit turning more than 3 degrees halves the step for the whole rig. From 0.5 m, seven
      // halvings reach 0.0039 m; the eighth falls below 0.002 m and fails.
      step /= 2;
      if (step < kMinStepM) return rig_path_error(RigPathErrorKind::ArticulationBound);
    }
    SweepStep out;
    out.start_m = y;
    out.end_m = y + step;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const SweepUnit& u = units[i];
      // Each unit gives two boxes for the same motion: the outer one with the floor lowered to the
      // road, the inner one with the measured bounds.
      SweptSegment outer = make_segment(current[i], next[i], u.extended_min, u.bounds_max, step);
      outer.ground_extension_m = u.ground_extension;
      outer.inner = std::make_unique<SweptSegment>(make_segment(current[i], next[i], u.bounds_min, u.bounds_max, step));
      out.segments.push_back(std::move(outer));
    }
    result.steps.push_back(std::move(out));
    // Checked after the push, so exactly kMaxSweepSteps steps pass and one more fails the whole
    // sweep.
    if (result.steps.size() > kMaxSweepSteps) return rig_path_error(RigPathErrorKind::SegmentBudget);
    y += step;
    current = std::move(next);
  }
  result.swept_m = y;
  result.curves_used = path.curves_used;
  result.horizon_m = horizon;
  result.sweep_verified = true;
  result.rig_verified = true;
  // True when the path ran out first, such as 80 m of lane for a 162.5 m horizon. That is reported
  // as a flag, not as an error.
  result.short_of_horizon = y < horizon - 1e-5;
  result.model = kSweepModel;
  return result;
}

// Only the text of a failure reaches the caller; its kind is lost here.
SweptPath sweep_rig_or_message(std::span<const native::LaneCurve> curves, double start_t, const SweepScope& scope,
                               std::span<const RigBody> bodies, const RigMetadataInput& metadata, double shift) {
  auto swept = sweep_rig(curves, start_t, scope, bodies, metadata, shift);
  if (swept) return std::move(*swept);
  SweptPath failed;
  failed.error = rig_path_error_text(swept.error());
  return failed;
}

}  // namespace drovara::collision::path
