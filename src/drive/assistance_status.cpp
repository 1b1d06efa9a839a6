/*
 * Turns the controller's state id and flags into one status line for the user. The line grows from
 * left to right: a sentence chosen by the state id, then the error text and the unavailable
 * features if there are some, and last a clause on who steers. Nothing is kept between calls, so
 * the result depends on the inputs alone.
 */
#include "drive/assistance_status.hpp"

#include "drive/driving_helpers.hpp"
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "util/json.hpp"

namespace drovara::drive {
namespace {

// The state here can differ from the state id: "ready" splits into "hold", "active", "speed_off"
// and "ready".
struct Shown {
  std::string state;
  std::string message;
};

constexpr std::string_view kReleasedSuffix = " — controls released";
constexpr std::string_view kHeldSuffix = " — pedals released, steering held";

// The order of the tests matters under "ready": a hold wins over the speed control switch, and the
// rearm hint appears only while not engaged.
Shown base_status(const AssistanceInputs& in, bool speed_control) {
  const std::string_view id = in.state_id;
  if (id == "ready") {
    if (in.engaged && in.holding) return {"hold", "HOLD — tap throttle to resume"};
    if (in.engaged && speed_control) return {"active", "Speed assistance engaged — game focus required"};
    if (in.engaged) return {"speed_off", "Speed assistance off"};
    if (in.red_rearm_required) return {"ready", "Ready — engage again to resume assistance"};
    return {"ready", "Ready — manual driving"};
  }
  struct Row {
    std::string_view id;
    std::string_view engaged_message;
    std::string_view idle_message;
  };
  // The two messages differ only for "paused" and "session_changed", where an engaged autopilot
  // resumes by itself and an idle one has to be engaged again.
  static constexpr Row kRows[] = {
      {"error", "Connection error — controls released", "Connection error — controls released"},
      {"stale", "Telemetry stopped — controls released", "Telemetry stopped — controls released"},
      {"paused", "Game paused — autopilot will resume automatically", "Game paused — engage again after resuming"},
      {"disconnected", "Waiting for game — controls released", "Waiting for game — controls released"},
      {"input_inactive", "Game input inactive — controls released", "Game input inactive — controls released"},
      {"session_changed", "Game session changed — autopilot resuming", "Game session changed — engage again"},
      {"speed_unavailable", "Speed telemetry unavailable — controls released",
       "Speed telemetry unavailable — controls released"},
      {"override_unavailable", "Pedal telemetry unavailable — controls released",
       "Pedal telemetry unavailable — controls released"},
      {"loop_stalled", "Autopilot stalled — controls released; engage again",
       "Autopilot stalled — controls released; engage again"},
      {"road_limit_unavailable", "Road limit unavailable — select car/truck limits in the game or set a speed",
       "Road limit unavailable — select car/truck limits in the game or set a speed"},
  };
  for (const Row& row : kRows) {
    if (row.id != id) continue;
    std::string message(in.engaged ? row.engaged_message : row.idle_message);
    // While a suspension still holds the controls, say so instead of claiming a release.
    if (in.suspension_holds_control && message.ends_with(kReleasedSuffix)) {
      // Only a message that ends in the suffix changes: "Game input inactive — controls released"
      // becomes "Game input inactive — pedals released, steering held". The "loop_stalled" text
      // ends in "engage again" and stays as it is.
      message.replace(message.size() - kReleasedSuffix.size(), kReleasedSuffix.size(), kHeldSuffix);
    }
    return {std::string(id), std::move(message)};
  }
  // An id without a row is shown as it stands, as both state and message.
  return {std::string(id), std::string(id)};
}


}  // namespace

AssistanceStatus assistance_status(const AssistanceInputs& in) {
  static const config::Features kNoFeatures{};
  static const std::vector<std::string> kNothing;
  const config::Features& features = in.features ? *in.features : kNoFeatures;
  const std::vector<std::string>& unavailable = in.unavailable_features ? *in.unavailable_features : kNothing;

  Shown shown = base_status(in, features.speed_control);
  std::string message = std::move(shown.message);
  // Added after base_status has returned, since its suffix test needs the bare sentence.
  if (in.state_id == "error" && !in.last_error.empty()) {
    message += ": ";
    message += in.last_error;
  }
  if (!unavailable.empty()) message += fmt::format("; unavailable: {}", fmt::join(unavailable, ", "));

  // First match wins: GPS steering hides an unavailable heading hold, and an unavailable heading
  // hold is reported even if its switch is on.
  std::string_view steering;
  if (features.gps_drive) {
    steering = in.engaged ? "GPS steering" : "GPS steering selected";
  } else if (autopilot::list_contains(unavailable, "heading_hold")) {
    steering = "Heading hold unavailable; steering manual";
  } else if (features.heading_hold) {
    steering = "Heading hold enabled";
  } else if (features.speed_control) {
    steering = "Speed only — you steer";
  } else {
    steering = "Steering manual";
  }
  message += "; ";
  message += steering;

  AssistanceStatus status;
  status.state = std::move(shown.state);
  status.message = std::move(message);
  status.unavailable_features = unavailable;
  status.speed_control_enabled = features.speed_control;
  status.requires_engage = in.red_rearm_required;
  // Compares the state id, not the shown state, so an engaged hold reports "hold" and is still
  // ready.
  status.ready = in.state_id == "ready";
  return status;
}

util::Json AssistanceStatus::to_json() const {
  util::Json j = util::Json::object();
  j["state"] = state;
  j["message"] = message;
  j["unavailable_features"] = unavailable_features;
  j["speed_control_enabled"] = speed_control_enabled;
  j["requires_engage"] = requires_engage;
  j["ready"] = ready;
  return j;
}

}  // namespace drovara::drive
