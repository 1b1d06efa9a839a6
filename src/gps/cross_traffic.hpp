#pragma once
// The junction cross-traffic check: before the truck enters a junction on its route, the traffic
// that will cross its path inside the junction is predicted for 8 s and compared with the time
// the truck needs to pass. The per-tick wrapper adds a short hold after an unverified verdict, a
// commitment memory for a junction already cleared, and the learned launch acceleration.
// Pure functions over plain records, called on the loop thread only; nothing here locks.
//
// Lane fields use native's names: nav_id (navigation rule), nav_bit15 (navigation flag),
// junction (lies in a junction), cross_check (boundary exempt), prefab_lane (near-zone mark),
// curve_cap_exempt. Vehicle fields: footprints (bodies), predicted_path, chain_complete (may be
// swept with its motion), junction_flag (lane match), speed_known (velocity valid), parked
// (checked through its bodies only). The snapshot's partial flag marks an unusable snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/lane_curve.hpp"
#include "shm/snapshot.hpp"

namespace drovara::gps {

using TimeWindow = std::pair<double, double>;

// The crossing verdict; the field order is the order of its text form.
struct CrossingResult {
  double cap_ms = 0;  // m/s; 0 = stop
  double brake = 0;   // 0..1
  std::string state;  // "CHECK TRAFFIC" or "CROSS TRAFFIC"
  double stop_distance_m = 0;  // along the path from the truck's reference point
  std::string reason;
  std::optional<double> conflict_distance_m;  // 0.01 m
  std::optional<TimeWindow> npc_window_s;     // (enter, leave), s from now, 0.01
  std::optional<TimeWindow> player_window_s;  // (reach, clear), s from now, 0.01

  // A stop at distance d (m) from speed v (m/s), without conflict details.
  static CrossingResult failsafe(std::string_view state, std::string_view reason, double d, double v);

