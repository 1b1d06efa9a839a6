// The two fallback joins of the lane path: onto the road whose step leads into the route, and
// over a road that splits into carriageways.

#include "native/road_continuation.hpp"

#include <gtest/gtest.h>

#include "native/lane_geometry.hpp"
#include "support/road_join_image.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;

// The truck on R1's lane (A to B), the route starting with R2 at B: R1 leads into the route.
struct RouteAfterTruckRoad : testing::RoadJoinWorld {
  RouteAfterTruckRoad() : RoadJoinWorld({.same_look = true}) { current.geometry.height = shm::LaneHeight{0, 0, 0, 0}; }
  NativeResult<std::optional<RoadContinuation>> continue_with(std::span<const RouteItem> route) const {
    const auto m = b.memory();
    return continue_onto_next_road(*m, build(), kBase, {proxy, l0}, current, route, nullptr);
  }
};

TEST(ContinueOntoNextRoad, GivesTheStepOfTheTrucksRoadAndItsLane) {
  const RouteAfterTruckRoad w;
  const std::vector<RouteItem> route{w.to()};
  const auto next = w.continue_with(route);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->item.item, w.r1);
  EXPECT_EQ((*next)->item.start.z, 0);
  EXPECT_EQ((*next)->item.end.z, -100);
  EXPECT_TRUE(lane_curve_equals((*next)->lane, w.current));
}

TEST(ContinueOntoNextRoad, NoneForAnEmptyRouteOrARouteElsewhereAndReadErrorsReturned) {
  RouteAfterTruckRoad w;
  const auto empty = w.continue_with({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  RouteItem elsewhere = w.to();
  elsewhere.start = {50, -100};
  const std::vector<RouteItem> away{elsewhere};
  const auto none = w.continue_with(away);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // R2's type byte unreadable: the read failure comes back, not "no road".
  RouteItem unreadable = w.to();
  unreadable.item = 0x7FFF'0000'0000;
  const std::vector<RouteItem> broken{unreadable};
  const auto failed = w.continue_with(broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().memory(), nullptr);
}

LaneCurve lane_along_z(double x, double z0, double z1) {
  LaneCurve lane = testing::straight_lane_curve(x, z0, x, z1);
  lane.geometry.lateral_offset = 0;
  return lane;
}

TEST(JoinSplitRoadLane, KeepsTheLateralPlaceAlongTheNextStep) {
  // The lane ends 5 m right of the next step's start: the carriageway's centre line lies off to
  // its side.
  const LaneCurve last = lane_along_z(5, 0, -100);
  const RouteItem from{{0, 0}, {0, -100}, 0x100, 2, 3};
  const RouteItem to{{0, -100}, {0, -160}, 0x200, 3, 6};
  const auto lane = join_split_road_lane(last, from, to);
  ASSERT_TRUE(lane);
  EXPECT_DOUBLE_EQ(lane->geometry.start.x, 5);
  EXPECT_DOUBLE_EQ(lane->geometry.start.z, -100);
  EXPECT_DOUBLE_EQ(lane->geometry.end.x, 5);
  EXPECT_DOUBLE_EQ(lane->geometry.end.z, -160);
  EXPECT_DOUBLE_EQ(lane->length, 60);
  ASSERT_TRUE(lane->geometry.height);
  EXPECT_DOUBLE_EQ(lane->geometry.height->start_y, 3);
  EXPECT_DOUBLE_EQ(lane->geometry.height->end_y, 6);
  const std::vector<LaneCurve> chain{last, *lane};
  EXPECT_TRUE(check_chain_connected(chain));
}

TEST(JoinSplitRoadLane, NoneOutsideItsLimits) {
  struct Case {
    const char* name;
    LaneCurve last;
    RouteItem to;
  };
  const RouteItem from{{0, 0}, {0, -100}, 0x100, 0, 0};
  const Case cases[] = {
      {"the step starts away from the last one's end", lane_along_z(1.75, 0, -100),
       {{0, -100.5}, {0, -160}, 0x200, 0, 0}},
      {"too far beside the step", lane_along_z(9, 0, -100), {{0, -100}, {0, -160}, 0x200, 0, 0}},
      {"ends before the step starts", lane_along_z(1.75, 0, -97), {{0, -100}, {0, -160}, 0x200, 0, 0}},
      {"heads across the step", lane_along_z(1.75, 0, -100), {{0, -100}, {30, -150}, 0x200, 0, 0}},
      {"a step without length", lane_along_z(1.75, 0, -100), {{0, -100}, {0, -100.5}, 0x200, 0, 0}},
      {"a lane that cannot be evaluated", LaneCurve{}, {{0, -100}, {0, -160}, 0x200, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(join_split_road_lane(c.last, from, c.to));
  }
}

}  // namespace
}  // namespace drovara::native::itinerary
