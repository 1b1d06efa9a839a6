/*
 * Drives a simulated truck through a scripted world and judges the drive. run_scenario builds a
 * fake game memory image from the scenario's map, then for each tick writes the truck's pose and
 * the traffic into it, runs the GPS step on it, and feeds the resulting steering and speed cap to
 * a single-track vehicle model whose new pose starts the next tick. Drive memory, itinerary cache,
 * gap cache and crossing memory live across ticks, so ticks must run in time order.
 * missed_expectation compares the finished report with the scenario's limits. The rest supplies
 * the worlds and scenarios, and a simple drive that steers along the lane read under the truck.
 */
#include "support/scenario_runner.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>
#include <string>

#include "game_host/single_track.hpp"
#include "gps/cross_traffic.hpp"
#include "gps/route_gap.hpp"
#include "gps/steering_law.hpp"
#include "native/gps_route.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/route_connect.hpp"
#include "native/route_lanes.hpp"
#include "native/traffic_read.hpp"
#include "shm/lane_curve.hpp"
#include "shm/snapshot.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace drovara::testing {

// A lane whose curve gives no point yields NaN in every field, and comparisons with NaN are false.
// In locate_on_track such a lane end fails the <= 0 test, so the walk goes on past that lane.
shm::CurveSample track_point(const native::LaneCurve& lane, double t) {
  const auto p = shm::lane_curve_point(lane.geometry, t, 0.0);
  return p ? *p : shm::CurveSample{std::nan(""), std::nan(""), std::nan(""), std::nan("")};
}

// Searches forward from the given lane and never back, so a caller passes the lane of the previous
// tick and a track that comes near itself cannot pull the truck to an earlier lane. The track must
// not be empty, because the last index is taken as size minus one.
TrackPlace locate_on_track(std::span<const native::LaneCurve> track, std::size_t lane, double x, double z) {
  TrackPlace p;
  while (lane < track.size()) {
    const auto end = track_point(track[lane], 1.0);
    // The sign of the offset from the lane's end along its end tangent tells whether the point has
    // passed the end. A point exactly on the end still belongs to this lane.
    if ((x - end.x) * end.tx + (z - end.z) * end.tz <= 0) break;
    if (lane + 1 == track.size()) {
      p.past_end = true;
      break;
    }
    ++lane;
  }
  p.lane = std::min(lane, track.size() - 1);
  p.t = shm::lane_curve_nearest_param(track[p.lane].geometry, x, z).value_or(0.0);
  const auto q = track_point(track[p.lane], p.t);
  // Positive to the right of travel: heading north the tangent is (0, -1), so a point 0.5 m
  // further east gives +0.5.
  p.cross = (x - q.x) * -q.tz + (z - q.z) * q.tx;
  // Distance is the full lengths of the lanes behind plus the parameter's share of this one:
  // halfway along the second of lanes 100, 30 and 100 m long gives 100 + 15 = 115 m.
  for (std::size_t i = 0; i < p.lane; ++i) p.travelled += track[i].length;
  p.travelled += p.t * track[p.lane].length;
  return p;
}

namespace {

using native::LaneCurve;

constexpr double kRunnerIntegrationHz = 200;
constexpr double kRunnerAccel = 1.5;  // m/s², towards the profile's speed
constexpr double kRunnerBrake = 4.0;  // m/s², towards a lower cap or a stop
constexpr double kRunnerJump = 0.1;   // a steering change above this between ticks is a jump
constexpr std::uint32_t kRunnerPid = FakeGameMemory::kPid;
constexpr std::size_t kRunnerNavigationSize = 112;  // the navigation object as the route writers lay it out

// What the game changes while a step reads it: the truck's lane cursor right after its record
// was read, and, while a route is being rebuilt, the navigation object after every read of it.
struct RunnerRace {
  std::uint64_t proxy = 0;         // the player's record
  std::uint64_t cursor_home = 0;   // the lane object of the tick
  std::uint64_t cursor_other = 0;  // the one the game moves the cursor to
  int cursor_left = 0;             // changes still to make in this tick
  int cursor_made = 0;
  int record_reads = 0;
  std::uint64_t navigation_at = 0;  // global + 16720; 0: the map has no route to rebuild
  std::uint64_t navigation = 0, navigation_other = 0;
  bool rebuilding = false;
};

// Writes the value low byte first, the order in which RunnerProcess puts the bytes back together
// when it compares addresses.
void runner_put_address(FakeGameMemory& memory, std::uint64_t at, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  memory.write(at, bytes);
}

// The game process as the step opens it: a reader over the runner's one image that counts its
// reads, closed when the step drops it. The game's own writes of the race land between reads.
class RunnerProcess final : public native::NativeRead {
 public:
  RunnerProcess(FakeGameMemory& memory, RunnerRace& race) : memory_(memory), race_(race) {}
  // The bytes are copied out before the image is changed, so the caller gets a consistent old
  // value and only its next read sees the new one. A re-read of the cursor therefore finds the
  // truck on another lane, as in a race with a live game.
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    const platform::MemoryCopy copy = memory_.read_raw(address, into);
    // Only a read that starts at the record and covers all of it counts and triggers a change;
    // smaller reads or reads into its middle leave the cursor alone.
    if (address == race_.proxy && into.size() >= native::itinerary::kProxyRecordSize) {
      ++race_.record_reads;
      if (race_.cursor_left > 0) {
        std::uint64_t seen = 0;
        // The lane address is taken from the bytes just handed out, so successive changes
        // alternate between home and other. An address that is neither, such as a parallel lane's,
        // moves to home first.
        for (int i = 7; i >= 0; --i) seen = seen << 8 | into[native::itinerary::kLaneRecordLaneOffset + i];
        runner_put_address(memory_, race_.proxy + native::itinerary::kLaneRecordLaneOffset,
                           seen == race_.cursor_home ? race_.cursor_other : race_.cursor_home);
        --race_.cursor_left;
        ++race_.cursor_made;
      }
    }
    // Unlike the cursor, this has no budget: each 8-byte read of the field flips it while the
    // rebuild lasts. Whichever object it ends on is usable, since both hold the same bytes.
    if (race_.rebuilding && address == race_.navigation_at && into.size() == 8) {
      std::uint64_t seen = 0;
      for (int i = 7; i >= 0; --i) seen = seen << 8 | into[i];
      runner_put_address(memory_, address, seen == race_.navigation ? race_.navigation_other : race_.navigation);
    }
    return copy;
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_.module_base(); }

