#pragma once
// AssistanceStatus: the one line every user interface shows about what the autopilot does and
// why it is not driving, built from the state id and a few flags of the controller.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/features.hpp"
#include "drive/neighbours.hpp"
#include "util/json_fwd.hpp"

namespace drovara::drive {

// What the status reads of the controller state.
struct AssistanceInputs {
  std::string_view state_id;
  std::string_view last_error;
  bool engaged = false;
  bool holding = false;
  bool red_rearm_required = false;
  // An engaged suspension that still owns the game's controls (steering held, pedals at zero):
  // the message must not claim the controls were released.
  bool suspension_holds_control = false;
  const std::vector<std::string>* unavailable_features = nullptr;
  const config::Features* features = nullptr;
};

struct AssistanceStatus {
  std::string state;
  std::string message;
  std::vector<std::string> unavailable_features;
  bool speed_control_enabled = false;
  bool requires_engage = false;
  bool ready = false;

  // The six-member object: "message", "ready", "requires_engage", "speed_control_enabled",
  // "state", "unavailable_features".
  util::Json to_json() const;
};

AssistanceStatus assistance_status(const AssistanceInputs& in);

}  // namespace drovara::drive
