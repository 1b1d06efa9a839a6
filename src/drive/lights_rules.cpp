#include "drive/lights_rules.hpp"

#include <algorithm>
#include <cmath>

namespace drovara::drive::lights {
namespace {

constexpr std::uint32_t kDayStartMin = 6 * 60 + 30;
constexpr std::uint32_t kNightStartMin = 19 * 60 + 30;
// 5 km/h, compared in the telemetry's single precision so that 5 km/h itself is not above it.
constexpr float kHighBeamSpeed = 1.3888889f;
constexpr double kHardBrakingSpeed = 3.0;

// Every light input is a short toggle press.
void press(SectionActions& out, std::string_view name, double min_interval_s, std::vector<StepEffect> if_pressed = {}) {
  out.press(name, 0.15, min_interval_s, std::move(if_pressed));
}

void low_beam(SectionActions& out, const config::Settings& settings, const shm::TelemetrySnapshot& f) {
  const bool on = shm::truck_flag(f, "light_low_beam");
  const bool wanted = settings.lights_always_on || is_night(f.game_time_min);
  // "light" steps through the switch positions; it is pressed again until the low beam matches.
  if (on != wanted) press(out, "light", 1.5);
}

void high_beam(SectionActions& out, const shm::TelemetrySnapshot& f) {
  const bool night = is_night(f.game_time_min);
  if (shm::truck_flag(f, "light_high_beam")) {
    if (!night) press(out, "hblight", 1.5);
    return;
  }
  if (night && shm::truck_flag(f, "light_low_beam") && std::fabs(f.speed_ms) > kHighBeamSpeed) {
    press(out, "hblight", 1.5, {Announce{"night - high beam (aux lights to full)"}});
  }
}

void hazards(SectionActions& out, LightsMemory& m, const LightsInputs& lights, const config::Settings& settings) {
  const TickInputs& in = lights.tick;
  const shm::TelemetrySnapshot& f = in.frame;
  const bool on = shm::truck_flag(f, "hazard_warning");
  const bool hard_braking = std::fabs(f.speed_ms) > kHardBrakingSpeed &&
                            f.input_brake - in.own_brake_max >= settings.hazard_brake_threshold;
  if (hard_braking) {
    m.hazards_hold_until = in.now + settings.hazard_duration_s;
    if (!on) {
      press(out, "flasher4way", 1.0,
            {HazardsByAutopilot{true},
             JournalApplied{"hazards", config::ControlValue{false}, config::ControlValue{true}},
             Announce{"emergency braking - hazards ON"}});
    }
  }
  // Only the hazards switched on above may be switched off here, and those need the flag to show
  // them on, so the two presses never come in one tick.
  if (lights.hazards_by_autopilot && in.now >= m.hazards_hold_until && on) {
    press(out, "flasher4way", 1.0, {HazardsByAutopilot{false}, JournalRelease{"hazards"}, Announce{"hazards off"}});
  }
}

}  // namespace

bool is_night(std::uint32_t game_time_min) {
  const std::uint32_t m = game_time_min % 1440;
  return m < kDayStartMin || m >= kNightStartMin;
}

}  // namespace drovara::drive::lights

namespace drovara::drive::sections {

SectionActions lights_hazards(const LightsInputs& lights, LightsMemory& m, const config::Settings& settings) {
  const TickInputs& in = lights.tick;
  SectionActions out;
  const bool paused = in.now < lights.lights_paused_until;
  if (in.features.auto_lights && !paused) lights::low_beam(out, settings, in.frame);
  if (in.features.auto_high_beam && !paused) lights::high_beam(out, in.frame);
  if (in.features.auto_hazards) lights::hazards(out, m, lights, settings);
  return out;
}

}  // namespace drovara::drive::sections
