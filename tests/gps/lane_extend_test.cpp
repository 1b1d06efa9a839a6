// The lane extension through the vehicle's planned lanes and the GPS route, on small maps in a
// fake image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "gps/lane_walk.hpp"
#include "native/game_build.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/junction_reader.hpp"
#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace drovara::gps {
namespace {

using native::LaneCurve;
using native::itinerary::RouteItem;

constexpr std::uint64_t kExtendUnmapped = testing::ImageBuilder::kHeapBase + 0x7000'0000;

// A reader that fails its n-th read (from 1) as a process read fails and records every read's
// address.
class ExtendReadFails final : public native::NativeRead {
 public:
  ExtendReadFails(const native::NativeRead& inner, std::uint64_t n) : inner_(inner), n_(n) {}
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    addresses.push_back(address);
    if (addresses.size() == n_) return {0, true, 299};
    return inner_.read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return inner_.module_base(); }
  mutable std::vector<std::uint64_t> addresses;

 private:
  const native::NativeRead& inner_;
  std::uint64_t n_;
};

// A map in the fake image with a player's vehicle whose planned lanes the test lays out. The
// vehicle's record is kept as the player's lane reader keeps it: its first 240 bytes.
struct ExtendWorld {
  ExtendWorld() {
    b.pe_header(build);
    vehicle = b.alloc(264);
    current = testing::game_lane(b, build, 100);
    b.u64(vehicle + 136, current);
  }
  void plan(const std::vector<std::uint64_t>& lanes) {
    std::vector<std::uint64_t> all{current};
    all.insert(all.end(), lanes.begin(), lanes.end());
    testing::planned_lanes(b, vehicle, all);
  }
  std::uint64_t junction_lane(std::uint64_t junction, std::uint32_t from, std::uint32_t to) {
    const auto group = testing::lane_group(b, {junction}, {});
    return testing::game_lane_object(b, {2, 10, 0, std::uint8_t{0}, group.group, from, to});
  }
  std::uint64_t road_lane(const std::vector<std::uint64_t>& roads) {
    return testing::game_lane_object(b, {3, 10, 0, std::nullopt, testing::road_lane_owner(b, roads), 0, 0});
  }
  bool extend(const native::NativeRead& reader, std::span<const RouteItem> route = {}, double limit = 1000,
              bool with_player = true) {
    native::itinerary::PlayerLane player;
    player.vehicle_address = vehicle;
    player.lane_address = current;
    const auto record = reader.read_bytes(vehicle, native::itinerary::kProxyRecordSize);
    if (record) player.record = *record;
    gps_drive::LaneExtendContext context{&reader, b.module_base(), &build, with_player ? &player : nullptr, 64};
    flagged = false;
    return gps_drive::extend_lane_path(context, path, walked, limit, false, 0, route, flagged);
  }
  bool extend(std::span<const RouteItem> route = {}, double limit = 1000) {
    const auto m = b.memory();
    return extend(*m, route, limit);
  }

  native::GameBuild build = native::compiled_eut2_build();
  testing::ImageBuilder b;
  std::uint64_t vehicle = 0, current = 0;
  std::vector<LaneCurve> path;
  double walked = 0;
  bool flagged = false;
};

// Scenario S1 (R1, J1, R2 along -z) with the path ending on R1's lane at x 1.75, 50 m walked.
struct S1World : ExtendWorld {
  S1World() {
    s = testing::scenario_s1(b, build);
    path = {testing::straight_lane_curve(1.75, -50, 1.75, -100)};
    walked = 50;
    route = {{{0, -100}, {0, -130}, s.j1, 0, 0}, {{0, -130}, {0, -230}, s.r2, 0, 0}};
  }
  testing::ScenarioS1 s;
  std::vector<RouteItem> route;
};

// Scenario S3: J3's entry lane (0) forks into a straight lane (1) and an "l" lane (2).
struct S3World : ExtendWorld {
  S3World() {
    s = testing::scenario_s3(b);
    path = {testing::straight_lane_curve(1.75, -50, 1.75, -100)};
    walked = 50;
  }
  // Rewrites the flags word of one of J3's navigation curves.
  void curve_flags(std::size_t curve, std::uint32_t flags) {
    b.u32(s.j3_prefab.curves + curve * native::itinerary::kNavCurveBytes + 8, flags);
  }
  testing::ScenarioS3 s;
};

TEST(ExtendLanePath, PlannedJunctionLanesFromTheirFromLaneToTheirToLane) {
  S3World w;
  w.plan({w.junction_lane(w.s.j3, 0, 2)});
  ASSERT_TRUE(w.extend());
  EXPECT_FALSE(w.flagged);
  ASSERT_GE(w.path.size(), 2u);
  EXPECT_NEAR(w.path.back().geometry.end.x, -1.75, 1e-6);
  EXPECT_NEAR(w.path.back().geometry.end.z, -140, 1e-6);
  EXPECT_NEAR(w.walked, 50 + 10 + 30.4, 1e-3);
}

