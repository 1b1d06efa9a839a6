#pragma once
// The first closed loop without the game: the stand-in game host runs the real plug-in and its
// simulated truck, the headless controller drives it through the shared section, and this rig
// talks to the controller over its loopback service like any other interface would. Each rig
// has its own folders, shared-section name and service port under a work folder, set in this
// process's environment before the programs start (they inherit it), so a rig never meets the
// user's programs or another rig.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/autopilot.hpp"
#include "platform/process.hpp"
#include "shm/shm_link.hpp"
#include "util/result.hpp"

namespace drovara::tools {

struct Scenario;
class DeckAppStandIn;

struct LoopPrograms {
  std::filesystem::path game_host;   // drovara_game_host
  std::filesystem::path plugin;      // the game plug-in library
  std::filesystem::path controller;  // ets_ats_drovara; may be empty when `backend` is given
  // drovara_backend, or empty. When given it is started before the desktop program, beside a
  // stand-in Stream Deck application, and hosts the controller; the desktop program then joins
  // it as a client, as when the Stream Deck application starts with the system.
  std::filesystem::path backend{};
};

// What the loop looks like at one moment: the truck from the shared section, the controller's
// view from its status.
struct LoopReading {
  double speed_kmh = 0;
  // The game's own simulation time, s: on a loaded machine the stand-in game's frames come late,
  // and its time runs slower than the wall clock, as the truck does.
  double game_time_s = 0;
  double cruise_kmh = 0;  // the game's cruise control set speed, 0 while off
  double throttle = 0;    // the throttle the game applies, 0..1
  bool parking_brake = false;
  int retarder_level = 0;     // the step the game's retarder is on
  bool engine_brake = false;  // the game's engine brake is on
  bool engaged = false;
  std::optional<double> target_kmh;
  std::string target_reason;  // what holds the target ("npc_follow", "manual_speed", ...)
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
  double yaw_rate = 0;                // rad/s, positive left
  double lateral_accel = 0;           // m/s^2, positive left: speed times yaw rate
  // From the stand-in game's own world (its "world" lines), none before the first or without a
  // scenario: the gap from the tractor's front to the nearest vehicle ahead in its lane, and
  // how far the rearmost axle runs inside the front axle's path in a junction turn.
  std::optional<double> world_lead_m;
  std::string world_lead_id;
  std::optional<double> offtrack_m;  // only while in a junction turn
};

// One "world" line of the stand-in game: the truck's rear axle, its trailer and the traffic.
struct WorldVehiclePose {
  std::string id;
  double x = 0, z = 0, heading = 0;  // centre, world m; rad
  double half_width = 0, half_length = 0;
};
// The truck's longitudinal truth on a world line: its height, acceleration, the service brake
// pedal the game holds and the decelerations each brake gives at that moment (m/s^2).
struct WorldTruckTruth {
  double y = 0, acceleration = 0, pedal = 0;
  double service = 0, retarder = 0, engine_brake = 0;
  int retarder_level = 0;
  bool engine_brake_on = false;
};
struct WorldLine {
  std::int64_t frame = 0;
  double x = 0, z = 0, heading = 0;  // the rear axle; rad
  double trailer_heading = 0;        // rad
  std::vector<WorldVehiclePose> vehicles;
  std::optional<WorldTruckTruth> truck;  // none on a line of a game that did not write it
};
// The line after "world "; none for anything else.
std::optional<WorldLine> parse_world_line(std::string_view line);

// A place seen from the route: metres along it, metres right of the route element's reference
// line, and whether that element is a junction lane that turns.
struct RoutePlace {
  double along = 0;
  double offset = 0;
  double lane_centre = 0;  // offset of the centre of the lane the place lies in
  double lane_width = 3.6;
  bool junction_turn = false;
};
std::optional<RoutePlace> route_place(const Scenario& s, double x, double z);

struct WorldReading {
  std::optional<double> lead_m;
  std::string lead_id;
  std::optional<double> offtrack_m;
};
// The lead gap and the off-tracking of one world line, the truck's measures from the scenario.
WorldReading world_reading(const Scenario& s, const WorldLine& line);

// How the stand-in game is set up.
struct LoopGame {
  // The set-speed step of one cruise up or down press, km/h. The controller's cruise_step_kmh is
  // set to the same value, as a driver sets it to the game's option.
  double cruise_step_kmh = 5.0;
  // Added to the simulated truck's effective steering (the game host's --steering-bias).
  double steering_bias = 0.0;
  // The world the game lays out in its memory (a scenario file); none: the truck alone.
  std::filesystem::path scenario{};
  // The truck's model, "ideal" or "heavy" (the game host's --truck); empty: the world's own.
  std::string truck{};
  // The heavy truck's mass laden, t (--mass-t); none: the world's own.
  std::optional<double> mass_t{};
  // The controller's vehicle profile, "truck" or "car"; none: the world's (a truck without one).
  std::optional<std::string> vehicle{};
};

struct RigOptions {
  // Each program in a process group of its own: a Ctrl+C in the terminal then reaches only the
  // process that started the rig, which stops the controller before the game.
  bool own_process_groups = false;
};

// The features a drive on the route turns on beside speed control and GPS drive, as a driver
// would set them up: the lane changes signalled by the automatic blinkers.
inline constexpr const char* kRouteFeatures[] = {"red_light_stop", "traffic_monitor", "npc_follow", "lane_monitor",
                                                 "route_monitor", "auto_blinkers"};

// Which features a drive on the route has beside speed control and GPS drive: those of the
// demonstration (kRouteFeatures on), or the defaults a new user gets, who switches on GPS drive
// and nothing more (following traffic, red-light stops and the monitors stay off).
enum class RouteFeatures { Demo, UserDefaults };

// What the controller's speed target follows: the manual set speed, which reads no speed sign,
// or the road's limits and signs as a driver who keeps to them, up to the set speed.
enum class SpeedSource { SetSpeed, RoadLimits };

class ClosedLoopRig {
 public:
  // Starts the game host, then the backend when there is one, then the headless controller, and
  // connects to the controller's service. Waits are bounded (the machine may be loaded): a program that does not come up
  // fails the start with what it printed.
  static util::Result<std::unique_ptr<ClosedLoopRig>> start(const LoopPrograms& programs,
                                                          const std::filesystem::path& work_dir,
                                                          const LoopGame& game = {},
                                                          const RigOptions& options = {});
  ~ClosedLoopRig();
  ClosedLoopRig(const ClosedLoopRig&) = delete;
  ClosedLoopRig& operator=(const ClosedLoopRig&) = delete;

