// The lane path step through run_step on small maps in the fake game image: the truck's lane
// and route read from the image, the path along the route, the waits and caps at its end, the
// TAKE WHEEL limits and the lane cursor recheck.

#include "gps/lane_path_drive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>
#include <memory>
#include <numbers>
#include <string>

#include "native/game_build.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_record.hpp"
#include "native/road_items.hpp"
#include "native/route_connect.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"
#include "support/steering_harness.hpp"
#include "support/traffic_image.hpp"

namespace drovara::gps {
namespace {

const native::GameBuild& map_build() { return native::compiled_eut2_build(); }

class LanePathOnMap : public ::testing::Test {
 protected:
  void load(const testing::ImageBuilder& b) { memory_ = b.memory(); }
  void place_truck(double x, double z, double heading_turns, float speed) {
    frame.game_id = "eut2";
    frame.game_process_id = testing::FakeGameMemory::kPid;
    frame.pos_x = x;
    frame.pos_z = z;
    frame.heading = static_cast<float>(heading_turns);
    frame.speed_ms = speed;
  }
  GpsStepOutput run(GpsDriveMemory* memory, double now = 10.0) {
    GpsStepServices services;
    services.drive = &drive;
    services.builds = &builds_;
    services.open_process = testing::opener_over(memory_.get());
    return gps_drive::run_step(frame, inputs, memory, cache, now, services);
  }

