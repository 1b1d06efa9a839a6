// Map nodes, road items and road lanes read from fake game memory, and the road-info cache.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "native/road_items.hpp"
#include "util/digest.hpp"
#include "support/route_image.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kNaN;
using drovara::test::kUnmapped;
using testing::ImageBuilder;

// Checks how road data is decoded from a fake game image: map nodes and the items they join, the
// travel direction of a step, per-road info, the lane laid along a road from where a reference
// lane ends, and the cache keyed by road info. The RoadItems tests write records into the builder,
// take a memory from it and read through that, so a record changed later is read through a newly
// taken memory. The digest and cache tests need no memory and work on one fixed key and small
// lanes made by helpers.
const GameBuild& road_build() { return compiled_eut2_build(); }

// One image holding scenario S1: nodes A, B, C and D on the line x = 0, road R1 from A to B,
// junction J1 from B to C and road R2 from C to D. Tests that need another shape overwrite single
// values or add items of their own.
struct RoadWorld {
  RoadWorld() {
    b.pe_header(road_build());
    s = testing::scenario_s1(b, road_build());
  }
  // The first two arguments are indices into z, 0 to 3 for A to D; a larger one would read past
  // the array. step(2, 3, item) runs from z = -130 to -230, and swapping the two drives the same
  // piece backwards. Both heights are 0.
  RouteItem step(std::size_t from, std::size_t to, std::uint64_t item) const {
    const double z[] = {0, -100, -130, -230};
    return RouteItem{{0, z[from]}, {0, z[to]}, item, 0, 0};
  }
  ImageBuilder b;
  testing::ScenarioS1 s;
};

// GoogleTest builds a new fixture for each TEST_F, so values overwritten in one test do not reach
// the next.
class RoadItems : public ::testing::Test, public RoadWorld {};

// The lane along which a lane ends at (x, z) heading (dx, dz).
LaneCurve reference_ending(double x, double z, double dx, double dz) {
  // The lane starts 10 m behind its end, so (dx, dz) must have length 1 for it to be 10 m long.
  // Ending at (1.75, -130) with heading (0, -1), it starts at (1.75, -120).
  return testing::straight_lane_curve(x - 10 * dx, z - 10 * dz, x, z);
}

TEST_F(RoadItems, AbsentAddressesReadAsNothing) {
  const auto m = b.memory();
  for (const std::uint64_t a : {std::uint64_t{0}, std::uint64_t{0x10000}, kUnmapped}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(read_map_node(*m, a));
    EXPECT_FALSE(read_item_nodes(*m, a));
    EXPECT_FALSE(read_road_flag_bit25(*m, a));
  }
  // An absent slot inside a prefab's node list is skipped.
  b.u64(s.j1 + 96, 0x10000);
  const auto m2 = b.memory();
  // The overwritten slot at offset 96 held B, so only C is left: an absent slot neither fails the
  // read nor ends the list before the slots after it.
  const auto nodes = read_item_nodes(*m2, s.j1);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->nodes, (std::vector<std::uint64_t>{s.nodes[2]}));
}

TEST_F(RoadItems, NodesAndItemNodesOfScenarioS1) {
  const auto m = b.memory();
  const auto node = read_map_node(*m, s.nodes[1]);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->z, -100);
  EXPECT_EQ(node->first_item, s.r1);
  EXPECT_EQ(node->second_item, s.j1);
  const auto road = read_item_nodes(*m, s.r1);
  ASSERT_TRUE(road);
  EXPECT_EQ(road->kind, 3);
  EXPECT_EQ(road->nodes, (std::vector<std::uint64_t>{s.nodes[0], s.nodes[1]}));
  const auto junction = read_item_nodes(*m, s.j1);
  ASSERT_TRUE(junction);
  EXPECT_EQ(junction->kind, 4);
  EXPECT_EQ(junction->nodes, (std::vector<std::uint64_t>{s.nodes[1], s.nodes[2]}));
  // The byte at offset 10 is the item's kind. 3 and 4 were read above as road and junction; with 5
  // the nodes are still in place, yet nothing is returned.
  b.u8(s.r1 + 10, 5);
  EXPECT_FALSE(read_item_nodes(*b.memory(), s.r1));
}

