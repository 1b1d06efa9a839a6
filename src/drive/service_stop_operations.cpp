// The rest-stop and fuel-stop planners as the control interface switches and reports them.

#include "drive/local_autopilot.hpp"
#include "drive/service_stop_status.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

// A snooze keeps the stop alert quiet this long.
constexpr double kSnoozeS = 600.0;

// One set of event lines per planner, so that set_service_stop runs the same code for both and
// differs only in the table it picks.
struct StopTexts {
  const char* auto_on;
  const char* auto_off;
  const char* armed;
  const char* snoozed;
};

// The "10 min" in the snoozed texts is kSnoozeS (600 s / 60) written out by hand, so the constant
// and both tables have to change together.
constexpr StopTexts kRestTexts{"auto rest-stop pull-in ON", "auto rest-stop pull-in OFF",
                               "Rest stop search ARMED — looking for nearest P-plads",
                               "Rest stop alert snoozed (10 min)"};
constexpr StopTexts kFuelTexts{"auto fuel-stop pull-in ON", "auto fuel-stop pull-in OFF",
                               "Fuel stop search ARMED — looking for nearest tankstation",
                               "Fuel stop alert snoozed (10 min)"};

}  // namespace

util::Result<util::Json> LocalAutopilot::get_rest_stop() {
  return with_state([](const AutopilotState& s) { return rest_stop::status_json(s.service_stop_plans.rest_stop); });
}

util::Result<util::Json> LocalAutopilot::get_fuel_stop() {
  return with_state([](const AutopilotState& s) { return fuel_stop::status_json(s.service_stop_plans.fuel_stop); });
}

util::Result<util::Json> LocalAutopilot::set_rest_stop(std::optional<bool> auto_enabled,
                                                       std::optional<bool> manual_armed, bool snooze) {
  return set_service_stop(false, auto_enabled, manual_armed, snooze);
}

util::Result<util::Json> LocalAutopilot::set_fuel_stop(std::optional<bool> auto_enabled,
                                                       std::optional<bool> manual_armed, bool snooze) {
  return set_service_stop(true, auto_enabled, manual_armed, snooze);
}

// Applies the requests in the order auto, manual, snooze, so a later one wins: arming and snoozing
// in one call ends disarmed and snoozed. An empty optional leaves its switch as it was.
util::Result<util::Json> LocalAutopilot::set_service_stop(bool fuel, std::optional<bool> auto_enabled,
                                                          std::optional<bool> manual_armed, bool snooze) {
  const double t = now();
  // Held to the end, so the returned status and the event line belong to this change and no other.
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  // The cast gives both branches the common base type; the two planner types are different and
  // could not share one conditional otherwise.
  ServiceStopPlanner& p = fuel ? static_cast<ServiceStopPlanner&>(s.service_stop_plans.fuel_stop) : s.service_stop_plans.rest_stop;
  if (auto_enabled) {
    p.auto_enabled = *auto_enabled;
    // A manually armed search outlives switching auto off. manual_armed still has its value from
    // before this call here, because the manual request is applied below.
    if (!*auto_enabled && !p.manual_armed) {
      p.arrived_latch = false;
      p.mode = ServiceStopMode::idle;
    }
  }
  if (manual_armed) {
    p.manual_armed = *manual_armed;
    // Arming ends a running snooze at once; disarming leaves its end time alone.
    if (*manual_armed) p.snooze_until = 0;
    p.arrived_latch = false;
  }
  if (snooze) {
    p.manual_armed = false;
    p.arrived_latch = false;
    // Requested at t = 1000 s, the snooze runs until 1600 s. auto_enabled is not touched.
    p.snooze_until = t + kSnoozeS;
    p.mode = ServiceStopMode::snoozed;
  }
  // Built from the concrete planner and not from p, since each status has members the base lacks,
  // such as fuel_l or eta_min.
  util::Json status = fuel ? fuel_stop::status_json(s.service_stop_plans.fuel_stop) : rest_stop::status_json(s.service_stop_plans.rest_stop);
  const StopTexts& texts = fuel ? kFuelTexts : kRestTexts;
  // At most one line is logged per call, with the auto switch first; a bare disarm logs nothing.
  if (auto_enabled) {
    autopilot::push_event(s.event_log, *auto_enabled ? texts.auto_on : texts.auto_off);
  } else if (manual_armed && *manual_armed) {
    autopilot::push_event(s.event_log, texts.armed);
  } else if (snooze) {
    autopilot::push_event(s.event_log, texts.snoozed);
  }
  return status;
}

}  // namespace drovara::drive
