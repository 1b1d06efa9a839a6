// The lane walk's pure choices on built tracks, and the node position read from a fake image.

#include "gps/lane_walk.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <vector>

#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"
#include "support/steering_harness.hpp"
#include "support/traffic_image.hpp"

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

// Scenario S3: J3's entry lane at x 1.75 forks into a straight lane (onto R3) and an "l" lane
// (onto R2); the truck's path ends with R1's lane at the entry, 50 m walked.
struct ForkWorld {
  explicit ForkWorld(bool flag_roads_beyond = false) {
    b.pe_header(native::compiled_eut2_build());
    s = testing::scenario_s3(b);
    if (flag_roads_beyond) {
      b.u32(s.r2 + 52, 1u << 25);
      b.u32(s.r3 + 52, 1u << 25);
    }
  }
  bool walk(std::uint64_t item, double x = 1.75) {
    path = {testing::straight_lane_curve(x, -50, x, -100)};
    walked = 50;
    flagged = false;
    const auto m = b.memory();
    return gps_drive::continue_through_junction(*m, item, path, walked, 64, flagged);
  }
  testing::ImageBuilder b;
  testing::ScenarioS3 s;
  std::vector<LaneCurve> path;
  double walked = 0;
  bool flagged = false;
};

TEST(ContinueThroughJunction, StraightestWayFromTheEntryLane) {
  ForkWorld w;
  ASSERT_TRUE(w.walk(w.s.j3));
  EXPECT_FALSE(w.flagged);
  ASSERT_GE(w.path.size(), 2u);
  // Both forks end heading along -z: on the tie the later lane, the "l" one, is taken.
  EXPECT_NEAR(w.path.back().geometry.end.x, -1.75, 1e-6);
  EXPECT_NEAR(w.path.back().geometry.end.z, -140, 1e-6);
  EXPECT_GT(w.walked, 90);
  EXPECT_LT(w.walked, 91);
  // A path ending 2 m to the side of every entry lane, or a road item, adds nothing.
  EXPECT_FALSE(w.walk(w.s.j3, 3.75));
  EXPECT_EQ(w.path.size(), 1u);
  EXPECT_FALSE(w.walk(w.s.r1));
}

TEST(ContinueThroughJunction, FlaggedRoadBeyondEndsThePathAtTheJunction) {
  ForkWorld w(true);
  EXPECT_FALSE(w.walk(w.s.j3));
  EXPECT_TRUE(w.flagged);
  EXPECT_EQ(w.path.size(), 1u);
  EXPECT_EQ(w.walked, 50);
}

// A reader that fails its n-th read (from 1) as a process read fails, and counts them all.
class NthReadFails final : public native::NativeRead {
 public:
  NthReadFails(const native::NativeRead& inner, std::uint64_t n) : inner_(inner), n_(n) {}
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    if (++count_ == n_) return {0, true, 299};
    return inner_.read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return inner_.module_base(); }
  std::uint64_t count() const { return count_; }

 private:
  const native::NativeRead& inner_;
  std::uint64_t n_;
  mutable std::uint64_t count_ = 0;
};

// Scenario S4: R1, J1, R2, J2, R3, the truck's path ending with R1's lane at x 1.75.
struct RoomWorld {
  RoomWorld() {
    b.pe_header(native::compiled_eut2_build());
    s = testing::scenario_s4(b);
    route.assign(s.steps.begin(), s.steps.end());
    path.push_back(testing::straight_lane_curve(1.75, -50, 1.75, -100));
  }
  bool room(const native::NativeRead& reader, double shift_m, double distance_m = 0, std::size_t index = 0) const {
    return gps_drive::lane_change_room_ok(reader, true, index, route, path, distance_m, 64, shift_m);
  }
  testing::ImageBuilder b;
  testing::ScenarioS4 s;
  std::vector<RouteItem> route;
  std::vector<LaneCurve> path;
};

TEST(LaneChangeRoom, LaneThatFollowsTheRouteToItsEnd) {
  RoomWorld w;
  const auto m = w.b.memory();
  EXPECT_TRUE(w.room(*m, 0));
  EXPECT_TRUE(w.room(*m, 0, 0, 4));  // on the last item: nothing ahead
  EXPECT_TRUE(gps_drive::lane_change_room_ok(*m, false, 0, w.route, w.path, 0, 64, 30));
  // Shifted a lane to the side, J1 has no way on within 1.4 m.
  EXPECT_FALSE(w.room(*m, 3.5));
}

TEST(LaneChangeRoom, WhatCannotBeExaminedIsNoRoom) {
  // From J2's lane on: R3, then one more item that cannot be followed.
  RoomWorld w;
  w.path = {testing::straight_lane_curve(5.25, -150, 5.25, -180)};
  const std::uint64_t odd_kind = testing::map_item(w.b);
  w.b.u8(odd_kind + 10, 7);
  const auto m = w.b.memory();
  EXPECT_TRUE(w.room(*m, 0, 0, 3));  // R3 ends the route
  RouteItem after = walk_item(0, -280, 0, -300, w.s.r2);
  struct Case {
    const char* name;
    double dx;
    std::uint64_t item;
  };
  const Case cases[] = {
      {"gap", 0.5, w.s.r2},
      {"no address", 0, 0x8000},
      {"other kind", 0, odd_kind},
      {"unreadable", 0, testing::ImageBuilder::kHeapBase + 0x7000'0000},
  };
  for (const Case& c : cases) {
    auto route = w.route;
    after.start.x = c.dx;
    after.item = c.item;
    route.push_back(after);
    EXPECT_FALSE(gps_drive::lane_change_room_ok(*m, true, 3, route, w.path, 0, 64, 0)) << c.name;
    // 600 m covered on R3 before the item.
    EXPECT_TRUE(gps_drive::lane_change_room_ok(*m, true, 3, route, w.path, 500, 64, 0)) << c.name;
  }
}

TEST(LaneChangeRoom, AFailedReadAnywhereIsNoRoom) {
  RoomWorld w;
  const auto m = w.b.memory();
  NthReadFails counting(*m, 0);
  ASSERT_TRUE(w.room(counting, 0));
  ASSERT_GT(counting.count(), 3u);
  for (std::uint64_t n = 1; n <= counting.count(); ++n) {
    NthReadFails failing(*m, n);
    EXPECT_FALSE(w.room(failing, 0)) << "read " << n << " of " << counting.count();
  }
}

}  // namespace
}  // namespace drovara::gps
