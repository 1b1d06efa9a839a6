#include "drive/brake_response.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace drovara::drive::braking {

namespace {

// The measured deceleration is smoothed over this time: a tick's speed step is noisy, a shift or a
// bump shows in it.
constexpr double kMeasureSmoothingS = 0.15;
// How fast what is learnt follows new samples (per second): the brakes' gain over a few seconds of
// braking, the other brakes' share over a second of coasting.
constexpr double kGainLearnRate = 1.2;
constexpr double kOtherLearnRate = 1.0;
// A gain sample needs this much pedal built up, held this steady, and some speed (a standing
// truck's brake gives no deceleration to learn from).
constexpr double kGainMinPedal = 0.12;
constexpr double kSettledPedalStep = 0.04;
constexpr double kLearnMinSpeed = 1.0;  // m/s
// Coasting: below these the pedals count as off.
constexpr double kPedalOff = 0.02;
constexpr double kThrottleOff = 0.01;
// The loop on the achieved deceleration: its gain (per second; slow beside the brakes' half second,
// or it pulses the pedal) and its reach either way.
constexpr double kCorrectionGain = 0.6;
constexpr double kMaxCorrection = 1.5;  // m/s²
// Without a demand the correction fades within about this time.
constexpr double kCorrectionFadeS = 0.5;

double approach(double value, double target, double rate, double dt) {
  return value + (target - value) * std::min(rate * dt, 1.0);
}

}  // namespace

void observe(BrakeResponse& r, const BrakeObservation& o) {
  if (!(o.dt > 0) || !std::isfinite(o.dt) || !std::isfinite(o.accel) || !std::isfinite(o.v) ||
      !std::isfinite(o.grade) || !std::isfinite(o.last_brake)) {
    return;
  }
  const double measured = -o.accel;
  r.filtered_decel = r.observed ? approach(r.filtered_decel, measured, 1.0 / kMeasureSmoothingS, o.dt) : measured;
  r.observed = true;
  const double pedal = std::clamp(o.last_brake, 0.0, 1.0);
  r.built_pedal = approach(r.built_pedal, pedal, 1.0 / r.delay_s, o.dt);

  const double apart_from_grade = r.filtered_decel - kGravity * o.grade;
  const bool rolling = o.v > kLearnMinSpeed;
  const bool coasting = o.last_throttle < kThrottleOff;
  if (rolling && coasting && pedal < kPedalOff && r.built_pedal < kPedalOff) {
    r.other_decel = approach(r.other_decel, apart_from_grade, kOtherLearnRate, o.dt);
  }
  const bool settled = std::fabs(pedal - r.built_pedal) < kSettledPedalStep;
  if (rolling && coasting && settled && r.built_pedal > kGainMinPedal) {
    const double sample = (apart_from_grade - r.other_decel) / r.built_pedal;
    if (std::isfinite(sample)) {
      r.full_pedal_decel = std::clamp(approach(r.full_pedal_decel, sample, kGainLearnRate, o.dt), kMinFullPedalDecel,
                                      kMaxFullPedalDecel);
    }
  }

  if (o.last_wanted > 0 && std::isfinite(o.last_wanted) && rolling && settled) {
    r.correction = std::clamp(r.correction + kCorrectionGain * (o.last_wanted - r.filtered_decel) * o.dt,
                              -kMaxCorrection, kMaxCorrection);
  } else if (!(o.last_wanted > 0)) {
    r.correction = approach(r.correction, 0.0, 1.0 / kCorrectionFadeS, o.dt);
  }
}

double pedal_for(const BrakeResponse& r, double wanted_decel, double grade) {
  if (!(wanted_decel > 0) || !std::isfinite(grade)) return 0.0;
  if (!std::isfinite(wanted_decel)) return 1.0;
  const double from_brake = wanted_decel + r.correction - kGravity * grade - r.other_decel;
  if (!(from_brake > 0)) return 0.0;
  return std::clamp(from_brake / r.full_pedal_decel, 0.0, 1.0);
}

double stop_decel(double v, double distance_m, double short_m, double delay_s) {
  if (!(v > 0)) return 0.0;
  const double way = distance_m - short_m - v * std::max(delay_s, 0.0);
  if (!(way > 0)) return std::numeric_limits<double>::infinity();
  return std::max(v * v / (2.0 * way), kStopFloorDecel);
}

double overspeed_decel(double v, double cap, double limit) {
  const double u = kOverspeedDecelGain * (v - cap);
  if (!std::isfinite(limit)) return std::isfinite(u) ? u : 0.0;
  const double n = limit * kLawFullDecel;
  const double lo = std::min(0.0, n), hi = std::max(0.0, n);
  return std::isfinite(u) ? std::clamp(u, lo, hi) : lo;
}

double grade_of_pitch(double pitch_turns) {
  if (!std::isfinite(pitch_turns)) return 0.0;
  return std::tan(pitch_turns * 2.0 * std::numbers::pi);
}

}  // namespace drovara::drive::braking
