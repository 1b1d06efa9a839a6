/*
 * Answers the settings panels and converts speed steps for the keys and dials. A request enters
 * through handle_inspector_message, apply_tuning picks out its parts, and the valid ones go to the
 * controller. After each attempted write the state is read afresh and sent back, so the panel
 * shows what the controller holds and not what was asked for. Reads for display fall back to
 * defaults, while current_settings and the unit lookup report an error, because their callers go
 * on to change something.
 */
#include "deck/inspector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "config/logging.hpp"
#include "deck/deck_seams.hpp"
#include "deck/tunables.hpp"
#include "service/remote_autopilot.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::deck::actions {
namespace {

using util::Json;

constexpr const char* kInspectorTarget = "drovara_backend::actions";

// A value of the wrong type is treated like a missing one, so the panel receives a text in either
// case.
Json text_or(const Json* settings, std::string_view key, std::string_view fallback) {
  const Json* value = settings != nullptr ? util::json_member(*settings, key) : nullptr;
  return value != nullptr && value->is_string() ? *value : Json(fallback);
}

// Only absence gives the empty object; a member that is present is copied whatever its type.
Json copy_or_empty(const Json& status, std::string_view key) {
  const Json* value = util::json_member(status, key);
  return value != nullptr ? *value : Json::object();
}

// The tune object as a settings patch: tunable keys with numbers, clamped; the speed mode
// explicit or implied by a set speed.
Json tuning_patch(const Json& tune) {
  Json patch = Json::object();
  for (const auto& [key, value] : tune.items()) {
    const auto limits = tunable_limits(key);
    // Unknown keys and values that are not numbers are dropped one by one, so a bad entry does not
    // spoil the rest of the patch.
    if (!limits || !value.is_number()) continue;
    const double number = value.get<double>();
    if (key == "manual_speed_kmh" && !(number > 0)) continue;  // 0 means "unset", never a target
    patch[key] = std::min(std::max(number, limits->first), limits->second);
  }
  const Json* mode = util::json_member(tune, "speed_mode");
  if (mode != nullptr && mode->is_string() && (*mode == "manual" || *mode == "road_limit")) {
    // An explicit valid mode wins, so a speed sent together with "road_limit" is stored without
    // switching to manual. Any other mode text is ignored and the speed decides.
    patch["speed_mode"] = *mode;
  } else if (patch.contains("manual_speed_kmh")) {
    patch["speed_mode"] = "manual";
  }
  return patch;
}

}  // namespace

Json inspector_state(const Json& status) {
  const Json* settings = util::json_member(status, "settings");
  // Settings that are not an object count as absent, which sends every read below to its default.
  if (settings != nullptr && !settings->is_object()) settings = nullptr;

  Json tunables = Json::object();
  if (settings != nullptr) {
    for (std::string_view key : tunable_keys()) {
      // A key the settings lack is left out of tunables rather than sent as null.
      if (const Json* value = util::json_member(*settings, key)) tunables[std::string(key)] = *value;
    }
  }
  const Json* manual = settings != nullptr ? util::json_member(*settings, "manual_speed_kmh") : nullptr;

  Json state = Json::object();
  state["tunables"] = std::move(tunables);
  // The key is part of the fixed payload, so it is sent even though it holds no value here.
  state["update"] = nullptr;
  state["display_units"] = text_or(settings, "display_units", "metric");
  state["speed_mode"] = text_or(settings, "speed_mode", "road_limit");
  state["manual_speed_kmh"] = manual != nullptr ? *manual : Json(0);
  state["vehicle"] = copy_or_empty(status, "vehicle");
  state["assistance"] = copy_or_empty(status, "assistance");
  return state;
}

void handle_inspector(BackendState& state, const std::string& context, const Json* status) {
  Json fetched;
  if (status == nullptr) {
    // checked_status: a client's plain status() would hand back an {"error"} object.
    auto read = service::checked_status(*state.autopilot);
    // A failed read still produces a message, filled with the defaults of inspector_state. The
    // object is declared outside this block because status points to it until the send.
    fetched = read ? std::move(*read) : Json::object();
    status = &fetched;
  }
  send_event(state, "sendToPropertyInspector", context, inspector_state(*status));
}

void apply_tuning(BackendState& state, const std::string& context, const Json* payload) {
  if (payload == nullptr || !payload->is_object()) return;

  const Json* get = util::json_member(*payload, "get");
  // "get", "vehicle_profile" and "tune" do not exclude each other: one payload may carry all
  // three, and each part handled sends its own state message.
  if (get != nullptr && get->is_string() && *get == "state") handle_inspector(state, context, nullptr);

  const Json* profile = util::json_member(*payload, "vehicle_profile");
  if (profile != nullptr && profile->is_string() && (*profile == "truck" || *profile == "car")) {
    if (auto chosen = state.autopilot->select_vehicle_profile(profile->get<std::string>()); !chosen) {
      config::log_warn(kInspectorTarget, "vehicle profile failed: {}", chosen.error().message);
      send_event(state, "showAlert", context);
    }
    handle_inspector(state, context, nullptr);
  }

  const Json* tune = util::json_member(*payload, "tune");
  if (tune == nullptr || !tune->is_object()) return;
  const Json patch = tuning_patch(*tune);
  // If no entry survived the filter, nothing is written and no state is sent for the tune part.
  if (patch.empty()) return;
  if (auto updated = state.autopilot->update_settings(patch, std::nullopt); !updated) {
    config::log_warn(kInspectorTarget, "tune failed: {}", updated.error().message);
    send_event(state, "showAlert", context);
  }
  handle_inspector(state, context, nullptr);
}

void handle_inspector_message(BackendState& state, const std::string& context, const Json& payload) {
  apply_tuning(state, context, &payload);
}

util::Result<config::Settings> current_settings(BackendState& state) {
  auto settings = service::checked_settings(*state.autopilot);
  if (!settings) return util::fail(fmt::format("controller settings unavailable: {}", settings.error().message));
  return settings;
}

util::Result<std::string> resolve_display_units(BackendState& state, const Json* status) {
  if (status != nullptr) {
    const Json* settings = util::json_member(*status, "settings");
    const Json* units = settings != nullptr ? util::json_member(*settings, "display_units") : nullptr;
    // The text is passed on unchecked, so a caller must be ready for its unit conversion to fail.
    if (units != nullptr && units->is_string()) return units->get<std::string>();
  }
  auto settings = current_settings(state);
  if (!settings) return util::unexpected(settings.error());
  return std::move(settings->display_units);
}

util::Status set_speed_nudge(BackendState& state, std::int64_t count) {
  // A zero step returns before the controller is asked, so it succeeds even when the controller
  // cannot be reached.
  if (count == 0) return {};
  const auto units = resolve_display_units(state, nullptr);
  if (!units) return util::unexpected(units.error());
  // The count is in the user's units while the controller takes km/h: 5 steps in mph are a change
  // of about 8 km/h.
  const auto delta = config::display_to_kmh(static_cast<double>(count), *units);
  if (!delta) return util::fail(std::string(config::unit_conversion_error_text(delta.error())));
  return state.autopilot->adjust_set_speed(*delta);
}

}  // namespace drovara::deck::actions
