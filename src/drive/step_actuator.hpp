#pragma once
// The one place where the control step's sections act on the game and the logs: it applies a
// section's requested presses through AutopilotState::press_timed, in order, writes its event
// lines and journal entries once each, and reports the presses that did not go down. Runs with
// the state lock held, inside the step.

#include <string>
#include <vector>

#include "drive/section_output.hpp"

namespace drovara::drive {

struct AutopilotState;

struct ActuationReport {
  std::vector<std::string> refused;  // inputs whose press did not go down, in request order
};

ActuationReport actuate(AutopilotState& state, double now, const SectionActions& actions);

}  // namespace drovara::drive