TEST_F(RoadItems, NodePoseRefusesARotationThatIsNotUnit) {
  const std::uint64_t node = testing::map_node(b, {0, 0, 0, {1.015f, 0, 0, 0}, 0, 0});  // norm 1.03
  // Only one component is set, so the squares add up to 1.015 * 1.015 = 1.030225. The node itself
  // can be read, which is why the error is NoCurve and not Memory.
  const auto pose = read_node_pose(*b.memory(), node);
  ASSERT_FALSE(pose);
  EXPECT_EQ(pose.error().kind(), NativeErrorKind::NoCurve);
  EXPECT_FALSE(read_node_pose(*b.memory(), kUnmapped));
}

TEST_F(RoadItems, TravelDirection) {
  const auto m = b.memory();
  struct Case {
    const char* name;
    RouteItem step;
    std::optional<shm::Vec2> direction;
    // The default only fills the rows that expect a direction, where it is not looked at; each
    // failing row names its own kind.
    NativeErrorKind error = NativeErrorKind::Memory;
  };
  // On a road the heading comes from the node where the step starts: from A it is A's, from B it
  // is B's turned from (0, -1) to (0, 1). On the junction the chord (3, -4) has length 5 and gives
  // (0.6, -0.8). A step starting at z = -130 meets neither end of R1, hence OffRoute, and step(1,
  // 1) has a chord of length 0, hence NoCurve.
  const std::vector<Case> cases = {
      {"along the road", step(0, 1, s.r1), shm::Vec2{0, -1}},
      {"reversed: the end node's heading turned round", step(1, 0, s.r1), shm::Vec2{0, 1}},
      {"a junction uses the chord", RouteItem{{0, -100}, {3, -104}, s.j1, 0, 0}, shm::Vec2{0.6, -0.8}},
      {"a road step at neither node", step(2, 3, s.r1), std::nullopt, NativeErrorKind::OffRoute},
      {"a chord of nothing", step(1, 1, s.r1), std::nullopt, NativeErrorKind::NoCurve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = get_travel_direction(*m, c.step);
    if (c.direction) {
      ASSERT_TRUE(d);
      EXPECT_NEAR(d->x, c.direction->x, 1e-12);
      EXPECT_NEAR(d->z, c.direction->z, 1e-12);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), c.error);
    }
  }
  // Only the chosen node's rotation is used: a broken one at A leaves the reversed step alone.
  b.f32(s.nodes[0] + 16, 1.015f);
  const auto m2 = b.memory();
  EXPECT_EQ(get_travel_direction(*m2, step(1, 0, s.r1))->z, 1);
  // The forward step starts at A, so here the broken rotation is the one needed and the step
  // fails.
  const auto broken = get_travel_direction(*m2, step(0, 1, s.r1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), NativeErrorKind::NoCurve);
}

TEST_F(RoadItems, RoadItemInfoAndFlagBit25) {
  b.u32(s.r2 + 52, 1u << 25);
  const auto m = b.memory();
  const auto info = read_road_item_info(*m, road_build(), 0xFFFF, step(0, 1, s.r1));
  ASSERT_TRUE(info);
  ASSERT_TRUE(*info);
  // The caller passed 0xFFFF and gets 0xFC00 back: the low ten bits are dropped before the lane
  // bits go into the key, so they cannot split one road into several cache entries.
  EXPECT_EQ((*info)->lane_bits, 0xFC00u);
  EXPECT_EQ((*info)->look_id, 7u);
  EXPECT_EQ((*info)->road_length_bits, 0x42C80000u);  // 100.0f
  EXPECT_EQ((*info)->build, road_build_identity(road_build()));
  EXPECT_EQ((*info)->end.z, -100);
  const auto junction = read_road_item_info(*m, road_build(), 0, step(1, 2, s.j1));
  // The result has three outcomes: an error when the item cannot be read, success without a value
  // for a junction, and success with the info for a road. Callers have to test both levels before
  // using the value.
  ASSERT_TRUE(junction);
  EXPECT_FALSE(*junction);
  EXPECT_FALSE(read_road_item_info(*m, road_build(), 0, step(0, 1, kUnmapped)));

  EXPECT_FALSE(read_road_flag_bit25(*m, s.r1));
  EXPECT_TRUE(read_road_flag_bit25(*m, s.r2));
  EXPECT_FALSE(read_road_flag_bit25(*m, s.j1));
  // The road beyond J1's node nearest the point: C leads onto R2, B onto R1.
  EXPECT_TRUE(read_neighbour_road_flag(*m, s.j1, 3, -128));
  // (3, -102) is about 3.6 m from B and 28 m from C, so the road looked at is R1, whose bit is
  // clear.
  EXPECT_FALSE(read_neighbour_road_flag(*m, s.j1, 3, -102));
  // C is still the nearer node, as B is 36 m away, and R2's bit is set. The answer is false
  // because of the distance alone.
  EXPECT_FALSE(read_neighbour_road_flag(*m, s.j1, 20, -130));  // 20 m from C
  EXPECT_FALSE(read_neighbour_road_flag(*m, s.r1, 0, -100));   // not a junction
  // Equally near B and C: the first in the item's node order decides.
  EXPECT_FALSE(read_neighbour_road_flag(*m, s.j1, 0, -115));
}

