// Whole drives through the control step: the scenario runner's synthetic map in a game image, a
// kinematic truck moved in it tick by tick, and the real control step with the program's route
// follower steering it. What the game receives on the steering axis drives the truck.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "config/tuning_file.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "single_track.hpp"
#include "gps/lane_path_drive.hpp"
#include "native/game_build.hpp"
#include "shm/lane_curve.hpp"
#include "support/fake_game_link.hpp"
#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/scenario_runner.hpp"
#include "support/temp_env.hpp"
#include "support/traffic_image.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::drive::test {
namespace {

using native::LaneCurve;

// The game process over the drive's one image, closed when the step drops it.
class ImageProcess final : public native::NativeRead {
 public:
  explicit ImageProcess(const testing::FakeGameMemory& memory) : memory_(memory) {}
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_.read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_.module_base(); }

 private:
  const testing::FakeGameMemory& memory_;
};

// The tick's traffic: nobody around, the route's end where the map put it.
class RouteEndTraffic final : public native::TrafficPicture {
 public:
  explicit RouteEndTraffic(native::RouteDestination destination) : destination_(std::move(destination)) {}
  native::TrafficSnapshot traffic_snapshot(const shm::TelemetrySnapshot& frame, const native::TrafficRequest&) override {
    native::TrafficSnapshot s;
    s.status = "available";
    s.vehicles = std::vector<native::TrafficVehicle>{};
    s.destination = destination_;
    s.destination->nav_distance_m = frame.nav_distance_m;
    return s;
  }
  std::optional<std::string> light_state_by_id(const shm::TelemetrySnapshot&, std::string_view) override {
    return std::nullopt;
  }
  double lead_vehicle_brake(const shm::TelemetrySnapshot&, const native::LeadFollowRequest&) override { return 0.0; }

 private:
  native::RouteDestination destination_;
};

struct StepTick {
  double time = 0;
  double travelled = 0;
  double x = 0;
  double cross = 0;  // m right of the track's lane line
  double speed = 0;
  std::string word;
  bool gps_steering = false;
  double steer = 0;  // as written to the game
};

struct StepDrive {
  std::vector<StepTick> ticks;
  double cross_max = 0;
  double max_steer = 0;
  bool reached_end = false;

  std::size_t count(std::string_view word) const {
    return static_cast<std::size_t>(std::count_if(ticks.begin(), ticks.end(), [&](const StepTick& t) { return t.word == word; }));
  }
};

using testing::locate_on_track;
using testing::track_point;
using testing::TrackPlace;

double profile_speed(const std::vector<testing::SpeedStep>& profile, double travelled) {
  double v = 0;
  for (const auto& s : profile) {
    if (travelled >= s.from_m) v = s.speed_ms;
  }
  return v;
}

// The player's vehicle record: the truck's pose and its lane, or no readable lane inside a hole.
testing::VehicleRecord player_record(const LaneCurve& lane, std::uint64_t lane_object, double t, double x, double z,
                                     double heading, bool hole) {
  testing::VehicleRecord r;
  r.x = x;
  r.z = z;
  r.rotation = testing::heading_rotation(-std::sin(heading), -std::cos(heading));
  r.lane = lane_object;
  testing::set_lane_curve(r, lane.geometry, hole ? 0.0 : lane.length);
  r.lane_position = static_cast<float>(t * lane.length);
  r.travelled = r.lane_position;
  return r;
}