TEST(ExtendLanePath, APlannedJunctionPathWithOneUnusableLaneAddsNothing) {
  // The straight and "l" lanes are for cars only: the planned path to the "l" lane is dropped
  // whole, while the junction walk keeps the entry lane it collected before them.
  S3World w;
  w.curve_flags(testing::ScenarioS3::kStraightLane, 0x20);
  w.curve_flags(testing::ScenarioS3::kLeftLane, 0x10 | 0x20);
  w.plan({w.junction_lane(w.s.j3, 0, 2)});
  EXPECT_FALSE(w.extend());
  EXPECT_EQ(w.path.size(), 1u);
  EXPECT_EQ(w.walked, 50);

  const auto m = w.b.memory();
  bool flagged = false;
  ASSERT_TRUE(gps_drive::continue_through_junction(*m, w.s.j3, w.path, w.walked, 64, flagged));
  ASSERT_EQ(w.path.size(), 2u);
  EXPECT_NEAR(w.path.back().geometry.end.z, -110, 1e-6);
}

TEST(ExtendLanePath, APlannedJunctionOfACompanyAddsNothing) {
  // Every lane of a company's junction ends the path.
  S3World w;
  testing::PrefabRecord model;
  model.node_count = 2;
  model.curves = {testing::straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130})};
  const auto company = testing::company_prefab(w.b, model);
  const std::uint64_t yard = testing::prefab_item(w.b, {4, {w.s.nodes[1]}, company.link, {}});
  w.plan({w.junction_lane(yard, 0, 0)});
  EXPECT_FALSE(w.extend());
  EXPECT_EQ(w.path.size(), 1u);
}

TEST(ExtendLanePath, AFlaggedRoadAfterAPlannedJunctionEndsThePathThere) {
  S3World w;
  w.b.u32(w.s.r2 + 52, 1u << 25);
  w.b.u32(w.s.r3 + 52, 1u << 25);
  w.plan({w.junction_lane(w.s.j3, 0, 2)});
  EXPECT_FALSE(w.extend());
  EXPECT_TRUE(w.flagged);
  EXPECT_EQ(w.path.size(), 1u);
  EXPECT_EQ(w.walked, 50);
}

TEST(ExtendLanePath, PlannedJunctionIndicesOutsideTheJunctionAddNothing) {
  S3World w;
  w.plan({w.junction_lane(w.s.j3, 0, 3), w.junction_lane(w.s.j3, 7, 2), w.junction_lane(w.s.j3, 2, 0)});
  EXPECT_FALSE(w.extend());
  EXPECT_EQ(w.path.size(), 1u);
}

// A road beside the path's end E (0, 0, heading -z), from node P to node Q (-5, -0.5), Q heading
// -z. P lies 5 m to the right of E square to its own heading, which is turned by `p_turn_deg`, or
// `p_along` m ahead of that. A lane from Q starts at E along the path.
struct SidewaysRoad {
  SidewaysRoad(ExtendWorld& w, double p_turn_deg, double p_along) {
    const double a = p_turn_deg * std::numbers::pi / 180;
    const double px = 5 * std::cos(a), pz = 5 * std::sin(a) - p_along;
    const auto turned = testing::heading_rotation(std::sin(a), -std::cos(a));
    const std::uint64_t p = testing::map_node(w.b, {px, 0, pz, turned, 0, 0});
    const std::uint64_t q = testing::map_node(w.b, {-5, 0, -0.5, {1, 0, 0, 0}, 0, 0});
    const double chord = std::hypot(px + 5, pz + 0.5);
    road = testing::road_item(w.b, {3, 0, p, q, testing::road_look(w.b, 7), static_cast<float>(chord)});
    w.path = {testing::straight_lane_curve(0, 20, 0, 0)};
    w.walked = 0;
  }
  std::uint64_t road = 0;
};

TEST(ExtendLanePath, APlannedRoadLaneThatDoesNotJoinIsDroppedWithoutTheOtherWay) {
  struct Case {
    const char* name;
    double p_turn_deg, p_along;
    bool appended;
  };
  const Case cases[] = {
      // From P the lane is built, 21.5° off the path: dropped, Q's way is not tried.
      {"first way built, not joining", 21.5, 0, false},
      // P lies 30 m along: no lane from P, so the lane from Q is built and joins.
      {"first way none", 0, 30, true},
  };
  for (const Case& c : cases) {
    ExtendWorld w;
    const SidewaysRoad road(w, c.p_turn_deg, c.p_along);
    w.plan({w.road_lane({road.road})});
    EXPECT_EQ(w.extend(), c.appended) << c.name;
    EXPECT_EQ(w.path.size(), c.appended ? 2u : 1u) << c.name;
    if (c.appended) {
      EXPECT_NEAR(w.path.back().geometry.start.x, -5, 1e-6) << c.name;
    }
  }
}

