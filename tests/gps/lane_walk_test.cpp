// The lane walk's pure choices on built tracks, and the node position read from a fake image.

#include "gps/lane_walk.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <vector>

#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/steering_harness.hpp"

namespace drovara::gps {
namespace {

using native::LaneCurve;
using native::itinerary::RouteItem;
using testing::TrackBuilder;

RouteItem walk_item(double sx, double sz, double ex, double ez, std::uint64_t address) {
  RouteItem r;
  r.start = {sx, sz};
  r.end = {ex, ez};
  r.item = address;
  return r;
}

TEST(RouteAfterLane, NearestItemHeadingOnFromTheLaneEnd) {
  // The path's lane ends at (0, -50) heading -z.
  const auto path = TrackBuilder(0, 0, 0).straight(50).lanes();
  const std::vector<RouteItem> route{
      walk_item(0, 0, 0, -50, 1),     // behind: 50 m away
      walk_item(0, -45, 0, -35, 2),   // near but heading back
      walk_item(3, -52, 3, -80, 3),   // first qualifying, 3.6 m
      walk_item(0, -51, 0, -90, 4),   // strictly nearer: wins
      walk_item(1, -50, 1, -90, 5),   // as near as item 4: the earlier stays
  };
  auto got = gps_drive::route_after_lane(path, 1, route);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.front().item, 4u);
  EXPECT_TRUE(gps_drive::route_after_lane(path, 0, route).empty());
  EXPECT_TRUE(gps_drive::route_after_lane(path, 2, route).empty());
  // An item without length qualifies whatever its direction; nothing within 16 m gives nothing.
  const std::vector<RouteItem> point_only{walk_item(0, -60, 0, -60, 9)};
  EXPECT_EQ(gps_drive::route_after_lane(path, 1, point_only).size(), 1u);
  const std::vector<RouteItem> far{walk_item(0, -67, 0, -90, 9)};
  EXPECT_TRUE(gps_drive::route_after_lane(path, 1, far).empty());
}

TEST(StraightestSuccessor, ClosestEndTangentAndLaterOnTies) {
  constexpr double quarter = std::numbers::pi / 2;
  std::vector<LaneCurve> lanes;
  lanes.push_back(TrackBuilder(0, 0, 0).arc(20, quarter / 4).lanes()[0]);  // 0: bends left 22.5°
  lanes.push_back(TrackBuilder(0, 0, 0).straight(20).lanes()[0]);       // 1: straight on
  lanes.push_back(TrackBuilder(0, 0, 0).arc(20, -quarter / 2).lanes()[0]);  // 2: bends right 45°
  lanes.push_back(TrackBuilder(0, 0, 0).straight(20).lanes()[0]);       // 3: straight on too
  const std::vector<std::size_t> all{0, 1, 2, 3};
  EXPECT_EQ(gps_drive::straightest_successor(lanes, all, 0, -1, 64), 3u);  // tie: the later
  lanes[3].company_lane = true;
  EXPECT_EQ(gps_drive::straightest_successor(lanes, all, 0, -1, 64), 1u);
  lanes[1].access_mask = 32;  // cars only
  EXPECT_EQ(gps_drive::straightest_successor(lanes, all, 0, -1, 64), 0u);
  EXPECT_EQ(gps_drive::straightest_successor(lanes, all, 0, -1, 32), 1u);
  const std::vector<std::size_t> closed{1, 3, 7};
  EXPECT_EQ(gps_drive::straightest_successor(lanes, closed, 0, -1, 64), std::nullopt);
  EXPECT_EQ(gps_drive::vehicle_kind_mask("car"), 32u);
  EXPECT_EQ(gps_drive::vehicle_kind_mask("truck"), 64u);
}

TEST(ReadNodePosition, WholeAndPartialBlocks) {
  testing::ImageBuilder b;
  const std::uint64_t item = b.alloc(128);
  const std::uint64_t node = b.alloc(16);
  b.i32(node, -256 * 10 - 128);  // -10.5 m
  b.i32(node + 8, 256 * 300);
  b.u64(item + 96, node);
  b.u64(item + 104, 0x8000);  // an empty link
  b.u64(item + 112, testing::ImageBuilder::kHeapBase + 0x7000'0000);  // unmapped
  const std::uint64_t edge = b.alloc(12);  // the last 12 mapped bytes
  b.i32(edge, 512);
  b.i32(edge + 8, -512);
  b.u64(item + 120, edge);
  const auto memory = b.memory();
  const auto p = gps_drive::read_node_position(*memory, item, 96);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, -10.5);
  EXPECT_EQ(p->z, 300);
  EXPECT_FALSE(gps_drive::read_node_position(*memory, item, 104));
  EXPECT_FALSE(gps_drive::read_node_position(*memory, item, 112));
  const auto partial = gps_drive::read_node_position(*memory, item, 120);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->x, 2);
  EXPECT_EQ(partial->z, -2);
  EXPECT_FALSE(gps_drive::read_node_position(*memory, 0, 96));
}

}  // namespace
}  // namespace drovara::gps
