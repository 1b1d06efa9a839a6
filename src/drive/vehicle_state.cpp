/*
 * Turns one telemetry frame into how hard the vehicle may corner and brake at this moment. In each
 * tick, vehicle_state filters the yaw rate, samples the dynamics and moves the stability factor,
 * then hands the new factor to the envelope, so a loss of stability lowers the curve limit in the
 * same tick. The functions keep no state themselves: the previous yaw rate and factor arrive with
 * the inputs and the new ones leave in the output. Coaches follow their own limits, which a
 * G-meter reading can tighten; cars and trucks ignore the meter.
 */
#include "drive/vehicle_state.hpp"

#include <algorithm>
#include <cmath>

#include "drive/coach_comfort.hpp"
#include "drive/step_sections.hpp"
#include "util/plane_math.hpp"

namespace drovara::drive {
namespace {

// The channel's value when the game delivers it and it is a number.
std::optional<double> channel(const shm::TelemetrySnapshot& f, std::string_view name, double value) {
  if (!shm::telemetry_field_available(f, name) || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Full stability up to a small roll, then a straight ramp, then a fixed low value. A truck at
// 0.057 gets 1 - 0.42 * 0.015 / 0.03 = 0.79; its ramp ends at 0.58 and anything past 0.072 gets
// 0.5.
double roll_factor(double roll_risk, bool coach) {
  if (coach) {
    if (roll_risk <= 0.048) return 1.0;
    if (roll_risk <= 0.075) return 1.0 - 0.4 * (roll_risk - 0.048) / 0.027;
    return 0.52;
  }
  if (roll_risk <= 0.042) return 1.0;
  if (roll_risk <= 0.072) return 1.0 - 0.42 * (roll_risk - 0.042) / 0.03;
  return 0.5;
}

// Same shape as the roll factor: 0.075 rad gives 1 - 0.45 * 0.03 / 0.06 = 0.775. The last value,
// 0.48, is also the floor of next_stability_factor.
double slip_factor(double slip_angle) {
  if (slip_angle <= 0.045) return 1.0;
  if (slip_angle <= 0.105) return 1.0 - 0.45 * (slip_angle - 0.045) / 0.06;
  return 0.48;
}

// A reading with any other source counts as no reading, so the coach falls back to its fixed
// figures.
bool gmeter_read(const std::optional<GMeterReading>& g) { return g && g->source == 1; }

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

namespace autopilot {

double curve_lateral_limit(double envelope_lat, double user_lat) {
  // A NaN setting (never accepted by the settings file) leaves the envelope alone.
  return user_lat < envelope_lat ? user_lat : envelope_lat;
}

VehicleDynamicsSample sample_vehicle_dynamics(const shm::TelemetrySnapshot& f) {
  VehicleDynamicsSample s;
  const double roll = std::abs(channel(f, "roll", f.roll).value_or(0.0));
  const auto roll_rate = channel(f, "avel_z", f.avel_z);
  // The roll rate counts only once the roll itself exceeds 0.012: a roll of 0.03 with a rate of
  // 0.04 gives 0.03 + 0.01 = 0.04.
  s.roll_risk = roll + (roll > 0.012 && roll_rate ? 0.25 * std::abs(*roll_rate) : 0.0);
  const double speed = std::abs(static_cast<double>(f.speed_ms));
  // Below 6 m/s the slip angle stays 0, because a little sideways speed over a tiny forward speed
  // would look like a large slide. The bound also keeps the division away from zero.
  if (const auto lateral = channel(f, "lvel_x", f.lvel_x); lateral && speed >= 6.0) {
    s.slip_angle = std::atan(std::abs(*lateral) / speed);
  }
  s.long_accel = std::abs(channel(f, "lacc_z", f.lacc_z).value_or(0.0));
  s.wipers_on = shm::telemetry_field_available(f, "wipers") && shm::truck_flag(f, "wipers");
  if (const auto wear = channel(f, "wear_wheels", f.wear_wheels)) {
    // Wear up to 0.2 costs nothing; 0.6 gives 1 - 0.18 * 0.4 = 0.928 and full wear 0.856.
    s.grip_factor = 1.0 - 0.18 * std::clamp(std::clamp(*wear, 0.0, 1.0) - 0.2, 0.0, 0.8);
  }
  return s;
}

double sample_stability(const VehicleDynamicsSample& sample, bool coach) {
  return util::min_keeping_first(roll_factor(sample.roll_risk, coach), slip_factor(sample.slip_angle));
}

// Takes the largest of several views of each axis. With a lateral limit of 4, an acceleration of
// 3, a meter at 2 and a peak of 2.5, they are 0.6375, 0.5875 and 0.625, so 0.6375 counts. Limits
// below 0.5 are raised to 0.5, which keeps a zero limit out of the division.
double worst_gmeter_ratio(const GMeterReading& g) {
  const double lx = std::max(g.limits[0], 0.5);
  const double lz = std::max(g.limits[2], 0.5);
  const double ax = std::abs(g.accel[0]), az = std::abs(g.accel[2]);
  const double cx = std::abs(g.meter_now[0]), cz = std::abs(g.meter_now[2]);
  const double px = std::abs(g.meter_peak[0]), pz = std::abs(g.meter_peak[2]);
  return std::max({std::max(ax / lx, az / lz) * 0.85, (0.35 * ax + 0.65 * cx) / lx, (0.35 * az + 0.65 * cz) / lz,
                   std::max(cx, px) / lx, std::max(cz, pz) / lz});
}

double next_stability_factor(double previous, const VehicleDynamicsSample& sample, bool coach,
                             const std::optional<GMeterReading>& gmeter, double dt) {
  double f = sample_stability(sample, coach);
  if (coach && gmeter_read(gmeter)) {
    double g = 1.0;
    // A zone of 2 or more decides by itself, whatever the ratio says.
    if (gmeter->zone >= 2) {
      g = 0.6;
    } else {
      const double q = worst_gmeter_ratio(*gmeter);
      if (q >= 0.92) {
        g = 0.6;
      } else if (q > 0.72) {
        // A ratio of 0.82 is halfway up the ramp and gives 0.84. The meter can only lower the
        // factor, since the smaller value is taken below.
        g = 1.0 - 0.32 * std::clamp((q - 0.72) / 0.2, 0.0, 1.0);
      }
    }
    f = std::min(f, g);
  }
  // A drop is taken whole, a rise is timed: climbing from 0.6 back to 1.0 takes 4 seconds. A
  // negative dt counts as no time.
  const double next = f < previous ? f : previous + 0.1 * std::max(dt, 0.0);
  return std::clamp(next, 0.48, 1.0);
}

HandlingEnvelope handling_envelope(const shm::TelemetrySnapshot& f, VehicleKind kind,
                                   const std::optional<GMeterReading>& gmeter, double trailer_length_m,
                                   double stability_factor) {
  const VehicleDynamicsSample sample = sample_vehicle_dynamics(f);
  const double stability = sample_stability(sample, kind.coach);
  HandlingEnvelope e;
  e.roll_risk = sample.roll_risk;
  e.slip_angle = sample.slip_angle;
  e.wipers_on = sample.wipers_on;

  double base = 0, entry = 0, second = 0;
  if (!kind.coach) {
    if (kind.car) {
      base = 5.6, entry = 3.4, second = 2.2;
    } else if (shm::truck_flag(f, "trailer_connected") || trailer_length_m > 1.0) {
      const double mass_kg = f.job_cargo_mass_kg;
      // Cargo of 5 t or less gives 0, 25 t or more gives 1. At 15 t, m is 0.5 and base 3.625; an
      // unknown or zero mass is treated like 10 t.
      const double m = mass_kg > 0 && std::isfinite(mass_kg) ? std::clamp((mass_kg / 1000.0 - 5.0) / 20.0, 0.0, 1.0) : 0.25;
      base = 3.95 - 0.65 * m;
      if (f.job_special != 0) base -= 0.25;
      if (trailer_length_m > 9.0) base -= 0.15;
      entry = 2.5 - 0.4 * m;
      second = 1.45 - 0.25 * m;
    } else {
      base = 4.3, entry = 2.8, second = 1.75;
    }
    double divisor = 5.8;
    if (sample.wipers_on) {
      base *= 0.76, entry *= 0.8, second *= 0.8;
      // In the wet the same braking uses up a larger share of the grip.
      divisor = 4.2;
    }
    // Braking or accelerating leaves less grip for cornering. At 2.9 m/s² in the dry the load is
    // 0.5 and k 0.8625, so the curve limit falls by about 7 percent.
    const double load = std::min(0.8, std::max(0.0, sample.long_accel / divisor));
    const double k = std::max(0.55, 1.0 - 0.55 * load * load);
    e.dynamic_curve_lat =
        std::clamp(util::min_keeping_first(stability, stability_factor) * sample.grip_factor * base * std::sqrt(k), 1.85, 6.2);
  } else {
    double comfort = 1.0;
    if (!gmeter_read(gmeter)) {
      base = 3.2, entry = 1.45, second = 0.85;
    } else {
      const GMeterReading& g = *gmeter;
      // A lateral limit of 5 gives 2.9. The fallback 3.48 is 0.58 of the 6.0 that stands in for an
      // unreadable limit.
      const double zl = std::isfinite(g.limits[0]) ? std::clamp(g.limits[0], 1.5, 12.0) * 0.58 : 3.48;
      const double zz = std::isfinite(g.limits[2]) ? std::clamp(g.limits[2], 1.5, 12.0) : 6.0;
      base = std::clamp(zl, 1.15, 3.6);
      const double n = std::max({sample.long_accel, finite_or_zero(std::abs(g.meter_now[2])),
                                 finite_or_zero(std::abs(g.meter_peak[2]))}) /
                       zz;
      const double n_used = std::isinf(n) ? 0.0 : std::min(0.85, n);
      base *= std::sqrt(std::max(0.65, 1.0 - 0.35 * n_used * n_used));
      entry = std::clamp(0.34 * zz, 0.75, 2.05);
      second = std::clamp(0.24 * zz, 0.65, 1.45);
      if (g.zone >= 2) {
        comfort = 0.6;
      } else {
        // This ramp starts at 0.65, earlier than the 0.72 in next_stability_factor, so the
        // envelope shrinks before the factor does. A ratio of 0.765 gives 0.825.
        const double q = worst_gmeter_ratio(g);
        if (q >= 0.88) {
          comfort = 0.6;
        } else if (q > 0.65) {
          comfort = 1.0 - 0.35 * std::clamp((q - 0.65) / 0.23, 0.0, 1.0);
        }
      }
    }
    if (sample.wipers_on) {
      base = std::min(3.0, base * 0.84);
      entry *= 0.85;
      second *= 0.85;
    }
    const double lat = sample.grip_factor * base * std::min(std::min(comfort, stability), stability_factor);
    // A clamp would let a NaN through, so a result that is not finite becomes the lowest limit.
    e.dynamic_curve_lat = std::isfinite(lat) ? std::clamp(lat, 1.05, 4.2) : 1.05;
  }
  e.entry_decel = entry;
  e.second_decel = second;
  return e;
}

double filter_yaw_rate(double filtered, const shm::TelemetrySnapshot& f, double dt) {
  const auto yaw = channel(f, "avel_y", f.avel_y);
  if (!yaw) return 0.0;
  // At dt 0.1 the filter closes 0.4 of the gap; from 0.25 s on it takes the raw value.
  const double alpha = std::isinf(4.0 * dt) ? 0.0 : std::min(1.0, 4.0 * dt);
  return filtered + alpha * (*yaw - filtered);
}

}  // namespace autopilot

namespace sections {

VehicleStateOutput vehicle_state(const VehicleStateInputs& in, VehicleStateMemory& memory) {
  VehicleStateOutput out;
  out.yaw_rate = autopilot::filter_yaw_rate(in.yaw_rate, in.frame, in.dt);
  const VehicleDynamicsSample sample = autopilot::sample_vehicle_dynamics(in.frame);
  out.stability_factor = autopilot::next_stability_factor(in.stability_factor, sample, in.kind.coach, in.gmeter, in.dt);
  out.envelope = autopilot::handling_envelope(in.frame, in.kind, in.gmeter, in.trailer_length_m, out.stability_factor);
  out.gmeter_line = autopilot::gmeter_activity_line(memory.gmeter_log_key, in.kind.coach, in.gmeter, out.envelope);
  return out;
}

}  // namespace sections
}  // namespace drovara::drive