// Drives the scenario through AutopilotControlStep with the lane path follower. The truck keeps
// the scenario's speed profile while the GPS drive steers and brakes to a stop when it does not;
// its wheel follows what the step writes to the game's steering axis.
StepDrive drive_through_control_step(const testing::Scenario& scenario, std::shared_ptr<gps::GpsDrive> follower) {
  StepDrive out;
  const native::GameBuild& build = native::compiled_eut2_build();
  const native::GameBuilds builds = native::compiled_game_builds();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::ScenarioWorld world = scenario.map(b, build);
  const std::vector<LaneCurve>& track = world.track;
  std::vector<std::uint64_t> lane_objects;
  for (std::size_t i = 0; i < track.size(); ++i) {
    // The map's own lane objects where it laid them out (a junction lane the lane walk follows
    // needs its lane group); plain ones otherwise.
    if (i < world.lane_objects.size()) {
      lane_objects.push_back(world.lane_objects[i]);
      continue;
    }
    const bool junction = i < world.junction_lanes.size() && world.junction_lanes[i];
    lane_objects.push_back(testing::game_lane(b, build, static_cast<float>(track[i].length), junction));
  }
  TrackPlace place;
  {
    double along = scenario.start_along_m;
    while (place.lane + 1 < track.size() && along > track[place.lane].length) along -= track[place.lane++].length;
    place.t = std::clamp(along / track[place.lane].length, 0.0, 1.0);
  }
  const auto start = track_point(track[place.lane], place.t);
  tools::SingleTrackState truck;
  truck.heading = std::atan2(-start.tx, -start.tz);
  truck.x = start.x;
  truck.z = start.z;
  truck.trailer_heading = truck.heading;
  const std::uint64_t proxy = testing::vehicle_proxy(
      b, build, player_record(track[place.lane], lane_objects[place.lane], place.t, truck.x, truck.z, truck.heading, false));
  for (const std::uint64_t lane : lane_objects) testing::lane_vehicles(b, lane, {proxy});
  testing::traffic_registry(b, {proxy});
  const std::unique_ptr<testing::FakeGameMemory> memory = b.memory();

  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("TARVOSSA_RIG_METADATA", (dir.path() / "rig-eut2.json").string());
  env.set("TARVOSSA_TUNING", (dir.path() / "tuning.json").string());
  testing::VirtualClock clock;
  auto link = std::make_shared<testing::FakeGameLink>();
  AutopilotState state;
  state.engagement.engaged = true;
  state.link = link;
  state.event_log = std::make_shared<EventLog>(clock);
  state.live_tuning = config::open_live_tuning(dir.path() / "tuning.json");
  state.tuning = state.live_tuning.active;
  state.tick_state.incidents = std::make_unique<config::IncidentRecorder>();
  state.features.gps_drive = true;
  state.features.speed_control = false;
  state.features.red_light_stop = true;  // the tick asks for its traffic snapshot
  state.gps_drive = std::move(follower);
  state.gps_builds = &builds;
  state.gps_process_opener = [&memory](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    return std::unique_ptr<native::NativeRead>(std::make_unique<ImageProcess>(*memory));
  };
  state.neighbours.traffic = std::make_shared<RouteEndTraffic>(world.destination);
  AutopilotControlStep step{clock};
  std::atomic<bool> engaged{true};

  const tools::SingleTrackTruck model{4.0, 0.65, 0, std::numeric_limits<double>::infinity(), {}};
  const double dt = 1.0 / scenario.tick_hz;
  double speed = profile_speed(scenario.speed, place.travelled);
  double command = 0;
  const int ticks = static_cast<int>(std::lround(scenario.duration_s * scenario.tick_hz));
  for (int k = 0; k < ticks; ++k) {
    const double now = 100.0 + k * dt;
    place = locate_on_track(track, place.lane, truck.x, truck.z);
    if (place.past_end || (scenario.end_at_m && place.travelled >= *scenario.end_at_m)) {
      out.reached_end = true;
      break;
    }
    const double run_time = k * dt;
    const bool hole = std::any_of(scenario.holes.begin(), scenario.holes.end(), [&](const testing::LiveLaneHole& h) {
      return h.from_s <= run_time && run_time < h.to_s;
    });
    const auto record = testing::vehicle_record_bytes(
        player_record(track[place.lane], lane_objects[place.lane], place.t, truck.x, truck.z, truck.heading, hole));
    memory->write(proxy + 8, std::span(record).subspan(8));

    shm::TelemetrySnapshot frame = testing::live_frame(static_cast<std::uint32_t>(k + 1), 7, build.game);
    frame.game_process_id = testing::FakeGameMemory::kPid;
    frame.pos_x = truck.x;
    frame.pos_z = truck.z;
    frame.heading = static_cast<float>(truck.heading / (2 * std::numbers::pi));
    frame.speed_ms = static_cast<float>(speed);
    frame.gear_displayed = 1;
    frame.nav_distance_m = static_cast<float>(std::max(world.route_length_m - place.travelled, 0.0));
    frame.avel_y = static_cast<float>(tools::single_track_yaw_rate(model, speed, truck.steer) / (2 * std::numbers::pi));
    frame.truck_id = "vehicle.scania.s";
    // The game's steering input is what the controller last sent: no hand on the wheel.
    frame.input_steering = static_cast<float>(command);
    frame.eff_steering = static_cast<float>(command);
    link->set_frame(frame);
    const util::Status ran = step.step(state, frame, now, engaged);
    EXPECT_TRUE(ran) << "tick " << k;

    StepTick tick;
    tick.time = run_time;
    tick.travelled = place.travelled;
    tick.x = truck.x;
    tick.cross = place.cross;
    tick.speed = speed;
    tick.word = state.gps.status;
    tick.gps_steering = !state.step.gps_section.steer_trace.empty() && state.step.gps_section.steer_trace.back().mode == 1;
    const auto axes = link->axes_written();
    if (!axes.empty() && axes.back().steer) command = *axes.back().steer;
    tick.steer = command;
    out.cross_max = std::max(out.cross_max, std::fabs(place.cross));
    out.max_steer = std::max(out.max_steer, std::fabs(command));
    out.ticks.push_back(tick);

    const double target = tick.gps_steering ? profile_speed(scenario.speed, place.travelled) : 0.0;
    speed += std::clamp(target - speed, -4.0 * dt, 1.5 * dt);
    speed = std::max(speed, 0.0);
    for (int i = 0; i < 10; ++i) tools::single_track_step(model, truck, command, speed, dt / 10);
  }
  return out;
}

