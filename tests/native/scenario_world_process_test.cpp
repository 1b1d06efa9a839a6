// A scenario file laid out by the stand-in game as its memory, read from a second process with
// the real process reader: the route, the truck's lane, the traffic with its speeds and the
// cycling lights decode to the scenario's values, and the records the host rewrites each frame
// are never seen torn.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "game_host_image.hpp"
#include "native/eut2_physics_layout.hpp"
#include "native/game_process.hpp"
#include "native/gps_route.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_record.hpp"
#include "native/player_lane.hpp"
#include "native/physics_capture.hpp"
#include "native/road_items.hpp"
#include "native/scene_list.hpp"
#include "native/scene_walk.hpp"
#include "native/service_stop_index.hpp"
#include "native/traffic_read.hpp"
#include "native/vehicle_path.hpp"
#include "platform/clock.hpp"
#include "scenario_world.hpp"
#include "shm/shm_link.hpp"
#include "util/json.hpp"
#include "support/physics_image.hpp"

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
  "signs": [{"on": "main", "lane": 1, "along": 100, "limit_kmh": 80}, {"on": "main", "lane": 1, "along": 200, "limit_kmh": 60}],
  "truck": {"place": {"on": "main", "lane": 1, "along": 20}}
})";

// A 200 m one-lane road "r" heading -z from the origin, the route along it, the truck
// `truck_along` m down it, and `more` (members each followed by a comma).
std::string one_road_scenario(const char* name, double truck_along, const char* more) {
  return fmt::format(R"({{"schema": 1, "name": "{}",
    "roads": [{{"id": "r", "lanes": 1, "start": {{"x": 0, "z": 0, "heading_deg": 0}}, "pieces": [{{"straight": 200}}]}}],
    "route": ["r"], {} "truck": {{"place": {{"on": "r", "along": {}}}}}}})",
                     name, more, truck_along);
}

// The scenario curve of the road piece a route step runs along.
const shm::LaneCurve* route_curve_of(const tools::ScenarioWorld& world, const itinerary::RouteItem& step) {
  for (const auto& road : world.scenario().roads) {
    const auto& items = world.road_items(road.id);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i] == step.item) return &road.curves[i].curve;
  }
  return nullptr;
}

// Pieces of one road share the node where they meet; a second road starting across it at that
// very place keeps a node of its own: a node has one direction and two items, so sharing it would
// drop an item and give the crossing road the wrong heading.
TEST(ScenarioWorldNodes, ARoadStartingAcrossAnotherAtAPieceEndHasItsOwnNode) {
  const auto s = tools::parse_scenario(R"({"schema": 1, "name": "crossing",
    "roads": [{"id": "a", "lanes": 1, "start": {"x": 0, "z": 0, "heading_deg": 0},
               "pieces": [{"straight": 100}, {"straight": 100}]},
              {"id": "b", "lanes": 1, "start": {"x": 0, "z": -100, "heading_deg": 90}, "pieces": [{"straight": 50}]}],
    "route": ["a"], "truck": {"place": {"on": "a", "along": 20}}})");
  ASSERT_TRUE(s) << s.error().message;
  const tools::ScenarioWorld world(*s);
  const auto& a = world.road_items("a");
  const auto& b = world.road_items("b");
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  const auto holding = [&](std::uint64_t item) {
    std::vector<const tools::WorldNode*> found;
    for (const auto& n : world.map_nodes())
      if (std::find(n.items.begin(), n.items.end(), item) != n.items.end()) found.push_back(&n);
    return found;
  };
  const auto a_nodes = holding(a[0]), b_nodes = holding(b[0]);
  ASSERT_EQ(a_nodes.size(), 2u);
  ASSERT_EQ(b_nodes.size(), 2u);
  const tools::WorldNode& shared = *a_nodes[1];
  EXPECT_EQ(shared.items, (std::vector<std::uint64_t>{a[0], a[1]}));
  const tools::WorldNode& b_start = *b_nodes[0];
  EXPECT_NE(b_start.address, shared.address);
  EXPECT_NEAR(b_start.pose.x, shared.pose.x, 1e-9);
  EXPECT_NEAR(b_start.pose.z, shared.pose.z, 1e-9);
  EXPECT_NEAR(b_start.pose.heading, std::numbers::pi / 2, 1e-9);
  EXPECT_EQ(b_start.items, std::vector<std::uint64_t>{b[0]});
}

