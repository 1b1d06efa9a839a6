#pragma once
// The multi-tick scenario runner: a kinematic truck (the stand-in game's single-track model) drives
// through a synthetic game image. Each tick the runner writes the truck's pose into the player's
// vehicle proxy and its lane-position record, so the game-memory readers see it move, builds the
// telemetry, runs the GPS drive step through gps_drive::run_step with the drive it is given, and
// applies the route-gap operations in the control step's order: up to two passes, gap steering,
// continuation, remembering and forgetting. It reports what a drive is judged by: the cross-track
// error, the word and cap of every tick, where the truck stopped and how the steering jumped.
//
// With traffic in the script it also reads the tick's traffic picture from the image and lets the
// cross-traffic check lower the cap and name the word. The game can race the step: move the lane
// cursor while a step reads, or rebuild the route so that a read finds it replaced.
//
// Scenarios are plain data (map, route, traffic, start, speed profile, expected outcomes), so the
// control step and the real processes can run the same ones.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gps/gps_step.hpp"
#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/road_items.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/lane_curve.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"

namespace drovara::testing {

// What a map lays out beside its records: the lanes the truck drives through in driving order
// (each with its lateral offset, as the lane-position record carries it) and the route's end.
// A lane beside a track lane (another lane of the same road) with its game lane record: while the
// truck is nearer its line than the track lane's, the truck's lane-position record names it.
struct ParallelLane {
  std::size_t track_lane = 0;
  native::LaneCurve lane;    // with its own lateral offset
  std::uint64_t object = 0;  // laid out by the map
};

struct ScenarioWorld {
  std::vector<native::LaneCurve> track;
  std::vector<bool> junction_lanes;  // per track lane: it lies in a junction
  double route_length_m = 0;         // from the track's start to the destination
  native::RouteDestination destination;
  // Where the game keeps the route; a scenario that reroutes needs it.
  std::optional<NavigationChain> route;
  // The game lane object of each track lane, when the map lays them out itself (a junction lane
  // the lane walk can follow needs its lane group); else the runner makes plain ones.
  std::vector<std::uint64_t> lane_objects;
  std::vector<ParallelLane> parallel;  // lanes beside track lanes, with their game records
};
// Where a truck is along a track: its lane moves on once the truck has passed the lane's end.
struct TrackPlace {
  std::size_t lane = 0;
  double t = 0;
  double cross = 0;  // m right of the lane line
  double travelled = 0;
  bool past_end = false;
};
TrackPlace locate_on_track(std::span<const native::LaneCurve> track, std::size_t lane, double x, double z);
// The track lane's point and tangent at t (NaN when the curve cannot be evaluated).
shm::CurveSample track_point(const native::LaneCurve& lane, double t);

using ScenarioMap = std::function<ScenarioWorld(ImageBuilder&, const native::GameBuild&)>;

// From `from_m` along the track on, the truck aims for `speed_ms` (the cap permitting).
struct SpeedStep {
  double from_m = 0;
  double speed_ms = 0;
};

// While from_s <= time < to_s the truck's lane-position record names no readable lane: the live
// lane data is missing, as it is for a few ticks while the game rebuilds its route.
struct LiveLaneHole {
  double from_s = 0, to_s = 0;
};

// While from_s <= time < to_s the game moves the truck's lane cursor to another lane record
// `changes` times during each step: right after the step has read the truck's record, the way a
// step races the game. One change costs the step a retry; a second one fails the retry as well.
struct CursorChange {
  double from_s = 0, to_s = 0;
  int changes = 1;
};

// The game reroutes: from `from_s` on the route to go is `added_m` longer, and until `to_s` the
// game is still building it, so every route read finds the navigation object replaced by the
// time it ends. After `to_s` the route reads cleanly again.
struct Reroute {
  double from_s = 0, to_s = 0;
  double added_m = 0;
};

// An AI vehicle of the traffic script: it appears at `appears_s` at (x, z) and drives at (vx, vz).
struct ScriptedVehicle {
  double x = 0, z = 0;
  double vx = 0, vz = 0;
  double appears_s = 0;
};

struct ScenarioExpect {
  std::vector<std::string> words;  // every tick's word is one of these; empty: any
  double max_cross_m = std::numeric_limits<double>::infinity();
  double rms_cross_m = std::numeric_limits<double>::infinity();
  // The truck ends standing at most this far along the track (and, with stop_after_m, beyond it).
  std::optional<double> stop_before_m;
  std::optional<double> stop_after_m;
  bool reaches_end = false;  // drives off the track's last lane, or to end_at_m
  std::vector<std::string> seen_words;  // each of these is the word of at least one tick
};

struct Scenario {
  std::string name;
  ScenarioMap map;
  double start_along_m = 0;  // along the track from its start
  double start_offset_m = 0;  // right of the lane line
  std::vector<SpeedStep> speed;
  std::vector<LiveLaneHole> holes;
  std::vector<ScriptedVehicle> traffic;
  std::vector<CursorChange> cursor_changes;
  std::vector<Reroute> reroutes;
  double duration_s = 10;
  std::optional<double> end_at_m;  // the run also ends once the truck is this far along the track
  double tick_hz = 20;
  ScenarioExpect expect;
};

struct ScenarioTick {
  double time = 0;
  double travelled = 0;  // m along the track
  double x = 0, z = 0;
  double speed = 0;  // m/s at the tick
  double cross = 0;  // m right of the track's lane line
  std::string word;       // as the control step publishes it
  std::string step_word;  // the GPS drive step's own, of its last pass
  double cap_ms = std::numeric_limits<double>::infinity();
  std::optional<double> steer;  // none: GPS steering inactive this tick
  bool bridged = false;         // steered along the remembered route
  int passes = 0;               // GPS drive steps this tick (1 or 2)
  // Reads of the truck's record in the tick's steps: one per attempt of a step, and one more
  // when a step lengthens its path along the truck's planned lanes.
  int record_reads = 0;
  int cursor_changes = 0;       // times the game moved the lane cursor during the tick's steps
  std::optional<std::string> crossing;  // the cross-traffic verdict's word, when one capped the tick
  std::uint64_t reads = 0;      // NativeRead calls of the tick's GPS drive steps (not the traffic read)
  std::optional<std::string> gap_evidence;  // the route-gap description of the tick, when due
  std::string cap_reason;        // the GPS drive memory's after the tick
  bool maneuver_active = false;  // a lane change runs after the tick
};

struct ScenarioReport {
  std::vector<ScenarioTick> ticks;
  double cross_rms_m = 0;
  double cross_max_m = 0;  // of |cross|
  std::vector<double> stops;  // track distance of each stop (speed falling to 0)
  double max_steer_jump = 0;  // largest change of the command between ticks with a command
  std::size_t steer_jumps = 0;  // changes above 0.1
  std::uint64_t reads = 0;
  bool reached_end = false;
  double end_travelled = 0;