 private:
  FakeGameMemory& memory_;
  RunnerRace& race_;
};

// The last step whose start has been reached wins, so steps must be listed by rising distance.
// With {0, 12}, {90, 8}, {150, 12} the target at 100 m is 8 and at 160 m is 12; before the first
// step it is 0.
double runner_target_speed(const std::vector<SpeedStep>& profile, double travelled) {
  double v = 0;
  for (const SpeedStep& s : profile) {
    if (travelled >= s.from_m) v = s.speed_ms;
  }
  return v;
}

bool runner_in_hole(const std::vector<LiveLaneHole>& holes, double time) {
  // Half-open, so a hole from 2.0 to 3.0 s includes the tick at 2.0 and not the one at 3.0.
  return std::any_of(holes.begin(), holes.end(), [time](const LiveLaneHole& h) { return h.from_s <= time && time < h.to_s; });
}

int runner_cursor_changes(const std::vector<CursorChange>& changes, double time) {
  int n = 0;
  for (const CursorChange& c : changes) {
    // Windows that overlap add up their changes for the tick.
    if (c.from_s <= time && time < c.to_s) n += c.changes;
  }
  return n;
}

// The car's record in its own frame faces -z; a heading turns it to face (vx, vz).
std::array<float, 4> runner_facing(double vx, double vz) {
  const double speed = std::hypot(vx, vz);
  // A standing vehicle has no direction to normalise, so it keeps the identity rotation and faces
  // north. The negated test also catches NaN.
  if (!(speed > 0)) return {1, 0, 0, 0};
  return heading_rotation(vx / speed, vz / speed);
}

// The player's proxy record with the truck's pose and its lane: the lane-position fields carry
// the lane's curve as the game does, or a zero length (no readable lane) inside a hole.
VehicleRecord runner_proxy_record(const LaneCurve& lane, std::uint64_t lane_object, double t, double x, double z,
                                  double heading, bool hole) {
  VehicleRecord r;
  r.x = x;
  r.z = z;
  // Heading 0 faces -z and grows to the left, so the forward vector is (-sin, -cos). run_scenario
  // derives its start heading by the inverse of this.
  r.rotation = heading_rotation(-std::sin(heading), -std::cos(heading));
  r.lane = lane_object;
  set_lane_curve(r, lane.geometry, hole ? 0.0 : lane.length);
  r.lane_position = static_cast<float>(t * lane.length);
  r.travelled = r.lane_position;
  return r;
}

// A scripted vehicle as the traffic picture shows it at `now`: a 2 m by 5 m box heading along its
// motion (north when it stands).
native::TrafficVehicle runner_traffic_vehicle(const ScriptedVehicle& v, double now, std::size_t index) {
  // Before its appearance the age is held at zero, so the vehicle waits at its scripted start and
  // does not run backwards from it.
  const double age = std::max(now - v.appears_s, 0.0);
  native::TrafficVehicle out;
  out.id = "scripted:" + std::to_string(index);
  out.x = v.x + v.vx * age;
  out.z = v.z + v.vz * age;
  out.vx = v.vx;
  out.vz = v.vz;
  out.speed = std::hypot(v.vx, v.vz);
  out.speed_known = true;
  out.chain_complete = true;
  // The divisor falls back to 1 for a standing vehicle, so nothing is divided by zero; the next
  // line then chooses north.
  const double n = out.speed > 1e-6 ? out.speed : 1.0;
  const double fx = out.speed > 1e-6 ? v.vx / n : 0.0, fz = out.speed > 1e-6 ? v.vz / n : -1.0;
  const double rx = -fz, rz = fx;  // to the right of its heading
  native::UnitFootprint f;
  const auto corner = [&](double along, double side) {
    return shm::Vec2{out.x + fx * along + rx * side, out.z + fz * along + rz * side};
  };
  // The corners run round the box in order: rear left, front left, front right, rear right.
  f.corners = {corner(-2.5, -1), corner(2.5, -1), corner(2.5, 1), corner(-2.5, 1)};
  f.forward_x = fx;
  f.forward_z = fz;
  out.footprints = {f};
  return out;
}

// The second-pass condition of the control step. The step's output carries no provisional flag
// yet, so only the two word conditions apply.
bool runner_needs_second_pass(const gps::GpsStepOutput& out, const gps::GpsDriveMemory& memory) {
  if (out.state == "RECHECK PLAYER") return true;
  // A route wait counts only when lanes were found and the cap is exactly 0, and not during a
  // manoeuvre.
  return !memory.maneuver_active && out.state == "WAIT ROUTE" && out.lanes && out.speed_cap_ms == 0;
}

}  // namespace

// Counts the word each tick finally adopted, after gap steering and the crossing decision, not the
// word the step itself returned.
std::size_t ScenarioReport::count_word(const std::string& word) const {
  return static_cast<std::size_t>(
      std::count_if(ticks.begin(), ticks.end(), [&](const ScenarioTick& t) { return t.word == word; }));
}

