// Pressing the game's buttons on the autopilot's behalf: every press is booked so that a toggle
// is not pressed twice in quick succession and every press is released on time.

#include "drive/autopilot_state.hpp"

namespace drovara::drive {
namespace {
constexpr double kNeverPressed = -9e9;
}  // namespace

util::Result<bool> AutopilotState::press_timed(double now, std::string_view name, double hold_s,
                                               double min_interval_s) {
  if (!buttons_supported) return false;
  const std::string key(name);
  if (held_inputs.count(key) != 0) return false;
  const auto last = last_pressed.find(key);
  const double last_at = last == last_pressed.end() ? kNeverPressed : last->second;
  if (min_interval_s > now - last_at) return false;
  if (auto down = link->set_button(key, true); !down) return util::fail(shm::display_error(down.error()));
  held_inputs[key] = now + hold_s;
  last_pressed[key] = now;
  return true;
}

util::Status AutopilotState::set_indicator(std::optional<Side> side) {
  indicator_side = side;
  return {};
}

void AutopilotState::release_blinkers() { indicator_side.reset(); }

void AutopilotState::on_user_press(std::string_view /*name*/, double /*now*/) {}

}  // namespace drovara::drive
