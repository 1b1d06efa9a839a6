// Holding and cruise control: the driver's brake hold, the stop request with its creep to the
// line, the standstill hold, the throttle law and the game's cruise control, the GPS speed-hold
// shaping and the hard limiter.

#include "drive/longitudinal_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "drive/driving_helpers.hpp"
#include "drive/event_log.hpp"

namespace drovara::drive::longitudinal {
namespace {

constexpr double kHoldStandingSpeed = 0.5;     // a hold ends only after rolling above this
constexpr double kStandstillTarget = 0.3;      // targets below it ask for a standstill
constexpr double kStandstillBrake = 0.35;
constexpr double kStandstillSpeed = 0.4;
// The game's cruise control takes the speed of the moment as its set speed, so the engagement
// window is the offset it keeps: 0.5 km/h. A wider window lets a truck that approaches from below
// lock in low, and the set-speed steps cannot take back less than half a step.
constexpr double kEngageWindow = 0.5 / 3.6;
// Beyond half a cruise step a press brings the set speed closer; the margin keeps a set speed that
// the game reports in single precision from being stepped back and forth at exactly half a step.
constexpr double kCruiseStepMargin = 0.1 / 3.6;
constexpr double kCruiseOverspeed = 2.2222;    // 8 km/h above the target the cruise control is overruled
constexpr double kCreepSpeed = 1.2;
constexpr double kStrongGpsBrake = 0.59;

// GPS words under which the truck has no business being held on the parking brake.
constexpr std::array<std::string_view, 6> kStandstillReleaseWords = {"NO LANE",    "NO GAME",    "OFF ROUTE",
                                                                     "WAIT ROUTE", "CHECK LANE", "TAKE WHEEL"};
// GPS words under which the truck must not accelerate.
constexpr std::array<std::string_view, 8> kNoThrottleWords = {"NO LANE",  "NO DATA",   "RECHECK",    "NO ROUTE",
                                                              "OFF ROUTE", "NO PLAYER", "TAKE WHEEL", "LANE DEPARTURE"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

bool is_red(const std::optional<std::string>& light) { return light && (*light == "red" || *light == "red-amber"); }

class Law {
 public:
  Law(LongitudinalMemory& m, const config::Features& fe, const shm::TelemetrySnapshot& f, const LongitudinalTick& k,
      const config::Settings& settings, const config::TuningConfig& tuning)
      : m_(m), fe_(fe), f_(f), k_(k), settings_(settings), tuning_(tuning), s_(out_.shared),
        cruise_on_(f.cruise_control_ms > kCruiseOnAbove), parking_brake_(shm::truck_flag(f, "parking_brake")) {
    out_.shared = k.shared;
  }

  LongitudinalOutput run() {
    out_.brake_demand = k_.brake_demand;
    driver_override();
    if (k_.arrival_arrived) m_.standstill_held = std::fabs(k_.v) < kStandstillSpeed;
    if (k_.stop_requested) {
      stop_request();
    } else {
      if (fe_.auto_engine) release_parking_brake();
      if (holding() || k_.red_hold_engaged) {
        s_.speed_source = "hold";
        throttle_ = 0;
        brake_ = 0;
      } else {
        speed_law();
      }
    }
    if (k_.gps_speed_hold || k_.waiting_for_road_limit) gps_speed_hold();
    if (fe_.speed_limiter) limiter();
    if (k_.arrival_finishing) {
      m_.standstill_held = false;
      throttle_ = 0;
    }
    out_.throttle = throttle_;
    out_.brake = brake_;
    return out_;
  }

 private:
  // The hold counts only while the feature that makes it is on; the flag itself keeps its value.
  bool holding() const { return fe_.driver_override && s_.holding; }

  void end_hold() {
    s_.holding = false;
    m_.hold_rolling_since.reset();
    s_.recenter_grace_until = std::max(s_.recenter_grace_until, k_.now + tuning_.resume_recenter_grace_s);
    announce("resuming speed control");
  }

  void driver_override() {
    if (!fe_.driver_override) return;
    const double brake_max = k_.own_brake_max;
    const double throttle_max = k_.own_throttle_max;
    const bool braking = f_.input_brake > brake_max + kPedalMargin;
    const bool throttle_tap = f_.input_throttle > throttle_max + kPedalMargin;
    if (braking) {
      ++m_.brake_press_ticks;
      m_.hold_rolling_since.reset();
      if (m_.brake_press_ticks >= 2 && !s_.holding) {
        s_.holding = true;
        m_.speed_integral = 0;
        announce("you braked - holding (release brake or tap throttle to resume)");
      }
    } else {
      m_.brake_press_ticks = 0;
      if (s_.holding) {
        if (throttle_tap) {
          end_hold();
        } else if (f_.speed_ms <= kHoldStandingSpeed) {
          m_.hold_rolling_since.reset();
        } else {
          if (!m_.hold_rolling_since) m_.hold_rolling_since = k_.now;
          if (k_.now - *m_.hold_rolling_since >= tuning_.brake_resume_delay_s) end_hold();
        }
      }
    }
    if (!s_.holding && throttle_tap && !braking) {
      out_.brake_demand = 0;
      out_.pedals_in_charge = false;
    }
  }

  void switch_cruise_off(double min_interval_s) {
    if (cruise_on_) actions().press("cruiectrl", 0.15, min_interval_s);
  }

  void stop_request() {
    s_.speed_source = "hold";
    m_.speed_integral = 0;
    m_.cruise_engage_after = std::max(m_.cruise_engage_after, k_.now + 2.0);
    switch_cruise_off(1.2);
    brake_ = k_.stop_brake;
    throttle_ = 0;
    const bool red = is_red(k_.light_state);
    const bool may_creep = k_.stop_brake == 0 && !holding() && fe_.speed_control && !k_.red_hold_engaged &&
                           !parking_brake_ && !k_.traffic_partial && f_.input_brake <= 0.05 && k_.v >= 0 &&
                           (red || !k_.red_light_tracked);
    if (!may_creep) return;
    double creep = std::min(k_.target, kCreepSpeed);
    if (red) creep = std::min(creep, 0.6 * std::max(k_.light_distance_m - 8.0, 0.0));
    throttle_ = std::clamp(finite_or_zero((creep - k_.v) * 0.2), 0.0, 0.18);
  }

  // Moving off: the parking brake goes once the standstill latch has ended.
  void release_parking_brake() {
    if (k_.red_hold_engaged || s_.holding || !(k_.target > 0.5) || !parking_brake_ || m_.standstill_held) return;
    actions().press("parkingbrake", 0.15, 2.0, {Announce{"releasing parking brake"}});
  }

  void apply_parking_brake() {
    if (!fe_.auto_park || k_.stop_cap_active || parking_brake_) return;
    actions().press("parkingbrake", 0.15, 2.0,
                    {JournalApplied{"parking_brake", config::ControlValue{false}, config::ControlValue{true}}});
  }

  void speed_law() {
    if (!fe_.speed_control && !k_.waiting_for_road_limit) {
      throttle_ = 0;
      brake_ = 0;
      return;
    }
    // Waiting for a road limit the controller may only brake.
    if (k_.waiting_for_road_limit && k_.target >= std::max(k_.v, 0.0)) {
      throttle_ = 0;
      brake_ = 0;
      return;
    }
    if (k_.target < kStandstillTarget) {
      standstill();
      return;
    }
    m_.standstill_held = false;
    if (use_cruise_branch()) {
      cruise_branch();
    } else {
      throttle_law(false);
    }
  }

  void standstill() {
    m_.speed_integral = 0;
    switch_cruise_off(1.0);
    throttle_ = 0;
    brake_ = kStandstillBrake;
    if (fe_.gps_drive && one_of(k_.gps_word, kStandstillReleaseWords)) {
      m_.standstill_held = false;
      return;
    }
    if (std::fabs(k_.v) < kStandstillSpeed && !m_.standstill_held) {
      m_.standstill_held = true;
      announce("stopped - holding at standstill");
      apply_parking_brake();
    }
  }

  bool use_cruise_branch() const {
    const bool below_cruise = k_.target * 3.6 < settings_.min_cruise_kmh;
    if (!fe_.use_cruise_control || fe_.gps_drive || below_cruise) return false;
    return !(k_.fresh_lead_feed && fe_.adaptive_speed);
  }

  void cruise_branch() {
    const bool allowed = k_.now >= m_.cruise_engage_after;
    if (!cruise_on_ || !allowed) {
      throttle_law(allowed);
      return;
    }
    s_.speed_source = "cruise";
    const double tolerance = settings_.cruise_step_kmh / 3.6 * 0.5 + kCruiseStepMargin;
    if (f_.cruise_control_ms < k_.target - tolerance) {
      actions().press("cruiectrlinc", 0.15, 0.5);
    } else if (f_.cruise_control_ms > k_.target + tolerance) {
      actions().press("cruiectrldec", 0.15, 0.5);
    }
    throttle_ = 0;
    brake_ = 0;
    if (k_.v > k_.target + kCruiseOverspeed && fe_.overspeed_brake) {
      m_.cruise_engage_after = k_.now + 30.0;
      brake_ = std::clamp(finite_or_zero((k_.v - k_.target) * 0.1), 0.0, 0.5);
    }
  }

  void throttle_law(bool engage_allowed) {
    s_.speed_source = "throttle";
    const double err = k_.target - k_.v;
    if (engage_allowed && std::fabs(err) < kEngageWindow && k_.v * 3.6 >= settings_.min_cruise_kmh) {
      actions().press("cruiectrl", 0.15, 1.2,
                      {JournalApplied{"cruise", config::ControlValue{false}, config::ControlValue{true}},
                       Announce{fmt::format("engaging cruise control @ {:.0f} km/h", k_.v * 3.6)}});
    }
    if (err >= -0.5) {
      m_.speed_integral = std::clamp(finite_or_zero(m_.speed_integral + k_.dt * err * 0.05), 0.0, 0.45);
      throttle_ = std::clamp(finite_or_zero(0.28 * err + m_.speed_integral), 0.0, 1.0);
      brake_ = 0;
      return;
    }
    m_.speed_integral = 0;
    throttle_ = 0;
    brake_ = err < -1.0 && (k_.stop_cap_active || fe_.overspeed_brake) ? finite_or_zero(std::min(-0.12 * err, 0.6))
                                                                        : 0.0;
  }

  void gps_speed_hold() {
    const bool check_obstacle = k_.gps_word == "CHECK OBSTACLE" && std::isfinite(k_.target) && brake_ == 0 &&
                                out_.brake_demand == 0 && !k_.waiting_for_road_limit;
    if (check_obstacle) {
      // While the last clear sweep, aged by the way driven since, still reaches past the stopping
      // distance, the throttle is held (never raised) while the guard looks again: cutting it
      // would only sag the speed. Past that, a check that has just seen the way clear eases off
      // instead of cutting the throttle.
      if (k_.clear_sweep_covers_stop) {
        throttle_ = std::min(throttle_, k_.own_throttle_max);
      } else if (k_.obstacle_check_running && k_.now - k_.last_clear_at < 0.16) {
        m_.speed_integral *= 0.98;
        throttle_ *= 0.65;
      } else {
        m_.speed_integral *= 0.9;
        throttle_ = 0;
      }
    } else if (coach_pull_away()) {
      throttle_ = std::clamp(throttle_ * 0.78, 0.1, 0.34);
      m_.speed_integral *= 0.96;
    } else {
      m_.speed_integral = 0;
      throttle_ = 0;
    }
    if (fe_.gps_drive && one_of(k_.gps_word, kNoThrottleWords)) {
      m_.speed_integral = 0;
      throttle_ = 0;
    }
    brake_ = std::max(brake_, out_.brake_demand);
  }

  bool coach_pull_away() const {
    return k_.coach && (k_.gps_word == "RECENTER TURN" || k_.gps_word == "GPS STEER") && !cruise_on_ &&
           !k_.waiting_for_road_limit && !k_.stop_requested && !holding() && brake_ == 0 && out_.brake_demand == 0 &&
           !k_.obstacle_blocked && k_.v < k_.target - 0.1 && k_.target > 1.0 && std::isfinite(k_.target) &&
           k_.v < 8.0;
  }

  void limiter() {
    const double limit = settings_.limiter_kmh / 3.6;
    if (k_.v - limit > 0) {
      m_.cruise_engage_after = k_.now + 30.0;
      if (f_.cruise_control_ms > limit) actions().press("cruiectrl", 0.15, 1.0);
      brake_ = std::max(brake_, autopilot::limiter_brake(k_.v, limit));
      if (!s_.limiter_braking) {
        s_.limiter_braking = true;
        announce(fmt::format("limiter: braking ({:.0f} km/h)", k_.v * 3.6));
      }
    } else if (k_.v < limit - autopilot::kLimiterHysteresisMs) {
      s_.limiter_braking = false;
    }
    if (k_.v > limit - autopilot::kLimiterHysteresisMs) throttle_ = 0;
  }

  SectionActions& actions() { return out_.actions; }
  void announce(std::string_view text) { out_.actions.announce(text); }

  LongitudinalMemory& m_;
  const config::Features& fe_;
  const shm::TelemetrySnapshot& f_;
  const LongitudinalTick& k_;
  const config::Settings& settings_;
  const config::TuningConfig& tuning_;
  LongitudinalOutput out_;
  LongitudinalShared& s_;  // out_.shared
  const bool cruise_on_;
  const bool parking_brake_;
  double throttle_ = 0;
  double brake_ = 0;
};

}  // namespace

}  // namespace drovara::drive::longitudinal

namespace drovara::drive::sections {

LongitudinalOutput holding_cruise(const HoldingCruiseInputs& in, LongitudinalMemory& memory,
                                  const HoldingCruiseTuning& tuning) {
  return longitudinal::Law(memory, in.features, in.frame, in.tick, tuning.settings, tuning.tuning).run();
}

std::optional<std::string> strong_braking_log(const StrongBrakingInputs& in) {
  if (!in.gps_drive || in.brake < longitudinal::kStrongGpsBrake) return std::nullopt;
  if (in.last_brake >= longitudinal::kStrongGpsBrake) return std::nullopt;
  return fmt::format("GPS brake {:.0f}% at frame {}: {}, speed {:.2f} m/s, target {:.2f} m/s", in.brake * 100.0,
                     in.frame, in.target_reason.value_or(""), in.v, in.target);
}

}  // namespace drovara::drive::sections
