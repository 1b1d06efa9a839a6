// Whole scenario drives through the closed loop: the stand-in game lays out the scenario's world
// in its memory, the controller reads it as it reads the game. The waits only bound a broken
// loop (the machine may be loaded); the outcomes asserted do not depend on its speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "closed_loop_rig.hpp"
#include "loop_reading_wait.hpp"
#include "scenario.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::tools {
namespace {

using namespace std::chrono_literals;

class ScenarioDrive : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in game lays out its world's memory on Linux only";
#endif
  }
  // `backend_hosts`: the Stream Deck backend comes first to the service port and hosts the
  // controller, and the desktop program joins it, as when the Stream Deck application starts
  // with the system; otherwise the desktop program hosts.
  void start(const std::string& scenario, bool backend_hosts = false) {
    start_file(std::filesystem::path(DROVARA_SCENARIO_DIR) / (scenario + ".json"), backend_hosts);
  }
  void start_file(const std::filesystem::path& scenario, bool backend_hosts = false) {
    LoopGame game;
    game.scenario = scenario;
    LoopPrograms programs{DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH};
    if (backend_hosts) programs.backend = DROVARA_BACKEND_PATH;
    auto started = ClosedLoopRig::start(programs, dir.path() / "loop", game);
    ASSERT_TRUE(started) << started.error().message;
    rig = std::move(*started);
  }
  void TearDown() override {
    if (rig) rig->stop();
  }
  bool until(std::chrono::seconds bound, const std::function<bool(const LoopReading&)>& done,
             const std::function<void(const LoopReading&)>& each = {}) {
    return test::read_loop_until(*rig, last, bound, done, each);
  }
  // Lane changes on the route, as a user switches them on. A loaded machine may answer the switch
  // late: it is asked again before the test gives up.
  void switch_lane_changes_on() {
    auto lane_changes = rig->controller().set_feature("gps_lane_changes", true);
    for (int again = 0; !lane_changes && again < 4; ++again) {
      lane_changes = rig->controller().set_feature("gps_lane_changes", true);
    }
    ASSERT_TRUE(lane_changes) << lane_changes.error().message;
  }
  // The stand-in game's own count of the truck's contacts.
  int contacts() const {
    std::ifstream in(rig->work_dir() / "game.out");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("contact ", 0) == 0) ++n;
    }
    return n;
  }
  std::string describe() const {
    return "speed " + std::to_string(last.speed_kmh) + " km/h, mode " + last.mode + ", state " + last.assistance +
           ", gps " + last.gps_state + "; files in " + rig->work_dir().string();
  }

  // The obstacle world, engaged at 40 km/h on the route: stopped before the box, untouched.
  void expect_stop_before_the_box() {
    ASSERT_TRUE(rig->drive_at(40.0, true));
    double fastest = 0;
    const auto watch = [&](const LoopReading& r) { fastest = std::max(fastest, r.speed_kmh); };
    // Stopped and held for the box. The word may follow the standstill by a reading: the speed
    // cap brings the truck down before the stop is declared, later on a loaded machine.
    ASSERT_TRUE(until(120s, [&](const LoopReading& r) {
      return fastest > 20.0 && r.speed_kmh < 0.3 && r.gps_state == "OBSTACLE STOP";
    }, watch)) << describe();
    // The tractor reaches 5.5 m ahead of its rear axle. Standing before the box, within a lenient
    // 15 m: the guard brakes for it, not for anything else on the empty street.
    const double front = -last.pos_z + 5.5;
    EXPECT_LT(front, 109.0) << "at or past the box; " << describe();
    EXPECT_GT(front, 94.0) << "far short of the box; " << describe();
    EXPECT_TRUE(last.engaged) << describe();
    // The guard's verdict as the status shows it: the path blocked by a static obstacle.
    const util::Json status = rig->controller().status();
    const auto verdict = status.find("gps_static_obstacle");
    ASSERT_TRUE(verdict != status.end() && verdict->is_object()) << status.dump();
    EXPECT_EQ(verdict->value("status", ""), "blocked") << verdict->dump();
    EXPECT_EQ(verdict->value("category", ""), "static_obstacle") << verdict->dump();

    // It stays: a further second of readings finds it where it stopped, still held for the box.
    const double stopped_z = last.pos_z;
    int readings = 0;
    ASSERT_TRUE(until(60s, [&](const LoopReading&) { return ++readings >= 10; })) << describe();
    EXPECT_NEAR(last.pos_z, stopped_z, 0.3) << describe();
    EXPECT_EQ(last.gps_state, "OBSTACLE STOP") << describe();
    EXPECT_EQ(contacts(), 0);
  }
  // The junction world, engaged at 80 km/h on the route: through the right turn behind the van.
  void expect_through_the_right_turn() {
    ASSERT_TRUE(rig->drive_at(80.0, true));
    double offtrack = 0;
    std::string lead;
    const auto watch = [&](const LoopReading& r) {
      if (r.offtrack_m) offtrack = std::max(offtrack, std::fabs(*r.offtrack_m));
      if (!r.world_lead_id.empty() && lead.empty()) lead = r.world_lead_id;
    };
    // The exit runs east (+x) from the turn's end at x = 15 m; 20 m further the trailer is through.
    ASSERT_TRUE(until(150s, [](const LoopReading& r) { return r.pos_x > 35.0; }, watch)) << describe();
    EXPECT_NEAR(last.pos_z, -215.0, 1.0) << describe();
    EXPECT_NEAR(last.heading, 0.75, 0.02) << describe();  // east
    EXPECT_EQ(lead, "braking_van") << describe();
    // A 15 m turn with a 4 m wheelbase and a 9 m trailer: about 3.7 m in a steady turn.
    EXPECT_GT(offtrack, 2.0) << describe();
    EXPECT_LT(offtrack, 4.5) << describe();
    EXPECT_TRUE(last.engaged) << describe();
    EXPECT_EQ(contacts(), 0);
  }

  testing::TempDir dir;
  std::unique_ptr<ClosedLoopRig> rig;
  LoopReading last;
};

