/*
 * Turns the state of a rest-stop or fuel-stop planner into the JSON object that status readers
 * see. Both status_json functions start from planner_json, which writes the members the planners
 * share, and then add their own. Measured values pass through stop_number_json, so an unknown
 * value reaches the reader as null and not as a made-up number. Nothing here changes a planner or
 * takes a lock; the caller keeps the planner steady while it is read.
 */
#include "drive/service_stop_status.hpp"

#include <cmath>
#include <optional>

#include "util/json.hpp"

namespace drovara::drive {
namespace {

// One decimal; an unknown or non-finite number is null.
util::Json stop_number_json(std::optional<double> value) {
  // Emptiness is tested first, because reading an empty optional is undefined.
  if (!value || !std::isfinite(*value)) return nullptr;
  // Scales, rounds and scales back: 12.34 becomes 123.4, then 123, then 12.3. Halves go away from
  // zero.
  return std::round(*value * 10.0) / 10.0;
}

// Without a candidate the whole member is null, so a reader tests one value and not each field.
util::Json nearest_stop_json(const std::optional<ServiceStopCandidate>& c) {
  if (!c) return nullptr;
  util::Json j = util::Json::object();
  j["kind"] = c->kind;
  j["route_dist_m"] = stop_number_json(c->route_dist_m);
  j["lateral_m"] = stop_number_json(c->lateral_m);
  j["world_x"] = stop_number_json(c->world_x);
  j["world_z"] = stop_number_json(c->world_z);
  j["is_trigger"] = c->is_trigger;
  j["is_detour"] = c->is_detour;
  return j;
}

util::Json planner_json(const ServiceStopPlanner& p) {
  util::Json j = util::Json::object();
  j["auto_enabled"] = p.auto_enabled;
  j["manual_armed"] = p.manual_armed;
  j["mode"] = std::string(service_stop_mode_word(p.mode));
  j["urgent"] = p.urgent;
  j["nearest"] = nearest_stop_json(p.nearest);
  return j;
}

}  // namespace

std::string_view service_stop_mode_word(ServiceStopMode mode) {
  switch (mode) {
    case ServiceStopMode::idle: return "idle";
    case ServiceStopMode::snoozed: return "snoozed";
    case ServiceStopMode::searching: return "searching";
    case ServiceStopMode::approaching: return "approaching";
    case ServiceStopMode::pulling_in: return "pulling_in";
    case ServiceStopMode::arrived: return "arrived";
  }
  // Reached only by a value outside the enumerators. Without a default label in the switch,
  // compilers can warn when a new mode has no word.
  return "idle";
}

namespace rest_stop {
util::Json status_json(const RestStopPlanner& planner) {
  util::Json j = planner_json(planner);
  // Passed on unrounded, unlike eta_min below.
  j["rest_stop_min"] = planner.rest_stop_min ? util::Json(*planner.rest_stop_min) : util::Json(nullptr);
  j["eta_min"] = stop_number_json(planner.eta_min);
  return j;
}
}  // namespace rest_stop

namespace fuel_stop {
util::Json status_json(const FuelStopPlanner& planner) {
  util::Json j = planner_json(planner);
  j["fuel_l"] = stop_number_json(planner.fuel_l);
  j["fuel_pct"] = stop_number_json(planner.fuel_pct);
  j["fuel_range_km"] = stop_number_json(planner.fuel_range_km);
  j["fuel_warning"] = planner.fuel_warning;
  return j;
}
}  // namespace fuel_stop

}  // namespace drovara::drive