// Each road piece's lane as the controller builds it from the road data the stand-in game writes
// (the piece's nodes, length and the lane ending where it starts), evaluated along its whole
// length, lies on the file's lane centre: on the centred lane and on lanes beside the reference
// line, along straights and bends from 150 to 2000 m, of up to 90 degrees.
TEST(ScenarioWorldRoadLanes, TheLanesTheControllerBuildsFromTheRoadsLieOnTheFilesLaneCentres) {
  const auto s = tools::parse_scenario(R"({"schema": 1, "name": "round trip",
    "roads": [{"id": "r", "lanes": 3, "lane_width": 3.5, "start": {"x": 0, "z": 0, "heading_deg": 0},
               "pieces": [{"straight": 200}, {"arc": {"radius": 150, "angle_deg": 90}}, {"straight": 100},
                          {"arc": {"radius": 700, "angle_deg": -30}}, {"arc": {"radius": 2000, "angle_deg": 20}},
                          {"straight": 300}]}],
    "route": ["r"], "truck": {"place": {"on": "r", "lane": 1, "along": 20}}})");
  ASSERT_TRUE(s) << s.error().message;
  const tools::ScenarioWorld world(*s);
  const auto memory = world.image().memory();
  const auto& items = world.road_items("r");
  for (int lane = 0; lane < 3; ++lane) {
    SCOPED_TRACE("lane " + std::to_string(lane));
    const tools::ScenarioPlace place{"r", "", lane, 0};
    const auto centre = tools::scenario_lane_centre(*s, place);
    ASSERT_TRUE(centre);
    const auto& segments = world.lane_segments(place);
    ASSERT_EQ(segments.size(), items.size());
    for (std::size_t i = 1; i < items.size(); ++i) {
      SCOPED_TRACE("piece " + std::to_string(i));
      const auto nodes = itinerary::read_item_nodes(*memory, items[i]);
      ASSERT_TRUE(nodes);
      ASSERT_GE(nodes->nodes.size(), 2u);
      const auto from = itinerary::read_node_pose(*memory, nodes->nodes[0]);
      const auto to = itinerary::read_node_pose(*memory, nodes->nodes[1]);
      ASSERT_TRUE(from && to);
      const itinerary::RouteItem step{{from->x, from->z}, {to->x, to->z}, items[i], from->y, to->y};
      LaneCurve before;
      before.geometry = segments[i - 1].curve->curve;
      before.length = segments[i - 1].curve->length;
      const auto built = itinerary::make_road_lane_curve(*memory, step, before, itinerary::JunctionMode::Tight);
      ASSERT_TRUE(built) << built.error().message();
      ASSERT_TRUE(built->has_value());
      double worst = 0;
      for (int k = 0; k <= 100; ++k) {
        const auto p = shm::lane_curve_point((*built)->geometry, k / 100.0, 0.0);
        ASSERT_TRUE(p);
        const auto on = tools::nearest_on_lane(*centre, p->x, p->z);
        ASSERT_TRUE(on);
        worst = std::max(worst, on->distance);
      }
      EXPECT_LT(worst, 0.02);
    }
  }
}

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

  // Starts the host on the file and opens its process by the id its first frame gives.
  void start_and_open(const std::filesystem::path& file) {
    start_scenario(file);
    frame = first_frame();
    ASSERT_TRUE(frame) << output();
    auto opened = open_game_process(frame->game_process_id);
    ASSERT_TRUE(opened) << describe_memory_error(opened.error());
    game = std::move(*opened);
  }

  tools::Scenario scenario;
  std::optional<shm::TelemetrySnapshot> frame;
  std::unique_ptr<ProcessMemory> game;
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
  // The navigation counts the route down from the truck, in the game's metres: the world's times
  // the map scale, which the frame gives beside it.
  EXPECT_NEAR(frame->local_scale, scenario.trip.map_scale, 1e-6);
  EXPECT_NEAR(frame->nav_distance_m, (expected.route_length() - 20) * scenario.trip.map_scale, 0.5 * scenario.trip.map_scale);

  auto game = open_game_process(frame->game_process_id);
  ASSERT_TRUE(game) << describe_memory_error(game.error());
  const auto verified = verify_game_build(**game, "eut2", compiled_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const std::uint64_t base = verified->module_base;
  const GameBuild& build = compiled_eut2_build();

  // The route: one node where each road piece and junction starts and one at the end; the same
  // items as the scenario's image read in this process.
  const std::optional<shm::Vec2> probe = shm::Vec2{frame->pos_x, frame->pos_z};
  const auto route = itinerary::read_gps_route(**game, base, build, frame->nav_distance_m, 500, probe, nullptr);
  ASSERT_TRUE(route) << route.error().message();
  const auto fake = expected.image().memory();
  const auto want = itinerary::read_gps_route(*fake, base, build, frame->nav_distance_m, 500, probe, nullptr);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*route, *want);
  // main: 3 pieces; the junction: one step; after: 1; the end.
  EXPECT_EQ(expected.route_nodes().size(), 3u + 1u + 1u + 1u);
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

  // The light ahead on the truck's lane goes through its whole cycle; the game has its holder
  // 2.5 m past the stop line the scenario names.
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
          EXPECT_NEAR(s.lane_view->light_ahead->distance_m, 122.5, 0.05);
        }
        return states.size() == 3;
      },
      std::chrono::seconds(20)))
      << output();
  EXPECT_EQ(states, (std::set<std::string>{"green", "amber", "red"}));
  stop();
}