// Setup allocates everything in the builder before the image is taken from it, and the loop then
// only overwrites. Within a tick the order is: locate, write the image, read traffic, run the
// step, settle the gap cache, apply the crossing cap, record, then move the truck. Each recorded
// tick thus describes the pose the step saw, not the one it led to.
ScenarioReport run_scenario(const Scenario& scenario, gps::GpsDrive& drive, const RunnerOptions& options) {
  ScenarioReport report;
  const native::GameBuild& build = native::compiled_eut2_build();
  const native::GameBuilds builds = native::compiled_game_builds();
  ImageBuilder b;
  b.pe_header(build);
  const ScenarioWorld world = scenario.map(b, build);
  const std::vector<LaneCurve>& track = world.track;
  if (track.empty()) return report;

  // Every record the run writes to is laid out now; a tick only overwrites bytes in place.
  std::vector<std::uint64_t> lane_objects;
  for (std::size_t i = 0; i < track.size(); ++i) {
    // The junction list may be shorter than the track; lanes beyond its end count as plain road.
    const bool junction = i < world.junction_lanes.size() && world.junction_lanes[i];
    // A world may bring its own lane objects, in track order; a lane without one gets a newly made
    // object of the same length.
    lane_objects.push_back(i < world.lane_objects.size()
                               ? world.lane_objects[i]
                               : game_lane(b, build, static_cast<float>(track[i].length), junction));
  }
  TrackPlace place;
  {
    // Whole lanes are taken off the start distance until the rest fits: on lanes of 100, 30 and
    // 100 m a start at 110 m lands on the second with 10 m left, so t is 0.33. A start beyond the
    // track is clamped to its end.
    double along = scenario.start_along_m;
    while (place.lane + 1 < track.size() && along > track[place.lane].length) along -= track[place.lane++].length;
    place.t = std::clamp(along / track[place.lane].length, 0.0, 1.0);
  }
  const auto start = track_point(track[place.lane], place.t);
  tools::SingleTrackState state;
  state.heading = std::atan2(-start.tx, -start.tz);
  // The offset moves the start to the right of travel, the same sign as TrackPlace's cross.
  state.x = start.x + -start.tz * scenario.start_offset_m;
  state.z = start.z + start.tx * scenario.start_offset_m;
  state.trailer_heading = state.heading;
  const std::uint64_t proxy = vehicle_proxy(
      b, build, runner_proxy_record(track[place.lane], lane_objects[place.lane], place.t, state.x, state.z,
                                    state.heading, false));
  // The truck is listed on each lane object from the start, parallel lanes included, so moving its
  // cursor during the run needs no change to any lane's vehicle list.
  for (const std::uint64_t lane : lane_objects) lane_vehicles(b, lane, {proxy});
  for (const ParallelLane& p : world.parallel) lane_vehicles(b, p.object, {proxy});
  const std::uint64_t registry = traffic_registry(b, {proxy});
  std::vector<std::uint64_t> traffic;
  for (const ScriptedVehicle& v : scenario.traffic) {
    VehicleRecord r;
    r.x = v.x;
    r.z = v.z + (v.appears_s > 0 ? 1e4 : 0);  // out of the way until it appears
    // Rotation, box and speed are laid down once here; the ticks rewrite only the position bytes,
    // so a scripted vehicle keeps its direction and speed for the whole run.
    r.rotation = runner_facing(v.vx, v.vz);
    r.min_x = -0.9f;
    r.max_x = 0.9f;
    r.min_z = -2.25f;
    r.max_z = 2.25f;
    traffic.push_back(ai_vehicle(b, build, r, static_cast<float>(std::hypot(v.vx, v.vz))));
  }
  if (!traffic.empty()) registry_ai_list(b, registry, traffic);
  // The lane records the game moves the cursor to: one beside each of the track's.
  std::vector<std::uint64_t> cursor_twins;
  if (!scenario.cursor_changes.empty()) {
    for (std::size_t i = 0; i < track.size(); ++i) {
      const bool junction = i < world.junction_lanes.size() && world.junction_lanes[i];
      // The twin has the same length and junction flag as the track's lane, so a cursor change
      // shows as a different address and not as a different kind of lane.
      cursor_twins.push_back(game_lane(b, build, static_cast<float>(track[i].length), junction));
      lane_vehicles(b, cursor_twins.back(), {proxy});
    }
  }
  RunnerRace race;
  race.proxy = proxy;
  // Swapping the navigation object needs a world with a route chain. Without one a scripted
  // reroute still lengthens the reported distance but rebuilds nothing.
  const bool reroutes = world.route && !scenario.reroutes.empty();
  if (reroutes) {
    race.navigation_at = world.route->global + native::itinerary::kNavigationObjectField;
    race.navigation = world.route->navigation;
    // The replacement has to be allocated before the image is taken from the builder; its content
    // is copied in afterwards.
    race.navigation_other = b.alloc(kRunnerNavigationSize);
  }
  const std::unique_ptr<FakeGameMemory> memory = b.memory();
  if (reroutes) {
    // The game's replacement holds the same route array.
    std::vector<std::uint8_t> copy(kRunnerNavigationSize);
    memory->read_raw(race.navigation, copy);
    memory->write(race.navigation_other, copy);
  }

  const tools::SingleTrackTruck model{options.wheelbase_m, 0.65, 0, std::numeric_limits<double>::infinity(), {}};
  gps::GpsDriveMemory drive_memory;
  drive_memory.wheelbase_m = options.wheelbase_m;
  // The signal a tick asks for reaches the telemetry one tick later, like a lamp that answers the
  // lever.
  std::uint32_t blinker_flags = 0;  // what the previous tick asked for
  native::ItineraryCache itinerary;
  gps::RouteGapCache gap;
  gps::GpsStepServices services;
  services.drive = &drive;
  services.builds = &builds;
  // Each opening gives a fresh reader over the same image and the same race state. Both are
  // captured by reference, so they must outlive the services, and changes made in one pass are
  // seen by the next.
  services.open_process = [&memory, &race](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    return std::unique_ptr<native::NativeRead>(std::make_unique<RunnerProcess>(*memory, race));
  };
  gps::cross_traffic::CrossingMemory crossing;
  std::optional<double> last_throttle, last_brake;

  const double dt = 1.0 / scenario.tick_hz;
  // Splits a tick into steps of about 5 ms: at 20 Hz that makes 10. At least one step is taken
  // however fast the ticks are.
  const int substeps = std::max(1, static_cast<int>(std::lround(kRunnerIntegrationHz / scenario.tick_hz)));
  double speed = runner_target_speed(scenario.speed, place.travelled);
  double command = 0;
  double next_evidence_at = 0;
  std::optional<double> last_command;
  double cross_sq = 0;
  bool moving = speed > 0.5;
  const int ticks = static_cast<int>(std::lround(scenario.duration_s * scenario.tick_hz));
  for (int k = 0; k < ticks; ++k) {
    const double now = k * dt;
    // Starting from the previous lane keeps the search moving forward only.
    place = locate_on_track(track, place.lane, state.x, state.z);
    // Tested before the step runs, so the tick that finds the end is not recorded and its pose
    // does not count in the cross-track figures.
    if (place.past_end || (scenario.end_at_m && place.travelled >= *scenario.end_at_m)) {
      report.reached_end = true;
      break;
    }
    // The truck's pose and lane into the image, the AI vehicles where the script has them.
    const bool hole = runner_in_hole(scenario.holes, now);
    const LaneCurve* record_lane = &track[place.lane];
    std::uint64_t record_object = lane_objects[place.lane];
    double record_t = place.t;
    // When the truck is nearer the middle of a parallel lane than of its track lane, the record
    // names the parallel lane, as the game would after a lane change. The report still measures
    // the error against the track.
    for (const ParallelLane& p : world.parallel) {
      if (p.track_lane != place.lane) continue;
      const double t = shm::lane_curve_nearest_param(p.lane.geometry, state.x, state.z).value_or(0.0);
      const auto q = track_point(p.lane, t);
      const double cross = (state.x - q.x) * -q.tz + (state.z - q.z) * q.tx;
      if (std::fabs(cross) < std::fabs(place.cross)) {
        record_lane = &p.lane;
        record_object = p.object;
        record_t = t;
      }
    }
    const auto record = vehicle_record_bytes(
        runner_proxy_record(*record_lane, record_object, record_t, state.x, state.z, state.heading, hole));
    // The whole record is written anew each tick, which also puts the lane cursor back after the
    // changes of the previous tick.
    memory->write(proxy + 8, std::span(record).subspan(8));  // the class word stays
    for (std::size_t i = 0; i < traffic.size(); ++i) {
      const ScriptedVehicle& v = scenario.traffic[i];
      VehicleRecord r;
      const double age = now - v.appears_s;
      r.x = v.x + v.vx * std::max(age, 0.0);
      r.z = v.z + v.vz * std::max(age, 0.0) + (age < 0 ? 1e4 : 0);
      const auto bytes = vehicle_record_bytes(r);
      // Only these 16 bytes are copied: the rest of this fresh record holds defaults and would
      // wipe out the values laid down at setup.
      memory->write(traffic[i] + 40, std::span(bytes).subspan(40, 16));
    }
    // The traffic picture of the tick, read before the route follower as the control step does.
    // A scripted traffic picture stands in for the read (and for the cross-traffic decision).
    const bool read_traffic = !traffic.empty() && !options.traffic_picture;
    native::TrafficSnapshot snapshot;
    if (read_traffic) {
      shm::TelemetrySnapshot seen;
      seen.game_id = build.game;
      seen.game_process_id = kRunnerPid;
      seen.pos_x = state.x;
      seen.pos_z = state.z;
      // Telemetry headings are in turns, not radians: a heading of pi / 2 becomes 0.25.
      seen.heading = static_cast<float>(state.heading / (2 * std::numbers::pi));
      seen.speed_ms = static_cast<float>(speed);
      native::TrafficRequest request;
      request.gps_traffic = true;
      snapshot = native::awareness::read_traffic(*memory, seen, request, builds);
    }
    snapshot.status = read_traffic ? snapshot.status : "available";
    // Must be set by each world, because the remaining distance is written through it below
    // without a test.
    snapshot.destination = world.destination;

    memory->clear_reads();
    // Taken after the traffic read, so the tick's count covers the GPS step's reads and not those
    // of the traffic picture.
    const std::uint64_t reads_before = memory->read_count();
    race.cursor_home = lane_objects[place.lane];
    race.cursor_other = cursor_twins.empty() ? 0 : cursor_twins[place.lane];
    // The budget is set once per tick and shared by both passes: changes the first pass does not
    // use up are left for the second, and none carry over to the next tick.
    race.cursor_left = cursor_twins.empty() ? 0 : runner_cursor_changes(scenario.cursor_changes, now);
    race.cursor_made = 0;
    race.record_reads = 0;
    double added_m = 0;
    race.rebuilding = false;
    for (const Reroute& r : scenario.reroutes) {
      if (now < r.from_s) continue;
      // The added distance stays after the rebuild ends. With {1.5, 2.5, 40} the route is 40 m
      // longer from 1.5 s to the end of the run, while the object swapping stops at 2.5 s.
      added_m += r.added_m;
      race.rebuilding = race.rebuilding || (reroutes && now < r.to_s);
    }

    shm::TelemetrySnapshot frame;
    frame.frame = static_cast<std::uint32_t>(k);
    frame.game_id = build.game;
    frame.game_process_id = kRunnerPid;
    frame.session_id = 7;
    frame.pos_x = state.x;
    frame.pos_z = state.z;
    frame.heading = static_cast<float>(state.heading / (2 * std::numbers::pi));
    frame.speed_ms = static_cast<float>(speed);
    frame.gear_displayed = 1;
    // The base distance stops at zero before the reroutes are added: 100 m along a 230 m route
    // with 40 m added reads 170 m.
    frame.nav_distance_m = static_cast<float>(std::max(world.route_length_m - place.travelled, 0.0) + added_m);
    // Comes from the same model that moves the truck, so the reported turn rate agrees with its
    // motion. The frame takes it in turns per second, the step's inputs in radians.
    const double yaw = tools::single_track_yaw_rate(model, speed, state.steer);
    frame.avel_y = static_cast<float>(yaw / (2 * std::numbers::pi));
    frame.truck_id = "vehicle.scania.s";
    frame.truck_flags = options.signals ? blinker_flags : 0;
    snapshot.destination->nav_distance_m = frame.nav_distance_m;
    if (options.traffic_picture) {
      snapshot.lane_view = native::PlayerLaneView{};
      // Creates an empty list rather than leaving it unset, so that before the first vehicle
      // appears the picture says there is no traffic and not that traffic is unknown.
      snapshot.vehicles.emplace();
      for (std::size_t i = 0; i < scenario.traffic.size(); ++i) {
        const ScriptedVehicle& v = scenario.traffic[i];
        if (now < v.appears_s) continue;
        snapshot.vehicles->push_back(runner_traffic_vehicle(v, now, i));
      }
    }
    // Handed over only after destination, distance and vehicles are filled in, because this is a
    // copy and later changes to the snapshot would not reach the step.
    drive_memory.traffic = snapshot;
    drive_memory.reference_speed_ms = runner_target_speed(scenario.speed, place.travelled);
    drive_memory.signals_enabled = options.signals;

    // The control step's order: up to two passes, gap steering after a second pass that did not
    // help, else the continuation test; then the route cache.
    gps::GpsStepInputs inputs;
    inputs.vehicle_kind = options.vehicle_kind;
    inputs.yaw_rate = yaw;
    inputs.lane_changes_allowed = options.lane_changes_allowed;
    ScenarioTick tick;
    gps::GpsStepOutput out = gps::gps_drive::run_step(frame, inputs, &drive_memory, itinerary, now, services);
    tick.passes = 1;
    // Set when this tick itself made a WAIT MATCH out of the gap cache; without it the last branch
    // of the cache handling below would forget the route just used.
    bool produced = false;
    std::optional<std::vector<LaneCurve>> path = out.lanes;
    double path_t = out.lane_t;
    std::optional<double> steer = out.steer;
    double cap = out.speed_cap_ms;
    std::string word = out.state;
    if (runner_needs_second_pass(out, drive_memory)) {
      out = gps::gps_drive::run_step(frame, inputs, &drive_memory, itinerary, now, services);
      tick.passes = 2;
      path = out.lanes;
      path_t = out.lane_t;
      steer = out.steer;
      cap = out.speed_cap_ms;
      word = out.state;
      // The second pass was no better. If the gap cannot be steered through either, the step's own
      // path, cap and word stand, and the cached route is then dropped.
      if (runner_needs_second_pass(out, drive_memory)) {
        std::optional<std::span<const LaneCurve>> live;
        if (out.lanes) live = std::span<const LaneCurve>(*out.lanes);
        if (auto g = gps::route_gap::steer_through_gap(gap, frame, snapshot, now, options.vehicle_kind, yaw,
                                                       options.wheelbase_m, live)) {
          path = std::move(g->lanes);
          path_t = g->lane_t;
          steer = g->steer;
          cap = g->cap_ms;
          word = "WAIT MATCH";
          produced = tick.bridged = true;
        }
      } else if (steer && path) {
        // A live path back after a second pass: it keeps the remembered cap when it continues it.
        if (auto kept = gps::route_gap::live_route_continues_cached(gap, frame, snapshot, *path, out.lane_t, now)) {
          cap = *kept;
          word = "WAIT MATCH";
          produced = true;
        }
      }
    }
    // Evidence is gathered at most once a second and only at 2 m/s or more. It is taken before the
    // cache is updated below, so it compares this tick's path with the route remembered earlier.
    if (speed >= 2.0 && now >= next_evidence_at && path) {
      tick.gap_evidence =
          gps::route_gap::describe_gap(gap, frame, snapshot, *path, path_t, now).text();
      next_evidence_at = now + 1.0;
    }
    // Nothing is remembered during a manoeuvre, so a later gap cannot be bridged with a path from
    // before it.
    if (drive_memory.maneuver_active) {
      gps::route_gap::forget_cached_route(gap);
    } else if ((word == "GPS STEER" || word == "RECENTER TURN") && steer && path) {
      // Only a live path that steers is stored. Bridged ticks carry WAIT MATCH and do not get
      // here, so the cache is not refreshed from its own output.
      gps::route_gap::remember_live_route(gap, frame, snapshot, *path, out.lane_t, cap, now);
    } else if ((word == "RECHECK" || word == "NO LANE") && !steer) {
      // Here the step found neither steering nor lanes to trust, so the bridge is asked for
      // without a live path. If it declines, this branch leaves the cache in place for the next
      // tick, unlike the last one.
      if (auto g = gps::route_gap::steer_through_gap(gap, frame, snapshot, now, options.vehicle_kind, yaw,
                                                     options.wheelbase_m, std::nullopt)) {
        path = std::move(g->lanes);
        path_t = g->lane_t;
        steer = g->steer;
        cap = g->cap_ms;
        word = "WAIT MATCH";
        tick.bridged = true;
      }
    } else if (!produced) {
      gps::route_gap::forget_cached_route(gap);
    }

    // The cross-traffic decision on the path the tick adopted: it lowers the cap and names it.
    if (read_traffic && path && steer) {
      // The other caps of the tick: the path's and the speed the truck aims for.
      const double others = std::min(cap, runner_target_speed(scenario.speed, place.travelled));
      if (auto verdict = gps::cross_traffic::update_crossing(crossing, snapshot, *path, path_t, frame, now, others,
                                                             last_throttle, last_brake)) {
        // The crossing can only lower a known cap. The negated comparison also lets its cap
        // replace a NaN, which stands for no cap.
        if (!(verdict->cap_ms >= cap)) cap = verdict->cap_ms;
        word = verdict->state;
        tick.crossing = verdict->state;
      }
    }

    blinker_flags = 0;
    if (drive_memory.signal_side == "l") blinker_flags = 1u << *shm::truck_flag_bit("lblinker");
    if (drive_memory.signal_side == "r") blinker_flags = 1u << *shm::truck_flag_bit("rblinker");
    tick.cap_reason = drive_memory.cap_reason;
    tick.maneuver_active = drive_memory.maneuver_active;
    tick.time = now;
    tick.travelled = place.travelled;
    tick.x = state.x;
    tick.z = state.z;
    tick.speed = speed;
    tick.cross = place.cross;
    tick.word = word;
    // The step's last word is kept beside the adopted one, so a bridged tick still shows what the
    // step itself said.
    tick.step_word = out.state;
    tick.record_reads = race.record_reads;
    tick.cursor_changes = race.cursor_made;
    tick.cap_ms = cap;
    tick.steer = steer;
    tick.reads = memory->read_count() - reads_before;
    report.reads += tick.reads;
    cross_sq += place.cross * place.cross;
    report.cross_max_m = std::max(report.cross_max_m, std::fabs(place.cross));
    if (steer) {
      // The last command survives ticks without steering, so a jump is also measured across a gap,
      // from the last steering before it to the first after it.
      if (last_command) {
        const double jump = std::fabs(*steer - *last_command);
        report.max_steer_jump = std::max(report.max_steer_jump, jump);
        if (jump > kRunnerJump) ++report.steer_jumps;
      }
      last_command = steer;
      command = *steer;
    }
    report.ticks.push_back(std::move(tick));

    // Without GPS steering the wheel is held and the truck brakes to a stop.
    double target = steer ? runner_target_speed(scenario.speed, place.travelled) : 0.0;
    // NaN means no cap and must not enter the minimum.
    if (!std::isnan(cap)) target = std::min(target, cap);
    // Limits the change per tick: at 20 Hz the truck gains at most 0.075 m/s and loses at most 0.2
    // m/s.
    const double change = std::clamp(target - speed, -kRunnerBrake * dt, kRunnerAccel * dt);
    last_throttle = change > 0 ? 1.0 : 0.0;
    // Turns the deceleration into a pedal share of 6 m/s², so full runner braking at 4 m/s² reads
    // about 0.67. The crossing decision of the next tick gets both pedals, and on the first tick
    // neither is known.
    last_brake = change < 0 ? std::min(1.0, -change / dt / 6.0) : 0.0;
    speed = std::max(speed + change, 0.0);
    // Recorded only on the change from moving to standing, so one long stop makes one entry.
    if (moving && speed <= 0.05) report.stops.push_back(place.travelled);
    moving = speed > 0.05;
    // Speed and steering command stay fixed during the tick; only the pose and the model's own
    // state advance in the smaller steps.
    for (int i = 0; i < substeps; ++i) tools::single_track_step(model, state, command, speed, dt / substeps);
  }
  if (!report.ticks.empty()) report.cross_rms_m = std::sqrt(cross_sq / static_cast<double>(report.ticks.size()));
  // The truck has moved since the last place was taken, so it is located once more for its final
  // distance.
  report.end_travelled = locate_on_track(track, place.lane, state.x, state.z).travelled;
  return report;
}