// A straight street with a light red for the game's first 35 s, its stop line 70 m ahead of the
// truck: the truck comes up to speed, stops at the line, holds with the parking brake,
// and drives on when the light turns green.
TEST_F(ScenarioDrive, StopsAtARedLightAndGoesOnGreen) {
  start("red_light");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(30.0));
  ASSERT_TRUE(rig->controller().set_feature("red_light_stop", true));
  double fastest = 0;
  const auto watch = [&](const LoopReading& r) { fastest = std::max(fastest, r.speed_kmh); };
  ASSERT_TRUE(until(120s, [&](const LoopReading& r) { return fastest > 20.0 && r.speed_kmh < 0.3; }, watch))
      << describe();
  // Nothing else stands on the street: the hold is the light's.
  EXPECT_EQ(last.mode, "hold") << describe();
  EXPECT_LT(fastest, 33.0) << describe();
  // The stop line is 90 m down the street (toward -z); the tractor reaches 5.5 m ahead of its
  // rear axle. Stopped at the line: within 1 m short of it, or a lenient 1.5 m past it (a loaded
  // machine's late ticks carry the truck on, never back).
  const double front = -last.pos_z + 5.5;
  EXPECT_LT(front, 91.5) << "past the stop line, front at " << front << " m; " << describe();
  EXPECT_GT(front, 89.0) << "short of the stop line, front at " << front << " m; " << describe();
  EXPECT_TRUE(last.engaged) << describe();

  // Green from 35 s of the game's time: the truck goes again and keeps going.
  ASSERT_TRUE(until(120s, [](const LoopReading& r) { return r.speed_kmh > 15.0; })) << describe();
  EXPECT_FALSE(last.parking_brake) << describe();
  EXPECT_TRUE(last.engaged) << describe();
  EXPECT_EQ(contacts(), 0);
}

// A 2.5 m box stands in the street's lane, its near face 109 m down the street, 89 m ahead of
// the truck. Driving on the route, the collision guard finds it in the game's physics scene and
// stops the truck short of it with the stop's word; the truck stays there and never touches it.
TEST_F(ScenarioDrive, TheGuardStopsTheTruckBeforeABoxInTheLane) {
  start("obstacle");
  if (HasFatalFailure()) return;
  expect_stop_before_the_box();
}

// The heavy truck at 40 t on the long 6.5 % descent: the speed law holds the speed on the game's
// retarder (a stop for a box is the service brake's), and once the autopilot lets go the journal
// hands it back, the game confirming level 0, whichever of the law's own hand-back and the
// disengage asks first.
TEST_F(ScenarioDrive, TheJournalHandsBackARetarderTheAutopilotRaised) {
  start("long_descent");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(80.0, true));
  ASSERT_TRUE(until(300s, [&](const LoopReading& r) { return r.engaged && r.retarder_level >= 1; })) << describe();
  ASSERT_TRUE(rig->controller().disengage());
  const auto confirmed = [](const util::Json& status) {
    const auto journal = status.find("interventions");
    if (journal == status.end() || !journal->is_object()) return false;
    if (journal->contains("owned") && (*journal)["owned"].contains("retarder")) return false;
    for (const auto& line : journal->value("recent", util::Json::array())) {
      if (line.is_string() && line.get<std::string>() == "Retarder: game confirmed level 0") return true;
    }
    return false;
  };
  ASSERT_TRUE(until(60s, [&](const LoopReading& r) {
    return !r.engaged && r.retarder_level == 0 && confirmed(rig->controller().status());
  })) << describe() << "; " << rig->controller().status().dump();
}