  LanePathDrive drive;
  GpsStepInputs inputs;
  shm::TelemetrySnapshot frame;
  native::ItineraryCache cache;
  std::unique_ptr<testing::FakeGameMemory> memory_;
  native::GameBuilds builds_ = native::compiled_game_builds();
};

double stop_from(double d, double v) { return std::sqrt(4 * std::max(d - 6 - 0.9 * v, 0.0)); }

TEST(LanePathHorizons, AtThePartsSpeeds) {
  struct Row {
    double v, lane, route;
  };
  const Row rows[] = {
      {0, 120, 650},
      {12, 120, 670},  // 36 + 18 + 12 = 66, raised to 120; 80 + 540 + 50
      {20, 142, 400 / 1.8 + 900 + 50},
      {50, 550, 2500 / 1.8 + 2250 + 50},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.v);
    EXPECT_DOUBLE_EQ(gps_drive::lane_horizon_m(r.v), r.lane);
    EXPECT_DOUBLE_EQ(gps_drive::route_horizon_m(r.v), r.route);
  }
}

TEST(LanePathHelpers, ALaneRunsOnWhereItsCentreLineMeetsTheNextHoweverEachPieceIsDrawn) {
  // Pieces running north (-z): a lane's offset puts its centre to the east (+x) of its line.
  auto piece = [](double x, double z0, double offset) {
    native::LaneCurve l;
    l.geometry.start = {x, z0};
    l.geometry.end = {x, z0 - 100};
    l.geometry.start_handle = {0, -100 / 3.0};
    l.geometry.end_handle = l.geometry.start_handle;
    l.geometry.lateral_offset = offset;
    l.length = 100;
    return l;
  };
  const native::LaneCurve first = piece(0, 0, 3.6);
  struct Row {
    const char* what;
    native::LaneCurve next;
    bool continues;
  };
  const std::vector<Row> rows = {
      {"the same reference line and offset", piece(0, -100, 3.6), true},
      {"drawn as the lane's own centre", piece(3.6, -100, 0), true},
      {"the lane shifts a lane width", piece(0, -100, 7.1), false},
      {"drawn on its centre, then shifted", piece(3.6, -100, 3.5), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(gps_drive::offsets_continue(first, r.next), r.continues);
    EXPECT_EQ(gps_drive::offset_continuity_breaks(std::vector<native::LaneCurve>{first, r.next}), !r.continues);
  }
  // Without a centre line to place, only the offsets can say.
  native::LaneCurve bare_a, bare_b;
  bare_a.geometry.lateral_offset = 3.6;
  EXPECT_FALSE(gps_drive::offsets_continue(bare_a, bare_b));
}

TEST(LanePathHelpers, OffsetContinuityAndRouteItemIndex) {
  auto lane = [](double offset, double change) {
    native::LaneCurve l;
    l.geometry.lateral_offset = offset;
    l.geometry.offset_change = change;
    return l;
  };
  const std::vector<native::LaneCurve> lanes{lane(1.75, 1.0), lane(2.8, 0), lane(2.8, 0), lane(6.3, 0)};
  EXPECT_EQ(gps_drive::count_offset_continuous_lanes(lanes), 2u);  // 2.75 -> 2.8 continues, 2.8 -> 6.3 breaks
  EXPECT_TRUE(gps_drive::offset_continuity_breaks(lanes));
  EXPECT_FALSE(gps_drive::offset_continuity_breaks(std::span(lanes).first(3)));
  EXPECT_FALSE(gps_drive::offset_continuity_breaks(std::span(lanes).first(1)));

  using native::itinerary::RouteItem;
  const std::vector<RouteItem> items{{{0, 0}, {0, -100}, 1, 0, 0}, {{0, -100}, {0, -130}, 2, 0, 0}};
  EXPECT_EQ(gps_drive::find_route_item_index(items, items[1]), 1u);
  RouteItem higher = items[1];
  higher.end_y = 0.5;
  EXPECT_EQ(gps_drive::find_route_item_index(items, higher), 2u);
}

// The cached route serves while it reaches the route horizon ahead of the truck, or the route's
// end: ten items of 100 m north (toward -z), the horizon 650 m.
TEST(LanePathRouteWindow, TheCachedItemsServeWhileTheyReachTheHorizonOrTheRoutesEnd) {
  using native::itinerary::RouteItem;
  std::vector<RouteItem> items;
  for (int i = 0; i < 10; ++i) items.push_back({{0, -100.0 * i}, {0, -100.0 * (i + 1)}, 100u + i, 0, 0});
  struct Row {
    const char* name;
    double x, z;
    bool reaches_end;
    std::optional<std::size_t> from;
  };
  const Row rows[] = {
      {"950 m ahead", 0, -50, false, 0},
      {"exactly the horizon ahead", 0, -350, false, 3},
      {"550 m ahead: read again", 0, -450, false, std::nullopt},
      {"550 m ahead to the route's end", 0, -450, true, 4},
      {"on a join the item behind it wins", 0, -300, false, 2},
      {"59 m beside the route", 59, -50, false, 0},
      {"61 m beside the route: read again", 61, -50, true, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(gps_drive::reusable_route_window(items, {r.x, r.z}, 650, r.reaches_end), r.from);
  }
  EXPECT_EQ(gps_drive::reusable_route_window({}, {0, 0}, 650, true), std::nullopt);
}

// Scenario S1 (road R1, junction J1, road R2 along -z) with the truck's proxy and the route
// placed where a test wants them.
struct S1Map {
  S1Map() {
    b.pe_header(map_build());
    s = testing::scenario_s1(b, map_build());
    proxy = s.proxy;
  }
  // The truck's proxy at (x, z) on R1's lane, the registry holding only it.
  void put_truck(double x, double z) { proxy = testing::truck_on_road(b, map_build(), s.lane, x, z); }
  // The route over the first `count` of A, B, C, D, with `nav` metres to go at the truck (z).
  void route_to(std::size_t count, double nav, double truck_z) {
    const double node_z[] = {0, -100, -130, -230};
    std::vector<testing::RouteEntryRecord> entries;
    for (std::size_t i = 0; i < count; ++i)
      entries.push_back({s.nodes[i], static_cast<float>(nav - (truck_z - node_z[i]))});
    s.chain = testing::navigation_chain(b, entries);
  }
  // J1 becomes a company's prefab.
  void company_at_j1() {
    testing::PrefabRecord j1;
    j1.node_count = 2;
    j1.curves = {testing::straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130}),
                 testing::straight_nav_curve({5.25f, 0, -100}, {5.25f, 0, -130})};
    const testing::PrefabObjects company = testing::company_prefab(b, j1);
    b.u64(s.j1 + native::itinerary::kPrefabLinkOffset, company.link);
  }
  testing::ImageBuilder b;
  testing::ScenarioS1 s;
  std::uint64_t proxy = 0;
};

class LanePathS1 : public LanePathOnMap {
 protected:
  // Loads the map with the truck at (x, z) heading along -z, `v` m/s and `nav` metres to go.
  void drive_at(const S1Map& map, double x, double z, float v, float nav, double heading_turns = 0) {
    load(map.b);
    place_truck(x, z, heading_turns, v);
    frame.nav_distance_m = nav;
    cache = {};
    memory = {};
  }
  GpsDriveMemory memory;
};

TEST_F(LanePathS1, BuildsThePathAlongTheRouteThroughTheJunction) {
  S1Map map;
  drive_at(map, 1.75, -50, 10, 180);
  const GpsStepOutput out = run(&memory);
  EXPECT_EQ(out.state, "GPS STEER");
  ASSERT_TRUE(out.steer);
  EXPECT_NEAR(*out.steer, 0, 0.05);
  ASSERT_TRUE(out.lanes);
  ASSERT_EQ(out.lanes->size(), 3u);  // R1's lane, J1's lane in line with it, R2's lane
  EXPECT_DOUBLE_EQ((*out.lanes)[1].geometry.start.x, 1.75);
  EXPECT_DOUBLE_EQ((*out.lanes)[2].length, 100);
  EXPECT_NEAR(out.lane_t, 0.5, 1e-6);
  EXPECT_EQ(out.speed_cap_ms, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(out.junction_unresolved);
  // The route read is kept for the next ticks.
  ASSERT_TRUE(cache.cached_route_items);
  EXPECT_EQ(cache.cached_route_items->size(), 3u);
}

TEST_F(LanePathS1, TheLaneHorizonDecidesTheWait) {
  // 8 m of R1, J1 and R2: 138 m of lanes to the route's end.
  S1Map map;
  map.put_truck(1.75, -92);
  struct Row {
    float v;
    std::string word;
    double cap;
  };
  const Row rows[] = {
      {0, "GPS STEER", std::numeric_limits<double>::infinity()},   // L 120
      {12, "GPS STEER", std::numeric_limits<double>::infinity()},  // L 120
      {20, "WAIT ROUTE", stop_from(138, 20)},                      // L 142
      {50, "WAIT ROUTE", stop_from(138, 50)},                      // L 550
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.v);
    drive_at(map, 1.75, -92, r.v, 138);
    const GpsStepOutput out = run(&memory);
    EXPECT_EQ(out.state, r.word);
    if (std::isinf(r.cap)) {
      EXPECT_EQ(out.speed_cap_ms, r.cap);
    } else {
      EXPECT_NEAR(out.speed_cap_ms, r.cap, 1e-5);
    }
    ASSERT_TRUE(out.lanes);
    EXPECT_EQ(out.lanes->size(), 3u);
  }
}

TEST_F(LanePathS1, TakeWheelLimits) {
  struct Row {
    const char* name;
    double off;      // m right of the lane line
    double degrees;  // heading away from the lane's direction
    bool pass;       // a pass to the lane 3.6 m to the left is running
    bool take_wheel;
  };
  const Row rows[] = {
      {"3.6 m off", 3.6, 0, false, true},
      {"3.4 m off", 3.4, 0, false, false},
      {"60 degrees off", 0, 60, false, true},
      {"55 degrees off", 0, 55, false, false},
      {"3.8 m left inside a pass's window", -3.8, 0, true, false},
      {"4.0 m right during the pass: outside its window", 4.0, 0, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    S1Map map;
    map.put_truck(1.75 + r.off, -50);
    if (r.pass) {
      // The lane the pass goes to: the truck's lane is index 1 of its road, the target index 0 to
      // its left, both listed by one parent as the neighbour lookup reads them.
      const float length = *map.b.memory()->read_f32(map.s.lane + 112);
      testing::GameLaneObject left;
      left.length = length;
      left.bits = 0x800;
      const std::uint64_t target = testing::game_lane_object(map.b, left);
      map.b.u32(map.s.lane + 116, (1u << 12) | 0x800);
      const std::uint64_t group = testing::lane_group(map.b, {}, {target, map.s.lane}).group;
      for (const std::uint64_t l : {target, map.s.lane}) map.b.u64(l + 120, group);
    }
    drive_at(map, 1.75 + r.off, -50, 5, 180, r.degrees / 360);
    if (r.pass) {
      inputs.lane_changes_allowed = true;
      memory.maneuver_active = true;
      memory.maneuver_kind = "pass";
      memory.maneuver_offset_m = -3.6;
      memory.maneuver_lane = map.s.lane;
      memory.maneuver_started_at = 9;
      memory.maneuver_owner = ManeuverOwner{frame.game_process_id, frame.session_id};
    }
    const GpsStepOutput out = run(&memory);
    inputs.lane_changes_allowed = false;
    if (r.take_wheel) {
      EXPECT_EQ(out.state, "TAKE WHEEL");
      EXPECT_FALSE(out.steer);
      EXPECT_FALSE(out.lanes);
    } else {
      // Inside the limits the step goes on (here to the recentre check, which finds the truck
      // too far off to carry on).
      EXPECT_NE(out.state, "TAKE WHEEL");
    }
  }
}

TEST_F(LanePathS1, WaitRouteCapsAtTheEndOfTheLanes) {
  // The route ends with R1: the lanes end at B, 20 m ahead.
  struct Row {
    const char* name;
    float nav;
    double cap;
  };
  const Row rows[] = {
      {"the open road's creep floor min(6.5, 10)", 100, 6.5},
      {"near the destination no creep: stop(20)", 40, stop_from(20, 10)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    S1Map map;
    map.put_truck(1.75, -80);
    map.route_to(2, r.nav, -80);
    drive_at(map, 1.75, -80, 10, r.nav);
    const GpsStepOutput out = run(&memory);
    EXPECT_EQ(out.state, "WAIT ROUTE");
    EXPECT_NEAR(out.speed_cap_ms, r.cap, 1e-5);
    ASSERT_TRUE(out.steer);
    ASSERT_TRUE(out.lanes);
    EXPECT_EQ(out.lanes->size(), 1u);
  }
  EXPECT_NEAR(stop_from(20, 10), 4.47, 0.005);
}

TEST_F(LanePathS1, TheCreepFloorNeverExceedsWhatStillStopsBeforeTheEnd) {
  // 16 m of lanes left at 7 m/s: the floor min(6.5, 7) would need 16.6 m to stop from; the cap
  // is the speed that stops within 16 m at 2 m/s² with the 6 m margin.
  S1Map map;
  map.put_truck(1.75, -84);
  map.route_to(2, 100, -84);
  drive_at(map, 1.75, -84, 7, 100);
  const GpsStepOutput out = run(&memory);
  EXPECT_EQ(out.state, "WAIT ROUTE");
  EXPECT_NEAR(out.speed_cap_ms, std::sqrt(40.0), 1e-5);
  EXPECT_LT(out.speed_cap_ms, 6.5);
}

TEST_F(LanePathS1, AtTheEndOfTheLanesTheTruckStopsAtAnySpeed) {
  for (const float v : {0.0f, 3.0f, 8.0f, 20.0f}) {
    SCOPED_TRACE(v);
    S1Map map;
    map.put_truck(1.75, -99.6);
    map.route_to(2, 100, -99.6);
    drive_at(map, 1.75, -99.6, v, 100);
    const GpsStepOutput out = run(&memory);
    EXPECT_EQ(out.state, "WAIT ROUTE");
    ASSERT_TRUE(out.steer);
    EXPECT_EQ(*out.steer, 0);
    EXPECT_EQ(out.speed_cap_ms, 0);
  }
}

TEST_F(LanePathS1, CompanyEntryCutsThePathAndStopsTenMetresBeforeItsEnd) {
  // The route ends in J1, a company's prefab: R1's lane is the company entry lane.
  struct Row {
    const char* name;
    double z;
    float v;
    double cap;
    bool stop_output;
  };
  const Row rows[] = {
      {"25 m before the end at 5 m/s: min(stop(25), stop(15))", -75, 5, stop_from(15, 5), false},
      {"within 10 m of the end", -92, 1, 0, false},
      {"less than 0.75 m left", -99.5, 1, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    S1Map map;
    map.put_truck(1.75, r.z);
    map.route_to(3, 100, r.z);
    map.company_at_j1();
    drive_at(map, 1.75, r.z, r.v, 100);
    const GpsStepOutput out = run(&memory);
    EXPECT_EQ(out.state, "COMPANY ENTRY");
    EXPECT_NEAR(out.speed_cap_ms, r.cap, 1e-5);
    ASSERT_TRUE(out.lanes);
    ASSERT_EQ(out.lanes->size(), 1u);
    EXPECT_TRUE(out.lanes->back().company_entry);
    ASSERT_TRUE(out.steer);
    if (r.stop_output) {
      EXPECT_EQ(*out.steer, 0);
    }
  }
  EXPECT_NEAR(stop_from(15, 5), 4.24, 0.005);
}

TEST_F(LanePathS1, TheTrucksRoadOffTheRouteWaitsForAMatch) {
  // The route runs over R2 only; the truck is on R1.
  S1Map map;
  map.s.chain = testing::navigation_chain(map.b, {{map.s.nodes[2], 100}, {map.s.nodes[3], 0}});
  drive_at(map, 1.75, -50, 10, 180);
  const GpsStepOutput out = run(&memory);
  EXPECT_EQ(out.state, "WAIT MATCH");
  ASSERT_TRUE(out.lanes);
  EXPECT_EQ(out.lanes->size(), 1u);
  EXPECT_NEAR(out.speed_cap_ms, std::max(std::min(6.5, std::sqrt(4 * 44.0)), stop_from(50, 10)), 1e-5);
}

TEST_F(LanePathS1, ReroutingLeavesTheTruckLaneAndWaitsForTheRoute) {
  S1Map map;
  drive_at(map, 1.75, -50, 10, 180);
  inputs.lane_changes_allowed = true;  // else every step's soft reset forgets the route reader's copy
  ASSERT_EQ(run(&memory).state, "GPS STEER");
  // The game rewrites a route entry in place while the step reads it again.
  const std::uint8_t changed[] = {0xEF, 0xBE, 0, 0};
  memory_->write(map.s.chain.entries + 32 + 8, changed);
  cache.cached_route_items.reset();
  const GpsStepOutput out = run(&memory);
  EXPECT_EQ(out.state, "WAIT ROUTE");
  ASSERT_TRUE(out.lanes);
  EXPECT_EQ(out.lanes->size(), 1u);
  EXPECT_NEAR(out.speed_cap_ms, std::max(std::min(6.5, std::sqrt(4 * 44.0)), stop_from(50, 10)), 1e-5);
  EXPECT_FALSE(cache.cached_route_items);
}

TEST_F(LanePathS1, TheCachedRouteGoesWithANewRouteOrDestination) {
  struct Row {
    const char* name;
    float nav;                  // at the second step; the first had 180
    std::string destination;    // the second step's; the first had "a"
    std::string word;
  };
  const Row rows[] = {
      {"the same route: reused", 180, "a", "GPS STEER"},
      {"4.9 m further to go: reused", 184.9f, "a", "GPS STEER"},
      {"5.5 m further to go (3 % is 5.4 m): read again", 185.5f, "a", "WAIT ROUTE"},
      {"another destination: read again", 180, "b", "WAIT ROUTE"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    S1Map map;
    drive_at(map, 1.75, -50, 10, 180);
    memory.traffic.destination = native::RouteDestination{};
    memory.traffic.destination->id = "a";
    ASSERT_EQ(run(&memory).state, "GPS STEER");
    // The game now routes to B only; the truck has not moved.
    const std::vector<testing::RouteEntryRecord> entries{{map.s.nodes[0], r.nav + 50}, {map.s.nodes[1], r.nav - 50}};
    map.s.chain = testing::navigation_chain(map.b, entries);
    load(map.b);
    frame.nav_distance_m = r.nav;
    memory.traffic.destination->id = r.destination;
    EXPECT_EQ(run(&memory).state, r.word);
  }
}

TEST_F(LanePathS1, ALaneCursorThatMovesDuringTheStepIsReadAgain) {
  S1Map map;
  const std::uint64_t other = testing::game_lane(map.b, map_build(), 100);
  testing::lane_vehicles(map.b, other, {map.s.proxy});
  drive_at(map, 1.75, -50, 10, 180);
  auto point_lane_at = [&](std::uint64_t lane) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(lane >> (8 * i));
    memory_->write(map.s.proxy + native::itinerary::kLaneRecordLaneOffset, bytes);
  };
  // Once: the first attempt sees the cursor move, the retry reads the new lane and goes through.
  int calls = 0;
  drive.before_cursor_recheck = [&] {
    if (++calls == 1) point_lane_at(other);
  };
  GpsStepOutput out = run(&memory);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.state, "GPS STEER");
  EXPECT_TRUE(out.steer);

  // Every time: both attempts fail, "RECHECK".
  calls = 0;
  drive.before_cursor_recheck = [&] { point_lane_at(++calls % 2 == 1 ? map.s.lane : other); };
  out = run(&memory);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.state, "RECHECK");
  EXPECT_FALSE(out.steer);
}

// Scenario S4 with J2 rebuilt so that the plan through J1 cannot be confirmed beyond J2: the
// straight fork's way through J2 is a dead end and the right fork's is unknown.
TEST_F(LanePathOnMap, AnUnverifiedJunctionPlanIsFollowedButItsLanesAreNotCountedAsKnown) {
  testing::ImageBuilder b;
  b.pe_header(map_build());
  const testing::ScenarioS4 s = testing::scenario_s4(b);
  testing::PrefabRecord j2 = s.j2_model;
  j2.curves = {testing::straight_nav_curve({-1, 0, -150}, {-1, 0, -175}),
               testing::straight_nav_curve({8, 0, -150}, {8, 0, -180})};
  b.u64(s.j2 + native::itinerary::kPrefabLinkOffset, testing::prefab(b, j2).link);
  testing::truck_on_road(b, map_build(), testing::game_lane(b, map_build(), 100), 1.75, -50);
  load(b);
  place_truck(1.75, -50, 0, 10);
  frame.nav_distance_m = 230;
  // The plan looks 35 m (the rig) + 1.8 vmax past the junction: 150 m, beyond the route's end.
  frame.nav_speed_limit_ms = static_cast<float>(115 / 1.8);
  GpsDriveMemory memory;
  const GpsStepOutput out = run(&memory);
  ASSERT_TRUE(out.lanes);
  // J1's straight fork is followed, and R2 beyond it: 100 m of lanes ...
  ASSERT_EQ(out.lanes->size(), 4u);
  EXPECT_DOUBLE_EQ((*out.lanes)[2].geometry.end.x, 1.75);
  double total = (1 - out.lane_t) * (*out.lanes)[0].length;
  for (std::size_t i = 1; i < out.lanes->size(); ++i) total += (*out.lanes)[i].length;
  EXPECT_NEAR(total, 100, 1e-4);
  // ... but only the 50 m up to J1 count: the truck nears it as the end of its known lanes
  // (stop(50), where the whole path would allow stop(100)).
  EXPECT_EQ(out.state, "WAIT ROUTE");
  EXPECT_NEAR(out.speed_cap_ms, stop_from(50, 10), 1e-5);
}

// The closed loop on the map: the harness's truck drives R1, each law tick moves the truck's proxy
// in the image to the harness's truck and runs the whole step; the speed follows the step's cap,
// braking at up to 2 m/s².
class LanePathLoop : public LanePathS1 {
 protected:
  // One law tick: the frame at the harness's truck (the proxy already moved there), one step.
  testing::LawAnswer step_at(const testing::LawCall& call, double nav_at_start) {
    frame.pos_x = call.x;
    frame.pos_z = call.z;
    frame.heading = call.heading;
    frame.speed_ms = static_cast<float>(call.speed);
    frame.nav_distance_m = static_cast<float>(nav_at_start - call.travelled);
    inputs.yaw_rate = call.yaw_rate;
    // The control step's traffic picture of the tick: nothing around the truck. Without one a
    // branch of the game's lane network is never judged clear.
    memory.traffic.status = "available";
    memory.traffic.lane_view = native::PlayerLaneView{};
    memory.traffic.vehicles = std::vector<native::TrafficVehicle>{};
    const GpsStepOutput out = run(&memory, 10 + call.time);
    return testing::LawAnswer{out.steer, out.state, out.speed_cap_ms};
  }

  testing::Trajectory drive_r1(S1Map& map, double start_z, double start_speed) {
    drive_at(map, 1.75, start_z, static_cast<float>(start_speed), frame.nav_distance_m);
    const double nav_at_start = frame.nav_distance_m;
    native::LaneCurve r1 = testing::straight_lane_curve(0, 0, 0, -100);
    r1.geometry.lateral_offset = 1.75;
    native::LaneCurve beyond = testing::straight_lane_curve(0, -100, 0, -200);
    beyond.geometry.lateral_offset = 1.75;
    const std::vector<native::LaneCurve> track{r1, beyond};
    testing::LoopSetup setup;
    setup.speed = 8;
    setup.start_speed = start_speed;
    setup.brake_ms2 = 2;
    setup.start_t = -start_z / 100;
    setup.distance_m = 150;
    setup.max_time_s = 40;
    const testing::SteerLaw law = [&](const testing::LawCall& call) {
      testing::VehicleRecord r = testing::truck_record_on_road(map.s.lane, call.x, call.z);
      r.class_word = testing::ImageBuilder::kModuleBase +
                     map_build().relative_addresses[native::build_index::kVehicleProxyClass];
      memory_->write(map.proxy, testing::vehicle_record_bytes(r));
      return step_at(call, nav_at_start);
    };
    return testing::run_closed_loop(track, {}, setup, law);
  }
};

TEST_F(LanePathLoop, APathEndingTwentyMetresAheadStopsTheTruckBeforeItsEnd) {
  for (const double v0 : {0.0, 3.0, 6.0, 8.0}) {
    SCOPED_TRACE(v0);
    S1Map map;
    map.put_truck(1.75, -80);
    map.route_to(2, 100, -80);
    frame.nav_distance_m = 100;
    const testing::Trajectory run = drive_r1(map, -80, v0);
    ASSERT_FALSE(run.samples.empty());
    const testing::LoopSample& last = run.samples.back();
    EXPECT_LT(last.speed, 0.3);
    EXPECT_GT(20 - last.travelled, 3.0);  // stopped short of the end, within the 6 m margin's reach
    EXPECT_GT(last.travelled, 10.0);      // and crept toward it
    EXPECT_EQ(run.failures, 0);
    EXPECT_LT(run.max_abs_cross(), 0.2);
    for (const testing::LoopSample& sample : run.samples) EXPECT_LE(std::abs(sample.steer), 0.05);
  }
}

TEST_F(LanePathLoop, ACompanyEntryStopsTheTruckTenMetresBeforeTheLanesEnd) {
  S1Map map;
  map.put_truck(1.75, -40);
  map.route_to(3, 100, -40);
  map.company_at_j1();
  frame.nav_distance_m = 100;
  const testing::Trajectory run = drive_r1(map, -40, 8);
  ASSERT_FALSE(run.samples.empty());
  const testing::LoopSample& last = run.samples.back();
  EXPECT_LT(last.speed, 0.3);
  EXPECT_GE(60 - last.travelled, 10.0);
  EXPECT_GT(last.travelled, 35.0);
  EXPECT_EQ(last.status, "COMPANY ENTRY");
  EXPECT_EQ(run.failures, 0);
}

// Scenario S3's left turn: R1, J3's entry lane, its "l" lane and R2, each with a game lane object
// of its own; each law tick puts the truck's proxy on the object of the lane the harness's truck
// is on, with that lane's curve in its record.
TEST_F(LanePathLoop, FollowsThePathThroughAJunctionTurn) {
  testing::ImageBuilder b;
  b.pe_header(map_build());
  const testing::ScenarioS3 s = testing::scenario_s3(b);
  const auto junction = native::itinerary::read_junction_lanes(*b.memory(), s.j3, nullptr);
  ASSERT_TRUE(junction) << junction.error().message();
  const native::LaneCurve entry = junction->lanes[testing::ScenarioS3::kEntryLane];
  const native::LaneCurve left = junction->lanes[testing::ScenarioS3::kLeftLane];
  // J3's lanes in a group listing R1 then J3, 24 bytes apart: slot 1 is J3.
  const std::uint64_t group = b.alloc(672);
  std::vector<std::uint8_t> items(48);
  std::memcpy(items.data(), &s.r1, 8);
  std::memcpy(items.data() + 24, &s.j3, 8);
  b.game_array(group + 600, items, 2);
  struct TrackLane {
    native::LaneCurve lane;
    std::uint64_t object = 0;
  };
  native::LaneCurve r1 = testing::straight_lane_curve(0, 0, 0, -100);
  r1.geometry.lateral_offset = 1.75;
  native::LaneCurve r2 = testing::straight_lane_curve(-3.5, -140, -3.5, -240);
  r2.geometry.lateral_offset = 1.75;
  const std::vector<TrackLane> lanes{
      {r1, testing::game_lane(b, map_build(), 100)},
      {entry, testing::game_lane_object(b, {2, static_cast<float>(entry.length), 0, 1, group,
                                            static_cast<std::uint32_t>(testing::ScenarioS3::kEntryLane), 0})},
      {left, testing::game_lane_object(b, {2, static_cast<float>(left.length), 0, 1, group,
                                           static_cast<std::uint32_t>(testing::ScenarioS3::kLeftLane), 0})},
      {r2, testing::game_lane(b, map_build(), 100)}};
  auto record_on = [&](std::size_t k, double x, double z, double t) {
    const shm::LaneCurve& g = lanes[k].lane.geometry;
    testing::VehicleRecord r;
    r.class_word = testing::ImageBuilder::kModuleBase +
                   map_build().relative_addresses[native::build_index::kVehicleProxyClass];
    r.x = x;
    r.z = z;
    r.lane = lanes[k].object;
    r.lane_x = g.start.x;
    r.lane_z = g.start.z;
    r.lane_dx = static_cast<float>(g.end.x - g.start.x);
    r.lane_dz = static_cast<float>(g.end.z - g.start.z);
    r.start_handle = {static_cast<float>(g.start_handle.x), 0, static_cast<float>(g.start_handle.z)};
    r.end_handle = {static_cast<float>(g.end_handle.x), 0, static_cast<float>(g.end_handle.z)};
    r.lane_length = static_cast<float>(lanes[k].lane.length);
    r.lane_offset = static_cast<float>(g.lateral_offset);
    r.travelled = static_cast<float>(t * lanes[k].lane.length);
    return r;
  };
  const std::uint64_t proxy = testing::vehicle_proxy(b, map_build(), record_on(0, 1.75, -60, 0.6));
  for (const TrackLane& l : lanes) testing::lane_vehicles(b, l.object, {proxy});
  testing::traffic_registry(b, {proxy});
  load(b);
  place_truck(1.75, -60, 0, 8);

  std::vector<native::LaneCurve> track;
  for (const TrackLane& l : lanes) track.push_back(l.lane);
  testing::LoopSetup setup;
  setup.speed = 8;
  setup.brake_ms2 = 2;
  setup.start_t = 0.6;
  setup.distance_m = 170;
  setup.max_time_s = 40;
  const double nav_at_start = s.navigation_distance + 40;  // the truck 60 m before B, not 40
  const testing::SteerLaw law = [&](const testing::LawCall& call) {
    memory_->write(proxy, testing::vehicle_record_bytes(record_on(call.lane_index, call.x, call.z, call.t0)));
    return step_at(call, nav_at_start);
  };
  const testing::Trajectory run = testing::run_closed_loop(track, {}, setup, law);
  ASSERT_FALSE(run.samples.empty());
  EXPECT_EQ(run.failures, 0) << (run.failure_words.empty() ? "" : run.failure_words.front());
  EXPECT_EQ(run.samples.back().lane, 3u);  // through the turn onto R2
  EXPECT_LT(run.max_abs_cross(), 0.5);
  for (const testing::LoopSample& sample : run.samples) EXPECT_LE(std::abs(sample.steer), 0.2);
}

}  // namespace
}  // namespace drovara::gps
