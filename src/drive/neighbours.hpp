#pragma once
// The subsystems around the autopilot runtime that are reached through interfaces: the control
// step, the traffic picture from game memory, the GPS drive record, the collision guard, the
// speed-sign worker, the service stops and the steering wheel. Each has a stand-in that knows
// nothing (no speed target, no traffic, no scan, no wheel) so the controller runs without them.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shm/lane_curve.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::drive {

struct AutopilotState;

// ---- Control step -------------------------------------------------------------------------

// The driving decision of one engaged tick. Runs on the loop thread with the state lock held.
class ControlStep {
 public:
  virtual ~ControlStep() = default;
  // Decides and sends the controls; may end the engagement through AutopilotState::disengage.
  virtual util::Status step(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t,
                            std::atomic<bool>& engaged) = 0;
  // The tick's target speed (m/s); none when no limit is known.
  virtual std::optional<double> speed_target(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                             double t) = 0;
  // The parking-brake securing step after a disengage hand-over.
  virtual void secure_parking_brake_after_drive(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                                double t) = 0;
  // Returns the control step's own per-drive memory to its start values.
  virtual void reset_drive() = 0;
  // The coach comfort guard: the brake to apply for a demand of `brake` over a step of dt
  // seconds (limiter_ms is the limiter speed, 0 while braking for a light or a vehicle).
  virtual double coach_comfort_brake(AutopilotState& /*state*/, const shm::TelemetrySnapshot& /*frame*/,
                                     double /*dt*/, double brake, double /*limiter_ms*/, bool /*red_braking*/) {
    return brake;
  }
  // Lowers the comfort guard's load memory by `amount`, never below 0.
  virtual void ease_coach_load(double /*amount*/) {}
};

// Knows no limit and sends nothing.
class NoControlStep final : public ControlStep {
 public:
  util::Status step(AutopilotState&, const shm::TelemetrySnapshot&, double, std::atomic<bool>&) override {
    return {};
  }
  std::optional<double> speed_target(AutopilotState&, const shm::TelemetrySnapshot&, double) override {
    return std::nullopt;
  }
  void secure_parking_brake_after_drive(AutopilotState&, const shm::TelemetrySnapshot&, double) override {}
  void reset_drive() override {}
};

// ---- Traffic picture (game memory) --------------------------------------------------------

struct LightAhead {
  std::string id;
  std::string state;  // "red", "red-amber", "green", ...
  double distance_m = 0;
};

// What the lead-vehicle follower is asked for while the driver drives.
struct LeadFollowRequest {
  double queue_gap_m = 0;
  double time_gap_s = 0;
  double min_gap_m = 0;
  double distance_m = 0;  // how far ahead it looks
  double speed_ms = 0;
};

class TrafficPicture {
 public:
  virtual ~TrafficPicture() = default;
  // The traffic light ahead of the truck in this frame, if the game memory shows one.
  virtual std::optional<LightAhead> light_ahead(const shm::TelemetrySnapshot& frame) = 0;
  // The state text of the light with this id, read from the frame's game process; none when it
  // cannot be read.
  virtual std::optional<std::string> light_state_by_id(const shm::TelemetrySnapshot& /*frame*/,
                                                       std::string_view /*id*/) {
    return std::nullopt;
  }
  // The lead-vehicle follower's brake (0 to 1) for the vehicles ahead.
  virtual double lead_vehicle_brake(const shm::TelemetrySnapshot& /*frame*/, const LeadFollowRequest& /*request*/) {
    return 0.0;
  }
};

class NoTrafficPicture final : public TrafficPicture {
 public:
  std::optional<LightAhead> light_ahead(const shm::TelemetrySnapshot&) override { return std::nullopt; }
};

// ---- GPS drive record ---------------------------------------------------------------------

struct GpsDriveState {
  std::string status = "ARMED";  // capital status word: "ARMED", "GPS STEER", "NO LANE", ...
  std::string lane_reason;
  double steer_decay = 0;  // decaying steering term; the red-light stop sets it to 0
  bool left_blinker_mark = false;  // the GPS drive asked for an indicator on this side
  bool right_blinker_mark = false;