// A truck on 12 % fuel on a straight road of one 2400 m item with a gas station at 1200 m: the
// route's place entry lies at the item's far end most of the way. The truck pulls in, stops
// within the stop's radius, is refuelled by the game once its driver switched it off, and drives
// on past the station, untouched.
TEST_F(ScenarioDrive, RefuelsAtTheStationInTheMiddleOfALongRoadItemAndDrivesOn) {
  start("fuel_stop_long_item");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(70.0, true));
  const auto refuelled = [&] {
    std::ifstream in(rig->work_dir() / "game.out");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("trip ", 0) == 0 && line.find("\"refuelled\"") != std::string::npos) return true;
    }
    return false;
  };
  // The station's place: 1200 m down the road, which runs toward -z from the origin.
  constexpr double kStationZ = -1200;
  std::optional<double> stood_at;
  const auto watch = [&](const LoopReading& r) {
    if (r.speed_kmh < 0.3 && std::fabs(r.pos_z - kStationZ) < 60) stood_at = std::fabs(r.pos_z - kStationZ);
  };
  ASSERT_TRUE(until(240s, [&](const LoopReading&) { return refuelled(); }, watch)) << describe();
  ASSERT_TRUE(stood_at) << describe();
  // Standing within the fuel stop's 22 m radius of the pump, before it.
  EXPECT_LE(*stood_at, 22.5) << describe();
  EXPECT_GT(last.pos_z, kStationZ) << describe();
  // Back on the route: past the station at speed.
  ASSERT_TRUE(until(120s, [&](const LoopReading& r) { return r.pos_z < kStationZ - 50 && r.speed_kmh > 30; }))
      << describe();
  EXPECT_TRUE(last.engaged) << describe();
  EXPECT_EQ(contacts(), 0);
}

// A two-lane motorway with a slow truck ahead in the truck's lane: the GPS drive steers on the
// route from the start, keeps the lane down the straight and into the first curve (900 m
// radius) and holds the speed, with the slow truck ahead seen by the game's own traffic. The
// truck pulls an 8.5 m trailer, and the collision guard sweeps the whole rig.
TEST_F(ScenarioDrive, KeepsItsLaneOnTheHighwayBehindASlowTruck) {
  start("highway");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(80.0, true));
  int readings = 0, steering = 0;
  double cross_sq = 0, cross_max = 0, speed_error_max = 0;
  double closest_lead = 1e9;
  std::string lead;
  bool settled = false;
  const auto watch = [&](const LoopReading& r) {
    ++readings;
    // "CHECK OBSTACLE" is the GPS drive steering while the guard waits for a fresh look at the
    // path, which on a loaded machine comes late often: the lane is judged in those readings too.
    const bool gps_steers = r.gps_state == "GPS STEER" || r.gps_state == "CHECK OBSTACLE";
    if (gps_steers && r.lane_offset) {
      ++steering;
      cross_sq += *r.lane_offset * *r.lane_offset;
      cross_max = std::max(cross_max, std::fabs(*r.lane_offset));
    }
    if (r.target_kmh) {
      const double e = std::fabs(r.speed_kmh - *r.target_kmh);
      // Settled once up to speed: standing at the start the target may still be a hold's 0.
      settled = settled || (e < 1.0 && r.speed_kmh > 20.0);
      if (settled) speed_error_max = std::max(speed_error_max, e);
    }
    if (r.world_lead_m && *r.world_lead_m < closest_lead) {
      closest_lead = *r.world_lead_m;
      lead = r.world_lead_id;
    }
  };
  // The straight runs 600 m north (toward -z) from the start; 700 m is well into the curve.
  ASSERT_TRUE(until(180s, [](const LoopReading& r) { return -r.pos_z > 700.0; }, watch)) << describe();
  ASSERT_GT(readings, 20) << describe();
  EXPECT_GT(steering, readings * 8 / 10) << "the GPS drive steered in " << steering << " of " << readings
                                         << " readings; " << describe();
  ASSERT_GT(steering, 0) << describe();
  EXPECT_LT(std::sqrt(cross_sq / steering), 0.4) << describe();
  EXPECT_LT(cross_max, 1.0) << describe();
  EXPECT_TRUE(settled) << describe();
  EXPECT_LT(speed_error_max, 5.0) << describe();
  EXPECT_EQ(lead, "slow_truck") << describe();
  EXPECT_GT(closest_lead, 10.0) << describe();
  EXPECT_TRUE(last.engaged) << describe();
  // The collision guard judges the rig the game reports, trailer and all: nothing stands in the
  // lane ahead, so its verdict comes to a clear path rather than an unavailable one. A loaded
  // machine may show a scan that is late or refused at any one moment: the verdict is waited for.
  std::string verdict = "none";
  const auto guard_says_clear = [&](const LoopReading&) {
    const util::Json status = rig->controller().status();
    const auto v = status.find("gps_static_obstacle");
    verdict = v != status.end() && v->is_object() ? v->dump() : "none";
    return v != status.end() && v->is_object() && v->value("status", "") == "clear";
  };
  EXPECT_TRUE(until(60s, guard_says_clear)) << "the guard's last verdict: " << verdict << "; " << describe();
  // The path ahead that the Drive screen's preview and the HUD's route box draw, from beside the
  // truck onward, while it steers the route.
  const util::Json status = rig->controller().status();
  const auto preview = status.find("gps_preview_geometry");
  ASSERT_TRUE(preview != status.end() && preview->is_object()) << status.dump();
  const util::Json& points = preview->at("points");
  ASSERT_GE(points.size(), 2u) << preview->dump();
  EXPECT_LT(std::hypot(points[0][0].get<double>() - last.pos_x, points[0][1].get<double>() - last.pos_z), 30.0)
      << preview->dump() << " " << describe();
  // The control step's overlay record of the same tick: that path, projected into the preview
  // image, under the word the status shows.
  const auto overlay = status.find("overlay");
  ASSERT_TRUE(overlay != status.end() && overlay->is_object()) << status.dump();
  EXPECT_EQ(overlay->at("route"), *preview);
  EXPECT_EQ(overlay->at("projected_points").size(), points.size());
  EXPECT_EQ(overlay->at("state"), status.at("gps_drive_state"));
  EXPECT_GT(overlay->at("speed_ms").get<double>(), 10.0) << overlay->dump();
  EXPECT_EQ(contacts(), 0);
}

