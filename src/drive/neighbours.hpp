#pragma once
// The wiring of the autopilot runtime to the parts it reaches through interfaces: the control
// step, the traffic picture from game memory, the collision guard, the speed-sign worker, the
// service stops and the steering wheel, plus the GPS drive memory. Each has a stand-in that
// knows nothing (no traffic, no scan, no sign, no wheel) so the controller runs without them.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collision/collision_guard.hpp"
#include "collision/guard_tuning.hpp"
#include "collision/telemetry_scope.hpp"
#include "collision/verdict.hpp"
#include "gps/gps_drive_memory.hpp"
#include "native/lane_record.hpp"
#include "native/lane_view.hpp"
#include "native/traffic_picture.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"
#include "world/service_stop_planners.hpp"

namespace drovara::gps {
class GpsDrive;
}  // namespace drovara::gps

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

// ---- Produced below drive -----------------------------------------------------------------

// The traffic picture and its snapshot come from game memory; the verdict family and the guard
// from the collision guard. The names stay reachable here so drive code reads as before.
using native::LeadFollowRequest;
using native::LightAhead;
using native::NoTrafficPicture;
using native::PlayerLaneView;
using native::TrafficPicture;
using native::TrafficRequest;
using native::TrafficSnapshot;
using native::TrafficVehicle;

using collision::CollisionContact;
using collision::CollisionGuard;
using collision::CollisionVerdict;
using collision::CornerBox;
using collision::GuardScanStats;
using collision::GuardSwitches;
using collision::GuardTuning;
using collision::GuardTuningSlot;
using collision::NoCollisionGuard;
using collision::ObstacleCategory;
using collision::PrewarmKey;
using collision::RigTelemetryScope;
using collision::ScanOutcome;
using collision::SlowScanRecord;
using collision::WorldPoint;
using collision::guard_switches_from_env;
using collision::guard::telemetry_scope;

namespace guard {
using collision::guard::clone_scan_record;
using collision::guard::telemetry_scope;
}  // namespace guard

namespace autopilot {
using collision::scan_outcome_name;
}  // namespace autopilot

// ---- GPS drive record ---------------------------------------------------------------------

// The GPS drive's memory is also the runtime's record of it (status word, lane reason, blinker
// marks): one record, GPS route following's.
using gps::GpsDriveMemory;

// ---- Speed signs, service stops, wheel ----------------------------------------------------

class SpeedSigns {
 public:
  virtual ~SpeedSigns() = default;
  // Drops the pending job and the latest result; the next request is posted at once.
  virtual void reset() = 0;
  // The cap (m/s) from the signs ahead, +infinity when none applies. Posts a job at most every
  // 0.2 s and never blocks on one. vehicle_kind is "car" or "truck"; offset_ms is added to every
  // sign limit; now_s is the tick's time, used only for the posting interval.
  virtual double request_cap(const shm::TelemetrySnapshot& frame, std::string_view vehicle_kind,
                             double offset_ms, double now_s) = 0;
};

class NoSpeedSigns final : public SpeedSigns {
 public:
  void reset() override {}
  double request_cap(const shm::TelemetrySnapshot&, std::string_view, double, double) override {
    return std::numeric_limits<double>::infinity();
  }
};

// The fuel-stop and rest-stop planners and their per-tick directives come from the world module.
using world::FuelStopPlanner;
using world::RestStopPlanner;
using world::ServiceStopCandidate;
using world::ServiceStopDirective;
using world::ServiceStopDirectives;
using world::ServiceStopMode;
using world::ServiceStopPlanner;

class ServiceStops {
 public:
  virtual ~ServiceStops() = default;
  // Refreshes the world service-stop index when the game's map items changed.
  virtual void refresh_index(const shm::TelemetrySnapshot& frame) = 0;
  // The service-stop step: steps both planners and returns their directives, rest first. The
  // tick discards them while the driver drives; the control step uses them while engaged.
  virtual ServiceStopDirectives update(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t) = 0;
};

class NoServiceStops final : public ServiceStops {
 public:
  void refresh_index(const shm::TelemetrySnapshot&) override {}
  ServiceStopDirectives update(AutopilotState&, const shm::TelemetrySnapshot&, double) override { return {}; }
};

// ---- Arrival at the destination ----------------------------------------------------------

// What the arrival tracker tells the control step: a destination close ahead (arriving), the
// last metres on the remembered path (finishing) and the truck at the destination (arrived).
struct ArrivalReport {
  bool arriving = false;
  bool finishing = false;
  bool arrived = false;
};

class DestinationArrival {
 public:
  virtual ~DestinationArrival() = default;
  // Forgets the destination, its path and the arrival.
  virtual void reset() = 0;
  // Follows the route's end; may set the remaining distance of traffic.destination.
  virtual void track(const shm::TelemetrySnapshot& frame, TrafficSnapshot& traffic, double now) = 0;
  // Remembers the lane path ahead (from start_param on its first lane) to the route's end.
  virtual void capture_path(const shm::TelemetrySnapshot& frame, std::span<const native::LaneCurve> lanes,
                            double start_param, double now) = 0;
  // A steering value along the remembered path while it is fresh.
  virtual std::optional<double> steer(const shm::TelemetrySnapshot& frame, double now, std::string_view vehicle_kind) = 0;
  virtual ArrivalReport report() const = 0;
  // The remembered lane path to the destination; empty when none is held.
  virtual std::span<const native::LaneCurve> destination_lanes() const { return {}; }
};

// Never arrives.
class NoDestinationArrival final : public DestinationArrival {
 public:
  void reset() override {}
  void track(const shm::TelemetrySnapshot&, TrafficSnapshot&, double) override {}
  void capture_path(const shm::TelemetrySnapshot&, std::span<const native::LaneCurve>, double, double) override {}
  std::optional<double> steer(const shm::TelemetrySnapshot&, double, std::string_view) override { return std::nullopt; }
  ArrivalReport report() const override { return {}; }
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

// Starts steering-wheel readers; the stand-in finds no wheel.
class WheelReaderFactory {
 public:
  virtual ~WheelReaderFactory() = default;
  // A running reader, or none when no wheel can be read.
  virtual std::unique_ptr<WheelReader> start() = 0;
};

class NoWheelReaderFactory final : public WheelReaderFactory {
 public:
  std::unique_ptr<WheelReader> start() override { return nullptr; }
};

// ---- The set handed to a controller -------------------------------------------------------

struct DriveNeighbours {
  std::shared_ptr<ControlStep> control_step;
  std::shared_ptr<TrafficPicture> traffic;
  std::shared_ptr<CollisionGuard> guard;
  std::shared_ptr<SpeedSigns> speed_signs;
  std::shared_ptr<ServiceStops> service_stops;
  std::shared_ptr<DestinationArrival> arrival;
  // The route follower of GPS drive; none: GPS drive has no data (no stand-in).
  std::shared_ptr<gps::GpsDrive> gps_drive;
  std::shared_ptr<WheelReaderFactory> wheel_readers;

  // Puts a stand-in in every empty place.
  DriveNeighbours with_stand_ins() const;
};

}  // namespace drovara::drive
