// A scenario file laid out by the stand-in game as its memory, read from a second process with
// the real process reader: the route, the truck's lane, the traffic with its speeds and the
// cycling lights decode to the scenario's values, and the records the host rewrites each frame
// are never seen torn.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "game_host_image.hpp"
#include "native/game_process.hpp"
#include "native/gps_route.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_read.hpp"
#include "platform/clock.hpp"
#include "scenario_world.hpp"
#include "shm/shm_link.hpp"

namespace drovara::native {
namespace {

// Two lanes with a bend, a junction turning right onto a one-lane road; a slow vehicle on the
// truck's lane, one that brakes to a stop beside it, and a quick light ahead.
constexpr const char* kScenarioText = R"({
  "schema": 1, "name": "process test",
  "roads": [
    {"id": "main", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0},
     "pieces": [{"straight": 150}, {"arc": {"radius": 300, "angle_deg": 20}}, {"straight": 200}]},
    {"id": "after", "lanes": 1, "pieces": [{"straight": 100}]}
  ],
  "junctions": [{"id": "j", "route_lane": "right",
                 "lanes": [{"id": "through", "pieces": [{"straight": 30}]},
                           {"id": "right", "pieces": [{"arc": {"radius": 20, "angle_deg": -90}}]}]}],
  "route": ["main", "j", "after"],
  "traffic": [
    {"id": "slow", "place": {"on": "main", "lane": 1, "along": 60}, "profile": [{"time": 0, "speed_kmh": 36}]},
    {"id": "braking", "place": {"on": "main", "lane": 0, "along": 40},
     "profile": [{"time": 0, "speed_kmh": 36}, {"time": 1, "speed_kmh": 0}]}
  ],
  "lights": [{"id": "quick", "place": {"on": "main", "lane": 1, "along": 140}, "green": 0.5, "yellow": 0.3, "red": 0.5}],
  "truck": {"place": {"on": "main", "lane": 1, "along": 20}}
})";

class ScenarioWorldProcess : public testing::GameHostImage {
 protected:
  void SetUp() override {
    GameHostImage::SetUp();
    if (IsSkipped()) return;
    std::ofstream(dir / "scenario.json") << kScenarioText;
    auto s = tools::parse_scenario(kScenarioText);
    ASSERT_TRUE(s) << s.error().message;
    scenario = std::move(*s);
  }

  tools::Scenario scenario;
};

TEST_F(ScenarioWorldProcess, TheRouteTheTrucksLaneTheTrafficAndTheLightsComeFromTheGame) {
  const tools::ScenarioWorld expected(scenario);
  start_scenario(dir / "scenario.json");
  const auto frame = first_frame();
  ASSERT_TRUE(frame) << output();
  ASSERT_EQ(frame->game_process_id, info.pid);
  // The truck stands at its place: lane 1 of two, 20 m down the road.
  EXPECT_NEAR(frame->pos_x, 1.8, 1e-4);
  EXPECT_NEAR(frame->pos_z, -20, 1e-3);
  // The navigation counts the route down from the truck.
  EXPECT_NEAR(frame->nav_distance_m, expected.route_length() - 20, 0.5);

  auto game = open_game_process(frame->game_process_id);
  ASSERT_TRUE(game) << describe_memory_error(game.error());
  const auto verified = verify_game_build(**game, "eut2", compiled_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const std::uint64_t base = verified->module_base;
  const GameBuild& build = compiled_eut2_build();

  // The route: one node where each piece starts and one at the end; the same items as the
  // scenario's image read in this process.
  const std::optional<shm::Vec2> probe = shm::Vec2{frame->pos_x, frame->pos_z};
  const auto route = itinerary::read_gps_route(**game, base, build, frame->nav_distance_m, 500, probe, nullptr);
  ASSERT_TRUE(route) << route.error().message();
  const auto fake = expected.image().memory();
  const auto want = itinerary::read_gps_route(*fake, base, build, frame->nav_distance_m, 500, probe, nullptr);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*route, *want);
  // main: 3 pieces; the junction's right turn: 2 of 45 degrees; after: 1; the end.
  EXPECT_EQ(expected.route_nodes().size(), 3u + 2u + 1u + 1u);
  EXPECT_FALSE(route->items.empty());

  // The truck's lane: the first piece of main's lane 1, 20 m along it.
  const auto lane = itinerary::read_player_lane(**game, base, build, frame->pos_x, frame->pos_y, frame->pos_z);
  ASSERT_TRUE(lane) << lane.error().message();
  const auto& truck_lane = expected.lane_segments(scenario.truck.place);
  ASSERT_FALSE(truck_lane.empty());
  EXPECT_EQ(lane->lane_address, truck_lane[0].lane);
  EXPECT_EQ(lane->vehicle_address, expected.player_proxy());
  EXPECT_NEAR(lane->distance_along_lane, 20, 1e-3);
  EXPECT_NEAR(lane->lane.geometry.start.x, 0, 1e-4);
  EXPECT_NEAR(lane->lane.geometry.end.z, -150, 1e-3);
  EXPECT_NEAR(lane->lane.geometry.lateral_offset, 1.8, 1e-6);
  EXPECT_NEAR(lane->lane.length, 150, 1e-3);

  // The traffic: both vehicles at their addresses, at the profile's speeds, on their lanes; the
  // braking one comes to a stop and stays.
  awareness::AwarenessCache cache(platform::system_clock());
  TrafficRequest all;
  all.all_traffic = true;
  std::set<std::string> want_ids;
  for (const auto& v : expected.vehicles()) want_ids.insert(fmt::format("{:x}", v.record));
  bool stopped = false;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto now = link->read_telemetry();
        if (!now) return false;
        const TrafficSnapshot s = awareness::get_traffic_snapshot(cache, *now, all);
        if (s.status != "available" || !s.vehicles) return false;
        std::set<std::string> ids;
        for (const auto& v : *s.vehicles) {
          ids.insert(v.id);
          if (v.id == fmt::format("{:x}", expected.vehicles()[0].record)) {
            EXPECT_NEAR(v.speed, 10, 0.01);
          }
          if (v.id == fmt::format("{:x}", expected.vehicles()[1].record)) stopped = v.speed_known && v.speed == 0;
        }
        EXPECT_EQ(ids, want_ids);
        return stopped;
      },
      std::chrono::seconds(20)))
      << output();

  // The light ahead on the truck's lane goes through its whole cycle.
  std::set<std::string> states;
  TrafficRequest red;
  red.red_light = true;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto now = link->read_telemetry();
        if (!now) return false;
        const TrafficSnapshot s = awareness::get_traffic_snapshot(cache, *now, red);
        if (s.lane_view && s.lane_view->light_ahead) {
          states.insert(s.lane_view->light_ahead->state);
          EXPECT_NEAR(s.lane_view->light_ahead->distance_m, 120, 0.05);
        }
        return states.size() == 3;
      },
      std::chrono::seconds(20)))
      << output();
  EXPECT_EQ(states, (std::set<std::string>{"green", "amber", "red"}));
  stop();
}

