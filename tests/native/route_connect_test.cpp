// Joining two road steps of the route: the synthesised continuation, the game's own next lane with
// its checks and the road-info cache, the second look that catches a game that moved on, and the
// lane read from the vehicles standing on it.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "native/route_connect.hpp"
#include "support/road_join_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using testing::RoadJoinWorld;

// Joins road R1 to road R2 at their shared node B in a fake game image and checks which source
// supplies the next lane. connect_route_items can take it from the game's planned list, from the
// truck's own lane when its lane group spans both roads, or build it from the road itself when the
// looks match. The switches here turn those sources on and off, and the tests then break one
// condition at a time. An unsuitable join is expected as success without a lane, a failed read as
// an error. The last tests call read_lane_from_vehicles directly, which supplies the curve of a
// planned lane.
struct Join {
  bool use_planned_path = true;
  bool has_game_lane = true;
  bool lenient = true;
};

// The full form, for tests that change the steps or the current lane. The vehicle proxy and the
// lane L0 still come from the world, so w must be the world that m was taken from.
NativeResult<std::optional<LaneCurve>> join_roads(const RoadJoinWorld& w, const NativeRead& m, const Join& how,
                                            RoadInfoCache* cache, const RouteItem& from, const RouteItem& to,
                                            const LaneCurve& current) {
  return connect_route_items(m, RoadJoinWorld::build(), kBase, how.use_planned_path, w.proxy, how.has_game_lane,
                             w.l0, current, from, to, how.lenient, cache);
}
// The unchanged steps and current lane of the world, with every source switched on and no cache
// unless the test says otherwise.
NativeResult<std::optional<LaneCurve>> join_roads(const RoadJoinWorld& w, const NativeRead& m, const Join& how = {},
                                            RoadInfoCache* cache = nullptr) {
  return join_roads(w, m, how, cache, w.from(), w.to(), w.current);
}

// The eight bytes of a value as they lie in memory, for hooks that replace what a read returns.
std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

TEST(RouteConnect, SameLookRoadsGiveTheSynthesisedLaneAtTheEndOffset) {
  RoadJoinWorld w({.same_look = true});
  // The new lane continues from the offset at the end of the current one: 1.5 - 0.5 = 1.0. The
  // change has been used up by then, so it restarts at 0.
  w.current.geometry.offset_change = -0.5;
  const auto m = w.b.memory();
  // With both game sources off, the only lane left is the one built from the road.
  const auto lane = join_roads(w, *m, {.use_planned_path = false, .has_game_lane = false});
  ASSERT_TRUE(lane) << lane.error().message();
  ASSERT_TRUE(*lane);
  const LaneCurve& x = **lane;
  EXPECT_DOUBLE_EQ(x.geometry.lateral_offset, 1.0);
  EXPECT_EQ(x.geometry.offset_change, 0.0);
  EXPECT_EQ(x.geometry.start.z, -100);
  EXPECT_EQ(x.geometry.end.z, -200);
  EXPECT_DOUBLE_EQ(x.geometry.start_handle.z, -100.0 / 3.0);
  EXPECT_DOUBLE_EQ(x.geometry.end_handle.z, -100.0 / 3.0);
  ASSERT_TRUE(x.geometry.height);
  EXPECT_EQ(x.length, 100);
  EXPECT_FALSE(x.vehicle_lane);
  EXPECT_EQ(x.tag, "");
}

TEST(RouteConnect, DifferentLooksWithoutGameLaneGiveNone) {
  RoadJoinWorld w({});
  const auto m = w.b.memory();
  // The looks differ here, so no lane may be built from the road, and both other sources are off.
  const auto lane = join_roads(w, *m, {.use_planned_path = false, .has_game_lane = false});
  ASSERT_TRUE(lane);
  EXPECT_FALSE(*lane);
}

