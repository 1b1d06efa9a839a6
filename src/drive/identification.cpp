// Game and vehicle identification: which game's configuration the controller runs on.

#include "config/store.hpp"
#include "drive/autopilot_state.hpp"

namespace drovara::drive {

void AutopilotState::identify_game(std::string_view game_text, std::atomic<bool>& /*engaged_flag*/, double /*t*/) {
  auto parsed = config::parse_game_id(game_text);
  if (!parsed || !parsed.value() || parsed.value() == game) return;
  // Another game: its own preferences replace the current ones.
  game = parsed.value();
  const config::ProfileConfig loaded = config::load_config(game, vehicle_profile);
  features = loaded.features;
  settings = loaded.settings;
  ++vehicle_revision;
}

void AutopilotState::identify_vehicle(const shm::TelemetrySnapshot& /*frame*/, std::atomic<bool>& /*engaged_flag*/,
                                      double /*t*/) {
  // The vehicle binding (profile per truck id) is not kept yet; every vehicle drives on the
  // profile the game's configuration gives.
}

}  // namespace drovara::drive
