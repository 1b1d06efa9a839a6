#pragma once
// The selected lane path ahead of the truck as a dense 3D polyline with cumulative lengths, and
// the point and tangent queries on it.

#include <cstdint>
#include <span>
#include <vector>

#include "collision/path/rig_path_error.hpp"
#include "native/lane_record.hpp"

namespace drovara::collision::path {

inline constexpr std::size_t kMaxSelectedCurves = 128;
inline constexpr std::size_t kMaxPathPoints = 10000;
inline constexpr double kPathSampleStepM = 0.1;

struct SelectedPath {
  std::vector<Vec3> points;       // shifted lane points; y the lane's ground height
  std::vector<double> distances;  // cumulative 3D length, first 0, strictly increasing
  double covered_m = 0;           // min(sampled length, horizon)
  std::uint64_t curves_used = 0;  // curves entered while sampling
};

// curves: the selection, the first holding the truck at `start_t`; `shift_m` moves every point
// sideways (the lane evaluation's positive side). Joints are tested on the unshifted lanes.
RigPathResult<SelectedPath> sample_selected_path(std::span<const native::LaneCurve> curves, double start_t,
                                                 double horizon_m, double shift_m);

// s clamped to the path; linear between the samples around it.
Vec3 point_at(const SelectedPath& path, double s);
// Unit tangent over a +-0.04 m window; "degenerate rig direction" where the path gives none.
math::GeometryResult<Vec3> tangent_at(const SelectedPath& path, double s);

}  // namespace drovara::collision::path
