#include "truck_dynamics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "util/json.hpp"

namespace drovara::tools {
namespace {

constexpr double kAirDensity = 1.2;  // kg/m^3

// The engine's speeds, rpm: idle; the end of the torque plateau, above which it gives its peak
// power; the governor's range, over which that power falls away to nothing.
constexpr double kIdleRpm = 600;
constexpr double kFullPowerRpm = 1300;
constexpr double kGovernorRpm = 1900, kCutOffRpm = 2300;
// The automated gearbox shifts up past this under drive, down below this; with the engine brake
// acting it keeps the engine at least this fast, as long as the lower gear stays below the limit.
constexpr double kUpshiftRpm = 1750, kDownshiftRpm = 1050;
constexpr double kEngineBrakeHoldRpm = 1500, kEngineBrakeLimitRpm = 2100;
// Pulling away the clutch slips the engine at this speed until first gear catches up.
constexpr double kPullAwayRpm = 1000;
constexpr double kStandstill = 0.3;  // m/s: below this, without throttle, the gearbox is in neutral

// The engine brake works between these speeds of the engine, reaching its rated power at the top.
constexpr double kEngineBrakeFromRpm = 900, kEngineBrakeRatedRpm = 2100;
// The engine's own drag with the throttle closed at 1500 rpm, W.
constexpr double kEngineDragW = 12'000;
// The retarder's torque falls with the propeller shaft's speed: nothing below the first speed,
// all it has above the second, m/s (5 and 25 km/h).
constexpr double kRetarderFadeFrom = 5 / 3.6, kRetarderFadeTo = 25 / 3.6;

// The game's cruise control closes its speed gap at this rate (1/s), on engine power only.
constexpr double kCruiseGain = 0.4;

// Air: the tanks' pressure when full, psi; what filling the chambers from empty to full uses; what
// the compressor makes up per second while the engine runs; and between which pressures the
// service brake goes from nothing to all it has.
constexpr double kAirFullPsi = 125;
constexpr double kAirPerApplicationPsi = 6;
constexpr double kCompressorPsiPerS = 0.8;
constexpr double kAirFullBrakePsi = 85, kAirNoBrakePsi = 40;

// The brakes' heat: capacity per kilogram of rig (more axles, more brakes), J/K, and how fast they
// shed heat standing and in the air stream, 1/s and 1/m.
constexpr double kBrakeHeatPerKg = 4.0;
constexpr double kBrakeCooling = 0.004, kBrakeCoolingPerMetre = 0.0002;
constexpr double kAmbientC = 20;

constexpr double kParkingDecel = 5.0;  // m/s^2 the spring brakes hold
// The wheels, the driveline and the engine turn as the truck moves: they take this share more
// force to speed up or slow down than the mass alone.
constexpr double kRotatingMassShare = 0.05;

std::string out_of_range(const FigureRange& r, double v) {
  return fmt::format("{} must be {} to {}, not {}", r.key, util::format_shortest(r.lo), util::format_shortest(r.hi),
                     util::format_shortest(v));
}

bool inside(const FigureRange& r, double v) { return v >= r.lo && v <= r.hi; }

}  // namespace

util::Status check_figures(const HeavyTruckFigures& f) {
  const std::pair<const FigureRange*, double> checked[] = {
      {&kMassRange, f.mass_kg / 1000},
      {&kPowerRange, f.power_kw},
      {&kBrakeDecelRange, f.brake_decel},
      {&kBrakeDeadRange, f.brake_dead_time_s},
      {&kBrakeBuildRange, f.brake_build_up_s},
      {&kRetarderStepsRange, static_cast<double>(f.retarder_steps)},
  };
  for (const auto& [range, value] : checked) {
    if (!inside(*range, value)) return util::fail(out_of_range(*range, value));
  }
  if (cargo_kg(f) < 0) {
    return util::fail(fmt::format("mass_t must be at least {} for this rig, its tractor and trailer empty",
                                  util::format_shortest((f.tractor_kg + f.trailer_kg) / 1000)));
  }
  return {};
}

HeavyTruck::HeavyTruck(HeavyTruckFigures figures) : f_(figures), air_psi_(kAirFullPsi) {}

void HeavyTruck::set_speed(double speed_ms) {
  v_ = std::max(0.0, speed_ms);
  // The gear a driver would be in at that speed: the lowest that keeps the engine below its
  // shift-up speed.
  gear_ = 0;
  if (v_ > kStandstill) {
    gear_ = 1;
    while (gear_ < f_.gears && rpm_in(gear_, v_) > kUpshiftRpm) ++gear_;
  }
  target_gear_ = gear_;
  shift_left_ = 0;
  rpm_ = gear_ > 0 ? std::max(kIdleRpm, rpm_in(gear_, v_)) : kIdleRpm;
}

void HeavyTruck::retarder_up() { retarder_level_ = std::min(retarder_level_ + 1, f_.retarder_steps); }
void HeavyTruck::retarder_down() { retarder_level_ = std::max(retarder_level_ - 1, 0); }
void HeavyTruck::set_retarder_level(int level) { retarder_level_ = std::clamp(level, 0, f_.retarder_steps); }

double HeavyTruck::ms_per_krpm(int gear) const {
  return f_.top_gear_ms_per_krpm / std::pow(f_.gear_spread, static_cast<double>(f_.gears - gear) / (f_.gears - 1));
}

double HeavyTruck::rpm_in(int gear, double v) const { return 1000 * v / ms_per_krpm(gear); }

double HeavyTruck::available_power_w(double rpm) const {
  double share = 1;
  if (rpm < kFullPowerRpm) share = std::max(rpm, kIdleRpm) / kFullPowerRpm;  // the torque plateau
  if (rpm > kGovernorRpm) share = std::max(0.0, (kCutOffRpm - rpm) / (kCutOffRpm - kGovernorRpm));
  return f_.power_kw * 1000 * share;
}

// One gear at a time, as the engine's speed leaves its band; first gear to pull away.
int HeavyTruck::wanted_gear(double drive_demand) const {
  const int g = std::max(gear_, 1);
  if (gear_ == 0 && v_ <= kStandstill) return drive_demand > 0 ? 1 : 0;
  const double rpm = rpm_in(g, v_);
  const bool braking_on_engine = engine_brake_on() && drive_demand <= 0;
  if (g < f_.gears && rpm > (braking_on_engine ? kEngineBrakeLimitRpm : kUpshiftRpm)) return g + 1;
  if (g > 1) {
    const double lower = rpm_in(g - 1, v_);
    if (rpm < kDownshiftRpm) return g - 1;
    if (braking_on_engine && rpm < kEngineBrakeHoldRpm && lower < kEngineBrakeLimitRpm) return g - 1;
  }
  return g;
}

void HeavyTruck::step(const HeavyTruckInputs& in, double dt) {
  const double m = f_.mass_kg;
  const double cos_slope = 1 / std::sqrt(1 + in.grade * in.grade), sin_slope = in.grade * cos_slope;
  HeavyTruckForces out;
  out.rolling = f_.rolling_coefficient * m * kGravity * cos_slope;
  out.aero = 0.5 * kAirDensity * f_.drag_area_m2 * v_ * v_;
  out.grade = m * kGravity * sin_slope;

  // The engine and the gearbox.
  const double engine_force_at = [&] {
    const double most = f_.driveline_efficiency * available_power_w(rpm_) / std::max(v_, 0.1);
    return std::min(f_.low_gear_force_n, most);
  }();
  throttle_ = in.engine ? std::clamp(in.throttle, 0.0, 1.0) : 0.0;
  if (in.engine && in.cruise) {
    // The game's cruise control: engine power for the resistances and the speed gap, never a brake.
    const double needed = m * kCruiseGain * (in.cruise_speed - v_) + out.rolling + out.aero + out.grade;
    throttle_ = std::max(throttle_, std::clamp(needed / std::max(engine_force_at, 1.0), 0.0, 1.0));
  }
  const double clutch = 1 - std::clamp(in.clutch, 0.0, 1.0);
  if (shift_left_ > 0) {
    shift_left_ -= dt;
    if (shift_left_ <= 0) {
      shift_left_ = 0;
      gear_ = target_gear_;
    }
  } else {
    const int wanted = wanted_gear(throttle_);
    if (wanted != gear_) {
      if (gear_ == 0 || wanted == 0) {
        gear_ = target_gear_ = wanted;  // into first, or out to neutral, standing
      } else {
        target_gear_ = wanted;
        shift_left_ = f_.shift_s;
      }
    }
  }
  const bool in_gear = gear_ > 0 && shift_left_ <= 0 && clutch > 0;
  if (in_gear && in.engine) {
    out.drive = throttle_ * engine_force_at * clutch;
    if (throttle_ < 0.05) {
      const double drag_w = kEngineDragW * rpm_ / 1500;
      double brake_w = 0;
      if (engine_brake_on()) {
        brake_w = f_.engine_brake_kw * 1000 *
                  std::clamp((rpm_ - kEngineBrakeFromRpm) / (kEngineBrakeRatedRpm - kEngineBrakeFromRpm), 0.0, 1.0);
      }
      const double speed = std::max(v_, 1.0);
      out.rolling += v_ > 0 ? drag_w / speed * clutch : 0;
      out.engine_brake = v_ > 0 ? std::min(brake_w / speed, f_.low_gear_force_n) * clutch : 0;
    }
  }
  // The retarder sits on the driveline behind the gearbox: it works with the engine off and
  // during shifts, its torque fading with the shaft's speed.
  if (f_.retarder_steps > 0 && retarder_level_ > 0 && v_ > 0) {
    const double fade = std::clamp((v_ - kRetarderFadeFrom) / (kRetarderFadeTo - kRetarderFadeFrom), 0.0, 1.0);
    const double top = std::min(f_.retarder_force_n, f_.retarder_kw * 1000 / std::max(v_, 0.1));
    out.retarder = top * fade * retarder_level_ / f_.retarder_steps;
  }

  // The service brake: the pedal reaches the chambers after the dead time, which then fill (and
  // empty) with the build-up's time constant, as far as the air in the tanks lets them act.
  clock_ += dt;
  pedal_line_.emplace_back(clock_, std::clamp(in.brake, 0.0, 1.0));
  double demand = 0;
  while (pedal_line_.size() > 1 && pedal_line_[1].first <= clock_ - f_.brake_dead_time_s + 1e-9) pedal_line_.pop_front();
  if (pedal_line_.front().first <= clock_ - f_.brake_dead_time_s + 1e-9) demand = pedal_line_.front().second;
  const double before = chamber_;
  chamber_ += (demand - chamber_) * (1 - std::exp(-dt / f_.brake_build_up_s));
  if (chamber_ > before) air_psi_ -= kAirPerApplicationPsi * (chamber_ - before);
  if (in.engine) air_psi_ = std::min(kAirFullPsi, air_psi_ + kCompressorPsiPerS * dt);
  air_psi_ = std::max(air_psi_, 0.0);
  const double air = std::clamp((air_psi_ - kAirNoBrakePsi) / (kAirFullBrakePsi - kAirNoBrakePsi), 0.0, 1.0);
  out.service_brake = chamber_ * air * f_.brake_decel * m;
  if (in.parking_brake) out.parking = kParkingDecel * m;

  // Moving, every brake and resistance opposes the motion; standing, they hold the truck against
  // what pushes it, up to what they have. The model's truck never rolls backwards.
  const double push = out.drive - out.grade - out.aero;
  const double hold = out.service_brake + out.engine_brake + out.retarder + out.rolling + out.parking;
  const double v0 = v_;
  const double inertia = m * (1 + kRotatingMassShare);
  if (v_ > 0) v_ = std::max(0.0, v_ + (push - hold) / inertia * dt);
  else v_ = std::max(0.0, (push - hold) / inertia * dt);
  a_ = (v_ - v0) / dt;

  // The brakes heat with the work they do and cool in the air stream.
  const double heat = out.service_brake * v0 * dt / (kBrakeHeatPerKg * m);
  brake_temp_c_ += heat - (brake_temp_c_ - kAmbientC) * (kBrakeCooling + kBrakeCoolingPerMetre * v0) * dt;

  if (gear_ > 0 && v_ < kStandstill && throttle_ <= 0) gear_ = target_gear_ = 0, shift_left_ = 0;
  if (!in.engine) rpm_ = 0;
  else if (gear_ == 0) rpm_ = kIdleRpm + (kPullAwayRpm - kIdleRpm) * throttle_;
  else rpm_ = std::clamp(rpm_in(gear_, v_), throttle_ > 0 ? kPullAwayRpm : kIdleRpm, kCutOffRpm);
  forces_ = out;
}

}  // namespace drovara::tools
