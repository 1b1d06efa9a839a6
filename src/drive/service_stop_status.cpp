#include "drive/service_stop_status.hpp"

#include <initializer_list>

#include "util/json.hpp"

namespace drovara::drive {
namespace {

util::Json planner_json(const ServiceStopPlanner& p, std::initializer_list<const char*> unknown) {
  util::Json j = util::Json::object();
  j["auto_enabled"] = p.auto_enabled;
  j["manual_armed"] = p.manual_armed;
  j["mode"] = std::string(service_stop_mode_word(p.mode));
  for (const char* key : unknown) j[key] = nullptr;
  j["urgent"] = false;
  j["nearest"] = nullptr;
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
  return "idle";
}

namespace rest_stop {
util::Json status_json(const ServiceStopPlanner& planner) { return planner_json(planner, {"rest_stop_min", "eta_min"}); }
}  // namespace rest_stop

namespace fuel_stop {
util::Json status_json(const ServiceStopPlanner& planner) {
  return planner_json(planner, {"fuel_l", "fuel_pct", "fuel_range_km", "fuel_warning"});
}
}  // namespace fuel_stop

}  // namespace drovara::drive
