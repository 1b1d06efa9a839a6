// Handing the truck over to the next road's lane past its lane's end, the lead-in route step, and
// the join of two roads of different looks.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "native/lane_handover.hpp"
#include "native/route_connect.hpp"
#include "support/road_join_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using testing::RoadJoinWorld;

// The truck `into` m along R2's lane (1.5 m right of its centre), `beside` m further right,
// heading `degrees` off north, at `speed`.
shm::TelemetrySnapshot truck_on_r2(double into, double beside = 0, double degrees = 0, float speed = 10) {
  shm::TelemetrySnapshot t;
  t.pos_x = 1.5 + beside;
  t.pos_z = -100 - into;
  t.heading = static_cast<float>(degrees / 360.0);
  t.speed_ms = speed;
  return t;
}

NativeResult<LaneHandOver> hand_over(const RoadJoinWorld& w, const NativeRead& m, double along,
                                     const shm::TelemetrySnapshot& t) {
  const std::array<RouteItem, 2> steps{w.from(), w.to()};
  return hand_over_to_next_lane(m, kBase, RoadJoinWorld::build(), w.l0, w.current, along, t, steps, nullptr);
}

// True when the truck was handed over to R2's lane.
bool handed(const NativeResult<LaneHandOver>& r) { return r && r->lane.geometry.start.z == -100; }

