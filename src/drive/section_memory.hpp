#pragma once
// What the control step's sections remember between ticks. AutopilotControlStep owns one and
// hands each section its own part; nothing outside the step reads it. Touched only on the loop
// thread, inside the step.

#include "drive/lights_rules.hpp"
#include "drive/longitudinal_control.hpp"

namespace drovara::drive {

// The coach G-meter red report of the end of the step.
struct GMeterRedMemory {
  bool latched = false;  // a red episode is in progress
  double at = 0;         // loop time of the last red report
};

struct SectionMemory {
  LongitudinalMemory longitudinal;  // per drive
  EngineMemory engine;
  LightsMemory lights;
  GMeterRedMemory gmeter_red;
  double next_slow_tick_log_at = 0;  // earliest time of the next slow-tick log line

  // Back to the start values of a drive (the controller was engaged or released). The other
  // memories outlive engagements.
  void reset_drive() { longitudinal = LongitudinalMemory{}; }
};

}  // namespace drovara::drive