TEST_F(RoadItems, RoadLaneAlongScenarioS1) {
  const auto m = b.memory();
  // The reference ends 1.75 m to the right of C, and that distance becomes the constant offset of
  // the new lane. The geometry itself runs from node to node.
  const auto lane = make_road_lane_curve(*m, step(2, 3, s.r2), reference_ending(1.75, -130, 0, -1), JunctionMode::Tight);
  ASSERT_TRUE(lane);
  ASSERT_TRUE(*lane);
  const LaneCurve& l = **lane;
  EXPECT_EQ(l.geometry.start.z, -130);
  EXPECT_EQ(l.geometry.end.z, -230);
  EXPECT_DOUBLE_EQ(l.geometry.lateral_offset, 1.75);
  EXPECT_EQ(l.geometry.offset_change, 0);
  // A handle is a third of the road's length along the node's heading: 100 / 3 = 33.33 m, negative
  // because the road runs towards -z.
  EXPECT_DOUBLE_EQ(l.geometry.start_handle.z, -100.0 / 3);
  EXPECT_DOUBLE_EQ(l.geometry.end_handle.z, -100.0 / 3);
  EXPECT_EQ(l.length, 100);
  ASSERT_TRUE(l.geometry.height);
  EXPECT_EQ(l.tag, "");
  EXPECT_FALSE(l.nav_id);
  // A lane built from the road item is not marked as read from a vehicle, and cache_road_item
  // keeps no lane without that mark.
  EXPECT_FALSE(l.vehicle_lane);

  // Driven the other way: from D to C, the handles along the reversed headings.
  const auto back = make_road_lane_curve(*m, step(3, 2, s.r2), reference_ending(-1.75, -230, 0, 1), JunctionMode::Tight);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  // The offset is measured to the right of travel. Heading +z the right side is -x, so a reference
  // at x = -1.75 gives +1.75 again.
  EXPECT_DOUBLE_EQ((*back)->geometry.lateral_offset, 1.75);
  EXPECT_DOUBLE_EQ((*back)->geometry.start_handle.z, 100.0 / 3);
  EXPECT_EQ((*back)->geometry.start.z, -230);

  const auto junction = make_road_lane_curve(*m, step(1, 2, s.j1), reference_ending(1.75, -100, 0, -1), JunctionMode::Tight);
  ASSERT_TRUE(junction);
  EXPECT_FALSE(*junction);
}