// A one-lane street north into a junction with a light: a van ahead brakes to a stop at the red
// light and drives on through the junction's right turn on green, and a car crosses in front on
// the road the truck turns into. The truck pulls a 9 m trailer: it follows the van through the
// turn onto the exit and touches nothing, its trailer's axle running well inside the turn. A
// machine slow enough to miss the green meets the next one.
TEST_F(ScenarioDrive, FollowsTheVanThroughTheJunctionsRightTurnWithItsTrailer) {
  start("junction_turn");
  if (HasFatalFailure()) return;
  expect_through_the_right_turn();
}

// The Stream Deck application starts with the system, so its backend is usually the first at the
// service port: it hosts the controller and the desktop program started after it joins as a
// client. The controller it hosts has every part the desktop program's has: engaged over the
// control interface, its guard stops the truck before the box and its route follower takes the
// junction's turn, judged by the stand-in game as above.
TEST_F(ScenarioDrive, HostedByTheBackendTheGuardStopsTheTruckBeforeABoxInTheLane) {
  start("obstacle", true);
  if (HasFatalFailure()) return;
  expect_stop_before_the_box();
}

TEST_F(ScenarioDrive, HostedByTheBackendTheTruckFollowsTheVanThroughTheJunctionsRightTurn) {
  start("junction_turn", true);
  if (HasFatalFailure()) return;
  expect_through_the_right_turn();
}

// The same motorway with lane changes on: the truck catches up with the slow truck, pulls out
// into the left lane, passes it and comes back to the right lane once it is well clear, each
// move done within the room the controller asks for before it starts one (max(5 v, 60) m), and
// touches nothing. A move's length is the game's: the distance the truck runs between the lanes'
// bands (more than 0.5 m off every lane centre), as the driving report times it.
TEST_F(ScenarioDrive, PassesTheSlowTruckOnTheHighwayAndReturnsToItsLane) {
  const auto scenario = load_scenario(std::filesystem::path(DROVARA_SCENARIO_DIR) / "highway.json");
  ASSERT_TRUE(scenario) << scenario.error().message;
  start("highway");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(80.0, true));
  ASSERT_TRUE(rig->controller().set_feature("gps_lane_changes", true));
  struct Move {
    double length_m = 0, room_m = 0;
    bool done = false;
  };
  std::vector<Move> moves;
  bool changing = false, in_left = false, back_right = false, lead_was_slow_truck = false;
  double distance = 0, ended_at = 0, cross_after = 0;
  std::optional<std::pair<double, double>> at;
  const auto watch = [&](const LoopReading& r) {
    const double step = at ? std::hypot(r.pos_x - at->first, r.pos_z - at->second) : 0.0;
    distance += step;
    at = std::pair{r.pos_x, r.pos_z};
    const auto place = route_place(*scenario, r.pos_x, r.pos_z);
    if (place && std::fabs(place->offset - place->lane_centre) > 0.5 && !moves.empty()) moves.back().length_m += step;
    const bool now_changing = r.gps_state == "LANE CHANGE";
    // A word of the guard's shown for a reading within a change (a fresh scan of the new path)
    // does not make it two: a change taken up again within 20 m goes on.
    const bool goes_on = !moves.empty() && moves.back().done && distance - ended_at < 20.0;
    if (now_changing && !changing && goes_on) {
      moves.back().done = false;
    } else if (now_changing && !changing) {
      moves.push_back({0, std::max(5.0 * r.speed_kmh / 3.6, 60.0), false});
    } else if (!now_changing && changing) {
      ended_at = distance;
      moves.back().done = true;
    }
    changing = now_changing;
    if (r.world_lead_id == "slow_truck") lead_was_slow_truck = true;
    if (place) {
      if (place->lane_centre < 0) in_left = true;  // lane 0, the left one, lies left of the road's middle
      if (in_left && place->lane_centre > 0) back_right = true;
    }
    if (back_right && !changing && r.lane_offset) cross_after = std::max(cross_after, std::fabs(*r.lane_offset));
  };
  int steady = 0;
  ASSERT_TRUE(until(
      240s, [&](const LoopReading& r) { return back_right && r.gps_state == "GPS STEER" && ++steady >= 30; }, watch))
      << describe();
  EXPECT_TRUE(lead_was_slow_truck) << describe();
  ASSERT_EQ(moves.size(), 2u) << "a pass and a return; " << describe();
  for (const Move& m : moves) {
    EXPECT_TRUE(m.done) << describe();
    EXPECT_GT(m.length_m, 0.0) << describe();
    EXPECT_LE(m.length_m, m.room_m) << describe();
  }
  // Back in its lane, ahead of the slow truck: no vehicle ahead in the lane is the slow truck.
  EXPECT_FALSE(last.world_lead_m && last.world_lead_id == "slow_truck") << describe();
  EXPECT_LT(cross_after, 1.0) << describe();
  EXPECT_TRUE(last.engaged) << describe();
  EXPECT_EQ(contacts(), 0);
}