  // Back to the defaults (a vehicle part, once there is one, is kept).
  void reset() {
    status = "ARMED";
    lane_reason.clear();
    steer_decay = 0;
    left_blinker_mark = false;
    right_blinker_mark = false;
  }
};

// ---- Collision guard ----------------------------------------------------------------------

enum class ScanOutcome : std::uint8_t { Clear, Blocked, Limited, Unavailable, Unsupported };

enum class ObstacleCategory : std::uint8_t {
  RoadSupport,
  Cone,
  Barrier,
  WorkZoneSign,
  ParkedOrDynamicVehicle,
  DynamicObstacle,
  StaticObstacle,
};

// A box given by its four corner points in the horizontal plane (x, z), world metres.
using CornerBox = std::array<shm::Vec2, 4>;

struct WorldPoint {
  double x = 0;
  double y = 0;
  double z = 0;
};

// Where a rig body touches an obstacle along the swept path.
struct CollisionContact {
  std::uint32_t body_index = 0;
  double segment_start_m = 0;
  std::string geometry;  // kind of obstacle geometry that was hit
  std::optional<std::array<WorldPoint, 3>> triangle;
  // Heights of the triangle's vertices above the floor of the body's box, metres.
  std::optional<std::array<double, 3>> triangle_above_box_floor_m;
};

// A guard verdict. A value type: copying it duplicates every text and list.
struct CollisionVerdict {
  ScanOutcome outcome = ScanOutcome::Clear;
  std::optional<double> cap_ms;
  std::optional<double> distance_m;
  std::optional<std::string> object_id;
  std::string reason;  // empty when the verdict gives none
  std::optional<ObstacleCategory> category;
  std::optional<std::string> diagnostic;
  std::optional<std::string> last_rejection;
  std::optional<std::string> scan_diagnostic;
  bool rejoin = false;
  std::vector<CornerBox> trailer_boxes;
  std::optional<CollisionContact> contact;
};

// The slow scan the guard keeps on record.
struct SlowScanRecord {
  double total_ms = 0;
  double rig_ms = 0;
  double scene_ms = 0;
  double sweep_ms = 0;
  double evaluate_ms = 0;
  std::uint64_t shape_count = 0;
  std::uint64_t segment_count = 0;
  std::uint32_t frame = 0;
  ScanOutcome outcome = ScanOutcome::Clear;
  std::optional<std::string> reason;
};

// The guard's scan counters.
struct GuardScanStats {
  std::uint64_t total_scans = 0;
  std::uint64_t slow_scans = 0;
  std::uint64_t race_retries = 0;
  double last_scan_ms = 0;
  std::optional<SlowScanRecord> last_slow_scan;
};

namespace guard {
// An independent copy of the verdict, every text and list duplicated.
inline CollisionVerdict clone_scan_record(const CollisionVerdict& verdict) { return verdict; }
}  // namespace guard

// The three guard numbers of the live tuning, behind their own lock: the guard's scan worker
// reads them without the state lock.
struct GuardTuning {
  double support_slope_cos2 = 0.82;
  double wheel_extension_max_m = 0.26;
  double native_support_clearance_m = 0.12;
  friend bool operator==(const GuardTuning&, const GuardTuning&) = default;
};

class GuardTuningSlot {
 public:
  void store(const GuardTuning& value) {
    std::lock_guard lock(mu_);
    value_ = value;
  }
  GuardTuning load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  GuardTuning value_;
};

// The guard's view of one frame.
struct RigTelemetryScope {
  std::string game_id;
  std::string truck_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t capabilities = 0;
  std::uint32_t rig_metadata_seq = 0;
  std::optional<double> pos_x, pos_y, pos_z;
  std::optional<double> heading;
  double speed_ms = 0;
  double nav_distance_m = 0;
  std::uint32_t frame = 0;
  bool trailer_connected = false;
};