// Returns the first expectation that failed, as text, or an empty string when all are met. Allowed
// words are checked first, then the cross-track limits, the end, the required words and the
// stopping place.
std::string missed_expectation(const Scenario& scenario, const ScenarioReport& report) {
  const ScenarioExpect& e = scenario.expect;
  // An empty list allows any word; otherwise each tick's word must be in it. Being listed does not
  // require a word to appear, which is what seen_words is for.
  if (!e.words.empty()) {
    for (const ScenarioTick& t : report.ticks) {
      if (std::find(e.words.begin(), e.words.end(), t.word) == e.words.end()) {
        return "the word \"" + t.word + "\" at " + std::to_string(t.time) + " s";
      }
    }
  }
  // Written as a negated comparison so that a NaN result fails instead of passing.
  if (!(report.cross_max_m <= e.max_cross_m)) return "cross-track maximum " + std::to_string(report.cross_max_m);
  if (!(report.cross_rms_m <= e.rms_cross_m)) return "cross-track RMS " + std::to_string(report.cross_rms_m);
  if (e.reaches_end && !report.reached_end) return "ended at " + std::to_string(report.end_travelled) + " m";
  for (const std::string& word : e.seen_words) {
    if (report.count_word(word) == 0) return "never the word \"" + word + "\"";
  }
  if (e.stop_before_m || e.stop_after_m) {
    // Judged by the speed recorded in the last tick. A run without ticks counts as not standing
    // and so misses the expectation.
    const bool standing = !report.ticks.empty() && report.ticks.back().speed <= 0.05;
    if (!standing) return "still moving at " + std::to_string(report.end_travelled) + " m";
    if (e.stop_before_m && !(report.end_travelled <= *e.stop_before_m)) {
      return "stopped at " + std::to_string(report.end_travelled) + " m";
    }
    if (e.stop_after_m && !(report.end_travelled >= *e.stop_after_m)) {
      return "stopped short at " + std::to_string(report.end_travelled) + " m";
    }
  }
  return {};
}

