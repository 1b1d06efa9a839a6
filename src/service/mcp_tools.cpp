/*
 * Publishes the MCP tools with their argument schemas and runs a call to one of them.
 * tool_catalogue builds the list for clients, and McpServer::call_tool matches the tool name
 * against the same strings, so the two must change together. The three plain read tools go to the
 * telemetry views, which try the game link first. The remaining tools read their arguments,
 * acquire the autopilot through service(), pass the request on, and answer with a status, a
 * driving summary or a short confirmation. Some set controls_used_ before they acquire.
 */
#include "service/mcp_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config/features.hpp"
#include "service/arguments.hpp"
#include "service/mcp_server.hpp"
#include "shm/layout.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::service::mcp {
namespace {

// ---- Catalogue ----

util::Json no_arguments() {
  // additionalProperties false tells clients that any argument at all is wrong; schema() leaves
  // that key out, so the schemas it builds do not forbid extra members.
  return util::Json{{"additionalProperties", false}, {"properties", util::Json::object()}, {"type", "object"}};
}

util::Json schema(util::Json properties, std::vector<std::string> required = {}) {
  util::Json s{{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) s["required"] = required;
  return s;
}

util::Json type(const char* name) { return util::Json{{"type", name}}; }
util::Json nullable_number() { return util::Json{{"type", util::Json::array({"number", "null"})}}; }

util::Json tool(const char* name, const char* description, util::Json input_schema) {
  return util::Json{{"description", description}, {"inputSchema", std::move(input_schema)}, {"name", name}};
}

util::Json stop_switches() {
  // None is required: call_tool hands an absent auto_enabled or manual_armed on as absent, and
  // turns an absent snooze into false.
  return schema({{"auto_enabled", type("boolean")}, {"manual_armed", type("boolean")}, {"snooze", type("boolean")}});
}

// ---- Argument readers ----

// 0 to 255; an integer beyond 64 signed bits is no integer here.
util::Result<std::uint8_t> camera_preset(const util::Json& arguments) {
  const util::Json* v = util::json_member(arguments, "preset");
  const auto n = v == nullptr ? std::nullopt : as_int64(*v);
  if (!n) return util::fail(refusal::must_be_integer("preset"));
  // The schema promises only an integer, so the range is enforced here. Without it the narrowing
  // below would wrap, and 261 would select camera 5.
  if (*n < 0 || *n > 255) return util::fail(refusal::must_be_between("preset", 0, 255));
  return static_cast<std::uint8_t>(*n);
}

util::Json unknown_name(const std::string& what, const std::string& name, std::vector<std::string> valid) {
  // This is an ordinary result object, not a util::fail, so the caller of call_tool sees success
  // and finds the refusal, with the valid names, in the object itself.
  return util::Json{{"error", "unknown " + what + " '" + name + "'"}, {"valid", std::move(valid)}};
}

std::vector<std::string> sorted_button_names() {
  std::vector<std::string> names(shm::kButtonNames.begin(), shm::kButtonNames.end());
  std::sort(names.begin(), names.end());
  return names;
}

util::Json unknown_button(const std::string& name) { return unknown_name("button", name, sorted_button_names()); }

// The status object after a first operation succeeded; otherwise that operation's failure text.
util::Result<util::Json> then_status(util::Status done, drive::Autopilot& autopilot) {
  // The operation has already run when this is entered, because its result is the argument, so the
  // status read here comes after it.
  if (!done) return util::unexpected(std::move(done).error());
  return autopilot.status();
}

}  // namespace

// Each name must equal a string tested in call_tool, and the number of entries must agree with
// kToolCount. The default of 0.1 for hold_seconds is repeated in call_tool, which does not read
// this schema.
util::Json tool_catalogue() {
  return util::Json::array({
      tool("get_status", "Connection state and a compact driving summary.", no_arguments()),
      tool("get_telemetry", "Full telemetry snapshot (positions, speeds, wear, nav, flags...).", no_arguments()),
      tool("get_job", "Current job/cargo info from the freight market.", no_arguments()),
      tool("drive",
           "Set analog controls; omitted values stay unchanged and persist. steer in [-1,1], positive = left; "
           "throttle/brake/clutch in [0,1].",
           schema({{"brake", nullable_number()},
                   {"clutch", nullable_number()},
                   {"steer", nullable_number()},
                   {"throttle", nullable_number()}})),
      tool("press_button",
           "Tap a truck button by name (e.g. parkingbrake, lblinker, rblinker, light, hblight, horn, cruiectrl).",
           schema({{"hold_seconds", {{"default", 0.1}, {"type", "number"}}}, {"name", type("string")}}, {"name"})),
      tool("hold_button", "Hold or release a truck button (e.g. trailerbrake or horn).",
           schema({{"name", type("string")}, {"pressed", type("boolean")}}, {"name", "pressed"})),
      tool("set_camera", "Switch in-game camera: 1 = interior, 5 = hood.",
           schema({{"preset", type("integer")}}, {"preset"})),
      tool("release_control", "Neutralize all inputs and hand control back to the human.", no_arguments()),
      tool("autopilot_engage", "Engage the built-in autopilot.", no_arguments()),
      tool("autopilot_disengage", "Disengage the autopilot and hand control back.", no_arguments()),
      tool("autopilot_set_feature", "Toggle or set one autopilot feature.",
           schema({{"enabled", type("boolean")}, {"name", type("string")}}, {"name", "enabled"})),
      tool("autopilot_status", "Autopilot state: engaged, mode, target speed, feature flags, recent log lines.",
           no_arguments()),
      tool("report_lead_vehicle",
           "Feed the autopilot's adaptive_speed feature with distance_m and optional speed_kmh (null = clear).",
           schema({{"distance_m", nullable_number()}, {"speed_kmh", nullable_number()}})),
      tool("drovara_get_tuning", "Get live hot-reloaded tuning parameters and tuning.json path.", no_arguments()),
      tool("drovara_update_tuning",
           "Update one or more live tuning parameters while driving without restarting or disengaging.",
           schema({{"persist", type("boolean")}, {"tuning", type("object")}}, {"tuning"})),
      tool("drovara_get_self_improve",
           "Get built-in recursive self-improvement status: active canary, driving quality score, kept/rollback "
           "counts, history, and outer-loop queue path.",
           no_arguments()),
      tool("drovara_set_self_improve",
           "Enable/disable built-in live recursive self-improvement or reset its evaluation history.",
           schema({{"enabled", type("boolean")}, {"reset_history", type("boolean")}})),
      tool("drovara_get_rest_stop",
           "Get live fatigue/rest detection status and nearest upcoming P-plads (rest/parking area) along the route.",
           no_arguments()),
      tool("drovara_set_rest_stop",
           "Toggle automatic rest-stop pull-in, manually arm finding the next P-plads, or snooze a rest alert.",
           stop_switches()),
      tool("drovara_get_fuel_stop",
           "Get live low-fuel detection status and nearest upcoming tankstation (gas station / truck stop) along "
           "the route.",
           no_arguments()),
      tool("drovara_set_fuel_stop",
           "Toggle automatic fuel-stop pull-in, manually arm finding the next tankstation, or snooze a low-fuel "
           "alert.",
           stop_switches()),
  });
}

util::Result<util::Json> McpServer::call_tool(const std::string& name, const util::Json& args) {
  // Tools that only read go to the telemetry views first.
  if (name == "get_status") return status_view();
  if (name == "get_telemetry") return telemetry_view();
  if (name == "get_job") return job_tool_view();

  // The other tools check their arguments first, then flag, then acquire.
  auto acquire = [this]() -> util::Result<drive::Autopilot*> {
    // Being in a lambda, this runs only where a branch calls it, after the arguments have passed;
    // a malformed request therefore does not acquire the controller.
    auto svc = service();
    if (!svc) return util::unexpected(std::move(svc).error());
    return &(*svc)->autopilot();
  };
  if (name == "drive") {
    // All four values are read before set_controls, so one bad value refuses the call with no
    // control changed.
    DROVARA_TRY(steer, read_optional_finite(args, "steer"));
    DROVARA_TRY(throttle, read_optional_finite(args, "throttle"));
    DROVARA_TRY(brake, read_optional_finite(args, "brake"));
    DROVARA_TRY(clutch, read_optional_finite(args, "clutch"));
    // Set before acquire, so it stays true even when acquiring or setting the controls fails.
    // hold_button and autopilot_engage do the same; the other tools leave it as it is.
    controls_used_ = true;
    DROVARA_TRY(ap, acquire());
    // The four values share one type, so swapping two would still compile and, for example, send
    // brake as throttle; keep this order.
    DROVARA_CHECK(ap->set_controls({steer, throttle, brake, clutch}));
    // drive_status_view reports connected as false instead of failing, so a command already
    // accepted is not answered with an error when telemetry cannot be read.
    return drive_status_view();
  }
  if (name == "press_button") {
    DROVARA_TRY(button, read_string(args, "name"));
    // The name is checked before the hold time, so an unknown button gets the list of names even
    // if hold_seconds is bad as well.
    if (!shm::button_index(button)) return unknown_button(button);
    DROVARA_TRY(hold, read_optional_finite(args, "hold_seconds"));
    // An absent time gives 0.1 seconds, 0 is raised to 0.02 and 5 is cut to 2.0, so an extreme
    // value is adjusted rather than refused.
    const double duration = std::clamp(hold.value_or(0.1), 0.02, 2.0);
    DROVARA_TRY(ap, acquire());
    DROVARA_CHECK(ap->tap(button, duration));
    return drive_status_view();
  }
  if (name == "hold_button") {
    DROVARA_TRY(button, read_string(args, "name"));
    if (!shm::button_index(button)) return unknown_button(button);
    DROVARA_TRY(pressed, read_boolean(args, "pressed"));
    controls_used_ = true;
    DROVARA_TRY(ap, acquire());
    DROVARA_CHECK(ap->hold(button, pressed));
    return util::Json{{"button", button}, {"ok", true}, {"pressed", pressed}};
  }
  if (name == "set_camera") {
    DROVARA_TRY(preset, camera_preset(args));
    DROVARA_TRY(ap, acquire());
    DROVARA_CHECK(ap->set_camera(preset));
    return util::Json{{"camera", preset}, {"ok", true}};
  }
  if (name == "release_control") {
    DROVARA_TRY(ap, acquire());
    DROVARA_CHECK(ap->release());
    return util::Json{{"control_enabled", false}, {"ok", true}};
  }
  if (name == "autopilot_engage") {
    controls_used_ = true;
    DROVARA_TRY(ap, acquire());
    return then_status(ap->engage(), *ap);
  }
  if (name == "autopilot_disengage") {
    DROVARA_TRY(ap, acquire());
    return then_status(ap->disengage(), *ap);
  }
  if (name == "autopilot_set_feature") {
    DROVARA_TRY(feature, read_string(args, "name"));
    // The default-built Features only answers whether the name is known; the live switches are not
    // consulted, so no controller is needed yet.
    if (!config::feature_value(config::Features{}, feature)) {
      return unknown_name("feature", feature, feature_names());
    }
    DROVARA_TRY(enabled, read_boolean(args, "enabled"));
    DROVARA_TRY(ap, acquire());
    return then_status(ap->set_feature(feature, enabled), *ap);
  }
  if (name == "autopilot_status") {
    DROVARA_TRY(ap, acquire());
    return ap->status();
  }
  if (name == "report_lead_vehicle") {
    DROVARA_TRY(distance, read_optional_finite(args, "distance_m"));
    DROVARA_TRY(speed_kmh, read_optional_finite(args, "speed_kmh"));
    // Stays empty without a speed, which differs from a reported standstill of 0. A given 72 km/h
    // is passed on as 20 m/s.
    std::optional<double> speed_ms;
    if (speed_kmh) speed_ms = *speed_kmh / 3.6;
    DROVARA_TRY(ap, acquire());
    return then_status(ap->report_lead(distance, speed_ms), *ap);
  }
  if (name == "drovara_get_tuning") {
    DROVARA_TRY(ap, acquire());
    return ap->get_tuning();
  }
  if (name == "drovara_update_tuning") {
    const util::Json* tuning = util::json_member(args, "tuning");
    // Only the shape is checked here: a missing member gets the same refusal as a non-object, and
    // the individual parameters are left to update_tuning.
    if (tuning == nullptr || !tuning->is_object()) return util::fail("tuning must be an object");
    const auto persist = read_lenient_boolean(args, "persist");
    DROVARA_TRY(ap, acquire());
    return ap->update_tuning(*tuning, persist);
  }
  if (name == "drovara_get_self_improve") {
    DROVARA_TRY(ap, acquire());
    return ap->get_self_improve();
  }
  if (name == "drovara_set_self_improve") {
    // An absent enabled is handed on as absent, so a call that only resets the history does not
    // pass for one that switches the feature off.
    const auto enabled = read_lenient_boolean(args, "enabled");
    const auto reset_history = read_lenient_boolean(args, "reset_history");
    DROVARA_TRY(ap, acquire());
    // A history reset happens only on true.
    return ap->set_self_improve(enabled, reset_history.value_or(false));
  }
  const bool rest = name == "drovara_set_rest_stop";
  if (rest || name == "drovara_set_fuel_stop") {
    // auto_enabled and manual_armed keep absent apart from false, so one can be set without
    // stating the other.
    const auto auto_enabled = read_lenient_boolean(args, "auto_enabled");
    const auto manual_armed = read_lenient_boolean(args, "manual_armed");
    const auto snooze = read_lenient_boolean(args, "snooze");
    DROVARA_TRY(ap, acquire());
    // A snooze happens only on true.
    return rest ? ap->set_rest_stop(auto_enabled, manual_armed, snooze.value_or(false))
                : ap->set_fuel_stop(auto_enabled, manual_armed, snooze.value_or(false));
  }
  if (name == "drovara_get_rest_stop" || name == "drovara_get_fuel_stop") {
    DROVARA_TRY(ap, acquire());
    return name == "drovara_get_rest_stop" ? ap->get_rest_stop() : ap->get_fuel_stop();
  }
  // A tool listed in the catalogue without a branch above ends here too.
  return util::fail("unknown tool '" + name + "'");
}

}  // namespace drovara::service::mcp
