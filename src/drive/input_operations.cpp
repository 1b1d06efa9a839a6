// The control interface's direct use of the game's inputs: analog controls, button holds and
// taps, and the camera presets. They work with or without the loop and never disturb an
// engaged autopilot's own controls beyond what the caller asked for.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "drive/local_autopilot.hpp"

namespace drovara::drive {
namespace {

// The value the game is given for a demand: only finite demands are remembered, in the range the
// link clamps them to, so the remembered command is what the game received.
std::optional<double> remembered(std::optional<double> value, double low, double high) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return std::clamp(*value, low, high);
}

// Gives the controls back when neither the autopilot nor independent braking holds them.
void drop_idle_ownership(AutopilotState& s) {
  if (!s.engagement.engaged && !s.braking.independent_braking_active) (void)s.link->release_if_no_buttons();
}

}  // namespace

util::Status LocalAutopilot::neutral_controls() {
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  if (s.engagement.engaged || s.braking.independent_braking_active) return {};  // the autopilot's own controls stay
  s.step.outputs.last_steering_cmd = 0.0;
  s.step.outputs.last_throttle_cmd = 0.0;
  s.step.outputs.last_brake_cmd = 0.0;
  if (auto set = s.link->set_controls(0.0, 0.0, 0.0, 0.0); !set) return util::fail(shm::display_error(set.error()));
  (void)s.link->release_if_no_buttons();
  return {};
}

util::Status LocalAutopilot::set_controls(const AnalogControls& c) {
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  if (auto v = remembered(c.steer, -1.0, 1.0)) s.step.outputs.last_steering_cmd = v;
  if (auto v = remembered(c.throttle, 0.0, 1.0)) s.step.outputs.last_throttle_cmd = v;
  if (auto v = remembered(c.brake, 0.0, 1.0)) s.step.outputs.last_brake_cmd = v;
  // The control ownership is kept: the values stay applied until changed or released.
  if (auto set = s.link->set_controls(c.steer, c.throttle, c.brake, c.clutch); !set) {
    return util::fail(shm::display_error(set.error()));
  }
  return {};
}

util::Status LocalAutopilot::tap(const std::string& name, double duration_s) {
  if (!tap_duration_allowed(duration_s)) return util::fail(std::string(kTapDurationRefusal));
  AutopilotShared& sh = *shared_;
  std::shared_ptr<shm::GameLink> link;
  bool was_engaged = false;
  {
    const double t = sh.now();
    std::lock_guard lock(sh.state_mu);
    sh.state.on_user_press(name, t);
    link = sh.state.link;
    was_engaged = sh.state.engagement.engaged;
  }
  // The wait of up to 10 s runs without the state lock, so the loop and other callers go on.
  const auto hold = std::chrono::duration_cast<shm::GameLink::Duration>(std::chrono::duration<double>(duration_s));
  if (auto tapped = link->tap_button(name, hold); !tapped) return util::fail(shm::display_error(tapped.error()));
  if (!was_engaged) {
    std::lock_guard lock(sh.state_mu);
    drop_idle_ownership(sh.state);
  }
  return {};
}

util::Status LocalAutopilot::hold(const std::string& name, bool pressed) {
  const double t = now();
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  if (pressed) s.on_user_press(name, t);
  if (auto set = s.link->set_button(name, pressed); !set) return util::fail(shm::display_error(set.error()));
  if (!pressed) drop_idle_ownership(s);
  return {};
}

// The preset is stored only once the game has it, so camera() never names a view the game does
// not show; a link failure reaches the caller.
util::Status LocalAutopilot::set_camera(std::uint8_t preset) {
  if (preset != 1 && preset != 5) return util::fail("camera preset must be 1 or 5");
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  if (auto set = s.link->set_camera(preset); !set) return util::fail(shm::display_error(set.error()));
  s.camera_preset = preset;
  return {};
}

util::Status LocalAutopilot::toggle_camera() {
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  const std::uint8_t next = s.camera_preset == 1 ? 5 : 1;
  if (auto set = s.link->set_camera(next); !set) return util::fail(shm::display_error(set.error()));
  s.camera_preset = next;
  return {};
}

}  // namespace drovara::drive