// The three-lane motorway runs to the route's end with a slow truck in the right lane: the route
// read covers the rest of the road, and the truck still pulls out into the middle lane, passes
// it and comes back, touching nothing.
TEST_F(ScenarioDrive, PassesTheSlowTruckOnTheLastStretchOfTheMotorway) {
  const auto scenario = load_scenario(std::filesystem::path(DROVARA_SCENARIO_DIR) / "motorway_three_lanes.json");
  ASSERT_TRUE(scenario) << scenario.error().message;
  start("motorway_three_lanes");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(90.0, true));
  switch_lane_changes_on();
  if (HasFatalFailure()) return;
  bool in_middle = false, back_right = false;
  const auto watch = [&](const LoopReading& r) {
    if (const auto place = route_place(*scenario, r.pos_x, r.pos_z)) {
      if (std::fabs(place->lane_centre) < 1.0) in_middle = true;  // lane 1 lies on the road's middle
      if (in_middle && place->lane_centre > 2.0) back_right = true;
    }
  };
  ASSERT_TRUE(until(200s, [&](const LoopReading&) { return back_right; }, watch)) << describe();
  EXPECT_FALSE(last.world_lead_m && last.world_lead_id == "slow_truck") << describe();
  EXPECT_TRUE(last.engaged) << describe();
  EXPECT_EQ(contacts(), 0);
}

// The on-ramp: the truck comes up the ramp into an acceleration lane that ends with a taper 180 m
// into the junction after it, beside a car and a lorry on the motorway's right lane (x = -3.6 m
// while the road runs north). It moves over into that lane at least 100 m before its own lane
// ends, never crawls once up to speed, and drives on along the motorway untouched.
TEST_F(ScenarioDrive, MovesOffTheEndingAccelerationLaneWellBeforeItsEnd) {
  const auto scenario = load_scenario(std::filesystem::path(DROVARA_SCENARIO_DIR) / "on_ramp_merge.json");
  ASSERT_TRUE(scenario) << scenario.error().message;
  const auto ending = scenario_lane_centre(*scenario, {"taper", "ending", 0, 0});
  ASSERT_TRUE(ending);
  const double lane_end_z = lane_centre_at(*ending, ending->length).z;
  start("on_ramp_merge");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(80.0, true));
  switch_lane_changes_on();
  if (HasFatalFailure()) return;
  double fastest = 0, slowest_after = 200;
  std::optional<double> moved_at_z;
  const auto watch = [&](const LoopReading& r) {
    fastest = std::max(fastest, r.speed_kmh);
    if (fastest > 60) slowest_after = std::min(slowest_after, r.speed_kmh);
    if (!moved_at_z && r.pos_x < -2.6) moved_at_z = r.pos_z;
  };
  ASSERT_TRUE(until(200s, [&](const LoopReading& r) { return r.pos_z < lane_end_z - 150; }, watch)) << describe();
  ASSERT_TRUE(moved_at_z) << describe();
  EXPECT_GT(*moved_at_z, lane_end_z + 100) << "moved over " << *moved_at_z - lane_end_z << " m short of the end; "
                                           << describe();
  EXPECT_GT(slowest_after, 40.0) << describe();
  EXPECT_TRUE(last.engaged) << describe();
  EXPECT_EQ(contacts(), 0);
}