TEST(RouteConnect, GeometryAndTopologyThatDoNotFitGiveNone) {
  struct Case {
    const char* name;
    double from_end_x = 0;     // the from step's end moved sideways
    float to_length = 100;     // R2's length
    float from_length = 100;   // R1's length
    double lane_start_x = 0;   // the current lane's start moved sideways
    double end_handle_x = 0;   // added to the current lane's end handle
    std::uint64_t b_link = 0;  // replaces B's second link
    bool joined;
  };
  // R2's chord is 100 m, so its length must exceed 0.95 * 100 - 0.05 = 94.95 m and may reach 2 *
  // 100 = 200 m. Points that should meet may be 0.2 m apart and not 0.21 m. R1's length is held
  // tighter against the current lane: 0.05 m is already too much.
  const Case cases[] = {
      {"the fit as built", 0, 100, 100, 0, 0, 0, true},
      {"steps 0.2 m apart meet", 0.2, 100, 100, 0, 0, 0, true},
      {"steps 0.21 m apart do not", 0.21, 100, 100, 0, 0, 0, false},
      {"next road just over 0.95 of its chord less 0.05", 0, 94.96f, 100, 0, 0, 0, true},
      {"next road shorter than that", 0, 94.9f, 100, 0, 0, 0, false},
      {"next road twice its chord", 0, 200, 100, 0, 0, 0, true},
      {"next road over twice its chord", 0, 200.1f, 100, 0, 0, 0, false},
      {"from road 0.05 m off the lane's length", 0, 100, 100.05f, 0, 0, 0, false},
      {"lane start 0.21 m off the node", 0, 100, 100, 0.21, 0, 0, false},
      {"end handle 0.09 m off", 0, 100, 100, 0, 0.09, 0, false},
      {"shared node links a third item", 0, 100, 100, 0, 0, 0x7000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({.same_look = true});
    w.b.f32(w.r2 + kRoadLengthOffset, c.to_length);
    w.b.f32(w.r1 + kRoadLengthOffset, c.from_length);
    // 0 stands for no change and leaves B's link to the next road as built.
    if (c.b_link != 0) w.b.u64(w.node_b + 40, c.b_link);
    LaneCurve current = w.current;
    current.geometry.start.x += c.lane_start_x;
    current.geometry.end_handle.x += c.end_handle_x;
    RouteItem from = w.from();
    from.end.x += c.from_end_x;
    const auto m = w.b.memory();
    const auto lane = join_roads(w, *m, {.use_planned_path = false, .has_game_lane = false}, nullptr, from, w.to(), current);
    // A misfit must not turn into an error, so success is checked apart from whether a lane came
    // back.
    ASSERT_TRUE(lane) << lane.error().message();
    EXPECT_EQ(lane->has_value(), c.joined);
  }
}

TEST(RouteConnect, AJunctionOnEitherSideGivesNoneWithoutReadingFurther) {
  for (const bool next_is_junction : {true, false}) {
    RoadJoinWorld w({.same_look = true});
    w.b.u8((next_is_junction ? w.r2 : w.r1) + kItemKindOffset, 4);
    const auto m = w.b.memory();
    const auto lane = join_roads(w, *m, {.use_planned_path = false, .has_game_lane = false});
    ASSERT_TRUE(lane);
    EXPECT_FALSE(*lane);
    // The memory logs its reads. R1's flags missing from the log shows that the join stopped at
    // the item kinds, whichever side was the junction.
    for (const auto& r : m->reads()) EXPECT_NE(r.address, w.r1 + kRoadFlagsHighOffset);
  }
}

TEST(RouteConnect, PlannedLaneIsCheckedAndFillsTheCache) {
  RoadJoinWorld w({});
  RoadInfoCache cache;
  const auto m = w.b.memory();
  const auto lane = join_roads(w, *m, {}, &cache);
  ASSERT_TRUE(lane) << lane.error().message();
  ASSERT_TRUE(*lane);
  // The mark shows that the curve came from the vehicle on L1. Only such lanes enter the cache,
  // which the next call relies on.
  EXPECT_TRUE((*lane)->vehicle_lane);
  EXPECT_DOUBLE_EQ((*lane)->geometry.lateral_offset, 1.5);
  EXPECT_EQ((*lane)->geometry.start.z, -100);
  EXPECT_EQ(cache.lanes.size(), 1u);

  // The next call finds the lane in the cache and reads no vehicle.
  m->clear_reads();
  const auto again = join_roads(w, *m, {}, &cache);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again);
  EXPECT_TRUE(lane_curve_equals(**again, **lane));
  for (const auto& r : m->reads()) EXPECT_NE(r.address, w.on_l1);

  // Without the planned list there is no source between roads of different looks.
  const auto blind = join_roads(w, *m, {.use_planned_path = false});
  ASSERT_TRUE(blind);
  EXPECT_FALSE(*blind);
}