// Builds a path from the lane read under the truck, lengthens it from the route or from the path
// of the previous step, and steers along it. Any failure returns before or after the path is saved
// without steering, and the runner then brakes. No speed cap is set here.
native::NativeResult<gps::GpsStepOutput> LaneUnderTruckDrive::step(const native::NativeRead& reader,
                                                                   const native::VerifiedBuild& build,
                                                                   const shm::TelemetrySnapshot& telemetry,
                                                                   const gps::GpsStepInputs& inputs,
                                                                   gps::GpsDriveMemory* memory,
                                                                   native::ItineraryCache&, double) {
  auto player = native::itinerary::read_player_lane(reader, build.module_base, *build.build, telemetry.pos_x,
                                                    telemetry.pos_y, telemetry.pos_z);
  if (!player) return native::native_failure(player.error());
  std::vector<LaneCurve> lanes{player->lane};
  const auto t = shm::lane_curve_nearest_param(lanes[0].geometry, telemetry.pos_x, telemetry.pos_z);
  if (!t) return native::native_failure(native::NativeErrorKind::NoCurve);
  // The route's lanes after the truck's own, so the law sees past a short lane. Inside a junction
  // the route walk has nothing to add; the path read before the junction goes on from the lane
  // the truck is on.
  const auto route = native::itinerary::read_gps_route(reader, build.module_base, *build.build,
                                                       telemetry.nav_distance_m, 300,
                                                       shm::Vec2{telemetry.pos_x, telemetry.pos_z}, &route_cache_);
  // A route that cannot be read, or on which the truck has no place, is not an error: the
  // remembered path may still help. A failure while adding lanes does end the step.
  if (route && route->place) {
    // Metres left on the truck's own lane: at t = 0.75 of a 100 m lane it is 25. The walk then
    // starts at the route entry after the truck's place.
    const double ahead = (1.0 - *t) * lanes[0].length;
    const auto grew = native::itinerary::build_route_lanes(reader, lanes, *route, *route->place + 1, ahead, 120,
                                                           *build.build, build.module_base, &road_cache_, 0x40);
    if (!grew) return native::native_failure(grew.error());
  }
  // Nothing was added, so the rest of the last path is joined on. If that path was lanes 1, 2, 3
  // and the truck is now on 2, the match on 2 brings back 3.
  if (lanes.size() == 1) {
    const shm::Vec2 at = lanes[0].geometry.start;
    for (std::size_t i = 0; i + 1 < last_path_.size(); ++i) {
      const shm::Vec2 s = last_path_[i].geometry.start;
      // Lanes are matched by their start points, within half a metre, because the curves are read
      // anew in each step.
      if (std::hypot(s.x - at.x, s.z - at.z) < 0.5) {
        lanes.insert(lanes.end(), last_path_.begin() + static_cast<std::ptrdiff_t>(i + 1), last_path_.end());
        break;
      }
    }
  }
  // Saved with the joined lanes, so the continuation survives several steps in a row inside a
  // junction. It has to be copied before the lanes are moved into the output.
  last_path_ = lanes;
  gps::SteerContext context;
  context.yaw_rate = inputs.yaw_rate;
  // The memory may be null; a 4 m wheelbase and default tuning then apply.
  context.wheelbase_m = memory ? memory->wheelbase_m : 4.0;
  context.car_mode = telemetry.game_id == "ats" && inputs.vehicle_kind == "car";
  context.path_complete = true;
  const auto command =
      gps::gps_drive::steer_along_lanes(lanes, *t, telemetry.pos_x, telemetry.pos_z, telemetry.heading,
                                        telemetry.speed_ms, 0, context, memory ? memory->tuning : config::TuningConfig{});
  if (!command) return native::native_failure(command.error());
  gps::GpsStepOutput out;
  out.steer = command->steer;
  out.state = command->status;
  out.lanes = std::move(lanes);
  out.lane_t = *t;
  return out;
}