// The map behind the route, read from the host process as the GPS drive reads it: every step
// is the scenario's road piece or junction, each road step's lane is rebuilt beside its centre
// line at the reference lane's offset, and the junction's lanes come from its prefab in the
// junction's own frame, its game lanes naming it and their curves.
TEST_F(ScenarioWorldProcess, TheRoadsAndTheJunctionDecodeFromTheGame) {
  const tools::ScenarioWorld expected(scenario);
  ASSERT_NO_FATAL_FAILURE(start_and_open(dir / "scenario.json"));
  const auto verified = verify_game_build(*game, "eut2", compiled_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const std::uint64_t base = verified->module_base;
  const GameBuild& build = compiled_eut2_build();
  const NativeRead& reader = *game;

  const std::optional<shm::Vec2> probe = shm::Vec2{frame->pos_x, frame->pos_z};
  const auto route = itinerary::read_gps_route(reader, base, build, frame->nav_distance_m, 1000, probe, nullptr);
  ASSERT_TRUE(route) << route.error().message();
  const auto& main_items = expected.road_items("main");
  ASSERT_EQ(main_items.size(), 3u);
  const std::uint64_t junction = expected.junction_item("j");
  std::vector<std::uint64_t> steps;
  for (const auto& step : route->items) steps.push_back(step.item);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{main_items[0], main_items[1], main_items[2], junction,
                                               expected.road_items("after").at(0)}));
  ASSERT_EQ(route->items.size(), 5u);

  // Road steps: the look and length of their piece, and the lane after a lane that ends at the
  // step's start, at that lane's offset.
  const auto& truck_lane = expected.lane_segments(scenario.truck.place);  // main's lane 1, +1.8 m
  const auto& right_lane = expected.lane_segments({"j", "right", 0, 0});
  ASSERT_EQ(truck_lane.size(), 3u);
  ASSERT_EQ(right_lane.size(), 2u);
  struct RoadStep {
    std::size_t step;
    const tools::WorldSegment* before;  // the lane ending where the step starts
    double length;                      // m, the piece's centre line
    std::uint32_t look_id;
    double offset;                      // m right of the centre line
  };
  const std::vector<RoadStep> roads{{1, &truck_lane[0], scenario.roads[0].curves[1].length, 1, 1.8},
                                    {2, &truck_lane[1], scenario.roads[0].curves[2].length, 1, 1.8},
                                    {4, &right_lane[1], scenario.roads[1].curves[0].length, 2, 0.0}};
  for (const auto& r : roads) {
    SCOPED_TRACE(r.step);
    const itinerary::RouteItem& step = route->items[r.step];
    const auto info = itinerary::read_road_item_info(reader, build, 0, step);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->look_id, r.look_id);
    EXPECT_EQ((*info)->road_length_bits, std::bit_cast<std::uint32_t>(static_cast<float>(r.length)));
    const auto direction = itinerary::get_travel_direction(reader, step);
    ASSERT_TRUE(direction) << direction.error().message();
    const shm::LaneCurve* of_step = route_curve_of(expected, step);
    ASSERT_NE(of_step, nullptr);
    const shm::LaneCurve& piece = *of_step;
    const double h = std::hypot(piece.start_handle.x, piece.start_handle.z);
    EXPECT_NEAR(direction->x, piece.start_handle.x / h, 1e-4);
    EXPECT_NEAR(direction->z, piece.start_handle.z / h, 1e-4);

    LaneCurve reference;
    reference.geometry = r.before->curve->curve;
    reference.length = r.before->curve->length;
    const auto lane = itinerary::make_road_lane_curve(reader, step, reference, itinerary::JunctionMode::Tight);
    ASSERT_TRUE(lane) << lane.error().message();
    ASSERT_TRUE(lane->has_value()) << "no lane after " << r.before->name;
    EXPECT_NEAR((*lane)->geometry.lateral_offset, r.offset, 0.01);
    EXPECT_NEAR((*lane)->geometry.start.x, piece.start.x, 0.005);
    EXPECT_NEAR((*lane)->geometry.start.z, piece.start.z, 0.005);
    EXPECT_NEAR((*lane)->geometry.end.x, piece.end.x, 0.005);
    EXPECT_NEAR((*lane)->geometry.end.z, piece.end.z, 0.005);
    EXPECT_NEAR((*lane)->length, r.length, 1e-3);
  }
  // The junction step has no road behind it.
  const auto info = itinerary::read_road_item_info(reader, build, 0, route->items[3]);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value()) << "a junction is no road";

  // The junction: its three curves (the through lane, the right turn in two pieces) placed where
  // the scenario's lanes run, the turn marked and its pieces linked.
  const auto lanes = itinerary::read_junction_lanes(reader, junction, nullptr);
  ASSERT_TRUE(lanes) << lanes.error().message();
  const auto& through = expected.lane_segments({"j", "through", 0, 0});
  ASSERT_EQ(through.size(), 1u);
  const std::vector<const tools::WorldSegment*> want{&through[0], &right_lane[0], &right_lane[1]};
  ASSERT_EQ(lanes->lanes.size(), want.size());
  ASSERT_EQ(lanes->successors.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = lanes->lanes[i].geometry;
    const auto& c = want[i]->curve->curve;
    EXPECT_NEAR(got.start.x, c.start.x, 1e-3);
    EXPECT_NEAR(got.start.z, c.start.z, 1e-3);
    EXPECT_NEAR(got.end.x, c.end.x, 1e-3);
    EXPECT_NEAR(got.end.z, c.end.z, 1e-3);
    // The handles point the way the scenario's do.
    const double a = std::hypot(got.end_handle.x, got.end_handle.z), b = std::hypot(c.end_handle.x, c.end_handle.z);
    EXPECT_NEAR((got.end_handle.x * c.end_handle.x + got.end_handle.z * c.end_handle.z) / (a * b), 1.0, 1e-5);
    EXPECT_NEAR(lanes->lanes[i].length, want[i]->curve->length, 1e-3);
    EXPECT_EQ(lanes->lanes[i].tag, i == 0 ? "junction" : "r");
    // Its game lane names the junction and this curve.
    const auto ref = awareness::read_junction_lane_ref(reader, base, build, want[i]->lane);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->item, junction);
    EXPECT_EQ(ref->first_curve, i);
    EXPECT_EQ(ref->last_curve, i);
  }
  EXPECT_EQ(lanes->successors[0], std::vector<std::size_t>{});
  EXPECT_EQ(lanes->successors[1], std::vector<std::size_t>{2});
  EXPECT_EQ(lanes->successors[2], std::vector<std::size_t>{});
  // A road lane has no junction behind it.
  EXPECT_FALSE(awareness::read_junction_lane_ref(reader, base, build, truck_lane[0].lane));
  stop();
}

