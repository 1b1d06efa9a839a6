#pragma once
// What the headless service tells its terminal while it runs: that it waits for the game, when
// the game is found or lost, and what became of the --vehicle choice, which cannot be applied
// before the game has loaded a vehicle and is then applied once it has.

#include <optional>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "drive/autopilot.hpp"
#include "util/result.hpp"

namespace drovara::app {

// The controller's refusal of a vehicle profile while no game (and so no vehicle) is connected.
inline constexpr std::string_view kNoVehicleLoaded = "Load a vehicle before selecting its profile";

class HeadlessReport {
 public:
  HeadlessReport(drive::Autopilot& autopilot, std::optional<VehicleProfile> vehicle);

  // Applies the vehicle choice right away. No vehicle loaded yet: the choice waits and the line
  // saying so is returned. Any other refusal is the failure, as it was before the service ran.
  util::Result<std::vector<std::string>> start();

  // Reads the controller's status once and returns the lines its changes call for (often none).
  std::vector<std::string> poll();

 private:
  drive::Autopilot& autopilot_;
  std::optional<VehicleProfile> pending_vehicle_;
  std::optional<bool> game_present_;  // none until a status has said
};

}  // namespace drovara::app
