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
  // On a client, a host that stops answering is said once, and so is its return: the client
  // never takes the controller over itself.
  std::vector<std::string> poll();

 private:
  drive::Autopilot& autopilot_;
  std::optional<VehicleProfile> pending_vehicle_;
  std::optional<bool> game_present_;  // none until a status has said
  bool host_lost_ = false;           // a client whose host stopped answering
};

}  // namespace drovara::app