// The signs file the host writes beside its image binds each sign, number for number, to the
// end points the controller finds at run time: the truck's lane decoded from its proxy's record
// and the route steps read from the host process.
// A motorway exit as the game lays it out: the junction's lanes start on the lanes of the road
// before it, where they run, and the ramp that leaves the right lane beside its through lane is
// marked with the right indicator, as the game marks a lane that turns off; the lanes that go on
// are plain junction lanes.
TEST_F(ScenarioWorldProcess, AnExitsLanesStartOnTheRoadsLanesAndItsRampIsMarkedRight) {
  const auto exit = tools::load_scenario(std::filesystem::path(DROVARA_SCENARIO_DIR) / "motorway_exit.json");
  ASSERT_TRUE(exit) << exit.error().message;
  const tools::ScenarioWorld expected(*exit);
  ASSERT_NO_FATAL_FAILURE(start_and_open(std::filesystem::path(DROVARA_SCENARIO_DIR) / "motorway_exit.json"));
  const auto verified = verify_game_build(*game, "eut2", compiled_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const auto lanes = itinerary::read_junction_lanes(*game, expected.junction_item("exit"), nullptr);
  ASSERT_TRUE(lanes) << lanes.error().message();
  struct Want {
    const char* lane;
    double start_x;  // the motorway runs north from x = 0: its lanes at -1.8 and +1.8
    const char* tag;
  };
  const Want wants[] = {{"left", -1.8, "junction"}, {"right", 1.8, "junction"}, {"ramp", 1.8, "r"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.lane);
    const auto& segments = expected.lane_segments({"exit", w.lane, 0, 0});
    ASSERT_FALSE(segments.empty());
    const auto& first = segments.front().curve->curve;
    const auto found = std::find_if(lanes->lanes.begin(), lanes->lanes.end(), [&](const LaneCurve& l) {
      return std::hypot(l.geometry.start.x - first.start.x, l.geometry.start.z - first.start.z) < 1e-3 &&
             std::hypot(l.geometry.end.x - first.end.x, l.geometry.end.z - first.end.z) < 1e-3;
    });
    ASSERT_NE(found, lanes->lanes.end());
    EXPECT_NEAR(found->geometry.start.x, w.start_x, 1e-3);
    EXPECT_EQ(found->tag, w.tag);
  }
}

TEST_F(ScenarioWorldProcess, TheSignsAreBoundToTheLanesAndStepsTheReadersFind) {
  const tools::ScenarioWorld expected(scenario);
  ASSERT_NO_FATAL_FAILURE(start_and_open(dir / "scenario.json"));
  const auto verified = verify_game_build(*game, "eut2", compiled_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const GameBuild& build = compiled_eut2_build();
  const auto text = testing::read_file(dir / "eut2-bound-signs.json");
  EXPECT_EQ(text, expected.bound_signs_text());
  const auto signs = util::parse_json(text);
  ASSERT_TRUE(signs && signs->is_array());
  // Two signs, each bound to its lane and to its road piece's step.
  ASSERT_EQ(signs->size(), 4u);
  for (const auto& s : *signs) ASSERT_EQ(s.size(), 11u);
  const auto key = [&](std::size_t i) {
    const auto& s = (*signs)[i];
    return std::array<double, 4>{s[7].get<double>(), s[8].get<double>(), s[9].get<double>(), s[10].get<double>()};
  };
  EXPECT_EQ((*signs)[0][5].get<double>(), 80);
  EXPECT_EQ((*signs)[0][6].get<double>(), 80);
  EXPECT_NEAR((*signs)[0][0].get<double>(), 1.8, 1e-6);
  EXPECT_NEAR((*signs)[0][2].get<double>(), -100, 1e-6);
  EXPECT_EQ((*signs)[2][5].get<double>(), 60);

  const auto lane = itinerary::read_player_lane(*game, verified->module_base, build, frame->pos_x, frame->pos_y,
                                                frame->pos_z);
  ASSERT_TRUE(lane) << lane.error().message();
  const auto& g = lane->lane.geometry;
  EXPECT_EQ(key(0), (std::array<double, 4>{g.start.x, g.start.z, g.end.x, g.end.z}));
  const std::optional<shm::Vec2> probe = shm::Vec2{frame->pos_x, frame->pos_z};
  const auto route =
      itinerary::read_gps_route(*game, verified->module_base, build, frame->nav_distance_m, 1000, probe, nullptr);
  ASSERT_TRUE(route) << route.error().message();
  ASSERT_GE(route->items.size(), 2u);
  for (const auto& [sign, step] : {std::pair<std::size_t, std::size_t>{1, 0}, {3, 1}}) {
    const auto& item = route->items[step];
    EXPECT_EQ(key(sign), (std::array<double, 4>{item.start.x, item.start.z, item.end.x, item.end.z})) << sign;
  }
  stop();
}

// The scenario's fuel and rest stops, found by the service-stop index the controller builds from
// the host's map items: one gas station and one hotel at their places, after the road's items.
TEST_F(ScenarioWorldProcess, TheServiceStopsAreInTheMapItemsTheIndexWalks) {
  const std::string text = one_road_scenario(
      "stops", 20,
      R"("stops": [{"kind": "fuel", "on": "r", "along": 120}, {"kind": "rest", "on": "r", "along": 180}],)");
  std::ofstream(dir / "stops.json") << text;
  auto parsed = tools::parse_scenario(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const tools::ScenarioWorld expected(*parsed);
  ASSERT_EQ(expected.stop_items().size(), 2u);
  ASSERT_NO_FATAL_FAILURE(start_and_open(dir / "stops.json"));
  const auto verified = verify_game_build(*game, "eut2", compiled_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const auto index = itinerary::build_service_stop_index(*game, verified->module_base, compiled_eut2_build());
  ASSERT_TRUE(index) << describe_memory_error(index.error());
  EXPECT_FALSE(index->partial);
  EXPECT_EQ(index->item_count, expected.road_items("r").size() + 2);
  ASSERT_EQ(index->entries.size(), 2u);
  const auto& fuel = index->entries[0];
  EXPECT_EQ(fuel.kind, "gas_station");
  EXPECT_TRUE(fuel.fuel);
  EXPECT_FALSE(fuel.rest);
  // The road heads -z from the origin along its lane's middle.
  EXPECT_NEAR(fuel.x, 0, 1e-3);
  EXPECT_NEAR(fuel.z, -120, 1e-3);
  const auto& rest = index->entries[1];
  EXPECT_EQ(rest.kind, "hotel");
  EXPECT_TRUE(rest.rest);
  EXPECT_NEAR(rest.z, -180, 1e-3);
  stop();
}

// The scene the collision guard captures from the host: the scenario's box, guard rail and
// terrain patch as static actors, checked against the build data the host wrote beside its image
// and equal to the capture of the same world read in this process.
TEST_F(ScenarioWorldProcess, TheObstaclesAreInThePhysicsSceneUnderTheHostsBuildData) {
  std::ofstream(dir / "scene.json") << one_road_scenario("scene", 20, R"("obstacles": [
      {"kind": "box", "x": 6, "y": 1, "z": -40, "heading_deg": 30, "size": [2, 2, 4]},
      {"kind": "guard_rail", "x": 3, "y": 0.4, "z": -100, "size": [0.3, 0.8, 200]},
      {"kind": "terrain", "x": 0, "y": -0.5, "z": -100, "size": [20, 1, 200]}],)");
  auto loaded = tools::load_scenario(dir / "scene.json");
  ASSERT_TRUE(loaded) << loaded.error().message;
  const tools::ScenarioWorld expected(*loaded);
  ASSERT_TRUE(expected.physics_data());
  ASSERT_NO_FATAL_FAILURE(start_and_open(dir / "scene.json"));

  const GameBuilds builds = attach_build_data(compiled_game_builds(), dir / "game-builds.json");
  ASSERT_EQ(builds.find("eut2")->physics, *expected.physics_data());
  const auto verified = verify_game_build(*game, "eut2", builds);
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const scene::SceneCaptureScope scope{"eut2", frame->game_process_id, 1, frame->pos_x, frame->pos_y, frame->pos_z};
  scene::SceneCache cache(true);
  const auto got = scene::capture_physics_scene(cache, *game, verified->module_base, *verified->build, scope, {});
  ASSERT_NE(got.status, "unavailable") << fmt::format("{}", fmt::join(got.messages, "; "));
  EXPECT_TRUE(cache.state.code_window_verified);
  // No traffic in this scene: nothing is owned, and the own rig is found and left out.
  EXPECT_EQ(got.status, "available");
  EXPECT_EQ(got.verification, "verified_present");
  ASSERT_EQ(got.scenes.size(), 1u);
  EXPECT_TRUE(got.scenes[0].filter_verified);

  // Each obstacle once, where the scenario puts it: the box and rail as boxes of half their
  // size, the patch as the two triangles of its top face.
  struct Want {
    std::uint8_t kind;
    std::array<double, 3> position;
    std::size_t triangles;
  };
  const std::vector<Want> want{{2, {6, 1, -40}, 0}, {2, {3, 0.4, -100}, 0}, {3, {0, -0.5, -100}, 2}};
  ASSERT_EQ(expected.obstacle_actors().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto it = std::find_if(got.obstacles.begin(), got.obstacles.end(),
                                 [&](const auto& o) { return o.actor == expected.obstacle_actors()[i]; });
    ASSERT_NE(it, got.obstacles.end());
    EXPECT_EQ(it->kind, want[i].kind);
    EXPECT_EQ(it->triangles.size(), want[i].triangles);
    EXPECT_EQ(it->actor_type, 7);
    if (want[i].kind == 2) {
      for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(it->position[k], want[i].position[k], 1e-4);
    } else {
      for (const auto& t : it->triangles)
        for (std::size_t k = 1; k < 9; k += 3) EXPECT_NEAR(t[k], 0.0, 1e-4) << "the patch's top face";
    }
  }
  EXPECT_EQ(got.obstacles.size(), want.size());
  const auto box = std::find_if(got.obstacles.begin(), got.obstacles.end(),
                                [&](const auto& o) { return o.actor == expected.obstacle_actors()[0]; });
  ASSERT_NE(box, got.obstacles.end());
  // Turned 30 degrees to the left about +y, stored x, y, z, w.
  EXPECT_NEAR(box->rotation[1], std::sin(std::numbers::pi / 12), 1e-6);
  EXPECT_NEAR(box->rotation[3], std::cos(std::numbers::pi / 12), 1e-6);

  const auto image = expected.image().memory();
  scene::SceneCache image_cache(true);
  const auto want_capture = scene::capture_physics_scene(image_cache, *image, testing::ImageBuilder::kModuleBase,
                                                         testing::eut2_build_with(*expected.physics_data()), scope, {});
  EXPECT_TRUE(got == want_capture);
  stop();
}

// The traffic's bodies and the own rig in the host's physics scene. The capture finds the rig
// from the player's proxy and the trailer proxy behind it and leaves it out as own, leaves the
// traffic out as owned by their vehicle records, and each body stands where its vehicle, tractor
// or trailer is, following the truck when it has moved.
constexpr const char* kRigScenarioText = R"({
  "schema": 1, "name": "rig in the scene",
  "roads": [{"id": "r", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 600}]}],
  "route": ["r"],
  "traffic": [
    {"id": "passing", "place": {"on": "r", "lane": 1, "along": 10}, "length": 12, "width": 2.5,
     "profile": [{"time": 0, "speed_kmh": 36}]},
    {"id": "standing", "place": {"on": "r", "lane": 0, "along": 200}, "profile": [{"time": 0, "speed_kmh": 0}]}
  ],
  "obstacles": [{"kind": "box", "x": 8, "y": 1, "z": -300, "size": [2, 2, 4]}],
  "truck": {"place": {"on": "r", "lane": 0, "along": 60}, "trailer_length": 12}
})";

