#pragma once
// The volume the rig sweeps along the selected lane path up to its stopping horizon: the truck
// converges from its measured pose onto the path, each trailer follows as a single-track trailer
// hinged at its measured hook, and every step yields one swept box per unit.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collision/path/rig_pose.hpp"
#include "collision/path/selected_path.hpp"
#include "shm/rig.hpp"

namespace drovara::collision::path {

inline constexpr std::size_t kMaxRigUnits = 5;
inline constexpr std::size_t kMaxUnitWheels = 16;
inline constexpr std::size_t kMaxSweepSteps = 2048;
inline constexpr double kMaxSweepHorizonM = 500;
// The longest a scan runs before its verdict arrives: the guard scan's deadline, s.
inline constexpr double kLongestScanS = 0.45;
inline constexpr double kMaxSweepShiftM = 5.1;

// The stopping distance at `speed_ms` with its reaction allowance, m.
inline double stopping_reach_m(double speed_ms) {
  const double v = speed_ms > 0 ? speed_ms : 0.0;
  return v * v / 5 + 0.85 * v + 5;
}
// How far a sweep at `speed_ms` reaches: the stopping reach, plus the way driven while the scan
// that sweeps it runs (up to its deadline), since a verdict is used from where the truck is when
// it arrives, not from where the sweep began.
inline double sweep_horizon_m(double speed_ms) {
  const double v = speed_ms > 0 ? speed_ms : 0.0;
  const double reach = stopping_reach_m(v) + kLongestScanS * v;
  return reach > 12.0 ? reach : 12.0;
}
inline constexpr char kSweepModel[] = "measured-hook midpoint single-track; angular envelopes";

// One unit of the rig as measured in the game; the rotation as read, not normalised.
struct RigBody {
  Quat rotation;
  Vec3 position;
  Vec3 bounds_min;  // local frame
  Vec3 bounds_max;
  std::uint32_t index = 0;  // 0 the truck, then along the trailer chain
};

// The telemetry facts the sweep is made for.
struct SweepScope {
  std::string game_id;
  std::string truck_id;
  std::optional<std::uint32_t> rig_metadata_seq;
  double speed_ms = 0;
  std::uint64_t session_id = 0;
  std::uint32_t game_process_id = 0;
  bool trailer_connected = false;
};

struct SegmentSource {
  RigPose pose_start;
  RigPose pose_end;
  Vec3 bounds_min;
  Vec3 bounds_max;
  double step_m = 0;
};

// One unit over one step. `box` is its swept box at the start of the step.
struct SweptSegment {
  std::optional<SegmentSource> source;
  math::SweptBox box;
  double ground_extension_m = 0;  // how far the floor was lowered towards the road; 0 inside
  std::unique_ptr<SweptSegment> inner;  // the same box without the extension (outer segments)
};

struct SweepStep {
  std::vector<SweptSegment> segments;  // truck first, then trailers by index
  double start_m = 0;
  double end_m = 0;
};

struct SweptPath {
  std::vector<SweepStep> steps;
  std::vector<std::vector<Vec3>> wheel_points;  // per unit, world, at capture
  std::string model;
  std::optional<std::string> error;
  double swept_m = 0;
  std::uint64_t curves_used = 0;
  double horizon_m = 0;
  bool sweep_verified = false;
  bool rig_verified = false;
  bool rejoin = false;
  bool short_of_horizon = false;
};

// Metadata or the reason it is unavailable.
using RigMetadataInput = util::Result<shm::rig::RigMetadata>;

RigPathResult<SweptPath> sweep_rig(std::span<const native::LaneCurve> curves, double start_t, const SweepScope& scope,
                                   std::span<const RigBody> bodies, const RigMetadataInput& metadata, double shift);
// Always a path: on failure empty, with the error text and every flag false.
SweptPath sweep_rig_or_message(std::span<const native::LaneCurve> curves, double start_t, const SweepScope& scope,
                               std::span<const RigBody> bodies, const RigMetadataInput& metadata, double shift);

// The swept box of local bounds moving from pose a to pose b over `step_m`, grown by the angular
// envelope of the rotation between them.
math::SweptBox swept_box(const RigPose& a, const RigPose& b, Vec3 bounds_min, Vec3 bounds_max, double step_m);

}  // namespace drovara::collision::path
