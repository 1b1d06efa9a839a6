#pragma once
// The two things every control-step section does on the controller state besides computing:
// pressing a game button and announcing an event. A refused or failed press is no error for a
// section: the condition stays and the press is tried again on a later tick.

#include <string_view>

#include "drive/autopilot_state.hpp"

namespace drovara::drive::autopilot {

// True only when the button went down now.
inline bool press_now(AutopilotState& state, double now, std::string_view input, double hold_s,
                      double min_interval_s) {
  const auto pressed = state.press_timed(now, input, hold_s, min_interval_s);
  return pressed && *pressed;
}

inline void announce(AutopilotState& state, std::string_view text) {
  if (state.event_log) push_event(*state.event_log, text);
}

}  // namespace drovara::drive::autopilot