// The long route: 31 road items over three roads, 3.1 km, more than one read of the game's route
// covers. The truck drives it to its end, never standing still on the way, and touches nothing;
// where it is comes from the game's own positions, the end from the file's lanes.
TEST_F(ScenarioDrive, DrivesARouteOfThirtyOneRoadItemsToItsEnd) {
  const auto scenario = load_scenario(std::filesystem::path(DROVARA_SCENARIO_DIR) / "long_route.json");
  ASSERT_TRUE(scenario) << scenario.error().message;
  const auto last_lane = scenario_lane_centre(*scenario, {scenario->route.back(), "", 0, 0});
  ASSERT_TRUE(last_lane);
  const LaneCentrePoint end = lane_centre_at(*last_lane, last_lane->length);
  start("long_route");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(90.0, true));
  // Times are the game's own, from the first reading that finds the truck stopped (once it has
  // been up to speed): a loaded machine reads less often and runs the game's frames late, so its
  // time runs slower than the wall clock, and the truck with it.
  const auto to_end = [&](const LoopReading& r) { return std::hypot(r.pos_x - end.x, r.pos_z - end.z); };
  std::optional<double> standing_since, started_at;
  double longest_stand_s = 0, fastest = 0, driven_s = 0;
  std::string stood_in;
  const auto watch = [&](const LoopReading& r) {
    if (!started_at) started_at = r.game_time_s;
    driven_s = r.game_time_s - *started_at;
    fastest = std::max(fastest, r.speed_kmh);
    if (r.speed_kmh >= 0.3 || fastest < 20.0) {
      standing_since.reset();
      return;
    }
    if (!standing_since) standing_since = r.game_time_s;
    const double stood = r.game_time_s - *standing_since;
    if (stood > longest_stand_s && to_end(r) > 30.0) {
      longest_stand_s = stood;
      stood_in = r.gps_state;
    }
  };
  // Done at the end, after 20 s standing anywhere else, or after 400 s of the game's time; the
  // wall clock only backs that up for a game that stops running.
  ASSERT_TRUE(until(
      1800s,
      [&](const LoopReading& r) {
        return (to_end(r) < 30.0 && r.speed_kmh < 0.3) || longest_stand_s > 20.0 || driven_s > 400.0;
      },
      watch))
      << describe();
  EXPECT_LT(driven_s, 400.0) << to_end(last) << " m short of the route's end; " << describe();
  EXPECT_LT(to_end(last), 30.0) << "stood " << longest_stand_s << " s in \"" << stood_in << "\" "
                                << to_end(last) << " m short of the route's end; " << describe();
  EXPECT_LT(longest_stand_s, 20.0) << "in \"" << stood_in << "\"; " << describe();
  EXPECT_EQ(contacts(), 0);
}

// A 30 m right turn at a junction, lanes 3.6 m wide, taken at 40 km/h with a 4 m tractor and a
// trailer whose axles run `trailer_m` behind the kingpin. Judged by the game's own positions
// against the turn's circle: how far the trailer's inner wheels run past the lane's inner edge
// and the tractor's front wheels past its outer edge (the rig is 2.5 m wide). Without its
// swing out the truck tracks the lane's centre and the trailer cuts in by about 0.5 m (8 m) and
// 1.4 m (11.1 m); the bounds are lenient beside what it does with it.
struct TurnEdges {
  double trailer_inner_m = -1e9, front_outer_m = -1e9;
  int samples = 0;
};