TEST_F(ScenarioWorldProcess, TheMovingVehicleIsNeverSeenTorn) {
  const tools::ScenarioWorld expected(scenario);
  start_scenario(dir / "scenario.json");
  const auto frame = first_frame();
  ASSERT_TRUE(frame) << output();
  auto game = open_game_process(frame->game_process_id);
  ASSERT_TRUE(game) << describe_memory_error(game.error());

  // The slow vehicle's record read whole, as the traffic readers read it, then its lane fields
  // again: every record whose lane fields held still has its place on its own lane curve.
  const std::uint64_t record = expected.vehicles()[0].record;
  int accepted = 0, moved = 0;
  float last = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a reader's pace, many reads a frame
    std::array<std::uint8_t, 264> bytes{};
    std::array<std::uint8_t, 12> again{};
    const auto whole = (**game).read_raw(record, bytes);
    if (whole.failed || whole.copied != bytes.size()) continue;
    const auto lane_fields = (**game).read_raw(record + 136, again);
    if (lane_fields.failed || lane_fields.copied != again.size()) continue;
    if (!std::equal(again.begin(), again.end(), bytes.begin() + 136)) continue;
    const auto curve = awareness::decode_lane_curve(bytes);
    const auto at = awareness::decode_world_position(bytes);
    ASSERT_TRUE(curve && at);
    float position = 0;
    std::memcpy(&position, bytes.data() + 144, 4);
    const tools::ScenarioCurve lane{curve->geometry, curve->length};
    const tools::ScenarioPose p = tools::pose_along({lane}, position);
    ASSERT_NEAR(p.x, at->x, 0.01) << "torn at lane position " << position;
    ASSERT_NEAR(p.z, at->z, 0.01) << "torn at lane position " << position;
    ++accepted;
    if (position != last && last >= 0) ++moved;
    last = position;
  }
  EXPECT_GT(accepted, 50);
  EXPECT_GT(moved, 10);  // it moved while it was read
  stop();
}

// The host's own judge: a quicker car coming up behind the standing truck touches its tractor;
// the host reports the contact and, asked to, ends the run with exit code 3.
TEST_F(ScenarioWorldProcess, AContactIsReportedAndCanEndTheRun) {
  std::ofstream(dir / "rear_end.json") << R"({
    "schema": 1, "name": "rear end",
    "roads": [{"id": "r", "lanes": 1, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 200}]}],
    "route": ["r"],
    "traffic": [{"id": "quick", "place": {"on": "r", "along": 5}, "profile": [{"time": 0, "speed_kmh": 54}]}],
    "truck": {"place": {"on": "r", "along": 30}}
  })";
  start_scenario(dir / "rear_end.json", {"--end-on-contact"});
  std::optional<int> ended;
  ASSERT_TRUE(testing::eventually(
      [&] {
        ended = host->try_wait();
        return ended.has_value();
      },
      std::chrono::seconds(60)))
      << output();
  EXPECT_EQ(*ended, 3) << output();
  // The car's front (2.25 m ahead of its middle) meets the tractor's back, 1 m behind its rear
  // axle: after 30 - 1 - 5 - 2.25 = 21.75 m at 15 m/s, 1.45 s or frame 87 at 60 Hz.
  const std::string printed = testing::read_file(dir / "host.out");
  EXPECT_NE(printed.find("contact 1: the tractor touched quick at frame 8"), std::string::npos) << output();
}

}  // namespace
}  // namespace drovara::native