TEST(RouteConnect, PlannedLaneThatDoesNotFitGivesNone) {
  struct Case {
    const char* name;
    float vehicle_offset;  // the vehicle on L1 shows this offset
    std::uint32_t l1_bits;
    std::uint64_t planned_count;
    bool joined;
  };
  // The current lane ends at offset 1.5, so a vehicle at 1.8 shows a lane 0.3 m aside. Lane bits
  // 0x0800 differ from those of L0, and a count of 129 is one over the limit of 128 planned nodes.
  const Case cases[] = {
      {"as built", 1.5f, 0x0400, 2, true},
      {"0.3 m beside the current lane's end", 1.8f, 0x0400, 2, false},
      {"other lane bits", 1.5f, 0x0800, 2, false},
      {"a planned list over 128 nodes", 1.5f, 0x0400, 129, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({});
    w.b.f32(w.on_l1 + 208, c.vehicle_offset);
    w.b.u32(w.l1 + kGameLaneBitsOffset, c.l1_bits);
    w.b.u64(w.proxy + kLaneRecordPlannedOffset, c.planned_count);
    const auto m = w.b.memory();
    const auto lane = join_roads(w, *m);
    ASSERT_TRUE(lane) << lane.error().message();
    EXPECT_EQ(lane->has_value(), c.joined);
  }
}

TEST(RouteConnect, TheGameMovingBetweenTheTwoLooksGivesNone) {
  // Each hook makes the second read of one range return other bytes.
  struct Hook {
    const char* name;
    std::uint64_t address;
    std::vector<std::uint8_t> bytes;
  };
  RoadJoinWorld w({});
  // The header begins with the node count, low byte first. The world has 2 planned nodes, so a 3
  // in the first byte is a list that grew between the looks.
  std::vector<std::uint8_t> header(16, 0);
  header[0] = 3;  // a third node
  std::vector<std::uint8_t> items(24, 0);  // the group lost its road
  std::vector<std::uint8_t> links(16, 0);
  const Hook hooks[] = {
      {"the planned list's header", w.proxy + kLaneRecordPlannedOffset, header},
      {"the planned node's lane", w.planned[1] + kPlannedNodeLaneOffset, u64_bytes(w.l0)},
      {"the shared node's links", w.node_b + kNodeLinksOffset, links},
      {"the group's road items", w.g1.items, items},
      {"the group's lanes", w.g1.lanes, u64_bytes(w.l0)},
  };
  for (const Hook& h : hooks) {
    SCOPED_TRACE(h.name);
    // Hooks belong to the memory and not to the world. A new one for each case starts the read
    // count again and drops the previous hook.
    const auto m = w.b.memory();
    m->on_read(h.address, 2, h.bytes);
    RoadInfoCache cache;
    const auto lane = join_roads(w, *m, {}, &cache);
    ASSERT_TRUE(lane) << lane.error().message();
    EXPECT_FALSE(*lane);
    // The lane may be stored only after the second look agrees. Stored before it, a lane from a
    // moment that has passed would be handed out by later calls.
    EXPECT_TRUE(cache.lanes.empty());
  }
}

TEST(RouteConnect, LenientDecidesWhenNeitherCandidateQualifies) {
  // L1's bits differ from L0's and L0's group does not span R2: no candidate qualifies.
  for (const bool lenient : {false, true}) {
    // Equal looks make a lane built from the road possible, so lenient alone decides whether it
    // may replace the two failed candidates. Roads of different looks gave none for the same lane
    // bits even with lenient set.
    RoadJoinWorld w({.same_look = true});
    w.b.u32(w.l1 + kGameLaneBitsOffset, 0x0800);
    const auto m = w.b.memory();
    const auto lane = join_roads(w, *m, {.lenient = lenient});
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->has_value(), lenient);
  }
}

TEST(RouteConnect, OwnLaneSourceChecksTheGroupAndTheGameLength) {
  for (const auto& [game_length, joined] : {std::pair{100.0f, true}, std::pair{99.9f, false}}) {
    // L0's group covers R2 as well, so the truck's own lane may carry on across B. The looks
    // differ and the planned list is off, which leaves this as the only source.
    RoadJoinWorld w({.g0_spans_r2 = true});
    w.b.f32(w.l0 + kGameLaneLengthOffset, game_length);
    const auto m = w.b.memory();
    const auto lane = join_roads(w, *m, {.use_planned_path = false});
    ASSERT_TRUE(lane) << lane.error().message();
    ASSERT_EQ(lane->has_value(), joined);
    if (joined) {
      // The curve was not read from a vehicle, so it must not carry the mark that would let it
      // into the cache.
      EXPECT_FALSE((*lane)->vehicle_lane);
    }
  }
}

TEST(RouteConnect, ReadErrorsAreReturned) {
  RoadJoinWorld w({});
  // This address is large enough to count as real, so it is read and the read fails. That must
  // come back as an error, unlike the small values in the next test, which are taken as absent.
  w.b.u64(w.proxy + 256, drovara::test::kUnmapped);
  const auto m = w.b.memory();
  const auto lane = join_roads(w, *m);
  ASSERT_FALSE(lane);
  EXPECT_EQ(lane.error().kind(), NativeErrorKind::Memory);
}