namespace {

// The geometry is the road's centre line and the offset shifts the lane to the right of travel, so
// a northbound road at x = 0 with 1.75 meets a junction lane drawn at x = 1.75.
LaneCurve runner_road_lane(double x0, double z0, double x1, double z1, double offset) {
  LaneCurve lane = straight_lane_curve(x0, z0, x1, z1);
  lane.geometry.lateral_offset = offset;
  return lane;
}

native::RouteDestination runner_destination(double x, double z, const char* id) {
  native::RouteDestination d;
  d.id = id;
  d.x = x;
  d.z = z;
  d.route_entries = 4;
  return d;
}

ScenarioWorld runner_s1_world_of(const ScenarioS1& s) {
  ScenarioWorld w;
  w.route = s.chain;
  w.track = {runner_road_lane(0, 0, 0, -100, 1.75), straight_lane_curve(1.75, -100, 1.75, -130),
             runner_road_lane(0, -130, 0, -230, 1.75)};
  w.junction_lanes = {false, true, false};
  w.route_length_m = 230;
  w.destination = runner_destination(0, -230, "00000000000000d4");
  return w;
}

// J1's straight lane as a junction lane object in a lane group listing R1, then J1, so that a
// lane walk can follow it; R1 and R2 get plain road lane objects.
void runner_s1_lane_objects(ImageBuilder& b, const native::GameBuild& build, const ScenarioS1& s, ScenarioWorld& w) {
  const std::uint64_t group = b.alloc(672);
  // Two items of 24 bytes, each with the object's address in its first 8.
  std::vector<std::uint8_t> items(48);
  std::memcpy(items.data(), &s.r1, 8);
  std::memcpy(items.data() + 24, &s.j1, 8);
  b.game_array(group + 600, items, 2);
  // These follow the order of the track, since run_scenario pairs them with it by index.
  w.lane_objects = {game_lane(b, build, 100), game_lane_object(b, {2, 30, 0, 1, group, 0, 0}),
                    game_lane(b, build, 100)};
}

ScenarioWorld runner_s1_world(ImageBuilder& b, const native::GameBuild& build) {
  const ScenarioS1 s = scenario_s1(b, build);
  ScenarioWorld w = runner_s1_world_of(s);
  runner_s1_lane_objects(b, build, s, w);
  return w;
}

// S1 with the route over its first `count` nodes of A, B, C, D only; with `company`, J1 is a
// company's prefab.
ScenarioWorld runner_s1_short_world(ImageBuilder& b, const native::GameBuild& build, std::size_t count,
                                    bool company) {
  const ScenarioS1 s = scenario_s1(b, build);
  ScenarioWorld w = runner_s1_world_of(s);
  constexpr double kNodeZ[] = {0, -100, -130, -230};
  // The count must be 1 to 4. With 3 nodes the route ends at 130 m and the entries hold the
  // distances left, 130, 30 and 0; with 2 they hold 100 and 0.
  const double end = -kNodeZ[count - 1];
  std::vector<RouteEntryRecord> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back({s.nodes[i], static_cast<float>(end + kNodeZ[i])});
  w.route = navigation_chain(b, entries);
  if (company) {
    PrefabRecord j1;
    j1.node_count = 2;
    j1.curves = {straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130}),
                 straight_nav_curve({5.25f, 0, -100}, {5.25f, 0, -130})};
    const PrefabObjects objects = company_prefab(b, j1);
    b.u64(s.j1 + native::itinerary::kPrefabLinkOffset, objects.link);
  }
  // Only the route is shortened. The track still runs to 230 m, so a truck that fails to stop is
  // measured beyond the route's end.
  w.route_length_m = end;
  w.destination = runner_destination(0, kNodeZ[count - 1], company ? "00000000000000c1" : "00000000000000b1");
  runner_s1_lane_objects(b, build, s, w);
  return w;
}

