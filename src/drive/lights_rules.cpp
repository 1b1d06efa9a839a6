#include "drive/lights_rules.hpp"

#include <algorithm>
#include <cmath>

#include "drive/autopilot_state.hpp"
#include "drive/section_actions.hpp"

namespace drovara::drive::lights {
namespace {

constexpr std::uint32_t kDayStartMin = 6 * 60 + 30;
constexpr std::uint32_t kNightStartMin = 19 * 60 + 30;
// 5 km/h, compared in the telemetry's single precision so that 5 km/h itself is not above it.
constexpr float kHighBeamSpeed = 1.3888889f;
constexpr double kHardBrakingSpeed = 3.0;

using autopilot::announce;

// Every light input is a short toggle press.
bool press(AutopilotState& s, double now, std::string_view name, double min_interval_s) {
  return autopilot::press_now(s, now, name, 0.15, min_interval_s);
}

void low_beam(AutopilotState& s, const shm::TelemetrySnapshot& f, double now) {
  const bool on = shm::truck_flag(f, "light_low_beam");
  const bool wanted = s.settings.lights_always_on || is_night(f.game_time_min);
  // "light" steps through the switch positions; it is pressed again until the low beam matches.
  if (on != wanted) press(s, now, "light", 1.5);
}

void high_beam(AutopilotState& s, const shm::TelemetrySnapshot& f, double now) {
  const bool night = is_night(f.game_time_min);
  if (shm::truck_flag(f, "light_high_beam")) {
    if (!night) press(s, now, "hblight", 1.5);
    return;
  }
  if (night && shm::truck_flag(f, "light_low_beam") && std::fabs(f.speed_ms) > kHighBeamSpeed &&
      press(s, now, "hblight", 1.5)) {
    announce(s, "night - high beam (aux lights to full)");
  }
}

void hazards(AutopilotState& s, LightsMemory& m, const shm::TelemetrySnapshot& f, double now) {
  double own_brake = 0;
  for (double b : s.brake_history) own_brake = std::max(own_brake, b);
  const bool on = shm::truck_flag(f, "hazard_warning");
  const bool hard_braking =
      std::fabs(f.speed_ms) > kHardBrakingSpeed && f.input_brake - own_brake >= s.settings.hazard_brake_threshold;
  if (hard_braking) {
    m.hazards_hold_until = now + s.settings.hazard_duration_s;
    if (!on && press(s, now, "flasher4way", 1.0)) {
      s.hazards_latched = true;
      config::interventions::record_applied(s.journal, "hazards", config::ControlValue{false},
                                            config::ControlValue{true});
      announce(s, "emergency braking - hazards ON");
    }
  }
  if (s.hazards_latched && now >= m.hazards_hold_until && on && press(s, now, "flasher4way", 1.0)) {
    s.hazards_latched = false;
    config::interventions::request_release(s.journal, "hazards");
    announce(s, "hazards off");
  }
}

}  // namespace

bool is_night(std::uint32_t game_time_min) {
  const std::uint32_t m = game_time_min % 1440;
  return m < kDayStartMin || m >= kNightStartMin;
}

void lights_and_hazards(AutopilotState& s, LightsMemory& m, const config::Features& features,
                        const shm::TelemetrySnapshot& f, double now) {
  const bool paused = now < s.lights_pause_until;
  if (features.auto_lights && !paused) low_beam(s, f, now);
  if (features.auto_high_beam && !paused) high_beam(s, f, now);
  if (features.auto_hazards) hazards(s, m, f, now);
}

}  // namespace drovara::drive::lights