bool lane_following(const std::string& word) { return word == "GPS STEER" || word == "WAIT MATCH"; }

// S1 with its junction lane object: the program's route follower carries the truck through J1
// (100 m to 130 m along); back on R2 less than the lane horizon of route is left and it waits.
TEST(GpsDriveScenarios, TheRouteFollowerDrivesThroughAJunctionInTheControlStep) {
  const testing::Scenario scenario = testing::straight_road_scenario();
  const StepDrive d = drive_through_control_step(scenario, std::make_shared<gps::LanePathDrive>());
  ASSERT_FALSE(d.ticks.empty());
  std::size_t in_junction = 0;
  for (const StepTick& t : d.ticks) {
    if (t.travelled < 129.5) {
      EXPECT_EQ(t.word, "GPS STEER") << t.time;
      EXPECT_TRUE(t.gps_steering) << t.time;
      if (t.travelled > 100.0) ++in_junction;
    } else if (t.travelled > 130.5) {
      EXPECT_EQ(t.word, "WAIT ROUTE") << t.time;
    }
  }
  EXPECT_GT(in_junction, 30u);  // 30 m at 15 m/s, 20 ticks a second
  EXPECT_GT(d.ticks.back().travelled, 130.5);
  EXPECT_LT(d.cross_max, 0.3);
}

// The runner's own follower here: S3's map has no lane objects of its own, so its junction lanes
// are plain records the lane walk cannot follow (the lane path follower answers "NO DATA" once
// the truck is inside J3), and before the junction it holds "CHECK LANE" over the left fork.
TEST(GpsDriveScenarios, AJunctionTurnIsSteeredThroughTheControlStep) {
  const testing::Scenario scenario = testing::junction_turn_scenario();
  const StepDrive d = drive_through_control_step(scenario, std::make_shared<testing::LaneUnderTruckDrive>());
  ASSERT_FALSE(d.ticks.empty());
  for (const StepTick& t : d.ticks) {
    EXPECT_TRUE(lane_following(t.word)) << t.time << " " << t.word;
    EXPECT_TRUE(t.gps_steering) << t.time;
  }
  EXPECT_TRUE(d.reached_end);
  EXPECT_LT(d.cross_max, 0.8);
  // Off R1 at x 1.75 onto R2 at x -1.75: the turn went through the steering axis.
  EXPECT_NEAR(d.ticks.back().x, -1.75, 0.3);
  EXPECT_GT(d.max_steer, 0.01);
  EXPECT_GT(d.count("GPS STEER"), d.ticks.size() / 4);
}

TEST(GpsDriveScenarios, ALaneHoleIsBridgedByTheRememberedRoute) {
  const testing::Scenario scenario = testing::lane_hole_scenario(6);
  const StepDrive d = drive_through_control_step(scenario, std::make_shared<gps::LanePathDrive>());
  ASSERT_FALSE(d.ticks.empty());
  std::size_t in_hole = 0;
  for (const StepTick& t : d.ticks) {
    EXPECT_TRUE(lane_following(t.word)) << t.time << " " << t.word;
    EXPECT_TRUE(t.gps_steering) << t.time;
    if (t.time >= 2.0 - 1e-9 && t.time < 3.0 - 1e-9) {
      ++in_hole;
      EXPECT_EQ(t.word, "WAIT MATCH") << t.time;
    }
  }
  EXPECT_EQ(in_hole, 20u);
  EXPECT_LT(d.cross_max, 0.3);
  // The live path is back: the follower's own word returns.
  EXPECT_TRUE(std::any_of(d.ticks.begin(), d.ticks.end(),
                          [](const StepTick& t) { return t.time >= 3.0 && t.word == "GPS STEER"; }));
}

}  // namespace
}  // namespace drovara::drive::test