TEST(RouteConnect, AbsentAddressesAreNotRead) {
  // Small values where the game keeps addresses stand for nothing: the join goes on without them.
  struct Case {
    const char* name;
    std::uint64_t at_offset;  // 0: the planned successor's lane, 1: the first node's next, 2: L0's group
  };
  const Case cases[] = {{"planned successor 65536", 0}, {"next node 65536", 1}, {"lane group 65536", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({});
    if (c.at_offset == 0) w.b.u64(w.planned[1] + kPlannedNodeLaneOffset, 0x10000);
    // The link to the next planned node is the first word of a node, so this cuts the list after
    // L0 and leaves no successor.
    if (c.at_offset == 1) w.b.u64(w.planned[0], 0x10000);
    if (c.at_offset == 2) w.b.u64(w.l0 + kGameLaneGroupOffset, 0x10000);
    const auto m = w.b.memory();
    const auto lane = join_roads(w, *m);
    ASSERT_TRUE(lane) << lane.error().message();
    // Without L0's group the planned lane L1 still carries the truck on.
    EXPECT_EQ(lane->has_value(), c.at_offset == 2);
  }
}

TEST(LaneFromVehicles, RecordsThatDecodeDifferentlyGiveNone) {
  RoadJoinWorld w({});
  const auto m = w.b.memory();
  const auto one = read_lane_from_vehicles(*m, RoadJoinWorld::build(), kBase, w.l1);
  ASSERT_TRUE(one);
  EXPECT_DOUBLE_EQ(one->geometry.lateral_offset, 1.5);
  EXPECT_TRUE(one->vehicle_lane);

  // All traffic records on one lane must decode to the same curve. The second vehicle repeats the
  // first one's lane, so offset 1.5 agrees and 1.6 contradicts it; neither record is preferred.
  for (const auto& [offset, agree] : {std::pair{1.5f, true}, std::pair{1.6f, false}}) {
    testing::VehicleRecord second;
    second.lane = w.l1;
    testing::set_straight_lane(second, 0, 0, -100, 0, -100);
    second.lane_offset = offset;
    RoadJoinWorld w2({});
    const std::uint64_t other = testing::ai_vehicle(w2.b, RoadJoinWorld::build(), second);
    testing::registry_lane_records(w2.b, w2.registry, {w2.on_l1, other});
    const auto m2 = w2.b.memory();
    EXPECT_EQ(read_lane_from_vehicles(*m2, RoadJoinWorld::build(), kBase, w2.l1).has_value(), agree);
  }
}

TEST(LaneFromVehicles, EmptySlotsAndOtherRecordsAreSkipped) {
  // A record on L1 with another curve sits where a small slot value points: read, it would
  // contradict the vehicle's record.
  struct Case {
    const char* name;
    std::uint64_t slot;
  };
  const Case cases[] = {{"zero", 0}, {"one", 1}, {"65536", 0x10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadJoinWorld w({});
    testing::VehicleRecord low;
    low.lane = w.l1;
    testing::set_straight_lane(low, 0, 0, -100, 0, -100);
    low.lane_offset = -1.5f;
    // Puts the next record at 0x10000, so this has to come directly before the vehicle is written.
    // The 65536 slot then points at a readable vehicle on L1 with offset -1.5, and following it
    // would give none.
    w.b.place_at(0x10000);
    testing::ai_vehicle(w.b, RoadJoinWorld::build(), low);
    // A record of another class on L1 is skipped too.
    testing::VehicleRecord proxy_like = low;
    const std::uint64_t not_traffic = testing::vehicle_proxy(w.b, RoadJoinWorld::build(), proxy_like);
    // The entries to be skipped stand before the real vehicle, so a reader that stopped at the
    // first of them would find no lane.
    testing::registry_lane_records(w.b, w.registry, {c.slot, not_traffic, w.on_l1});
    const auto m = w.b.memory();
    const auto lane = read_lane_from_vehicles(*m, RoadJoinWorld::build(), kBase, w.l1);
    ASSERT_TRUE(lane);
    EXPECT_DOUBLE_EQ(lane->geometry.lateral_offset, 1.5);
  }
}

TEST(LaneFromVehicles, NoRegistryOrAnUnreadableListGiveNone) {
  RoadJoinWorld w({});
  // Without a registry there is no list to walk. The function returns a plain optional, so callers
  // cannot tell this from vehicles that contradict each other.
  w.b.global(build_index::kTrafficRegistry, 0);
  const auto m = w.b.memory();
  EXPECT_FALSE(read_lane_from_vehicles(*m, RoadJoinWorld::build(), kBase, w.l1));
  RoadJoinWorld w2({});
  w2.b.raw_header(w2.registry + 248, 0, 1025, 1025);
  const auto m2 = w2.b.memory();
  EXPECT_FALSE(read_lane_from_vehicles(*m2, RoadJoinWorld::build(), kBase, w2.l1));
}

}  // namespace
}  // namespace drovara::native::itinerary
