#pragma once
// The stand-in game's world, read from a scenario file (JSON, "schema": 1): roads built from
// straights, arcs and S-bends in the game's lane-curve form, each piece with its grade, the lanes
// running the road's way and those running the other way (a two-way road), junctions with their
// lanes, the GPS route through them, traffic with speed profiles, traffic lights, static
// obstacles, speed signs, service stops and the player's truck. Loading checks every value and refuses a file with the
// first fault it finds, naming where it is ("roads[1].lanes: ..."); a loaded scenario is built:
// every road and junction lane has its curves and every place on them resolves.
//
// Conventions are the game's: the (x, z) plane, y up, heading in degrees in the file (radians
// here) with forward (-sin h, -cos h), angles positive to the left, offsets positive to the right.
// Traffic keeps to the right: a road's oncoming lanes lie left of its own. A traffic vehicle drives
// its speed profile but follows whatever is ahead of it in its lane, the player's rig included
// (traffic_driver.hpp); one with "never_brakes": true keeps its profile whatever is ahead.
//
// The player's truck ("truck") stands at its place with its wheelbase (4 m) and, when it has one,
// its trailer. "model" says how it moves: "ideal" (the default), the ideal vehicle that answers
// the pedals at once and feels no load or grade, or "heavy", a laden rig moved by the forces on
// it. The heavy truck's figures, each optional: "mass_t" the whole rig laden, 10 to 44 (27; the
// cargo the job publishes is that less 6 t of tractor and 4 t of trailer), "power_kw" 150 to 600
// (330), "brake_decel" the full service brake's m/s^2, 3 to 8 (6), "brake_dead_time_s" 0 to 0.6
// (0.15) and "brake_build_up_s" 0.05 to 1.5 (0.35), "retarder_steps" 0 to 8 (5). "steering_lag_s"
// 0 to 1 (0.1) is the wheel's lag behind the steering axis, for both models. A run may choose
// the model and the mass for every world (the game host's --truck and --mass-t).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shm/lane_curve.hpp"
#include "truck_dynamics.hpp"
#include "util/result.hpp"

