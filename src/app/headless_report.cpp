/*
 * Turns successive readings of the controller's status into lines for a terminal, without printing
 * anything itself. start() tries the waiting vehicle choice once. Each poll() then takes a single
 * status snapshot and compares it with what earlier polls recorded, so an unchanged situation
 * gives no lines. A pending choice outlives start() only when no vehicle was loaded; poll() drops
 * it once it is applied or refused for another reason.
 */
#include "app/headless_report.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace drovara::app {
namespace {

// The controller's link to the game: none when the status does not say (a client whose host
// did not answer), false while it waits for the game.
std::optional<bool> game_present(const util::Json& status) {
  // An "error" member of whatever type makes the link unknown, so a host that did not answer is
  // not mistaken for a lost game.
  if (!status.is_object() || status.contains("error")) return std::nullopt;
  const auto assistance = status.find("assistance");
  if (assistance == status.end() || !assistance->is_object()) return std::nullopt;
  const auto state = assistance->find("state");
  if (state == assistance->end() || !state->is_string()) return std::nullopt;
  // Any state text other than "disconnected" counts as present, including one this code has no
  // special case for.
  return state->get<std::string>() != "disconnected";
}

// Why a client's host did not answer; none from a controller that answered.
std::optional<std::string> host_error(const util::Json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto error = status.find("error");
  if (error == status.end() || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

std::string game_name(const util::Json& status) {
  const auto session = status.find("session");
  if (session == status.end() || !session->is_object()) return {};
  const auto id = session->find("game_id");
  if (id == session->end() || !id->is_string()) return {};
  if (*id == "eut2") return "Euro Truck Simulator 2";
  if (*id == "ats") return "American Truck Simulator";
  // An unlisted id gives an empty name, and poll() then says "Game found." without one.
  return {};
}

std::string profile_word(VehicleProfile profile) { return std::string(vehicle_profile_text(profile)); }

}  // namespace

HeadlessReport::HeadlessReport(drive::Autopilot& autopilot, std::optional<VehicleProfile> vehicle)
    : autopilot_(autopilot), pending_vehicle_(vehicle) {}

util::Result<std::vector<std::string>> HeadlessReport::start() {
  if (!pending_vehicle_) return std::vector<std::string>{};
  const VehicleProfile profile = *pending_vehicle_;
  auto applied = autopilot_.select_vehicle_profile(profile_word(profile));
  if (applied) {
    pending_vehicle_.reset();
    return std::vector<std::string>{};
  }
  // The refusal is recognised by its exact text, so the constant and the controller's message must
  // change together. The choice stays pending here for poll() to retry.
  if (applied.error().message != kNoVehicleLoaded) return util::unexpected(applied.error());
  return std::vector<std::string>{
      fmt::format("No vehicle is loaded yet: the {} profile is applied once the game has loaded one.",
                  profile_word(profile))};
}

std::vector<std::string> HeadlessReport::poll() {
  std::vector<std::string> lines;
  const util::Json status = autopilot_.status();
  if (const auto error = host_error(status)) {
    if (!host_lost_) {
      lines.push_back(fmt::format(
          "Lost the controller's host: {}. This program joined it and does not take over; restart this program to "
          "host the controller.",
          *error));
      host_lost_ = true;
      game_present_.reset();  // the game is told anew once a host answers
    }
    return lines;
  }
  if (host_lost_) {
    lines.emplace_back("The controller's host answers again.");
    host_lost_ = false;
  }
  const std::optional<bool> present = game_present(status);
  // An unknown reading leaves game_present_ untouched, so if the same state comes back nothing is
  // announced twice.
  if (!present) return lines;

  // An empty optional differs from both true and false, so the first known state is always
  // announced. Readings of false, true, false give "Waiting", "Game found" and "Game lost" in
  // turn.
  if (*present != game_present_) {
    if (*present) {
      const std::string name = game_name(status);
      lines.push_back(name.empty() ? "Game found." : fmt::format("Game found: {}.", name));
    } else if (game_present_) {
      lines.emplace_back("Game lost; waiting for it to start again.");
    } else {
      lines.emplace_back(
          "Waiting for the game: start Euro Truck Simulator 2 or American Truck Simulator with the plug-in "
          "installed.");
    }
    game_present_ = *present;
  }

  // Checked on every poll with a game present, not just on a change, because the game can be
  // connected before a vehicle is loaded. That refusal adds no line and keeps the choice.
  if (*present && pending_vehicle_) {
    const std::string word = profile_word(*pending_vehicle_);
    auto applied = autopilot_.select_vehicle_profile(word);
    if (applied) {
      lines.push_back(fmt::format("Vehicle loaded: the {} profile is applied.", word));
      pending_vehicle_.reset();
    } else if (applied.error().message != kNoVehicleLoaded) {
      // Not retried: the same refusal would come back on every look.
      lines.push_back(fmt::format("The {} profile was not applied: {}", word, applied.error().message));
      pending_vehicle_.reset();
    }
  }
  return lines;
}

}  // namespace drovara::app
