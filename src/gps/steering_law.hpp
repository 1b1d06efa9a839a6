#pragma once
// The steering law: the lane path ahead of the truck into one steering value in [-1, 1]
// (positive left) and a status word. A geometric lookahead controller with a curvature
// feed-forward, heading and lateral feedback, yaw-rate damping and corrections for long rigs.
// Pure: no state, no I/O, so a failure has no after-effect.

#include <optional>
#include <span>
#include <string>

#include "config/tuning.hpp"
#include "native/lane_record.hpp"

namespace drovara::gps {

struct SteerContext {
  std::optional<double> yaw_rate;  // rad/s, positive turning left; absent when not measured
  double swing_length_m = 0;       // 0: derived from the wheelbase
  double wheelbase_m = 0;          // 0 or less: 4.0
  bool car_mode = false;
  bool path_complete = false;  // the chain ahead is connected and one base lookahead long
  bool fh_2024_mode = false;
  bool junction_hold = false;  // the caller still treats the truck as inside a junction
  // The trailer's kingpin (over the rear axle) to its axles, m; 0: no trailer, or none known.
  double trailer_axle_m = 0;
};

struct SteerCommand {
  double steer = 0;
  std::string status;  // "GPS STEER" or "LANE CHANGE"
};

namespace gps_drive {

// lanes[0] is the truck's lane, t0 the truck's parameter on it; heading in turns; lateral_target
// 0 follows the lane, otherwise it is the offset (positive right) of the lane being changed to.
// Reads only steer_deadband, lookahead_scale and feedback_gain_scale of the tuning.
native::NativeResult<SteerCommand> steer_along_lanes(std::span<const native::LaneCurve> lanes, double t0, double x,
                                                     double z, float heading, double speed, double lateral_target,
                                                     const SteerContext& context, const config::TuningConfig& tuning);

// The same with the default tuning but no deadband, for callers that must not depend on the
// live tuning file.
native::NativeResult<SteerCommand> steer_with_default_tuning(std::span<const native::LaneCurve> lanes, double t0,
                                                             double x, double z, float heading, double speed,
                                                             double lateral_target, const SteerContext& context);

// The length (m) of the S-curve of a lane change by `offset_m` at `speed` with `room_m` of path
// ahead: long enough for a gentle change, within the room. In a bend whose own lateral
// acceleration is `bend_accel` (m/s²) the change is gentler still, so the two together stay mild.
double lane_change_length(double offset_m, double speed, double room_m, double bend_accel = 0);
// The same for a change that starts at parameter `t0` of `lane`, in whatever bend the lane makes
// there: the length the change is steered along, so whoever times the change times that one.
double lane_change_length_from(const native::LaneCurve& lane, double t0, double offset_m, double speed,
                               double room_m);
// The offset (m, from the lane the change started on) the law aims at one lookahead ahead, for a
// truck `cross` m to the side of that lane on a change of `length` m.
double lane_change_aim(double cross, double offset_m, double lookahead, double length);

// The lateral aim (m, positive right of the lane) of the truck's rear axle in a junction bend of
// path curvature `path_k` (positive left) for a tractor of `wheelbase_m` whose trailer's axles
// are `trailer_axle_m` behind the kingpin: towards the outside, so that the tractor's front and
// the trailer's inner wheels stay about equally inside the lane, with the front kept near it.
double trailer_junction_aim(double path_k, double wheelbase_m, double trailer_axle_m);
// The same aim on a road bend, sized by the bend ahead: by the larger of the path's curvature
// over the lookahead (`path_k`) and over the stretch past the target (`beyond_k`), scaled by the
// square of what the stretch past the target keeps of it. So the swing begins before the bend
// and is taken back before it ends. Out of a bend the other way it grows only as the path over the lookahead
// and the curvature the rig turns at (`turning_k`) come round, so an S-bend's reversal never
// throws the cab across. The front axle stays within 0.2 m of the lane centre.
double trailer_bend_aim(double path_k, double turning_k, double beyond_k, double wheelbase_m, double trailer_axle_m);

// The lookahead shortened for a bending path; `swing` is how far the rig's rear swings.
double shorten_lookahead_in_curves(std::span<const native::LaneCurve> lanes, double t0, double lookahead, double swing);

// Curvature (1/m, positive left) of the path over the next 4 m from the truck's lane point (its
// point and unit tangent on lanes[0] at t0); 0 when it cannot be measured.
double curvature_ahead(std::span<const native::LaneCurve> lanes, double t0, const shm::CurveSample& lane_point);

}  // namespace gps_drive
}  // namespace drovara::gps