TEST_F(ScenarioWorldProcess, TheTrafficBodiesAndTheOwnRigAreInThePhysicsScene) {
  std::ofstream(dir / "rig.json") << kRigScenarioText;
  auto loaded = tools::load_scenario(dir / "rig.json");
  ASSERT_TRUE(loaded) << loaded.error().message;
  const tools::ScenarioWorld expected(*loaded);
  ASSERT_EQ(expected.own_actors().size(), 2u);
  ASSERT_EQ(expected.vehicles().size(), 2u);
  ASSERT_NO_FATAL_FAILURE(start_and_open(dir / "rig.json"));
  const GameBuilds builds = attach_build_data(compiled_game_builds(), dir / "game-builds.json");
  const auto verified = verify_game_build(*game, "eut2", builds);
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const std::uint64_t base = verified->module_base;
  const GameBuild& build = *verified->build;
  const std::set<std::uint64_t> own(expected.own_actors().begin(), expected.own_actors().end());
  std::set<std::uint64_t> traffic;
  for (const auto& v : expected.vehicles()) traffic.insert(v.actor);
  // The host rewrites each body pose with one copy, which must not cross a page.
  std::set<std::uint64_t> bodies = own;
  bodies.insert(traffic.begin(), traffic.end());
  for (const std::uint64_t actor : bodies) {
    const std::uint64_t pose = actor + kEut2PhysicsLayout.dynamic_body_pose;
    EXPECT_EQ(pose / 4096, (pose + 27) / 4096) << std::hex << actor;
  }

  const auto scope_of = [&](const shm::TelemetrySnapshot& f) {
    return scene::SceneCaptureScope{"eut2", f.game_process_id, 1, f.pos_x, f.pos_y, f.pos_z};
  };
  // A capture and its walk with nothing left out: where every body stands.
  const auto capture_at = [&](const shm::TelemetrySnapshot& f) {
    scene::SceneCache cache(true);
    const auto got = scene::capture_physics_scene(cache, *game, base, build, scope_of(f), {});
    EXPECT_EQ(got.status, "available") << fmt::format("{}", fmt::join(got.messages, "; "));
    EXPECT_EQ(got.verification, "verified_present") << fmt::format("{}", fmt::join(got.messages, "; "));
    std::set<std::uint64_t> own_found;
    for (const auto& shape : got.own_shapes) own_found.insert(shape.actor);
    EXPECT_EQ(own_found, own);
    // Only the scenario's box is an obstacle: the rig is own and the traffic is owned.
    EXPECT_EQ(got.obstacles.size(), 1u);
    for (const auto& o : got.obstacles) EXPECT_EQ(o.actor, expected.obstacle_actors()[0]);
    return got;
  };
  const auto walk_all = [&](const scene::PhysicsSceneCapture& got) {
    scene::NativeMeshCache meshes;
    scene::WorldTriangleCache triangles;
    scene::GeometryBudget budget;
    scene::PhysicsSceneCapture all;
    EXPECT_TRUE(scene::walk_physics_scenes(*game, base, got.scenes, {}, true, meshes, triangles, budget, nullptr, all));
    std::map<std::uint64_t, scene::SceneObstacle> by_actor;
    for (const auto& o : all.obstacles) by_actor[o.actor] = o;
    return by_actor;
  };
  // The tractor and trailer at the truck's place: rear axle at the telemetry's position, straight.
  const auto expect_rig_at = [&](const std::map<std::uint64_t, scene::SceneObstacle>& bodies,
                                 const shm::TelemetrySnapshot& f) {
    const double heading = expected.truck_start().heading;
    const auto boxes = expected.truck_boxes({f.pos_x, f.pos_z, heading, heading});
    ASSERT_EQ(boxes.size(), 2u);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      SCOPED_TRACE(boxes[i].name);
      const auto it = bodies.find(expected.own_actors()[i]);
      ASSERT_NE(it, bodies.end());
      EXPECT_EQ(it->second.actor_type, 6);
      EXPECT_NEAR(it->second.position[0], boxes[i].x, 0.01);
      EXPECT_NEAR(it->second.position[2], boxes[i].z, 0.01);
      EXPECT_NEAR(it->second.dims[0], boxes[i].half_width, 1e-5);
      EXPECT_NEAR(it->second.dims[2], boxes[i].half_length, 1e-5);
    }
  };

  const auto got = capture_at(*frame);
  auto ownership = scene::read_scene_ownership(*game, base, build, scope_of(*frame), {got.scenes.at(0).scene_address},
                                               nullptr);
  ASSERT_TRUE(ownership) << ownership.error().message;
  EXPECT_TRUE(ownership->complete);
  EXPECT_EQ(ownership->actors, traffic);
  expect_rig_at(walk_all(got), *frame);

  // The traffic readers walk the same chain from the player's proxy record: the tractor's 6.5 m
  // box, from 5.5 m ahead of the rear axle (where the record stands) to 1 m behind it, and the
  // trailer's box, 6.25 m behind the rear axle and 7.25 m long each way. The trailers' reach is
  // what the rig reaches beyond the tractor's own farthest corner, 5.5 m from the axle.
  std::array<std::uint8_t, 264> proxy{};
  ASSERT_EQ(game->read_raw(expected.player_proxy(), proxy).copied, proxy.size());
  const auto rig = awareness::measure_own_rig(*game, expected.player_proxy(), proxy);
  EXPECT_TRUE(rig.head_length_known);
  EXPECT_NEAR(rig.head_length, 6.5, 1e-3);
  EXPECT_NEAR(rig.rig_reach, 6.25 + 7.25, 1e-3);
  EXPECT_TRUE(rig.trailers_reach_known);
  EXPECT_NEAR(rig.trailers_reach, 6.25 + 7.25 - 5.5, 1e-3);

  // Each vehicle's box where its record is, read with no frame between the record's two reads.
  for (const auto& v : expected.vehicles()) {
    SCOPED_TRACE(v.source->id);
    std::optional<scene::SceneObstacle> body;
    std::optional<WorldPosition> at;
    ASSERT_TRUE(testing::eventually(
        [&] {
          std::array<std::uint8_t, 112> before{}, after{};
          if (game->read_raw(v.record, before).copied != before.size()) return false;
          const auto bodies = walk_all(got);
          if (game->read_raw(v.record, after).copied != after.size() || before != after) return false;
          const auto it = bodies.find(v.actor);
          if (it == bodies.end()) return false;
          body = it->second;
          at = *awareness::decode_world_position(after);
          return true;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(body->actor_type, 6);
    EXPECT_NEAR(body->position[0], at->x, 1e-3);
    EXPECT_NEAR(body->position[1], 0.8, 1e-5);  // the box's middle above the road
    EXPECT_NEAR(body->position[2], at->z, 1e-3);
    EXPECT_NEAR(body->dims[0], v.source->width / 2, 1e-5);
    EXPECT_NEAR(body->dims[2], v.source->length / 2, 1e-5);
  }

  // Driven 10 m on and stopped, the capture finds the rig again and its bodies at the new place.
  ASSERT_TRUE(link->set_controls(0, 1, 0, 0));
  std::optional<shm::TelemetrySnapshot> moved;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto read = link->read_telemetry();
        return read && read->pos_z < frame->pos_z - 10;
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(link->set_controls(0, 0, 1, 0));
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto read = link->read_telemetry();
        if (!read || read->speed_ms != 0) return false;
        moved = *read;
        return true;
      },
      std::chrono::seconds(30)));
  // A frame after the stop, so the image holds the standing truck.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto again = capture_at(*moved);
  expect_rig_at(walk_all(again), *moved);
  stop();
}

TEST_F(ScenarioWorldProcess, TheMovingVehicleIsNeverSeenTorn) {
  const tools::ScenarioWorld expected(scenario);
  ASSERT_NO_FATAL_FAILURE(start_and_open(dir / "scenario.json"));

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
    const auto whole = game->read_raw(record, bytes);
    if (whole.failed || whole.copied != bytes.size()) continue;
    const auto lane_fields = game->read_raw(record + 136, again);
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
  std::ofstream(dir / "rear_end.json") << one_road_scenario(
      "rear end", 30,
      R"("traffic": [{"id": "quick", "place": {"on": "r", "along": 5}, "never_brakes": true,
                      "profile": [{"time": 0, "speed_kmh": 54}]}],)");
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
  // A car that never brakes (one that does stops behind the truck): its front (2.25 m ahead of
  // its middle) meets the tractor's back, 1 m behind its rear axle: after 30 - 1 - 5 - 2.25 =
  // 21.75 m at 15 m/s, 1.45 s or frame 87 at 60 Hz.
  const std::string printed = testing::read_file(dir / "host.out");
  EXPECT_NE(printed.find("contact 1: the tractor touched quick at frame 8"), std::string::npos) << output();
}

}  // namespace
}  // namespace drovara::native