// S1 with J1 behind a control boundary: its lanes carry navigation rule 1, so the truck yields to
// what crosses it.
ScenarioWorld runner_s1_yield_world(ImageBuilder& b, const native::GameBuild& build) {
  const ScenarioS1 s = scenario_s1(b, build);
  ScenarioWorld w = runner_s1_world_of(s);
  PrefabRecord j1;
  j1.node_count = 2;
  j1.curves = {straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130}),
               straight_nav_curve({5.25f, 0, -100}, {5.25f, 0, -130})};
  // The rule goes into the curves before prefab writes them into the image; setting it later would
  // change only the local record.
  for (NavCurveRecord& c : j1.curves) c.id = 1;
  b.u64(s.j1 + native::itinerary::kPrefabLinkOffset, prefab(b, j1).link);
  runner_s1_lane_objects(b, build, s, w);
  return w;
}

ScenarioWorld runner_s3_world(ImageBuilder& b, const native::GameBuild&) {
  scenario_s3(b);
  ScenarioWorld w;
  LaneCurve fork = straight_lane_curve(1.75, -110, -1.75, -140);
  // Both handles point north, so the fork leaves and joins the neighbouring lanes without a kink.
  // The bend makes it longer than its 30.2 m chord, hence the length set by hand.
  fork.geometry.start_handle = {0, -10};
  fork.geometry.end_handle = {0, -10};
  fork.length = 30.4;
  fork.tag = "l";
  w.track = {runner_road_lane(0, 0, 0, -100, 1.75), straight_lane_curve(1.75, -100, 1.75, -110), fork,
             runner_road_lane(-3.5, -140, -3.5, -240, 1.75)};
  w.junction_lanes = {false, true, true, false};
  // Measured straight across the junction, giving about 240.15 m, slightly less than the 240.4 m
  // of the track's lanes.
  w.route_length_m = 200 + std::hypot(3.5, 40.0);
  w.destination = runner_destination(-3.5, -240, "00000000000000d3");
  return w;
}

}  // namespace

