// Game and vehicle identification: the live Features and Settings follow the game the telemetry
// names and the profile assigned to the vehicle the player drives. Every switch gives the
// controls back; the user engages again deliberately.

#include <fmt/format.h>

#include <string>

#include "config/store.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "util/utf8.hpp"

namespace drovara::drive {
namespace {

std::string_view game_label(config::GameId game) { return game == config::GameId::ets2 ? "ETS2" : "ATS"; }
using autopilot::profile_label;

std::optional<config::GameId> parsed_game(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = config::parse_game_id(std::string_view(*text));
  return parsed ? parsed.value() : std::nullopt;
}

}  // namespace

void AutopilotState::cache_profile() {
  identification.profile_cache.insert_or_assign(ProfileKey{identification.game, identification.vehicle_profile}, config::ProfileConfig{features, settings});
}

void AutopilotState::identify_game(std::optional<std::string_view> game_text, std::atomic<bool>& engaged_flag,
                                   double t) {
  auto parsed = config::parse_game_id(game_text);
  if (!parsed || !parsed.value() || parsed.value() == identification.game) return;
  const config::GameId next = *parsed.value();
  cache_profile();
  if (engagement.engaged || engaged_flag.load() || braking.independent_braking_active || link->has_control()) {
    release_all(engaged_flag, t);
  }
  // A game change always starts from the file: the cache only serves profile switches. A save
  // still waiting for the loop goes first, so the file read is the one last asked for.
  serve_config_saves();
  const config::ProfileConfig loaded = config::load_config(next, config::VehicleProfile::truck);
  features = loaded.features;
  settings = loaded.settings;
  identification.game = next;
  identification.vehicle_profile = config::VehicleProfile::truck;
  identification.vehicle_identity.reset();  // the next frame identifies the vehicle afresh
  identification.profile_source = "default";
  ++identification.vehicle_revision;
  autopilot::push_event(event_log, fmt::format("Loaded {} preferences", game_label(next)));
}

void AutopilotState::identify_vehicle(const shm::TelemetrySnapshot& frame, std::atomic<bool>& engaged_flag,
                                      double t) {
  std::optional<std::string> game_id;
  if (!frame.game_id.empty()) {
    game_id = frame.game_id;
  } else if (identification.game) {
    game_id = std::string(config::game_key(*identification.game));
  }
  std::string vehicle_id(util::trim_unicode_whitespace(frame.truck_id));
  // A frame without a truck id keeps the vehicle identified last.
  if (vehicle_id.empty() && identification.vehicle_identity) return;
  VehicleIdentity candidate{std::move(game_id), frame.session_id, std::move(vehicle_id)};
  if (identification.vehicle_identity == candidate) return;

  config::VehicleProfile profile = config::VehicleProfile::truck;
  if (!candidate.vehicle_id.empty()) {
    if (auto known = parsed_game(candidate.game_id)) {
      profile = config::assigned_vehicle_profile(*known, candidate.vehicle_id);
    }
  }

  bool switch_profile = false;
  if (!identification.vehicle_identity) {
    switch_profile = profile != identification.vehicle_profile;
  } else if (identification.vehicle_identity->game_id != candidate.game_id) {
    switch_profile = true;
  } else if (identification.vehicle_identity->vehicle_id != candidate.vehicle_id) {
    switch_profile = true;
    // Another vehicle inside the same session: a game cruise control the autopilot held must be
    // switched off by the release clean-up.
    if (identification.vehicle_identity->session_id == candidate.session_id) note_cruise_latched(frame.cruise_control_ms);
  }
  // Only the session changed: the same vehicle keeps its profile.

  if (switch_profile) {
    release_all(engaged_flag, t);
    load_profile_config(profile);
    autopilot::push_event(event_log,
                          fmt::format("Vehicle changed — {} profile; engage deliberately", profile_label(profile)));
    ++identification.vehicle_revision;
  }
  identification.vehicle_identity = std::move(candidate);
  identification.profile_source = profile == config::VehicleProfile::car ? "saved" : "default";
}

std::optional<std::string> AutopilotState::link_game_text() const {
  std::optional<std::string> text = link->selected_game();
  if (!text) text = link->live_game_id();
  return text;
}

}  // namespace drovara::drive
