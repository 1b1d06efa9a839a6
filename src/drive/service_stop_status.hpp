#pragma once
// The status objects of the rest-stop and fuel-stop planners: the switches, the mode word, the
// values of the last tick and the stop a planner steers for.

#include <string_view>

#include "drive/neighbours.hpp"
#include "util/json_fwd.hpp"

namespace drovara::drive {

// "idle", "snoozed", "searching", "approaching", "pulling_in", "arrived".
std::string_view service_stop_mode_word(ServiceStopMode mode);

namespace rest_stop {
// auto_enabled, manual_armed, mode, rest_stop_min, eta_min, urgent, nearest.
util::Json status_json(const RestStopPlanner& planner);
}  // namespace rest_stop

namespace fuel_stop {
// auto_enabled, manual_armed, mode, fuel_l, fuel_pct, fuel_range_km, fuel_warning, urgent, nearest.
util::Json status_json(const FuelStopPlanner& planner);
}  // namespace fuel_stop

}  // namespace drovara::drive