  friend bool operator==(const CrossingResult&, const CrossingResult&) = default;
};

// `CrossingResult { cap_ms: 3.0, ..., npc_window_s: Some((1.0, 2.5)), player_window_s: None }`.
std::string crossing_text(const CrossingResult& result);

namespace cross_traffic {

inline constexpr std::string_view kCheckTraffic = "CHECK TRAFFIC";  // unverified conflict or fail-safe
inline constexpr std::string_view kCrossTraffic = "CROSS TRAFFIC";  // height-verified conflict

namespace reasons {
inline constexpr std::string_view kIncompleteRig = "incomplete_rig";
inline constexpr std::string_view kUnknownMotion = "unknown_motion";
inline constexpr std::string_view kInvalidVelocity = "invalid_velocity";
inline constexpr std::string_view kInvalidFootprint = "invalid_footprint";
inline constexpr std::string_view kPredictedOverlap = "predicted_overlap";
inline constexpr std::string_view kControlBoundary = "control_boundary";
inline constexpr std::string_view kScanBudget = "scan_budget";
inline constexpr std::string_view kInvalidBody = "invalid_body";
inline constexpr std::string_view kUnavailableSnapshot = "unavailable_snapshot";
inline constexpr std::string_view kPathBudget = "path_budget";
inline constexpr std::string_view kConfirmingClear = "confirming_clear";
}  // namespace reasons

// Work bounds of one check.
inline constexpr std::size_t kMaxLanes = 64;
inline constexpr int kMaxStepsPerLane = 128;
inline constexpr int kMaxSteps = 512;
inline constexpr std::size_t kMaxSamples = 255;
inline constexpr std::size_t kMaxPathPoints = 33;
inline constexpr int kMaxPairs = 12000;
inline constexpr int kMaxNarrowTests = 512;

// A junction lane (non-empty tag) with navigation rule 0, the navigation flag clear and a class
// among 0, 10, 11, 12: traffic on it has no right of way over the truck's control boundary.
bool is_junction_lane(const native::LaneCurve& lane);
bool is_open_junction_lane(const native::LaneCurve& lane);

// True when every corner of every body lies more than x metres behind the truck (x in (0, 120]).
bool is_behind(const native::TrafficVehicle& vehicle, const shm::TelemetrySnapshot& telemetry, double x);

// The time window within [0, duration] in which the quadrilateral moving at `velocity` overlaps
// the rectangle from `start` along the unit `dir` for `length`, ±half_width across; none when it
// never does. Separating axes: the rectangle's two and the normals of the quadrilateral's edges.
std::optional<TimeWindow> corridor_window(const std::array<shm::Vec2, 4>& quad, shm::Vec2 velocity, shm::Vec2 start,
                                          shm::Vec2 dir, double length, double half_width, double duration);

// Seconds to cover `distance` from `speed`, accelerating at 6 m/s² up to max(speed, top).
double time_to_cover(double distance, double speed, double top);

// Keeps the windows whose start is at most `limit` (a NaN start is dropped); the order stays.
void retain_keys_up_to(std::vector<TimeWindow>& windows, double limit);
// Keeps the windows starting at 0, or, when x <= 1, at most 0.3; the order stays.
void retain_zero_or_small(std::vector<TimeWindow>& windows, double x);

}  // namespace cross_traffic

class CrossTrafficCheck {
 public:
  // The verdict for the junction ahead: none when no junction lane lies within the horizon or
  // nothing conflicts. Never fails: whatever cannot be evaluated is a fail-safe stop.
  // `lanes[0]` is the truck's lane and t0 its parameter on it; `committed` means the truck was
  // already cleared through this junction; `launch_accel` in m/s²; `cap` the other caps' minimum.
  static std::optional<CrossingResult> evaluate(const native::TrafficSnapshot& traffic,
                                                std::span<const native::LaneCurve> lanes, double t0,
                                                const shm::TelemetrySnapshot& telemetry, bool committed,
                                                double launch_accel, std::optional<double> cap);
};

namespace cross_traffic {

// A junction lane as read in one game session.
struct JunctionLaneKey {
  native::LaneCurve lane;
  std::uint64_t session_id = 0;
  std::uint32_t game_process_id = 0;
};

// Tolerant equality: geometry within millimetres, handles that differ only between the two
// standard lengths still match. `loose` also accepts a class change on an exempt open lane.
bool same_junction_lane(const JunctionLaneKey& a, const JunctionLaneKey& b, bool loose);
// A handle of length x is standard when it is a third of the lane's length or of its chord.
bool is_standard_handle(const native::LaneCurve& lane, double x);

struct RigSignature {
  std::string game_id;
  std::string truck_id;
  std::uint64_t session_id = 0;
  std::uint32_t game_process_id = 0;
  std::uint32_t config_seq = 0;
  std::uint32_t cargo_mass_bits = 0;  // the float's bits: compared exactly
  bool trailer_connected = false;
  bool job_active = false;
  bool job_cargo_loaded = false;
  friend bool operator==(const RigSignature&, const RigSignature&) = default;
};

struct LaunchEstimate {
  double time = 0;   // loop time when learned
  double accel = 0;  // m/s²
  double grade = 0;
  double wear = 0;
};

struct LaunchSample {
  bool grade_valid = false;
  double grade = 0;
  double time = 0;
  double speed = 0;
  bool low = false;  // speed in [0, 8) m/s
};

struct LaunchStep {
  double dt = 0, dv = 0, accel = 0;
};

// The rig's acceleration learned from the autopilot's own full-throttle launches on level road.
struct LaunchAccelEstimator {
  static constexpr std::size_t kMaxSteps = 40;
  std::optional<LaunchEstimate> estimate;
  std::optional<LaunchSample> previous;
  std::vector<LaunchStep> samples;  // oldest first
  double slow_time = 0;             // s below 0.5 m/s² in this launch
  std::optional<RigSignature> signature;
};

// Always within [0.6, 2.0] m/s²; 0.6 while nothing trustworthy is known.
double launch_accel_estimate(LaunchAccelEstimator& estimator, const shm::TelemetrySnapshot& telemetry,
                             std::span<const native::LaneCurve> lanes, double t0, double now,
                             std::optional<double> last_throttle, std::optional<double> last_brake);

struct CrossingCommitment {
  std::optional<JunctionLaneKey> key;
  std::vector<JunctionLaneKey> chain;  // the junction lanes following the key's lane
  double t0 = 0;
  double time = 0;
  bool committed = false;
};

struct CrossingHold {
  std::optional<JunctionLaneKey> key;
  CrossingResult result;
  double time = 0;
  double t0 = 0;
};

// One per controller, in the controller state; only update_crossing touches it.
struct CrossingMemory {
  LaunchAccelEstimator launch;
  CrossingCommitment commitment;
  CrossingHold hold;
};

inline constexpr double kHoldSeconds = 0.5;  // a "CHECK TRAFFIC" verdict is confirmed this long

// The tick's verdict. `cap` is the lowest of the tick's other caps, `now` the loop time (s),
// the last throttle and brake the commands sent on the previous tick. Never fails.
std::optional<CrossingResult> update_crossing(CrossingMemory& memory, const native::TrafficSnapshot& traffic,
                                              std::span<const native::LaneCurve> lanes, double t0,
                                              const shm::TelemetrySnapshot& telemetry, double now,
                                              std::optional<double> cap, std::optional<double> last_throttle,
                                              std::optional<double> last_brake);

}  // namespace cross_traffic
}  // namespace drovara::gps