  // Ticks whose word is `word`.
  std::size_t count_word(const std::string& word) const;
};

struct RunnerOptions {
  std::string vehicle_kind = "truck";
  double wheelbase_m = 4.0;
  bool lane_changes_allowed = false;
  // The blinker shows the side the GPS drive asked for, from the next tick on; off: no blinker
  // is waited for.
  bool signals = false;
  // The tick's traffic picture carries the player's view and the scripted vehicles (2 m by 5 m
  // boxes heading along their motion), as the lane-change checks need them.
  bool traffic_picture = false;
};

ScenarioReport run_scenario(const Scenario& scenario, gps::GpsDrive& drive, const RunnerOptions& options = {});

// The first expectation of the scenario that the report misses, in words; empty when it meets all.
std::string missed_expectation(const Scenario& scenario, const ScenarioReport& report);

// A GPS drive for the runner's own tests: it reads the truck's lane from the lane-position record
// (the readers see what the runner wrote), adds the route's lanes after it and steers along them.
// One drive per run: it keeps the route reader's cache and its last path.
class LaneUnderTruckDrive final : public gps::GpsDrive {
 public:
  native::NativeResult<gps::GpsStepOutput> step(const native::NativeRead& reader, const native::VerifiedBuild& build,
                                                const shm::TelemetrySnapshot& telemetry,
                                                const gps::GpsStepInputs& inputs, gps::GpsDriveMemory* memory,
                                                native::ItineraryCache& cache, double now) override;

 private:
  native::itinerary::RouteCache route_cache_;
  native::itinerary::RoadInfoCache road_cache_;
  std::vector<native::LaneCurve> last_path_;
};

// The scenarios on the synthetic map.
Scenario straight_road_scenario();     // S1: along R1, straight over J1, on along R2
Scenario junction_turn_scenario();     // S3: R1 into J3's left fork onto R2
// A one-second hole in the live lane data at `speed` m/s on S1's first road.
Scenario lane_hole_scenario(double speed_ms);

// The scenarios for the route follower of the program (gps::LanePathDrive) on the same map.
// The route ends in J1, a company's prefab: the truck stops 10 m before the end of R1's lane.
Scenario company_entry_scenario();
// The route ends at B: nothing is known past R1's lane, and the truck stops before its end.
Scenario end_of_lanes_scenario();
// The lane cursor moves during the steps of a few ticks, once per step or on every attempt.
Scenario cursor_change_scenario(int changes);
// The game reroutes for a second on R1 and then offers the route again.
Scenario reroute_scenario();
// A car crosses J1 from the left as the truck nears it: the truck waits, then goes.
Scenario crossing_car_scenario();

}  // namespace drovara::testing