TEST(LaneHandOver, MarginGrowsWithSpeed) {
  EXPECT_EQ(hand_over_margin(0), 1.0);
  EXPECT_EQ(hand_over_margin(-5), 1.0);
  EXPECT_EQ(hand_over_margin(10), 2.5);
  EXPECT_EQ(hand_over_margin(12.5), 3.0);
  struct Case {
    const char* name;
    float speed;
    double past;  // along - length
    bool handed;
  };
  const Case cases[] = {
      {"standstill, 1 m past", 0, 1.0, true},       {"standstill, 1.1 m past", 0, 1.1, false},
      {"10 m/s, 2.5 m past", 10, 2.5, true},        {"10 m/s, 2.6 m past", 10, 2.6, false},
      {"above 12 m/s, 3 m past", 13, 3.0, true},    {"above 12 m/s, 3.1 m past", 13, 3.1, false},
      {"not past the end", 10, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({.same_look = true, .g0_spans_r2 = true});
    const auto m = w.b.memory();
    const auto r = hand_over(w, *m, 100 + c.past, truck_on_r2(0.5, 0, 0, c.speed));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(handed(r), c.handed);
    // The nearest-point search is good to a few centimetres on a 100 m lane.
    EXPECT_NEAR(r->along, c.handed ? 0.5 : 100 + c.past, 0.05);
  }
}

TEST(LaneHandOver, TruckOffTheNewLaneKeepsTheLane) {
  struct Case {
    const char* name;
    double beside, degrees;
    bool handed;
  };
  const Case cases[] = {
      {"on the lane", 0, 0, true},
      {"0.84 m beside", 0.84, 0, true},
      {"0.86 m beside", 0.86, 0, false},
      {"14 degrees off", 0, 14, true},
      {"16 degrees off", 0, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({.same_look = true, .g0_spans_r2 = true});
    const auto m = w.b.memory();
    const auto r = hand_over(w, *m, 101, truck_on_r2(0.5, c.beside, c.degrees));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(handed(r), c.handed);
  }
}

TEST(LaneHandOver, LaneThatIsNoVehicleLaneOrTwoMatchingStepsKeepTheLane) {
  RoadJoinWorld w({.same_look = true, .g0_spans_r2 = true});
  const auto m = w.b.memory();
  LaneCurve plain = w.current;
  plain.vehicle_lane = false;
  const std::array<RouteItem, 2> steps{w.from(), w.to()};
  const auto r = hand_over_to_next_lane(*m, kBase, RoadJoinWorld::build(), w.l0, plain, 101, truck_on_r2(0.5), steps,
                                        nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(handed(r));
  const std::array<RouteItem, 3> twice{w.from(), w.from(), w.to()};
  const auto r2 = hand_over_to_next_lane(*m, kBase, RoadJoinWorld::build(), w.l0, w.current, 101, truck_on_r2(0.5),
                                         twice, nullptr);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(handed(r2));
}

TEST(LaneHandOver, GroupSizes) {
  // A group may span up to 2048 road items; one beyond is the game rebuilding it.
  struct Case {
    const char* name;
    std::size_t items;
    bool handed;
  };
  const Case cases[] = {{"65 items", 65, true}, {"2048 items", 2048, true}, {"2049 items", 2049, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({.same_look = true, .g0_spans_r2 = true});
    std::vector<std::uint64_t> items(c.items, 0x7000);
    items[0] = w.r1;
    items[c.items - 1] = w.r2;
    const auto g = testing::lane_group(w.b, items, {w.l0});
    w.b.u64(w.l0 + kGameLaneGroupOffset, g.group);
    const auto m = w.b.memory();
    const auto r = hand_over(w, *m, 101, truck_on_r2(0.5));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(handed(r), c.handed);
  }
}

TEST(LaneHandOver, GroupChangedBeforeTheSecondLookKeepsTheLane) {
  RoadJoinWorld w({.same_look = true, .g0_spans_r2 = true});
  const auto m = w.b.memory();
  // The hand-over reads the group's items itself, and the join once more: the third read is the
  // second look.
  std::vector<std::uint8_t> moved(48, 0);
  m->on_read(w.g0.items, 3, moved);
  const auto r = hand_over(w, *m, 101, truck_on_r2(0.5));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(handed(r));
}

TEST(LaneHandOver, GroupWithoutBothStepsKeepsTheLane) {
  RoadJoinWorld w({.same_look = true});  // G0 spans R1 only
  const auto m = w.b.memory();
  const auto r = hand_over(w, *m, 101, truck_on_r2(0.5));
  ASSERT_TRUE(r);
  EXPECT_FALSE(handed(r));
}

TEST(LaneHandOver, LaneInNoGroupKeepsTheLane) {
  for (const std::uint64_t group : {std::uint64_t{0}, std::uint64_t{0x10000}}) {
    RoadJoinWorld w({.same_look = true, .g0_spans_r2 = true});
    w.b.u64(w.l0 + kGameLaneGroupOffset, group);
    const auto m = w.b.memory();
    const auto r = hand_over(w, *m, 101, truck_on_r2(0.5));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(handed(r));
  }
}

TEST(NodePosition, ReadsTheNodeAndFailsOnAShortRead) {
  RoadJoinWorld w({});
  const auto m = w.b.memory();
  const auto p = read_node_position(*m, w.node_b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->z, -100);
  EXPECT_FALSE(read_node_position(*m, drovara::test::kUnmapped));
}

TEST(JoinUnlikeRoads, OnlyDifferentLooksLinkedExactlyAtTheirNode) {
  struct Case {
    const char* name;
    bool same_look;
    std::uint64_t b_link;  // replaces B's second link when not 0
    bool joined;
  };
  const Case cases[] = {
      {"different looks", false, 0, true},
      {"the same look", true, 0, false},
      {"the node links a third item", false, 0x7000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({.same_look = c.same_look});
    w.current.geometry.offset_change = 0.25;
    if (c.b_link != 0) w.b.u64(w.node_b + 40, c.b_link);
    const auto m = w.b.memory();
    const auto lane = join_unlike_roads(*m, w.current, w.from(), w.to());
    ASSERT_TRUE(lane) << lane.error().message();
    ASSERT_EQ(lane->has_value(), c.joined);
    if (c.joined) {
      EXPECT_DOUBLE_EQ((*lane)->geometry.lateral_offset, 1.75);
    }
  }
}

// The truck's lane covers a road R0 from (0, 0, 100) to A, of R1's look, and the route starts
// with R1 at A.
struct LeadInWorld : RoadJoinWorld {
  LeadInWorld() : RoadJoinWorld({.same_look = true}) {
    r0 = testing::map_item(b);
    z0 = testing::map_node(b, {0, 0, 100, {1, 0, 0, 0}, r0, 0});
    b.u64(a + 32, r0);
    b.u64(a + 40, r1);
    testing::road_item(b, r0, {3, 0, z0, a, look, 100});
    lane = testing::straight_lane_curve(0, 100, 0, 0);
    lane.geometry.height = shm::LaneHeight{0, 0, 0, 0};
    lane.vehicle_lane = true;
  }
  std::uint64_t r0 = 0, z0 = 0;
  LaneCurve lane;
};

TEST(LeadInStep, BuiltForTheRoadLeadingIntoTheRoute) {
  LeadInWorld w;
  const auto m = w.b.memory();
  const auto step = lead_in_route_step(*m, RoadJoinWorld::build(), kBase, w.proxy, w.l0, w.lane, w.from(), nullptr);
  ASSERT_TRUE(step) << step.error().message();
  ASSERT_TRUE(*step);
  EXPECT_EQ((*step)->item, w.r0);
  EXPECT_EQ((*step)->start.z, 100);
  EXPECT_EQ((*step)->end.z, 0);

  // The route's first step starting 1/256 m off the node: not bit-exact, no lead-in step.
  RouteItem off = w.from();
  off.start.x = 1.0 / 256.0;
  const auto none = lead_in_route_step(*m, RoadJoinWorld::build(), kBase, w.proxy, w.l0, w.lane, off, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A lane without usable heights gives none.
  LaneCurve flat = w.lane;
  flat.geometry.height.reset();
  const auto no_height = lead_in_route_step(*m, RoadJoinWorld::build(), kBase, w.proxy, w.l0, flat, w.from(), nullptr);
  ASSERT_TRUE(no_height);
  EXPECT_FALSE(*no_height);
}

}  // namespace
}  // namespace drovara::native::itinerary