namespace drovara::tools {

inline constexpr int kScenarioSchema = 1;

struct ScenarioPose {
  double x = 0, z = 0;
  double heading = 0;  // rad
  double y = 0;        // m, the height
};

// One piece of a road's or junction lane's reference line.
struct ScenarioPiece {
  enum class Kind { Straight, Arc, SBend };
  Kind kind = Kind::Straight;
  double length = 0;  // straight, S-bend: m along the start heading
  double radius = 0;  // arc: m
  double angle = 0;   // arc: rad, positive left
  double offset = 0;  // S-bend: m to the right at its end, same heading
  double grade = 0;   // rise per metre along the piece (0.04: 4 %), the same all along it
};

// A lane curve with its length, in the order the lane runs.
struct ScenarioCurve {
  shm::LaneCurve curve;
  double length = 0;
  // Metres along the curve at t = i / (size - 1), for places by distance; empty: not built.
  std::vector<double> arc{};
};

struct ScenarioRoad {
  std::string id;
  int lanes = 1;            // 1 to 3 running the road's way; lane 0 is the leftmost
  int oncoming_lanes = 0;   // 0 to 3 running the other way, left of those; their lane 0 is the
                            // leftmost as their traffic sees it, beside the road's own lanes
  double lane_width = 3.6;  // m
  std::optional<ScenarioPose> start;  // none: where the route's previous element ends
  std::vector<ScenarioPiece> pieces;
  // Built: the reference line (the middle of the lanes running the road's way) and where it ends.
  std::vector<ScenarioCurve> curves;
  double length = 0;
  ScenarioPose end;
};

struct ScenarioJunctionLane {
  std::string id;
  double width = 3.6;  // m
  std::vector<ScenarioPiece> pieces;
  // Where it starts: on lane `from_lane` of the road before the junction on the route, or
  // `start_offset` m right of the junction's entry (a lane of a road the route does not take, as
  // the main carriageway beside an on-ramp); neither: at the entry.
  std::optional<int> from_lane;
  double start_offset = 0;
  // The lane of the road after the junction on the route that it leads onto; none: it leads
  // nowhere on the route (an exit's through lanes, or a lane that ends with its taper).
  std::optional<int> to_lane;
  std::vector<ScenarioCurve> curves;  // built
  double length = 0;                  // built
  ScenarioPose end;                   // built
  // Built: where the road it leads onto starts (its reference line beside `end`), else `end`.
  ScenarioPose node;
  bool turn = false;                  // built: ends more than 30 degrees off its start heading
};

// A junction prefab, as the game draws lane drops, exits and merges as well as crossings: lanes
// that start at its entry or on the lanes of the road before it, and lead onto the lanes of the
// road after it or end in it. A road's lane count changes only in one, so every lane meets the
// next without a jump.
struct ScenarioJunction {
  std::string id;
  std::optional<ScenarioPose> start;
  std::vector<ScenarioJunctionLane> lanes;
  std::string route_lane;  // the lane the route takes; the route goes on from its end
};

// A speed from `time` s on (the profile holds its last speed).
struct ScenarioSpeedPoint {
  double time = 0;
  double speed = 0;  // m/s
};

// Where something stands: `along` m down a road's lane (or a junction lane by its id), in the
// lane's own running order (an oncoming lane's metres run against the road's).
struct ScenarioPlace {
  std::string element;  // road or junction id
  std::string lane_id;  // junction lanes only
  int lane = 0;         // roads only
  double along = 0;
  bool oncoming = false;  // roads only: `lane` counts the oncoming lanes
};

struct ScenarioVehicle {
  std::string id;
  ScenarioPlace place;
  double length = 4.5, width = 1.8;  // m
  std::vector<ScenarioSpeedPoint> profile;  // at least one point, times rising from 0
  bool never_brakes = false;  // keeps its profile whatever is ahead (tests of the truck's look-behind)
};

struct ScenarioLight {
  std::string id;
  ScenarioPlace place;  // the stop line
  double green = 20, yellow = 3, red = 20;  // s of each phase
  double offset = 0;                        // s into the cycle at time 0
};

struct ScenarioObstacle {
  enum class Kind { Box, GuardRail, Terrain };
  Kind kind = Kind::Box;
  double x = 0, y = 0, z = 0;       // centre, world m
  double heading = 0;               // rad
  double size_x = 1, size_y = 1, size_z = 1;  // m: width, height, length
};

struct ScenarioSign {
  ScenarioPlace place;
  double limit = 0;  // m/s
};

struct ScenarioStop {
  enum class Kind { Fuel, Rest };
  Kind kind = Kind::Fuel;
  ScenarioPlace place;
};

struct ScenarioTruck {
  ScenarioPlace place;
  double wheelbase = 4.0;  // m
  std::optional<double> trailer_length;  // m from the hinge (kingpin) at the rear axle to the trailer axle
  // m of the trailer's body, from 1 m ahead of the kingpin back; none: 1.5 m past its axle.
  std::optional<double> trailer_body_length;
  bool heavy = false;  // "model": "heavy"; otherwise the ideal vehicle
  HeavyTruckFigures figures;  // the heavy truck's, with the trailer's mass only when there is one
  std::optional<double> steering_lag;  // s; none: the model's own
};

// The front of a trailer's body ahead of its kingpin, m.
inline constexpr double kTrailerFrontOverhang = 1.0;
// The trailer's body length: the file's, or from the overhang to 1.5 m past the axle.
double trailer_body_length(const ScenarioTruck& truck);

// The trip the game plays: the fuel in the tank and the driver's time until the next rest at the
// start, both counting down as the truck drives and the game's clock runs, and the map scale the
// game measures its navigation in. Each value the file leaves out is the game's usual one.
struct ScenarioTrip {
  std::optional<double> fuel_l;      // litres at the start
  std::optional<double> fuel_share;  // or a share of the tank, 0..1
  int rest_min = 600;                // game minutes until the driver must rest
  double map_scale = 19;             // game metres per world metre outside towns
};

struct Scenario {
  int schema = kScenarioSchema;
  std::string name;
  std::string description;  // what the world is for and why it is laid out so; for its readers only
  std::string game = "eut2";
  std::string vehicle = "truck";  // the controller's vehicle profile for this world: "truck" or "car"
  std::vector<ScenarioRoad> roads;
  std::vector<ScenarioJunction> junctions;
  std::vector<std::string> route;  // road and junction ids, in driving order
  std::vector<ScenarioVehicle> traffic;
  std::vector<ScenarioLight> lights;
  std::vector<ScenarioObstacle> obstacles;
  std::vector<ScenarioSign> signs;
  std::vector<ScenarioStop> stops;
  ScenarioTruck truck;
  ScenarioTrip trip;
};

// Parses and builds; the error names the first faulty value.
util::Result<Scenario> parse_scenario(std::string_view text);
// Reads the file; errors start with its path.
util::Result<Scenario> load_scenario(const std::filesystem::path& file);

// A road lane's centre, m right of the road's reference line (the middle of its own lanes).
double road_lane_offset(const ScenarioRoad& road, int lane);
// The curves of a place's lane in its running order (a road lane: the reference line moved by
// the lane's offset; an oncoming lane: that line run backwards).
std::vector<ScenarioCurve> scenario_lane_curves(const Scenario& s, const ScenarioPlace& place);
// The pose `along` m down a lane's curves (clamped to its ends); offset m to the right.
ScenarioPose pose_along(const std::vector<ScenarioCurve>& lane, double along, double offset = 0);
ScenarioPose scenario_pose(const Scenario& s, const ScenarioPlace& place);
// The pose `along` m down one curve (clamped to its ends).
ScenarioPose pose_on_curve(const ScenarioCurve& c, double along);
// The nearest place on a curve to (x, z): its parameter, refined past the coarse search to
// well below a millimetre, and the metres along the curve to it; none on a degenerate curve.
struct CurvePlace {
  double t = 0;
  double along = 0;
  double distance = 0;  // from (x, z)
  double offset = 0;    // of (x, z), m right of the curve
};
std::optional<CurvePlace> nearest_on_curve(const shm::LaneCurve& curve, double x, double z);

// ---- The file's own lane centres, for judging a drive against the world it defines ----------

// A lane's centre line in its running order, with its width.
struct ScenarioLaneCentre {
  ScenarioPlace lane;  // which lane (its `along` unused)
  std::vector<ScenarioCurve> curves;
  double length = 0;  // m
  double width = 0;   // m
};
// A place on a lane's centre line: `station` m from the lane's start, heading in rad.
struct LaneCentrePoint {
  double station = 0;
  double x = 0, y = 0, z = 0;
  double heading = 0;
};
// Where a point lies against a lane's centre line: its station, its signed offset (m, positive
// right of the lane's running way), its distance, and the centre's heading there.
struct LaneCentreMatch {
  LaneCentrePoint centre;
  double offset = 0;
  double distance = 0;
};

// Every lane of every road (its own, then its oncoming ones) and every junction lane.
std::vector<ScenarioPlace> scenario_lanes(const Scenario& s);
// The centre line of a place's lane; none for a lane the file has not.
std::optional<ScenarioLaneCentre> scenario_lane_centre(const Scenario& s, const ScenarioPlace& lane);
// The centre `station` m down the lane (clamped to its ends).
LaneCentrePoint lane_centre_at(const ScenarioLaneCentre& lane, double station);
// The centre as points `step` m apart (step > 0), its start and its end included.
std::vector<LaneCentrePoint> lane_centre_polyline(const ScenarioLaneCentre& lane, double step);
// The centre's place nearest to (x, z); none on a lane without curves.
std::optional<LaneCentreMatch> nearest_on_lane(const ScenarioLaneCentre& lane, double x, double z);

// The signed offset (m, positive right) of (x, z) from the nearest lane of any road or
// junction; none for a scenario without lanes.
std::optional<double> scenario_lane_offset(const Scenario& s, double x, double z);
// A vehicle's speed at `time` s.
double profile_speed(const std::vector<ScenarioSpeedPoint>& profile, double time);
// The light's phase at `time` s: 0 green, 1 yellow, 2 red.
int light_phase(const ScenarioLight& light, double time);

}  // namespace drovara::tools
