#pragma once
// The fuel-stop and rest-stop planners: two small state machines that decide when the truck
// should leave normal driving to refuel or to give the driver a break and, once a stop has been
// chosen for them, guide it from searching through approaching and pulling in to arrived. Both
// live in the controller state and are stepped once per tick by the service-stop step.

#include <cstdint>
#include <optional>
#include <string>

#include "native/service_stop_search.hpp"
#include "shm/snapshot.hpp"

namespace drovara::world {

enum class ServiceStopMode : std::uint8_t { idle, snoozed, searching, approaching, pulling_in, arrived };

// The stop a planner steers for, as the route scan and the detour planner find it.
using native::itinerary::ServiceStopCandidate;

// What both planners share; the control operations switch and arm a planner through these.
struct ServiceStopPlanner {
  bool auto_enabled = true;
  bool manual_armed = false;
  bool arrived_latch = false;  // arrived, and stays so while the stop is wanted
  bool urgent = false;
  ServiceStopMode mode = ServiceStopMode::idle;
  ServiceStopMode announced_mode = ServiceStopMode::idle;  // the mode whose line was last sent
  double snooze_until = 0;  // loop time; 0 means not snoozed
  std::optional<ServiceStopCandidate> nearest;
};

struct FuelStopPlanner : ServiceStopPlanner {
  std::optional<double> fuel_l;
  std::optional<double> fuel_pct;       // 0..100
  std::optional<double> fuel_range_km;  // the game's remaining range
  std::optional<double> prev_fuel_l;    // of the last tick on which it was known
  std::optional<double> prev_fuel_pct;
  bool fuel_warning = false;
};

struct RestStopPlanner : ServiceStopPlanner {
  std::optional<double> eta_min;  // navigation time to the destination
  std::optional<std::int32_t> rest_stop_min;
  std::optional<std::int32_t> prev_rest_stop_min;
};

// The result of one planner step.
struct ServiceStopDirective {
  std::optional<double> speed_cap_ms;  // 0 means stop
  std::optional<ServiceStopCandidate> target;  // only while pulling in
  // The step's line for the event log. A refuel or a completed rest that is followed by a new
  // mode in the same step gives two lines: the resume line here, the new mode's in second_message.
  std::optional<std::string> message;
  std::optional<std::string> second_message;
  bool active = false;  // searching, approaching, pulling in or arrived
  bool urgent = false;  // fuel only
  bool keep_right = false;
  bool turn_in_right = false;
  bool turn_in_left = false;
  bool arrived = false;
  ServiceStopMode mode = ServiceStopMode::idle;
};

// Rest first, as the control step reads them.
struct ServiceStopDirectives {
  ServiceStopDirective rest;
  ServiceStopDirective fuel;
};

struct FuelStopFlow {
  static ServiceStopDirective step(FuelStopPlanner& planner, const shm::TelemetrySnapshot& telemetry, double now);
};

struct RestStopFlow {
  // A car has no rest planner: with vehicle_is_car the planner goes idle and the step says nothing.
  static ServiceStopDirective step(RestStopPlanner& planner, const shm::TelemetrySnapshot& telemetry, double now,
                                   bool vehicle_is_car);
};

}  // namespace drovara::world