TEST_F(RoadItems, RoadLaneModesAndLimits) {
  const auto m = b.memory();
  struct Case {
    const char* name;
    LaneCurve reference;
    std::array<bool, 3> built;  // modes 0, 1, 2
  };
  // Turning the heading by an angle gives (sin, -cos), still of length 1. The reference keeps its
  // end point and its 10 m, so those rows vary the angle alone.
  const double c20 = std::cos(20 * std::numbers::pi / 180), s20 = std::sin(20 * std::numbers::pi / 180);
  const double c30 = std::cos(30 * std::numbers::pi / 180), s30 = std::sin(30 * std::numbers::pi / 180);
  // A higher mode accepts whatever a lower one does in these rows. Mode 1 takes 0.5 m beyond the
  // node, 20 m to the side or 20 degrees, but not 2 m, 25 m or 30 degrees. Mode 0 refuses each of
  // these, and mode 2 takes them all.
  const std::vector<Case> cases = {
      {"at the node", reference_ending(1.75, -130, 0, -1), {true, true, true}},
      {"0.5 m beyond the node", reference_ending(1.75, -130.5, 0, -1), {false, true, true}},
      {"2 m beyond the node", reference_ending(1.75, -132, 0, -1), {false, false, true}},
      {"20 m to the side", reference_ending(20, -130, 0, -1), {false, true, true}},
      {"25 m to the side", reference_ending(25, -130, 0, -1), {false, false, true}},
      {"turned by 20 degrees", reference_ending(1.75, -130, s20, -c20), {false, true, true}},
      {"turned by 30 degrees", reference_ending(1.75, -130, s30, -c30), {false, false, true}},
  };
  for (const Case& c : cases) {
    for (std::uint8_t mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      const auto lane = make_road_lane_curve(*m, step(2, 3, s.r2), c.reference, static_cast<JunctionMode>(mode));
      // A reference outside the limits is no error: the call succeeds and the lane is absent.
      ASSERT_TRUE(lane);
      EXPECT_EQ(lane->has_value(), c.built[mode]);
    }
  }
}

TEST_F(RoadItems, RoadLaneLengthGates) {
  struct Case {
    const char* name;
    double node_distance;
    float road_length;
    bool built;
  };
  // With the nodes D = 10 m apart the length must lie between 0.95 * 10 - 0.05 = 9.45 m and 2 * 10
  // = 20 m, the upper end included. The 0.875 m road fits its own distance, so only the minimum
  // length can refuse it.
  const std::vector<Case> cases = {
      {"0.875 m long", 0.875, 0.875f, false},
      {"1 m long", 1.0, 1.0f, true},
      {"longer than twice the nodes' distance", 10, 20.5f, false},
      {"twice the nodes' distance", 10, 20.0f, true},
      {"shorter than 0.95 D - 0.05", 10, 9.4f, false},
      {"just above 0.95 D - 0.05", 10, 9.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The road's address is taken before its contents are written, because the nodes link to the
    // road and the road record needs the nodes' addresses.
    const std::uint64_t road = testing::map_item(b);
    const std::uint64_t a = testing::map_node(b, {0, 0, 0, {1, 0, 0, 0}, road, 0});
    const std::uint64_t e = testing::map_node(b, {0, 0, -c.node_distance, {1, 0, 0, 0}, road, 0});
    testing::road_item(b, road, {3, 0, a, e, s.look, c.road_length});
    const auto lane = make_road_lane_curve(*b.memory(), RouteItem{{0, 0}, {0, -c.node_distance}, road, 0, 0},
                                           reference_ending(1.75, 0, 0, -1), JunctionMode::Tight);
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->has_value(), c.built);
  }
}

