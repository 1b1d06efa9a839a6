#pragma once
// How close the vehicle is to the edge of its grip and stability, from one telemetry frame: the
// dynamics sample, the stability factor and the handling envelope that the curve caps and the
// braking towards curves use.

#include <optional>

#include "native/g_meter.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive {

// The G-meter reading is part of the traffic snapshot from game memory.
using native::GMeterReading;

struct VehicleDynamicsSample {
  double roll_risk = 0;   // turns
  double slip_angle = 0;  // rad
  double long_accel = 0;  // m/s^2, absolute
  bool wipers_on = false;
  double grip_factor = 1;  // 0.856..1
};

struct HandlingEnvelope {
  double dynamic_curve_lat = 0;  // m/s^2 the vehicle may use in curves now
  double entry_decel = 0;        // m/s^2 braking towards an ordinary curve
  double second_decel = 0;       // m/s^2, lower, for sharp curves
  double roll_risk = 0;
  double slip_angle = 0;
  bool wipers_on = false;
};

// What the envelope needs besides the frame.
struct VehicleKind {
  bool coach = false;
  bool car = false;  // the active vehicle profile is the car profile
};

namespace autopilot {

// The lateral acceleration (m/s²) the curve slowdowns allow: what the vehicle's grip and
// stability give now, never more than the user's cornering setting (`curve_lat_accel`).
double curve_lateral_limit(double envelope_lat, double user_lat);

VehicleDynamicsSample sample_vehicle_dynamics(const shm::TelemetrySnapshot& frame);

// min(roll factor, slip factor) of one sample, not smoothed.
double sample_stability(const VehicleDynamicsSample& sample, bool coach);

// The worst G-meter reading relative to its red limits (lateral and longitudinal axes).
double worst_gmeter_ratio(const GMeterReading& reading);

// The stability factor after one tick: drops at once, recovers at 0.1 per second, in [0.48, 1].
double next_stability_factor(double previous, const VehicleDynamicsSample& sample, bool coach,
                             const std::optional<GMeterReading>& gmeter, double dt);

// `trailer_length_m` is the rig's reach behind the head unit, 0 when unknown.
HandlingEnvelope handling_envelope(const shm::TelemetrySnapshot& frame, VehicleKind kind,
                                   const std::optional<GMeterReading>& gmeter, double trailer_length_m,
                                   double stability_factor);

// One step of the yaw-rate filter; 0 when the yaw rate is not available.
double filter_yaw_rate(double filtered, const shm::TelemetrySnapshot& frame, double dt);

}  // namespace autopilot
}  // namespace drovara::drive