  drive::Autopilot& controller() { return *controller_; }

  // Speed control on the manual set speed (or, with `SpeedSource::RoadLimits`, on the road's limits
  // and signs with the limiter at the set speed), the game's cruise control allowed with the
  // game's cruise step, GPS drive and (with `RouteFeatures::Demo`) kRouteFeatures on when
  // `steer_on_route` (GPS drive off otherwise); then engages (retried while the controller is
  // still connecting to the game).
  util::Status drive_at(double set_kmh, bool steer_on_route = false, SpeedSource source = SpeedSource::SetSpeed,
                        RouteFeatures features = RouteFeatures::Demo);
  util::Result<LoopReading> read();
  // The truck alone, from the shared section; it needs no answer from the controller.
  util::Result<LoopReading> read_truck();
  // The headless controller's process, for tests that freeze it or end it themselves (only in a
  // rig that runs the desktop program).
  platform::ChildProcess& controller_process() { return *headless_; }
  // With a backend (LoopPrograms::backend): its process and the Stream Deck application it
  // talks to; null without one.
  platform::ChildProcess* backend_process() { return backend_.get(); }
  DeckAppStandIn* deck_app() { return deck_app_.get(); }

  // Ends the stand-in game at once, as a crash or a kill -9 would (`kill`), or as the game ends
  // when the driver quits (shut down through the SDK), and after `gap` starts a new one on the
  // same section: a new game session. Waits until the rig's own reader sees the new session.
  // The new game's output goes to game-<n>.out (n = 2, 3, ...), whose path this returns.
  enum class GameEnd { kill, quit };
  util::Result<std::filesystem::path> restart_game(GameEnd how, std::chrono::milliseconds gap);

  // Every program the rig started still runs.
  bool running();
  // Closes the connection, asks the controller to shut down as Ctrl+C would, closes the Stream
  // Deck application's connection to a backend, ends the game host, then removes the shared
  // section whose name the rig made up. Only the first call does anything.
  void stop();

  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  ClosedLoopRig() = default;

  std::filesystem::path work_dir_;
  std::string section_name_;
  LoopGame game_options_;
  std::unique_ptr<platform::ChildProcess> game_;
  std::filesystem::path game_host_;
  std::vector<std::string> game_args_;
  RigOptions options_;
  std::string game_tag_ = "game";  // the running game's output files: <tag>.out, <tag>.err
  int game_starts_ = 1;
  std::unique_ptr<platform::ChildProcess> headless_;
  std::unique_ptr<DeckAppStandIn> deck_app_;
  std::unique_ptr<platform::ChildProcess> backend_;
  std::shared_ptr<drive::Autopilot> controller_;
  std::optional<shm::ShmLink> truck_;
  std::shared_ptr<const Scenario> scenario_;  // the game's world, for the lane offset
  // The game's output read so far, for its "world" lines.
  std::uint64_t game_out_read_ = 0;
  std::string game_out_tail_;
  std::optional<WorldReading> world_;
  std::string vehicle_ = "truck";
  void follow_world();
  bool stopped_ = false;
};

}  // namespace drovara::tools
