#pragma once
// The first closed loop without the game: the stand-in game host runs the real plug-in and its
// simulated truck, the headless controller drives it through the shared section, and this rig
// talks to the controller over its loopback service like any other interface would. Each rig
// has its own folders, shared-section name and service port under a work folder, set in this
// process's environment before the programs start (they inherit it), so a rig never meets the
// user's programs or another rig.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "drive/autopilot.hpp"
#include "platform/process.hpp"
#include "shm/shm_link.hpp"
#include "util/result.hpp"

namespace drovara::tools {

struct Scenario;

struct LoopPrograms {
  std::filesystem::path game_host;   // drovara_game_host
  std::filesystem::path plugin;      // the game plug-in library
  std::filesystem::path controller;  // ets_ats_drovara
};

// What the loop looks like at one moment: the truck from the shared section, the controller's
// view from its status.
struct LoopReading {
  double speed_kmh = 0;
  double cruise_kmh = 0;  // the game's cruise control set speed, 0 while off
  double throttle = 0;    // the throttle the game applies, 0..1
  bool parking_brake = false;
  bool engaged = false;
  std::optional<double> target_kmh;
  std::string mode;        // "throttle", "cruise", "hold", ...
  std::string assistance;  // the assistance state word ("active", "hold", ...)
  bool limiter_braking = false;
  double heading = 0;                // the truck's heading, turns
  bool heading_hold_active = false;  // the controller holds a captured heading
  std::optional<double> lane_offset;  // m right of the nearest lane of the scenario
  std::string gps_state;              // the controller's GPS drive status word
  double pos_x = 0, pos_z = 0;        // the truck's place, world m
  double steering = 0;                // the steering the game applies, -1..1
  std::optional<double> lead_m;       // the controller's gap to its lead vehicle
};

// How the stand-in game is set up.
struct LoopGame {
  // The set-speed step of one cruise up or down press, km/h. The controller's cruise_step_kmh is
  // set to the same value, as a driver sets it to the game's option.
  double cruise_step_kmh = 5.0;
  // Added to the simulated truck's effective steering (the game host's --steering-bias).
  double steering_bias = 0.0;
  // The world the game lays out in its memory (a scenario file); none: the truck alone.
  std::filesystem::path scenario{};
};

struct RigOptions {
  // Each program in a process group of its own: a Ctrl+C in the terminal then reaches only the
  // process that started the rig, which stops the controller before the game.
  bool own_process_groups = false;
};

// The features a drive on the route turns on beside speed control and GPS drive.
inline constexpr const char* kRouteFeatures[] = {"red_light_stop", "traffic_monitor", "npc_follow", "lane_monitor",
                                                 "route_monitor"};

class ClosedLoopRig {
 public:
  // Starts the game host, then the headless controller, and connects to the controller's
  // service. Waits are bounded (the machine may be loaded): a program that does not come up
  // fails the start with what it printed.
  static util::Result<std::unique_ptr<ClosedLoopRig>> start(const LoopPrograms& programs,
                                                          const std::filesystem::path& work_dir,
                                                          const LoopGame& game = {},
                                                          const RigOptions& options = {});
  ~ClosedLoopRig();
  ClosedLoopRig(const ClosedLoopRig&) = delete;
  ClosedLoopRig& operator=(const ClosedLoopRig&) = delete;

  drive::Autopilot& controller() { return *controller_; }

  // Speed control on the manual set speed, the game's cruise control allowed with the game's
  // cruise step, GPS drive and kRouteFeatures on when `steer_on_route` (GPS drive off otherwise);
  // then engages (retried while the controller is still connecting to the game).
  util::Status drive_at(double set_kmh, bool steer_on_route = false);
  util::Result<LoopReading> read();
  // The truck alone, from the shared section; it needs no answer from the controller.
  util::Result<LoopReading> read_truck();
  // The headless controller's process, for tests that freeze it or end it themselves.
  platform::ChildProcess& controller_process() { return *headless_; }

  // Both programs still run.
  bool running();
  // Closes the connection, asks the controller to shut down as Ctrl+C would, then ends the game
  // host. Only the first call does anything.
  void stop();

  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  ClosedLoopRig() = default;

  std::filesystem::path work_dir_;
  LoopGame game_options_;
  std::unique_ptr<platform::ChildProcess> game_;
  std::unique_ptr<platform::ChildProcess> headless_;
  std::shared_ptr<drive::Autopilot> controller_;
  std::optional<shm::ShmLink> truck_;
  std::shared_ptr<const Scenario> scenario_;  // the game's world, for the lane offset
  bool stopped_ = false;
};

}  // namespace drovara::tools