class JunctionTurnDrive : public ScenarioDrive {
 protected:
  void drive_turn(double trailer_m, double trailer_bound_m) {
    constexpr double kRadius = 30, kApproach = 150, kHalfLane = 1.8, kHalfRig = 1.25, kWheelbase = 4;
    std::ofstream(dir.path() / "turn.json") << R"({"schema": 1, "name": "turn", "game": "eut2",
      "roads": [{"id": "approach", "lanes": 1, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 150}]},
                {"id": "exit", "lanes": 1, "pieces": [{"straight": 150}]}],
      "junctions": [{"id": "crossing", "route_lane": "right",
        "lanes": [{"id": "through", "pieces": [{"straight": 30}]},
                  {"id": "right", "width": 3.6, "pieces": [{"arc": {"radius": 30, "angle_deg": -90}}]}]}],
      "route": ["approach", "crossing", "exit"],
      "truck": {"place": {"on": "approach", "along": 20}, "wheelbase": 4.0, "trailer_length": )"
                                             << trailer_m << "}}";
    start_file(dir.path() / "turn.json");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig->drive_at(40.0, true));
    // The exit runs east (+x) from the turn's end at x = 30 m; 40 m on the trailer is through.
    ASSERT_TRUE(until(200s, [](const LoopReading& r) { return r.pos_x > 70.0; })) << describe();
    EXPECT_TRUE(last.engaged) << describe();
    EXPECT_EQ(contacts(), 0);

    // The turn's circle is centred 30 m right of the approach's end; an axle is in the turn while
    // it lies in the circle's quarter the lane sweeps.
    const double cx = kRadius, cz = -kApproach;
    TurnEdges edges;
    std::ifstream in(rig->work_dir() / "game.out");
    for (std::string line; std::getline(in, line);) {
      const auto w = parse_world_line(line);
      if (!w) continue;
      const double fx = w->x - kWheelbase * std::sin(w->heading), fz = w->z - kWheelbase * std::cos(w->heading);
      const double tx = w->x + trailer_m * std::sin(w->trailer_heading);
      const double tz = w->z + trailer_m * std::cos(w->trailer_heading);
      const auto in_turn = [&](double x, double z) { return x < cx && z < cz; };
      if (in_turn(fx, fz)) {
        edges.front_outer_m = std::max(edges.front_outer_m, std::hypot(fx - cx, fz - cz) - kRadius + kHalfRig - kHalfLane);
        ++edges.samples;
      }
      if (in_turn(tx, tz)) {
        edges.trailer_inner_m = std::max(edges.trailer_inner_m, kRadius - std::hypot(tx - cx, tz - cz) + kHalfRig - kHalfLane);
      }
    }
    std::printf("%.1f m trailer: its inner wheels %.2f m past the inner edge, the front wheels %.2f m past the outer\n",
                trailer_m, edges.trailer_inner_m, edges.front_outer_m);
    EXPECT_GT(edges.samples, 30) << "the game's positions through the turn; " << describe();
    EXPECT_LT(edges.trailer_inner_m, trailer_bound_m) << "the trailer's inner wheels past the lane's inner edge";
    EXPECT_LT(edges.front_outer_m, 0.5) << "the tractor's front wheels past the lane's outer edge";
  }
};

TEST_F(JunctionTurnDrive, AnEightMetreTrailerKeepsInsideTheLaneThroughAThirtyMetreTurn) { drive_turn(8.0, 0.35); }

TEST_F(JunctionTurnDrive, AnElevenMetreTrailerCutsInLessThanAMetreThroughAThirtyMetreTurn) { drive_turn(11.1, 1.15); }

// Behind a car at 35 km/h on a road of 60 m road items: the car and then the truck cross one
// seam after another, and while the car is within 100 m ahead the target stays the follow
// target, and the gap (the game's, front to rear) keeps the settings' 2 s time gap at the truck's
// speed. The truck catches up with the car when it can, later on a loaded machine; it is judged
// over the next four seams from there.
TEST_F(ScenarioDrive, FollowsALeadAcrossRoadSeamsWithoutLosingIt) {
  std::string pieces;
  for (int i = 0; i < 20; ++i) pieces += std::string(i ? ", " : "") + R"({"straight": 60})";
  std::ofstream(dir.path() / "seams.json") << R"({"schema": 1, "name": "seams",
    "roads": [{"id": "r", "lanes": 1, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [)" + pieces + R"(]}],
    "route": ["r"],
    "traffic": [{"id": "lead", "place": {"on": "r", "along": 50}, "profile": [{"time": 0, "speed_kmh": 35}]}],
    "truck": {"place": {"on": "r", "along": 20}, "wheelbase": 4.0}})";
  start_file(dir.path() / "seams.json");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(60.0, true));
  std::optional<double> following_from;  // m along the road where the truck first followed
  int readings = 0, lost = 0;
  double closest_time_gap = 1e9;
  std::string lost_to;
  const auto watch = [&](const LoopReading& r) {
    if (!r.world_lead_m || *r.world_lead_m > 100.0 || r.world_lead_id != "lead") return;
    // Following at speed, once caught up: a truck starting behind a car that moves off may read the
    // follow target while it stands, then drive at its set speed until it has caught up.
    if (!following_from && r.target_reason == "npc_follow" && r.speed_kmh > 20.0) following_from = -r.pos_z;
    if (!following_from) return;
    ++readings;
    if (r.target_reason != "npc_follow") {
      ++lost;
      lost_to = r.target_reason;
    }
    if (r.speed_kmh > 10.0) closest_time_gap = std::min(closest_time_gap, *r.world_lead_m / (r.speed_kmh / 3.6));
  };
  // Four seams of the truck's after it first followed, and so at least three of the car's.
  ASSERT_TRUE(until(300s, [&](const LoopReading& r) { return following_from && -r.pos_z > *following_from + 240.0; },
                    watch))
      << describe();
  EXPECT_GT(readings, 20) << describe();
  EXPECT_EQ(lost, 0) << "the target left the lead in " << lost << " of " << readings << " readings, to \"" << lost_to
                     << "\"; " << describe();
  // The follow law holds the 2 s gap plus its 4 m queue gap once settled; closing in from above
  // the car's speed the truck's brake lag takes up to 0.1 s of it (1.96 s measured).
  EXPECT_GE(closest_time_gap, 1.9) << describe();
  EXPECT_EQ(contacts(), 0);
}