Scenario straight_road_scenario() {
  Scenario s;
  s.name = "S1 straight through a junction";
  s.map = runner_s1_world;
  s.start_along_m = 10;
  s.speed = {{0, 15}};
  s.duration_s = 18;
  s.end_at_m = 215;  // the path runs out at the route's end, 230 m
  s.expect.words = {"GPS STEER"};
  s.expect.max_cross_m = 0.15;
  s.expect.rms_cross_m = 0.05;
  s.expect.reaches_end = true;
  return s;
}

Scenario junction_turn_scenario() {
  Scenario s;
  s.name = "S3 junction turn to the left";
  s.map = runner_s3_world;
  s.start_along_m = 40;
  // Slows down 10 m before the junction begins at 100 m and speeds up again about 10 m after the
  // fork ends.
  s.speed = {{0, 12}, {90, 8}, {150, 12}};
  s.duration_s = 30;
  s.end_at_m = 225;  // of 240
  s.expect.words = {"GPS STEER"};
  s.expect.max_cross_m = 0.6;
  s.expect.rms_cross_m = 0.2;
  s.expect.reaches_end = true;
  return s;
}

Scenario lane_hole_scenario(double speed_ms) {
  Scenario s;
  s.name = "S1 one-second lane hole at " + std::to_string(static_cast<int>(speed_ms)) + " m/s";
  s.map = runner_s1_world;
  s.start_along_m = 5;
  s.speed = {{0, speed_ms}};
  // At 7.5 m/s from a start at 5 m the hole covers 20 to 27.5 m, well inside the first road lane,
  // so no junction is involved.
  s.holes = {{2.0, 3.0}};
  s.duration_s = 4;
  // Up to 7.5 m/s the whole hole has to be bridged; above that the drive may also give up with NO
  // LANE.
  if (speed_ms <= 7.5) {
    s.expect.words = {"GPS STEER", "WAIT MATCH"};
  } else {
    s.expect.words = {"GPS STEER", "WAIT MATCH", "NO LANE"};
  }
  s.expect.max_cross_m = 0.3;
  return s;
}

}  // namespace drovara::testing

namespace drovara::testing {

Scenario company_entry_scenario() {
  Scenario s;
  s.name = "a route ending in a company's junction";
  // Three nodes end the route at the far side of J1, 130 m along.
  s.map = [](ImageBuilder& b, const native::GameBuild& build) { return runner_s1_short_world(b, build, 3, true); };
  s.start_along_m = 20;
  s.speed = {{0, 10}};
  s.duration_s = 25;
  s.expect.words = {"COMPANY ENTRY"};
  s.expect.max_cross_m = 0.2;
  // The company entry lane is R1's, ending at 100 m: the truck stands 10 m before that or more.
  s.expect.stop_before_m = 90;
  s.expect.stop_after_m = 75;
  return s;
}

Scenario end_of_lanes_scenario() {
  Scenario s;
  s.name = "a route ending at R1's end";
  s.map = [](ImageBuilder& b, const native::GameBuild& build) { return runner_s1_short_world(b, build, 2, false); };
  s.start_along_m = 20;
  s.speed = {{0, 10}};
  s.duration_s = 25;
  // With no other word allowed, the drive must say WAIT ROUTE from the first tick, also while it
  // is still rolling up to the stop.
  s.expect.words = {"WAIT ROUTE"};
  s.expect.max_cross_m = 0.2;
  s.expect.stop_before_m = 97;
  s.expect.stop_after_m = 85;
  return s;
}

Scenario cursor_change_scenario(int changes) {
  Scenario s;
  s.name = "the lane cursor moving " + std::to_string(changes) + " times a step";
  s.map = runner_s1_world;
  s.start_along_m = 10;
  s.speed = {{0, 10}};
  s.cursor_changes = {{1.0, changes > 1 ? 1.6 : 1.5, changes}};
  s.duration_s = 4;
  // A single move within a step must go unnoticed in the word. With more of them the step may lose
  // the lane, and bridging or rechecking is accepted.
  s.expect.words = changes > 1 ? std::vector<std::string>{"GPS STEER", "WAIT MATCH", "RECHECK"}
                               : std::vector<std::string>{"GPS STEER"};
  s.expect.max_cross_m = 0.2;
  return s;
}

Scenario reroute_scenario() {
  Scenario s;
  s.name = "rerouting for a second";
  s.map = runner_s1_world;
  s.start_along_m = 10;
  s.speed = {{0, 10}};
  s.reroutes = {{1.5, 2.5, 40}};
  s.duration_s = 5;
  s.expect.words = {"GPS STEER", "WAIT ROUTE"};
  // Requires the wait to show up at least once; without this a drive that ignored the rebuild
  // would pass.
  s.expect.seen_words = {"WAIT ROUTE"};
  s.expect.max_cross_m = 0.2;
  return s;
}

Scenario crossing_car_scenario() {
  Scenario s;
  s.name = "cars crossing J1";
  s.map = runner_s1_yield_world;
  s.start_along_m = 30;
  s.speed = {{0, 10}};
  // Three slow cars along x through the middle of J1, 8 m apart: they hold the crossing from
  // about 3.5 s to 18 s, while the truck would reach it after 7 s.
  s.traffic = {{-12, -115, 2, 0, 0}, {-20, -115, 2, 0, 0}, {-28, -115, 2, 0, 0}};
  s.duration_s = 35;
  // Just past the junction's far side at 130 m, so reaching it proves the truck went on after the
  // cars had gone. No words are listed, so any word is accepted on the way.
  s.end_at_m = 131;
  s.expect.reaches_end = true;
  s.expect.max_cross_m = 0.3;
  return s;
}

}  // namespace drovara::testing
