// The live Features and Settings pair: partial settings updates from clients, switching between
// the truck and car profiles of the current game, and writing the pair into config.json.

#include <fmt/format.h>

#include "config/deferred_save.hpp"
#include "config/section_check.hpp"
#include "config/store.hpp"
#include "drive/autopilot.hpp"
#include "drive/autopilot_state.hpp"
#include "util/json.hpp"

namespace drovara::drive {

util::Status AutopilotState::apply_settings_update(const util::Json& update) {
  util::Json copy = update;
  // A bare maximum speed from an older client means "drive at this speed".
  if (copy.is_object() && copy.contains("max_speed_kmh") && !copy.contains("speed_mode")) {
    copy["speed_mode"] = "manual";
    copy["manual_speed_kmh"] = copy["max_speed_kmh"];
  }
  auto checked = config::validate_settings_object(copy);
  if (!checked) return util::fail(checked.error().message);

  util::Json merged = config::settings_to_json(settings);
  for (const auto& [key, value] : checked->items()) merged[key] = value;
  auto decoded = config::deserialize_settings(merged);
  if (!decoded) return util::fail(fmt::format("invalid settings update: {}", decoded.error().message));
  if (decoded->speed_mode == "manual" && !(decoded->manual_speed_kmh > 0)) {
    return util::fail("Enter a positive set speed before selecting manual mode");
  }
  settings = std::move(decoded).value();
  return {};
}

void AutopilotState::load_profile_config(config::VehicleProfile profile) {
  cache_profile();
  const bool kept_limiter = features.speed_limiter;
  const util::Json kept_settings = config::settings_to_json(settings);

  config::ProfileConfig next;
  if (auto cached = identification.profile_cache.find(ProfileKey{identification.game, profile}); cached != identification.profile_cache.end()) {
    next = cached->second;
  } else {
    serve_config_saves();
    next = config::load_config(identification.game, profile);
  }
  // The keys both profiles share follow the profile that was live just before.
  util::Json merged = config::settings_to_json(next.settings);
  for (std::string_view key : config::kSharedSettingKeys) {
    const std::string k(key);
    if (kept_settings.contains(k)) merged[k] = kept_settings[k];
  }
  if (auto decoded = config::deserialize_settings(merged)) next.settings = std::move(decoded).value();

  features = next.features;
  features.speed_limiter = kept_limiter;
  settings = std::move(next.settings);
  identification.vehicle_profile = profile;
}

namespace {

// The event line of a failed save, with the reason; in the log it is a warning.
std::string report_config_save_failure(EventLog& log, const config::ConfigError& error) {
  const std::string why = config::config_error_text(error);
  const std::string line = fmt::format("config save failed: {}", why);
  config::log_warn(autopilot::kLogTarget, "{}", line);
  log.append(line);
  return why;
}

// The save of the live pair as it is now: a failure is reported as above, and the outcome carries
// its reason too.
config::DeferredSave::Save config_save_of(const config::Features& features, const config::Settings& settings,
                                          std::optional<config::GameId> game, config::VehicleProfile profile,
                                          std::shared_ptr<EventLog> log) {
  return [features, settings, game, profile, log = std::move(log)]() -> util::Status {
    auto saved = config::save_config(features, settings, game, profile);
    if (saved) return {};
    return util::fail(report_config_save_failure(*log, saved.error()));
  };
}

}  // namespace

void AutopilotState::serve_config_saves() const {
  if (config_saves) config_saves->serve();
}

void AutopilotState::ask_config_save() {
  auto save = config_save_of(features, settings, identification.game, identification.vehicle_profile, event_log);
  if (!config_saves) {
    (void)save();
    return;
  }
  config_saves->ask(std::move(save));
}

ConfigSaveTicket AutopilotState::ask_config_save_now() {
  auto save = config_save_of(features, settings, identification.game, identification.vehicle_profile, event_log);
  if (!config_saves) return ConfigSaveTicket{nullptr, 0, save()};
  const std::uint64_t generation = config_saves->ask(std::move(save));
  return ConfigSaveTicket{config_saves, generation, {}};
}

util::Status wait_for_config_save(const ConfigSaveTicket& ticket) {
  if (!ticket.saves) return ticket.done;
  // Waits for a save another thread runs, then runs the newest asked: the one written last is at
  // least as new as this ticket's, and its outcome is the one that counts.
  return ticket.saves->serve().status;
}

void AutopilotState::save_config() { (void)wait_for_config_save(ask_config_save_now()); }

}  // namespace drovara::drive