// The node heading is the planar part of the 3-D forward: on a slope it is shorter than 1, and
// the handles built from it are the planar part of a handle a third of the road long.
TEST_F(RoadItems, ASlopedRoadKeepsThePlanarPartOfItsHeading) {
  const double pitch = 0.2;  // rad, uphill along -z
  // A rotation by the pitch about the x axis, written with w first and built from half the angle.
  // It turns the forward direction (0, 0, -1) into (0, sin 0.2, -cos 0.2), about (0, 0.199,
  // -0.980).
  const std::array<float, 4> q{static_cast<float>(std::cos(pitch / 2)), static_cast<float>(std::sin(pitch / 2)), 0, 0};
  const double run = 100, rise = run * std::tan(pitch);
  // The road's length is measured along the slope: a run of 100 m with a rise of 20.27 m gives
  // 102.03 m.
  const float length = static_cast<float>(std::hypot(run, rise));
  const std::uint64_t road = testing::map_item(b);
  const std::uint64_t a = testing::map_node(b, {0, 0, 0, q, road, 0});
  const std::uint64_t e = testing::map_node(b, {0, rise, -run, q, road, 0});
  testing::road_item(b, road, {3, 0, a, e, s.look, length});
  const auto m = b.memory();
  const auto pose = read_node_pose(*m, a);
  ASSERT_TRUE(pose);
  EXPECT_NEAR(pose->heading.z, -std::cos(pitch), 1e-6);
  EXPECT_NEAR(pose->slope, std::sin(pitch), 1e-6);
  // The end height is rounded to a multiple of 1/256: 20.2710 * 256 = 5189.4 becomes 5189, which
  // is 20.2695.
  const double y_end = std::round(rise * 256) / 256;
  const auto lane = make_road_lane_curve(*m, RouteItem{{0, 0}, {0, -run}, road, 0, y_end},
                                         reference_ending(1.75, 0, 0, -1), JunctionMode::Tight);
  ASSERT_TRUE(lane);
  ASSERT_TRUE(*lane);
  const shm::LaneCurve& g = (*lane)->geometry;
  // The planar part is 0.980 * 102.03 / 3 = 33.33 m and the vertical part 0.199 * 102.03 / 3 =
  // 6.76 m. Together they make 34.01 m, a third of the sloped length.
  EXPECT_NEAR(g.start_handle.z, -std::cos(pitch) * length / 3, 1e-4);
  EXPECT_NEAR(g.height->start_handle_y, std::sin(pitch) * length / 3, 1e-4);
  EXPECT_NEAR(std::hypot(g.start_handle.x, g.start_handle.z, g.height->start_handle_y), length / 3.0, 1e-4);
  const auto direction = get_travel_direction(*m, RouteItem{{0, 0}, {0, -run}, road, 0, y_end});
  ASSERT_TRUE(direction);
  EXPECT_NEAR(direction->z, -1, 1e-12);  // the travel direction is normalised
}

// The expected bytes and digests below belong to exactly these values, so changing one of them
// means making all three again. The doubles are exact in binary, which keeps rounding out of the
// layout.
RoadItemInfo digest_key() {
  return RoadItemInfo{{1.5, -2.25}, {3.0, -100.0}, 0.5, -1.0, 0x8400, 7, 0x42C80000, 0x012345670BADF00Dull};
}

// The layouts and digests below were made outside the program: the bytes with Python's struct
// ('<QI6dII'), the digests by coreutils sha256sum over the same 68 bytes.
TEST(RoadInfoDigest, MatchesSha256sumOfTheLayout) {
  RoadItemInfo key = digest_key();
  // The format has no padding: 8 + 4 + 6 * 8 + 4 + 4 = 68 bytes. Comparing the bytes before the
  // digest shows whether a failure comes from the layout or from the hash.
  EXPECT_EQ(util::to_hex(road_info_digest_bytes(key)),
            "0df0ad0b6745230100840000000000000000f83f00000000000002c000000000000008400000000000005"
            "9c0000000000000e03f000000000000f0bf070000000000c842");
  EXPECT_EQ(road_info_digest(key), "05b3a0927d7dcdf2afe244b62ade44ecfbedd431ba726fbd4778a5efb270da66");
  key.build.reset();  // eight zero bytes
  EXPECT_EQ(road_info_digest(key), "ede5f821e125c3e713a4ca95241495c5ba3fed7a2a6ad50afa774da8710e97fe");
}

LaneCurve cached_lane(double offset, double change, bool vehicle = true) {
  LaneCurve l = testing::straight_lane_curve(0, 0, 0, -100);
  l.geometry.lateral_offset = offset;
  l.geometry.offset_change = change;
  // The height is needed for a placement to be kept, so it is set here and one test removes it
  // again.
  l.geometry.height = shm::LaneHeight{0, 0, 0.5, -0.5};
  l.vehicle_lane = vehicle;
  return l;
}

// Keys that differ in the look id alone, as many as a test needs.
RoadItemInfo key_number(std::uint32_t i) {
  RoadItemInfo k = digest_key();
  k.look_id = i;
  return k;
}