// A straight chain of roads from (0, 0) along -z, `count` roads of 10 m, with the path ending at
// (0, 0) heading -z.
struct RoadChain {
  RoadChain(ExtendWorld& w, std::size_t count) {
    const std::uint64_t look = testing::road_look(w.b, 7);
    std::vector<std::uint64_t> nodes;
    for (std::size_t i = 0; i <= count; ++i) {
      nodes.push_back(testing::map_node(w.b, {0, 0, -10.0 * static_cast<double>(i), {1, 0, 0, 0}, 0, 0}));
    }
    for (std::size_t i = 0; i < count; ++i) roads.push_back(testing::road_item(w.b, {3, 0, nodes[i], nodes[i + 1], look, 10}));
    w.path = {testing::straight_lane_curve(0, 20, 0, 0)};
    w.walked = 0;
  }
  std::vector<std::uint64_t> roads;
};

TEST(ExtendLanePath, AtMostEightPlannedLanesAreFollowed) {
  ExtendWorld w;
  const RoadChain chain(w, 9);
  std::vector<std::uint64_t> lanes;
  for (const std::uint64_t road : chain.roads) lanes.push_back(w.road_lane({road}));
  w.plan(lanes);
  ASSERT_TRUE(w.extend());
  EXPECT_EQ(w.path.size(), 9u);
  EXPECT_NEAR(w.walked, 80, 1e-3);
}

TEST(ExtendLanePath, APlannedRoadLaneSpansAtMostSixtyFourRoads) {
  for (const std::size_t count : {64u, 65u}) {
    ExtendWorld w;
    const RoadChain chain(w, count);
    w.plan({w.road_lane(chain.roads)});
    // A longer list than the game array read accepts is a failed read: the entry is skipped.
    EXPECT_EQ(w.extend(), count == 64) << count;
    EXPECT_EQ(w.path.size(), count == 64 ? 65u : 1u) << count;
  }
}

TEST(ExtendLanePath, PlannedRoadsStopAtTheLimitAndSkipWhatCannotBeDriven) {
  ExtendWorld w;
  const RoadChain chain(w, 6);
  const std::uint64_t prefab = testing::map_item(w.b);
  w.b.u8(prefab + 10, 4);
  const std::uint64_t nodeless = testing::road_item(w.b, {3, 0, 0, 0, 0, 10});
  // The third road carries flag bit 25: reported and skipped, so the fourth no longer joins.
  w.b.u32(chain.roads[2] + 52, 1u << 25);
  w.plan({w.road_lane({chain.roads[0], 0x8000, prefab, kExtendUnmapped, nodeless, chain.roads[1], chain.roads[2],
                       chain.roads[3]})});
  ASSERT_TRUE(w.extend());
  EXPECT_TRUE(w.flagged);
  EXPECT_EQ(w.path.size(), 3u);

  // The limit is looked at after each road: reached after the second, the walk ends there.
  ExtendWorld limited;
  const RoadChain more(limited, 6);
  limited.plan({limited.road_lane(more.roads), limited.road_lane({more.roads[4]})});
  ASSERT_TRUE(limited.extend({}, 15));
  EXPECT_EQ(limited.path.size(), 3u);
  EXPECT_NEAR(limited.walked, 20, 1e-3);
}

TEST(ExtendLanePath, TheVehicleRecordMustStillNameTheLaneOfThePlayer) {
  // The planned lanes are read from the vehicle anew. Once the vehicle has moved on to the next
  // planned lane, what follows that lane is not this path's way on, though it would join.
  ExtendWorld w;
  const RoadChain chain(w, 2);
  const std::uint64_t next = testing::game_lane(w.b, w.build, 50);
  w.plan({next, w.road_lane({chain.roads[0]})});
  ASSERT_TRUE(w.extend());
  w.path = {testing::straight_lane_curve(0, 20, 0, 0)};
  w.walked = 0;
  w.b.u64(w.vehicle + 136, next);
  EXPECT_FALSE(w.extend());
  EXPECT_EQ(w.path.size(), 1u);
}

