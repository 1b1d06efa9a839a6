/*
 * Scales a raw axis reading to [-1, 1] and runs the DirectInput wheel as a chain of steps made
 * through calls_. open drops any earlier state, then open_steps acquires library, window,
 * interface and device in that order and sets a flag after each. Those flags tell close what to
 * release, so a step that fails midway leaves nothing held. read_axis needs a completed open,
 * since it scales with the range stored there.
 */
#include <algorithm>
#include <cstdio>

#include "platform/direct_input_wheel.hpp"
#include "platform/wheel_backend.hpp"

namespace drovara::platform {

std::optional<double> normalise_wheel_axis(std::int64_t raw, std::int64_t min, std::int64_t max) {
  // Equal bounds would divide by zero, so they are refused here along with reversed ones.
  if (!(min < max)) return std::nullopt;
  const double width = static_cast<double>(max) - static_cast<double>(min);
  // With min 0 and max 100, raw 75 gives 75 * 2 / 100 - 1 = 0.5; raw 120 gives 1.4, which the
  // clamp brings to 1.
  const double value = (static_cast<double>(raw) - static_cast<double>(min)) * 2.0 / width - 1.0;
  return std::clamp(value, -1.0, 1.0);
}

namespace {

std::string direct_input_text(const char* what, std::uint32_t code) {
  char text[96];
  // Pads the code to eight hex digits, so 0x1e reads as "(0x0000001e)"; text past 95 characters is
  // cut.
  std::snprintf(text, sizeof text, "%s (0x%08x)", what, static_cast<unsigned>(code));
  return text;
}

}  // namespace

DirectInputWheel::DirectInputWheel(std::unique_ptr<DirectInputCalls> calls) : calls_(std::move(calls)) {}

DirectInputWheel::~DirectInputWheel() { close(); }

std::optional<std::string> DirectInputWheel::open() {
  close();
  auto error = open_steps();
  // open_steps returns at its first failure without undoing anything; the clean-up happens here.
  if (error) close();
  return error;
}

std::optional<std::string> DirectInputWheel::open_steps() {
  library_ = calls_->load_library();
  if (!library_) return "dinput8.dll unavailable";
  if (!calls_->find_create_export()) return "DirectInput8Create export missing";
  window_ = calls_->create_window();
  if (!window_) return "failed to create hidden DirectInput window";
  if (const auto code = calls_->create_direct_input(); direct_input_failed(code))
    return direct_input_text("DirectInput8Create failed", code);
  // Set only once creation succeeded, so close does not release an interface that was not made.
  direct_input_ = true;

  const auto found = calls_->enumerate_g29();
  if (direct_input_failed(found.result) || found.count != 1) {
    if (found.count == 0) return "G29 wheel not attached";
    return "expected 1 G29 device, found " + std::to_string(found.count);
  }
  if (!found.instance_found) return "G29 instance GUID missing";

  if (const auto code = calls_->create_device(); direct_input_failed(code))
    return direct_input_text("IDirectInput8W::CreateDevice failed", code);
  device_ = true;
  if (const auto code = calls_->set_cooperative_level(); direct_input_failed(code))
    return direct_input_text("SetCooperativeLevel failed", code);
  if (const auto code = calls_->set_data_format(); direct_input_failed(code))
    return direct_input_text("SetDataFormat failed", code);
  const auto range = calls_->get_range();
  if (direct_input_failed(range.result) || !(range.min < range.max))
    return direct_input_text("DIPROP_RANGE unavailable", range.result);
  range_min_ = range.min;
  range_max_ = range.max;
  if (const auto code = calls_->acquire(); direct_input_failed(code))
    return direct_input_text("IDirectInputDevice8W::Acquire failed", code);
  return std::nullopt;
}

// DirectInput keeps the device's state itself: reading it never waits, so the timeout is moot.
WheelAxisRead DirectInputWheel::read_axis(std::chrono::milliseconds) {
  if (!device_) return {std::nullopt, "G29 device closed"};
  if (const auto code = calls_->poll(); direct_input_failed(code))
    return {std::nullopt, direct_input_text("Poll failed", code)};
  const auto state = calls_->get_state();
  if (direct_input_failed(state.result)) return {std::nullopt, direct_input_text("GetDeviceState failed", state.result)};
  const auto value = normalise_wheel_axis(state.x, range_min_, range_max_);
  if (!value) return {std::nullopt, "invalid G29 axis range"};
  return {value, {}};
}

void DirectInputWheel::close() {
  // Reverse order of acquisition: the device comes from the interface, and both run code of the
  // library, which therefore goes last.
  if (device_) calls_->release_device();
  if (direct_input_) calls_->release_direct_input();
  if (window_) calls_->destroy_window();
  if (library_) calls_->unload_library();
  // Cleared flags make a second close, such as the destructor's, release nothing.
  device_ = direct_input_ = window_ = library_ = false;
  range_min_ = range_max_ = 0;
}

int DirectInputWheel::held() const {
  return static_cast<int>(library_) + static_cast<int>(window_) + static_cast<int>(direct_input_) +
         static_cast<int>(device_);
}

}  // namespace drovara::platform