RigTelemetryScope telemetry_scope(const shm::TelemetrySnapshot& frame);

// The 40 m grid cell of a standing truck for which static shapes were last prepared.
struct PrewarmKey {
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::int64_t cell_x = 0;
  std::int64_t cell_z = 0;
  friend bool operator==(const PrewarmKey&, const PrewarmKey&) = default;
};

class CollisionGuard {
 public:
  virtual ~CollisionGuard() = default;
  virtual bool scan_in_flight() const = 0;
  // Whether the previous static-shape preparation has ended (true when there was none).
  virtual bool prewarm_finished() const = 0;
  // Starts preparing the static shapes around the scope's position on a thread of its own that
  // is never joined; the previous one is let go without waiting.
  virtual void start_prewarm(const RigTelemetryScope& scope, double t) = 0;
  // Empties the per-drive scan state; without keep_jobs also drops the pending preparation.
  virtual void reset_drive_scan_state(bool keep_jobs) = 0;
  // The last rig capture with the scan statistics under "diagnostics"; a guard that has made
  // no capture reports status "unavailable".
  virtual util::Json rig_capture_json() const;
};

class NoCollisionGuard final : public CollisionGuard {
 public:
  bool scan_in_flight() const override { return false; }
  bool prewarm_finished() const override { return true; }
  void start_prewarm(const RigTelemetryScope&, double) override {}
  void reset_drive_scan_state(bool) override {}
};

// The guard's two switches as the environment sets them: a variable switches its part off only
// when it is exactly "0". DROVARA_PHYSICAL_GUARD off also switches the static-mesh part off.
struct GuardSwitches {
  bool physical = true;
  bool static_mesh = true;
};
GuardSwitches guard_switches_from_env();

// ---- Speed signs, service stops, wheel ----------------------------------------------------

class SpeedSigns {
 public:
  virtual ~SpeedSigns() = default;
  // Drops the pending job and the latest result; the next request is posted at once.
  virtual void reset() = 0;
};

class NoSpeedSigns final : public SpeedSigns {
 public:
  void reset() override {}
};

enum class ServiceStopMode : std::uint8_t { idle, snoozed, searching, approaching, pulling_in, arrived };

// The fields of a rest-stop or fuel-stop planner that the control operations write.
struct ServiceStopPlanner {
  bool auto_enabled = false;
  bool manual_armed = false;
  bool arrival_latch = false;
  ServiceStopMode mode = ServiceStopMode::idle;
  double snooze_until = 0;  // loop time; 0 means none
};

class ServiceStops {
 public:
  virtual ~ServiceStops() = default;
  // Refreshes the world service-stop index when the game's map items changed.
  virtual void refresh_index(const shm::TelemetrySnapshot& frame) = 0;
  // The service-stop step while the driver drives; its result is not used.
  virtual void update(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t) = 0;
};

class NoServiceStops final : public ServiceStops {
 public:
  void refresh_index(const shm::TelemetrySnapshot&) override {}
  void update(AutopilotState&, const shm::TelemetrySnapshot&, double) override {}
};

// A running steering-wheel reader; the control step starts one.
class WheelReader {
 public:
  virtual ~WheelReader() = default;
  // The steering value of a connected wheel read at most 0.15 s ago, else none.
  virtual std::optional<double> fresh_axis() const = 0;
  // Stops and joins the reader thread.
  virtual void stop() = 0;
};

// ---- The set handed to a controller -------------------------------------------------------

struct DriveNeighbours {
  std::shared_ptr<ControlStep> control_step;
  std::shared_ptr<TrafficPicture> traffic;
  std::shared_ptr<CollisionGuard> guard;
  std::shared_ptr<SpeedSigns> speed_signs;
  std::shared_ptr<ServiceStops> service_stops;

  // Puts a stand-in in every empty place.
  DriveNeighbours with_stand_ins() const;
};

}  // namespace drovara::drive