TEST(ExtendLanePath, AFailedReadOfAPlannedEntrySkipsOnlyThatEntry) {
  // Entry 1 takes the path through J1; entry 2's roads: Rx goes on from R1's end at B, R2 from
  // J1's end at C. With entry 1 intact the path is R1, J1, R2; any read of entry 1 failing leaves
  // R1, Rx.
  S1World w;
  const std::uint64_t g = testing::map_node(w.b, {0, 0, -160, {1, 0, 0, 0}, 0, 0});
  const std::uint64_t rx = testing::road_item(w.b, {3, 0, w.s.nodes[1], g, w.s.look, 60});
  const std::uint64_t first = w.junction_lane(w.s.j1, 0, 0);
  const std::uint64_t second = w.road_lane({rx, w.s.r2});
  w.plan({first, second});
  const std::vector<LaneCurve> start = w.path;

  const auto m = w.b.memory();
  ExtendReadFails counting(*m, 0);
  ASSERT_TRUE(w.extend(counting));
  ASSERT_EQ(w.path.size(), 3u);
  EXPECT_NEAR(w.path.back().geometry.end.z, -230, 1e-6);
  // Entry 1's reads run from the first read of its object to the first read of entry 2's.
  const auto& seen = counting.addresses;
  const auto begin = std::find(seen.begin(), seen.end(), first) - seen.begin();
  const auto end = std::find(seen.begin(), seen.end(), second) - seen.begin();
  ASSERT_LT(begin, end);
  ASSERT_GT(end - begin, 5);
  // A failed read of the road flag beyond J1 reads as no flag, and J1 stays; every other failure
  // skips entry 1, and entry 2 is walked all the same.
  int skipped = 0;
  for (auto n = begin + 1; n <= end; ++n) {
    w.path = start;
    w.walked = 50;
    ExtendReadFails failing(*m, static_cast<std::uint64_t>(n));
    ASSERT_TRUE(w.extend(failing)) << "read " << n;
    const double reached = w.path.back().geometry.end.z;
    if (w.path.size() == 2u && std::fabs(reached + 160) < 1e-6) {
      ++skipped;
    } else {
      EXPECT_EQ(w.path.size(), 3u) << "read " << n;
      EXPECT_NEAR(reached, -230, 1e-6) << "read " << n;
    }
  }
  EXPECT_GT(skipped, (end - begin) / 2);
}

TEST(ExtendLanePath, TheRouteThroughAJunctionAndAlongTheNextRoad) {
  S1World w;
  ASSERT_TRUE(w.extend(w.route));
  ASSERT_EQ(w.path.size(), 3u);
  EXPECT_NEAR(w.path.back().geometry.end.z, -230, 1e-6);
  EXPECT_NEAR(w.walked, 180, 1e-3);
  // Without a player, the route alone; within the limit, the route stops once it is reached.
  S1World alone;
  const auto m = alone.b.memory();
  ASSERT_TRUE(alone.extend(*m, alone.route, 60, false));
  EXPECT_EQ(alone.path.size(), 2u);
}

TEST(ExtendLanePath, TheRouteStopsAtWhatItCannotFollow) {
  S1World base;
  const std::uint64_t odd = testing::map_item(base.b);
  base.b.u8(odd + 10, 7);
  testing::PrefabRecord model;
  model.node_count = 2;
  model.curves = {testing::straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130})};
  const auto company = testing::company_prefab(base.b, model);
  const std::uint64_t yard = testing::prefab_item(base.b, {4, {base.s.nodes[1], base.s.nodes[2]}, company.link, {}});
  const std::uint64_t flagged_road = testing::map_item(base.b);
  testing::road_item(base.b, flagged_road, {3, 1u << 25, base.s.nodes[2], base.s.nodes[3], base.s.look, 100});
  const std::uint64_t far_node = testing::map_node(base.b, {0, 0, -400, {1, 0, 0, 0}, 0, 0});
  const std::uint64_t far_road = testing::road_item(base.b, {3, 0, far_node, base.s.nodes[3], base.s.look, 170});
  struct Case {
    const char* name;
    std::size_t at;      // the route item replaced
    std::uint64_t item;  // by this item
    std::size_t lanes;   // the path's lanes then
    bool flagged;
  };
  const Case cases[] = {
      {"company junction", 0, yard, 1, false},
      {"no address", 0, 0x8000, 1, false},
      {"unreadable", 0, kExtendUnmapped, 1, false},
      {"other kind", 0, odd, 1, false},
      {"road with no lane there", 0, base.s.r1, 1, false},
      {"flagged road", 1, flagged_road, 2, true},
      {"road not starting at the path's end", 1, far_road, 2, false},
  };
  const auto m = base.b.memory();
  for (const Case& c : cases) {
    auto route = base.route;
    route[c.at].item = c.item;
    if (c.item == far_road) route[c.at].start = {0, -400};
    base.path = {testing::straight_lane_curve(1.75, -50, 1.75, -100)};
    base.walked = 50;
    base.extend(*m, route);
    EXPECT_EQ(base.path.size(), c.lanes) << c.name;
    EXPECT_EQ(base.flagged, c.flagged) << c.name;
  }
  // An empty path goes nowhere.
  base.path.clear();
  EXPECT_FALSE(base.extend(*m, base.route));
}

}  // namespace
}  // namespace drovara::gps