// ---- what the truck stops for, with the features a new user gets ----------------------------

class DefaultFeaturesDrive : public ScenarioDrive {
 protected:
  void start_world(const std::string& json) {
    const auto file = dir.path() / "world.json";
    std::ofstream(file) << json;
    start_file(file);
  }
};

// A car standing in the right lane of a motorway with a second one beside it in the left lane:
// with the defaults (npc_follow and red-light stops off, GPS drive on) the truck stops behind it,
// short of it and untouched, instead of keeping its speed into it.
TEST_F(DefaultFeaturesDrive, StopsBehindACarStandingInItsLane) {
  start_world(R"({"schema": 1, "name": "standing car", "game": "eut2",
    "roads": [{"id": "m", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 900}]}],
    "route": ["m"],
    "traffic": [
      {"id": "broken_down", "place": {"on": "m", "lane": 1, "along": 420}, "profile": [{"time": 0, "speed_kmh": 0}]},
      {"id": "beside_it", "place": {"on": "m", "lane": 0, "along": 421}, "profile": [{"time": 0, "speed_kmh": 0}]}],
    "obstacles": [{"kind": "terrain", "x": 0, "y": -0.5, "z": -450, "size": [40, 1, 900]}],
    "truck": {"place": {"on": "m", "lane": 1, "along": 30}, "wheelbase": 4.0, "trailer_length": 8.5}})");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(60.0, true, SpeedSource::SetSpeed, RouteFeatures::UserDefaults));
  double fastest = 0;
  const auto watch = [&](const LoopReading& r) { fastest = std::max(fastest, r.speed_kmh); };
  ASSERT_TRUE(until(240s, [&](const LoopReading& r) {
    return (fastest > 40.0 && r.speed_kmh < 0.3) || -r.pos_z > 420.0;
  }, watch)) << describe();
  // The car's back is 417.75 m down the road; the tractor's front 5.5 m ahead of its rear axle.
  const double front = -last.pos_z + 5.5;
  EXPECT_LT(front, 417.75) << describe();
  EXPECT_GT(front, 400.0) << describe();
  EXPECT_EQ(contacts(), 0) << describe();
}

// A lorry 2.55 m wide standing in the middle of the oncoming lane of a narrow two-way road, in a
// 120 m bend: met at the set speed, with no brake for it.
TEST_F(DefaultFeaturesDrive, MeetsALorryInTheOncomingLaneOfABendWithoutBraking) {
  start_world(R"({"schema": 1, "name": "narrow bend", "game": "eut2",
    "roads": [{"id": "r", "lanes": 1, "oncoming_lanes": 1, "lane_width": 3.0, "start": {"x": 0, "z": 0, "heading_deg": 0},
               "pieces": [{"straight": 200}, {"arc": {"radius": 120, "angle_deg": 60}}, {"straight": 150}]}],
    "route": ["r"],
    "traffic": [{"id": "lorry", "place": {"on": "r", "oncoming": true, "lane": 0, "along": 200}, "length": 16,
                 "width": 2.55, "profile": [{"time": 0, "speed_kmh": 0}]}],
    "truck": {"place": {"on": "r", "along": 20}, "wheelbase": 4.0, "trailer_length": 8.5}})");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(50.0, true, SpeedSource::SetSpeed, RouteFeatures::UserDefaults));
  // The lorry stands about 275 m down the road, in the bend. Once up to speed the truck keeps it
  // past the lorry: a brake for it would take the speed down by far more than these 8 km/h. The
  // bend ends at x = -60; past it the truck slows for the route's end 150 m on, which says
  // nothing of the lorry, so only the speeds up to there count.
  constexpr double kBendEndX = -60.0;
  bool up_to_speed = false;
  double slowest = 100;
  const auto watch = [&](const LoopReading& r) {
    up_to_speed = up_to_speed || r.speed_kmh > 45.0;
    if (up_to_speed && r.pos_x > kBendEndX) slowest = std::min(slowest, r.speed_kmh);
  };
  ASSERT_TRUE(until(240s, [&](const LoopReading& r) { return r.pos_x < -150.0; }, watch)) << describe();
  EXPECT_TRUE(up_to_speed) << describe();
  EXPECT_GT(slowest, 42.0) << describe();
  EXPECT_EQ(contacts(), 0) << describe();
}

}  // namespace
}  // namespace drovara::tools