TEST(RoadInfoCache, StoresConfirmedLanesAndTheirPlacements) {
  struct Case {
    const char* name;
    LaneCurve lane;
    bool lane_kept, placement_kept;
  };
  // A lane is kept only with the vehicle mark. Its placement also needs an offset change that is
  // not 0 and not too large: 3 passes and -3.5 does not.
  const std::vector<Case> cases = {
      {"not a vehicle lane", cached_lane(1.75, 1, false), false, false},
      {"no offset change", cached_lane(1.75, 0), true, false},
      {"an offset change of 3", cached_lane(1.75, 3), true, true},
      {"an offset change of -3.5", cached_lane(1.75, -3.5), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadInfoCache cache;
    cache_road_item(cache, digest_key(), c.lane);
    EXPECT_EQ(find_road_lane_entry(cache, digest_key()) != nullptr, c.lane_kept);
    EXPECT_EQ(find_cached_placement(cache, digest_key()).has_value(), c.placement_kept);
  }
  LaneCurve no_height = cached_lane(1.75, 1);
  // Offset 1.75 and change 1 would qualify, so the missing height alone keeps the placement out.
  no_height.geometry.height.reset();
  RoadInfoCache cache;
  cache_road_item(cache, digest_key(), no_height);
  EXPECT_FALSE(find_cached_placement(cache, digest_key()));
  // A key differing in one bit, or without a build, is another key.
  RoadItemInfo other = digest_key();
  // The next double above 1.5. Keys are compared exactly, so even the smallest difference in a
  // coordinate misses.
  other.start.x = std::nextafter(other.start.x, 2.0);
  EXPECT_FALSE(find_road_lane_entry(cache, other));
  other = digest_key();
  other.build.reset();
  EXPECT_FALSE(find_road_lane_entry(cache, other));
}

TEST(RoadInfoCache, PlacementGates) {
  struct Case {
    const char* name;
    double offset, change;
    bool found;
  };
  // Both the offset and the offset after the change must stay within 40 m: 36.5 + 3 = 39.5 passes,
  // 38 + 2 = 40 does not. The change counts with its sign, since -39.9 + 0.5 = -39.4 is accepted
  // although the sizes add up to 40.4.
  const std::vector<Case> cases = {
      {"inside", 36.5, 3, true},       {"offset 40", 40, 1, false},  {"offset and change reach 40", 38, 2, false},
      {"offset -39.9", -39.9, 0.5, true}, {"NaN offset", kNaN, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadInfoCache cache;
    cache_road_item(cache, digest_key(), cached_lane(c.offset, c.change));
    EXPECT_EQ(find_cached_placement(cache, digest_key()).has_value(), c.found);
  }
}

TEST(RoadInfoCache, EvictsByFirstInsertion) {
  RoadInfoCache cache;
  // Offset 1 with change 1 qualifies for a placement too, so both stores fill up to 512 entries.
  for (std::uint32_t i = 0; i < 512; ++i) cache_road_item(cache, key_number(i), cached_lane(1, 1));
  ASSERT_TRUE(find_road_lane_entry(cache, key_number(0)));  // a lookup does not move it
  cache_road_item(cache, key_number(0), cached_lane(2, 1));  // nor does a replacement
  EXPECT_EQ(find_road_lane_entry(cache, key_number(0))->geometry.lateral_offset, 2);
  EXPECT_EQ(find_cached_placement(cache, key_number(0))->offset, 2);
  // The 513th key pushes out key 0, the oldest insertion, although it was looked up and replaced
  // last. It leaves the lanes and the placements together.
  cache_road_item(cache, key_number(512), cached_lane(1, 1));
  EXPECT_EQ(cache.lanes.size(), 512u);
  EXPECT_EQ(cache.placements.size(), 512u);
  EXPECT_FALSE(find_road_lane_entry(cache, key_number(0)));
  EXPECT_FALSE(find_cached_placement(cache, key_number(0)));
  EXPECT_TRUE(find_road_lane_entry(cache, key_number(1)));
  EXPECT_TRUE(find_road_lane_entry(cache, key_number(512)));
  // The order list loses its front along with the entry. If it kept key 0, the next eviction would
  // aim at an entry that is already gone.
  EXPECT_EQ(cache.lane_order.front(), key_number(1));
}

}  // namespace
}  // namespace drovara::native::itinerary
