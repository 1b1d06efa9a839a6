// The lookahead walk through a junction: the truck on J1 of scenario S1, on J1 with two identical
// lanes (S2), on J3's fork (S3), the item table's slot checks, and the rules the walk's helpers
// decide by.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "native/junction_reader.hpp"
#include "native/lookahead_walk.hpp"
#include "native/road_items.hpp"
#include "support/route_image.hpp"
#include "support/staged_read_failure.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using testing::straight_lane_curve;

constexpr std::uint32_t kTruckMask = 0x40;

TruckMotion walk_truck(double x, double z, double speed = 5, bool yaw_known = true) {
  TruckMotion t;
  t.x = x;
  t.z = z;
  t.heading = 0;  // forward (0, -1): along the junction lanes
  t.speed = speed;
  t.yaw_known = yaw_known;
  return t;
}

// The item table of the truck's game lane: 24-byte entries, item address first.
std::vector<std::uint8_t> walk_item_entries(const std::vector<std::uint64_t>& items) {
  std::vector<std::uint8_t> bytes(items.size() * 24);
  for (std::size_t i = 0; i < items.size(); ++i) std::memcpy(bytes.data() + 24 * i, &items[i], 8);
  return bytes;
}

// The truck's game lane in a group whose item table holds `items` (count and capacity given).
struct WalkLaneObjects {
  std::uint64_t lane = 0, group = 0, table = 0;
};
WalkLaneObjects walk_game_lane(testing::ImageBuilder& b, const std::vector<std::uint64_t>& items, std::uint8_t slot,
                               std::uint32_t own_index, std::uint32_t second_index = 0,
                               std::optional<std::uint64_t> count = std::nullopt,
                               std::optional<std::uint64_t> capacity = std::nullopt) {
  WalkLaneObjects o;
  o.group = b.alloc(672);
  o.table = b.game_array(o.group + 600, walk_item_entries(items), count.value_or(items.size()),
                         capacity.value_or(items.size()));
  testing::GameLaneObject lane;
  lane.class_index = 2;
  lane.slot = slot;
  lane.group = o.group;
  lane.first_index = own_index;
  lane.last_index = second_index;
  o.lane = testing::game_lane_object(b, lane);
  return o;
}

bool walk_error_is(const NativeError& e, NativeErrorKind kind) { return e.kind() == kind; }

// Scenario S1: the truck inside J1, whose lanes 0 (x 1.75) and 1 (x 5.25) run from z -100 to -130.
struct S1Walk {
  S1Walk() {
    b.pe_header(compiled_eut2_build());
    s = testing::scenario_s1(b, compiled_eut2_build());
    route.items = {{{0, 0}, {0, -100}, s.r1, 0, 0}, {{0, -100}, {0, -130}, s.j1, 0, 0},
                   {{0, -130}, {0, -230}, s.r2, 0, 0}};
    // J1 sits at slot 1, behind R1: the table's width decides which of them the slot names.
    objects = walk_game_lane(b, {s.r1, s.j1}, 1, 0);
  }
  NativeResult<LanesAhead> walk(const NativeRead& reader, const LaneCurve& current, const TruckMotion& truck) const {
    return walk_lanes_ahead(reader, objects.lane, current, route, truck, std::nullopt, kTruckMask);
  }
  static LaneCurve lane0() { return straight_lane_curve(1.75, -100, 1.75, -130); }

  testing::ImageBuilder b;
  testing::ScenarioS1 s;
  GpsRoute route;
  WalkLaneObjects objects;
};

TEST(LookaheadWalkS1, TheTruckOnLaneZeroIsPlacedOnItsRelabelledLane) {
  struct Case {
    double z;
    bool yaw_known;
  };
  const Case cases[] = {{-101, true}, {-110, true}, {-122.5, true}, {-129, true}, {-110, false}, {-125, false}};
  S1Walk w;
  const auto m = w.b.memory();
  const auto junction = read_junction_lanes(*m, w.s.j1, nullptr);
  ASSERT_TRUE(junction) << junction.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "z " << c.z << " yaw " << c.yaw_known);
    LaneCurve current = S1Walk::lane0();
    current.vehicle_lane = true;
    const auto ahead = w.walk(*m, current, walk_truck(1.75, c.z, 5, c.yaw_known));
    ASSERT_TRUE(ahead) << ahead.error().message();
    ASSERT_EQ(ahead->lanes.size(), 1u);
    const LaneCurve& first = ahead->lanes[0];
    // The current lane's geometry and own flags, J1 lane 0's marks.
    EXPECT_DOUBLE_EQ(first.geometry.start.z, -100);
    EXPECT_TRUE(first.vehicle_lane);
    EXPECT_EQ(first.tag, junction->lanes[0].tag);
    EXPECT_EQ(first.nav_id, junction->lanes[0].nav_id);
    EXPECT_EQ(first.junction, junction->lanes[0].junction);
    EXPECT_FALSE(first.cross_check);
    EXPECT_EQ(ahead->next_item, w.route.items[2]);
    EXPECT_FALSE(ahead->after_stub_lane);
    if (c.yaw_known) {
      ASSERT_TRUE(ahead->param);
      EXPECT_NEAR(*ahead->param, (-100 - c.z) / 30, 1e-3);
    } else {
      EXPECT_FALSE(ahead->param);
    }
  }
}

TEST(LookaheadWalkS1, ReversingSlowlyGivesTheRelabelledLaneWithoutAPlace) {
  struct Case {
    double speed;
    bool placed;
  };
  const Case cases[] = {{-0.3, false}, {-0.2, true}, {std::numeric_limits<double>::quiet_NaN(), false}};
  S1Walk w;
  const auto m = w.b.memory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    const auto ahead = w.walk(*m, S1Walk::lane0(), walk_truck(1.75, -110, c.speed));
    ASSERT_TRUE(ahead) << ahead.error().message();
    ASSERT_EQ(ahead->lanes.size(), 1u);
    EXPECT_EQ(ahead->lanes[0].tag, "junction");
    EXPECT_EQ(ahead->param.has_value(), c.placed);
  }
}

TEST(LookaheadWalkS1, ACurrentLaneStartingPartWayAlongGetsCrossCheck) {
  struct Case {
    double start_z;
    bool cross_check;
  };
  // 2 m along lane 0 (found by the tail test), and at lane 0's own start.
  const Case cases[] = {{-102, true}, {-100, false}};
  S1Walk w;
  const auto m = w.b.memory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_z);
    const LaneCurve current = straight_lane_curve(1.75, c.start_z, 1.75, -130);
    const auto ahead = w.walk(*m, current, walk_truck(1.75, -115));
    ASSERT_TRUE(ahead) << ahead.error().message();
    ASSERT_EQ(ahead->lanes.size(), 1u);
    EXPECT_EQ(ahead->lanes[0].cross_check, c.cross_check);
    EXPECT_DOUBLE_EQ(ahead->lanes[0].geometry.start.z, c.start_z);
    ASSERT_TRUE(ahead->param);
  }
}

TEST(LookaheadWalkS1, TheTruckBesideEveryLaneIsNoMatch) {
  S1Walk w;
  const auto m = w.b.memory();
  const auto ahead = w.walk(*m, S1Walk::lane0(), walk_truck(-1.25, -110));
  ASSERT_FALSE(ahead);
  EXPECT_TRUE(walk_error_is(ahead.error(), NativeErrorKind::NoMatch)) << ahead.error().message();
}

TEST(LookaheadWalkS1, AReadFailureInTheTolerantMatchIsReturned) {
  S1Walk w;
  const auto m = w.b.memory();
  // The first pass reads the lane's group once and ends in NoMatch; the second read fails.
  testing::StagedReadFailure reader(*m);
  reader.fail_after(w.objects.lane + 120, 8, 1, w.objects.lane + 120, w.objects.lane + 121);
  const auto ahead = w.walk(reader, S1Walk::lane0(), walk_truck(-1.25, -110));
  ASSERT_FALSE(ahead);
  ASSERT_NE(ahead.error().memory(), nullptr) << ahead.error().message();
  EXPECT_TRUE(std::holds_alternative<ReadFailed>(*ahead.error().memory()));
  EXPECT_EQ(reader.failures(), 1u);
}

TEST(LookaheadWalkS1, TheRouteDecidesTheJunctionStep) {
  S1Walk w;
  const auto m = w.b.memory();
  // J1 only as the route's last step: off the route, and the tolerant match fails the same way.
  GpsRoute last = w.route;
  last.items.resize(2);
  const auto ahead = walk_lanes_ahead(*m, w.objects.lane, S1Walk::lane0(), last, walk_truck(1.75, -110),
                                      std::nullopt, kTruckMask);
  ASSERT_FALSE(ahead);
  EXPECT_TRUE(walk_error_is(ahead.error(), NativeErrorKind::OffRoute));
}

// The item table's slot: read at the 24-byte stride and only below the table's count.
TEST(LookaheadWalkSlots, TheSlotIndexesTheTableOnlyBelowItsCount) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> items;  // entries written, J1's index given below
    std::uint8_t slot;
    std::uint64_t count, capacity;
    std::optional<NativeErrorKind> error;  // none: J1 found
  };
  S1Walk w;
  const std::uint64_t r1 = w.s.r1, j1 = w.s.j1, r2 = w.s.r2;
  const Case cases[] = {
      {"J1 at slot 1", {r1, j1}, 1, 2, 2, std::nullopt},
      {"J1 at slot 0", {j1, r1}, 0, 2, 2, std::nullopt},
      // J1 written just past the count, where an unchecked slot would find it.
      {"slot equal to the count", {r1, r2, j1}, 2, 2, 3, NativeErrorKind::NoJunction},
      {"empty table", {j1}, 0, 0, 1, NativeErrorKind::NoJunction},
      {"count above capacity", {r1, j1}, 1, 3, 2, NativeErrorKind::Memory},
      {"count above 2048", {r1, j1}, 1, 2049, 4096, NativeErrorKind::Memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ImageBuilder& b = w.b;
    const WalkLaneObjects o = walk_game_lane(b, c.items, c.slot, 0, 0, c.count, c.capacity);
    const auto m = b.memory();
    const auto ahead =
        walk_lanes_ahead(*m, o.lane, S1Walk::lane0(), w.route, walk_truck(1.75, -110), std::nullopt, kTruckMask);
    if (!c.error) {
      ASSERT_TRUE(ahead) << ahead.error().message();
      EXPECT_EQ(ahead->next_item, w.route.items[2]);
      continue;
    }
    ASSERT_FALSE(ahead);
    EXPECT_EQ(ahead.error().kind(), *c.error) << ahead.error().message();
    if (*c.error == NativeErrorKind::Memory) {
      const auto* invalid = std::get_if<InvalidArray>(ahead.error().memory());
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(*invalid, (InvalidArray{o.group + 600, c.count, c.capacity, 2048}));
    }
    // No entry at or past the count is read.
    for (const auto& read : m->reads()) {
      EXPECT_FALSE(read.address >= o.table + 24 * std::min<std::uint64_t>(c.count, c.items.size()) &&
                   read.address < o.table + 24 * c.items.size())
          << std::hex << read.address;
    }
  }
}

// Scenario S2: J1 of S1 with two identical lanes, told apart only by their navigation ids. The
// current lane matches both, so the walk goes by the game lane's own index.
struct S2Walk : S1Walk {
  S2Walk() {
    testing::PrefabRecord model;
    model.node_count = 2;
    model.curves = {testing::straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130}),
                    testing::straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130})};
    model.curves[0].id = 11;
    model.curves[1].id = 22;
    b.u64(s.j1 + kPrefabLinkOffset, testing::prefab(b, model).link);
  }
  void own_index(std::uint32_t first, std::uint32_t second = 0) {
    b.u32(objects.lane + 128, first);
    b.u32(objects.lane + 132, second);
  }
};

TEST(LookaheadWalkS2, TheOwnIndexPicksOneOfTwoIdenticalLanes) {
  struct Case {
    const char* name;
    bool stretch;  // the current lane is the first half of the lane: no start candidate at all
    std::uint32_t first, second;
    std::optional<std::uint32_t> nav_id;  // none: NoMatch
  };
  const Case cases[] = {
      {"own index 0", false, 0, 0, 11},
      {"own index 1", false, 1, 1, 22},
      // Past the lanes: the tolerant match takes the first lane near the current one.
      {"own index 2, a whole lane", false, 2, 0, 11},
      {"own index 1 from a stretch", true, 1, 0, 22},
      {"own index 2 from a stretch", true, 2, 0, std::nullopt},
      // The first pass refuses a second index past the lanes; the tolerant match reads only the own.
      {"second index 2 from a stretch", true, 1, 2, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S2Walk w;
    w.own_index(c.first, c.second);
    const auto m = w.b.memory();
    const LaneCurve current = c.stretch ? straight_lane_curve(1.75, -100, 1.75, -115) : S1Walk::lane0();
    const auto ahead = w.walk(*m, current, walk_truck(1.75, -105));
    if (!c.nav_id) {
      ASSERT_FALSE(ahead);
      EXPECT_TRUE(walk_error_is(ahead.error(), NativeErrorKind::NoMatch)) << ahead.error().message();
      continue;
    }
    ASSERT_TRUE(ahead) << ahead.error().message();
    ASSERT_EQ(ahead->lanes.size(), 1u);
    EXPECT_EQ(ahead->lanes[0].nav_id, c.nav_id);
    ASSERT_TRUE(ahead->param);
    EXPECT_NEAR(*ahead->param, 5.0 / 30, 1e-3);
    EXPECT_FALSE(ahead->after_stub_lane);
  }
}

TEST(LookaheadWalkS2, AnUnreadableOwnIndexIsReturned) {
  S2Walk w;
  const auto m = w.b.memory();
  // The 8 bytes at +128 unreadable: the read failure comes back as the reader gave it.
  testing::StagedReadFailure reader(*m);
  reader.fail_after(0, 0, 0, w.objects.lane + 128, w.objects.lane + 136);
  const auto ahead = w.walk(reader, S1Walk::lane0(), walk_truck(1.75, -105));
  ASSERT_FALSE(ahead);
  ASSERT_NE(ahead.error().memory(), nullptr);
  EXPECT_TRUE(std::holds_alternative<ReadFailed>(*ahead.error().memory()));
}

// Scenario S3: J3's entry lane forks into a straight lane (off the route) and an "l" lane (on it).
using S3 = testing::ScenarioS3;
struct S3Walk {
  S3Walk() {
    b.pe_header(compiled_eut2_build());
    s = testing::scenario_s3(b);
    route.items = {{{0, 0}, {0, -100}, s.r1, 0, 0}, {{0, -100}, {-3.5, -140}, s.j3, 0, 0},
                   {{-3.5, -140}, {-3.5, -240}, s.r2, 0, 0}};
    objects = walk_game_lane(b, {s.r1, s.j3}, 1, S3::kEntryLane);
  }
  NativeResult<LanesAhead> walk(const NativeRead& reader, const LaneCurve& current, const TruckMotion& truck) const {
    return walk_lanes_ahead(reader, objects.lane, current, route, truck, std::nullopt, kTruckMask);
  }
  testing::ImageBuilder b;
  S3 s;
  GpsRoute route;
  WalkLaneObjects objects;
};

LanesAhead s3_ok(const NativeResult<LanesAhead>& ahead) {
  EXPECT_TRUE(ahead) << ahead.error().message();
  return ahead ? *ahead : LanesAhead{};
}

TEST(LookaheadWalkS3, TheMainListNotLocatedTriesEveryStart) {
  // The current lane is the entry lane's last 5 m and the truck stands 2.5 m behind it: the main
  // list misses the truck, the path from the whole entry lane holds it.
  S3Walk w;
  const auto m = w.b.memory();
  const auto behind = s3_ok(w.walk(*m, straight_lane_curve(1.75, -105, 1.75, -110), walk_truck(1.75, -102.5)));
  ASSERT_EQ(behind.lanes.size(), 2u);
  EXPECT_DOUBLE_EQ(behind.lanes[0].geometry.start.z, -100);
  EXPECT_EQ(behind.lanes[1].tag, "l");
  ASSERT_TRUE(behind.param);
  EXPECT_NEAR(*behind.param, 0.25, 1e-3);
  EXPECT_FALSE(behind.after_stub_lane);
  EXPECT_EQ(behind.next_item, w.route.items[2]);
  // The truck far along the straight branch: only the straight lane's own path holds it.
  const auto straight = s3_ok(w.walk(*m, straight_lane_curve(1.75, -100, 1.75, -110), walk_truck(1.75, -135)));
  ASSERT_EQ(straight.lanes.size(), 1u);
  EXPECT_DOUBLE_EQ(straight.lanes[0].geometry.end.x, 1.75);
  ASSERT_TRUE(straight.param);
  EXPECT_NEAR(*straight.param, 25.0 / 30, 1e-3);
}

TEST(LookaheadWalkS3, TheJunctionTheRouteEndsInLeadsToTheExitAtTheEnd) {
  // The route R1, J3 ends in J3, beyond one of its branches: no step follows to lead on to, so
  // the walk follows the branch that ends at the route's end. A route that only the read's
  // horizon cut after J3 stays off the route there.
  struct Case {
    const char* name;
    double end_x;
    bool reaches_end;
    std::optional<double> exit_x;  // none: OffRoute
  };
  const Case cases[] = {
      {"the end beyond the l branch", -3.5, true, -1.75},
      {"the end beyond the straight branch", 1.75, true, 1.75},
      {"the route cut by the horizon", -3.5, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S3Walk w;
    w.route.items.resize(2);
    w.route.items[1].end = {c.end_x, -140};
    w.route.reaches_end = c.reaches_end;
    const auto m = w.b.memory();
    const auto ahead = w.walk(*m, straight_lane_curve(1.75, -100, 1.75, -110), walk_truck(1.75, -104));
    if (!c.exit_x) {
      ASSERT_FALSE(ahead);
      EXPECT_TRUE(walk_error_is(ahead.error(), NativeErrorKind::OffRoute));
      continue;
    }
    ASSERT_TRUE(ahead) << ahead.error().message();
    ASSERT_EQ(ahead->lanes.size(), 2u);
    EXPECT_DOUBLE_EQ(ahead->lanes[0].geometry.start.z, -100);
    EXPECT_DOUBLE_EQ(ahead->lanes[1].geometry.end.x, *c.exit_x);
    EXPECT_DOUBLE_EQ(ahead->lanes[1].geometry.end.z, -140);
    ASSERT_TRUE(ahead->param);
    EXPECT_NEAR(*ahead->param, 0.4, 1e-3);
    EXPECT_FALSE(ahead->next_item);
  }
}

// The straight branch closed to trucks: no exit path starts from it.
struct S3CarOnlyWalk : S3Walk {
  S3CarOnlyWalk() {
    testing::PrefabRecord model;
    model.node_count = 3;
    testing::NavCurveRecord entry = testing::straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -110});
    entry.next = {S3::kStraightLane, S3::kLeftLane};
    testing::NavCurveRecord straight = testing::straight_nav_curve({1.75f, 0, -110}, {1.75f, 0, -140});
    straight.flags = 0x20;  // cars only
    testing::NavCurveRecord left;
    left.flags = 0x10;
    left.start = {1.75f, 0, -110};
    left.end = {-1.75f, 0, -140};
    left.length = 30.4f;
    model.curves = {entry, straight, left};
    b.u64(s.j3 + kPrefabLinkOffset, testing::prefab(b, model).link);
    b.u32(objects.lane + 128, S3::kStraightLane);
  }
};

TEST(LookaheadWalkS3, APathlessLaneIsMatchedOnItsSibling) {
  struct Case {
    const char* name;
    double z;
    std::optional<double> param;  // none: NoMatch
  };
  const Case cases[] = {
      // Where the branches still overlap, the truck's lane lies on the "l" lane too.
      {"at the fork", -111, 1.0 / 30},
      // Far along the closed branch: neither the sibling search nor the sibling starts place it.
      {"far along the closed branch", -135, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S3CarOnlyWalk w;
    const auto m = w.b.memory();
    const auto ahead = w.walk(*m, straight_lane_curve(1.75, -110, 1.75, -140), walk_truck(1.75, c.z));
    if (!c.param) {
      ASSERT_FALSE(ahead);
      EXPECT_TRUE(walk_error_is(ahead.error(), NativeErrorKind::NoMatch)) << ahead.error().message();
      continue;
    }
    const LanesAhead a = s3_ok(ahead);
    ASSERT_EQ(a.lanes.size(), 1u);
    EXPECT_EQ(a.lanes[0].tag, "l");
    ASSERT_TRUE(a.param);
    EXPECT_NEAR(*a.param, *c.param, 0.01);
  }
}

// The route leaves the junction 25 m beyond the fork's ends: no exit passes the tight 22 m, both
// pass the tolerant 36 m, so only the second pass answers.
struct S3FarExitWalk : S3Walk {
  S3FarExitWalk() {
    route.items[1].end = {-3.5, -165};
    b.u32(objects.lane + 128, 3);  // past the lanes: no own-index start
  }
};

TEST(LookaheadWalkS3, TheTolerantMatchTakesFarExitsNearStartsAndTheRescue) {
  struct Case {
    const char* name;
    double lane_x;  // the current lane: the entry lane moved sideways to here
    double x;       // the truck, at z -105
    float heading;
    std::optional<double> param;  // none: NoMatch
  };
  const Case cases[] = {
      {"on the entry lane", 1.75, 1.75, 0, 0.5},
      {"a current lane 1.2 m aside", 2.95, 1.75, 0, 0.5},
      {"a current lane 1.5 m aside", 3.25, 1.75, 0, std::nullopt},
      // 2 m beside the lane with no yaw rate: not located, rescued on the nearest lane.
      {"the truck 2 m aside", 1.75, 3.75, 0, 0.5},
      {"the truck 3 m aside", 1.75, 4.75, 0, std::nullopt},
      {"the truck 2 m aside facing back", 1.75, 3.75, 0.5f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S3FarExitWalk w;
    const auto m = w.b.memory();
    TruckMotion truck = walk_truck(c.x, -105, 5, false);
    truck.heading = c.heading;
    const auto ahead = w.walk(*m, straight_lane_curve(c.lane_x, -100, c.lane_x, -110), truck);
    if (!c.param) {
      ASSERT_FALSE(ahead);
      EXPECT_TRUE(walk_error_is(ahead.error(), NativeErrorKind::NoMatch)) << ahead.error().message();
      continue;
    }
    const LanesAhead a = s3_ok(ahead);
    ASSERT_EQ(a.lanes.size(), 2u);
    EXPECT_DOUBLE_EQ(a.lanes[0].geometry.start.x, 1.75);
    EXPECT_EQ(a.lanes[1].tag, "l");
    ASSERT_TRUE(a.param);
    EXPECT_NEAR(*a.param, *c.param, 1e-3);
    EXPECT_FALSE(a.after_stub_lane);
  }
}

TEST(LookaheadWalkS1, AStartLaneAfterAStubLaneIsMarked) {
  S1Walk w;
  testing::PrefabRecord model;
  model.node_count = 2;
  testing::NavCurveRecord stub = testing::straight_nav_curve({1.75f, 0, -99.5f}, {1.75f, 0, -100});
  stub.length = 0.5f;
  stub.next = {1};
  model.curves = {stub, testing::straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130})};
  w.b.u64(w.s.j1 + kPrefabLinkOffset, testing::prefab(w.b, model).link);
  const auto m = w.b.memory();
  for (const bool yaw_known : {true, false}) {
    SCOPED_TRACE(yaw_known);
    const auto ahead = w.walk(*m, S1Walk::lane0(), walk_truck(1.75, -110, 5, yaw_known));
    ASSERT_TRUE(ahead) << ahead.error().message();
    EXPECT_TRUE(ahead->after_stub_lane);
    EXPECT_EQ(ahead->param.has_value(), yaw_known);
  }
}

TEST(LookaheadWalkSteps, TheTruckStepFromTheRouteAndItsPlace) {
  constexpr std::uint64_t kJ = 0x5000, kOther = 0x6000;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> items;
    std::optional<std::size_t> place;
    std::optional<std::size_t> step;  // none: OffRoute
  };
  const Case cases[] = {
      {"one step", {kOther, kJ, kOther}, std::nullopt, 1},
      {"only the last step", {kOther, kOther, kJ}, 2, std::nullopt},
      {"steps 3 and 5, place 5", {kOther, kOther, kOther, kJ, kOther, kJ, kOther}, 5, 5},
      {"steps 3 and 5, place 4", {kOther, kOther, kOther, kJ, kOther, kJ, kOther}, 4, std::nullopt},
      {"steps 3 and 5, no place", {kOther, kOther, kOther, kJ, kOther, kJ, kOther}, std::nullopt, std::nullopt},
      {"not on the route", {kOther, kOther}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpsRoute route;
    route.place = c.place;
    for (const std::uint64_t item : c.items) route.items.push_back({{0, 0}, {0, -1}, item, 0, 0});
    const auto step = pick_truck_step(route, kJ);
    if (!c.step) {
      ASSERT_FALSE(step);
      EXPECT_TRUE(walk_error_is(step.error(), NativeErrorKind::OffRoute));
    } else {
      ASSERT_TRUE(step) << step.error().message();
      EXPECT_EQ(*step, *c.step);
    }
  }
}

TEST(LookaheadWalkSteps, TheNearestCandidateMustStandClear) {
  struct Case {
    const char* name;
    std::vector<double> distances;
    std::optional<std::size_t> picked;  // index into distances; none with an error: NoMatch
    bool none = false;                  // the empty map
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"0.5 and 1.8", {0.5, 1.8}, 0},
      {"1.8 and 0.5", {1.8, 0.5}, 1},
      {"0.5 and 1.7", {0.5, 1.7}, std::nullopt},
      {"best exactly 0.85", {0.85, 3}, std::nullopt},
      {"a single one at 3", {3}, 0},
      {"NaN sorts last", {nan, 0.2, 3}, 1},
      {"empty", {}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateMap map;
    for (std::size_t i = 0; i < c.distances.size(); ++i) {
      LaneCandidate candidate;
      candidate.t = static_cast<double>(i);
      candidate.distance = c.distances[i];
      map[{i}] = candidate;
    }
    const auto picked = pick_nearest_candidate(map);
    if (c.picked) {
      ASSERT_TRUE(picked && *picked);
      EXPECT_EQ((*picked)->t, static_cast<double>(*c.picked));
    } else if (c.none) {
      ASSERT_TRUE(picked);
      EXPECT_FALSE(*picked);
    } else {
      ASSERT_FALSE(picked);
      EXPECT_TRUE(walk_error_is(picked.error(), NativeErrorKind::NoMatch));
    }
  }
}

TEST(LookaheadWalkSteps, StubLanesAndSiblings) {
  JunctionLanes j;
  LaneCurve stub = straight_lane_curve(0, 0, 0, -0.5);
  stub.length = 1.2;
  LaneCurve long_short = straight_lane_curve(0, 0, 0, -1.2);  // 1.2 m apart: not a stub
  long_short.length = 1.2;
  LaneCurve short_gap = stub;
  short_gap.length = 1.5;  // not shorter than 1.5 m
  LaneCurve lane = straight_lane_curve(0, -1, 0, -20);
  lane.length = 19;
  j.lanes = {stub, long_short, short_gap, lane, lane, lane};
  j.successors = {{3, 4}, {5}, {4}, {}, {}};  // one list short: lane 5's is missing
  EXPECT_TRUE(follows_stub_lane(j, 3));
  EXPECT_TRUE(follows_stub_lane(j, 4));
  EXPECT_FALSE(follows_stub_lane(j, 5));
  EXPECT_EQ(sibling_lanes(j, 4), (std::vector<std::size_t>{3}));
  j.successors = {{5, 3, 4}, {4, 2}, {}, {}, {}};
  EXPECT_EQ(sibling_lanes(j, 4), (std::vector<std::size_t>{2, 3, 5}));
  EXPECT_TRUE(sibling_lanes(j, 0).empty());
}

TEST(LookaheadWalkSteps, TheSiblingRematchFollowsALaneBackToTheStart) {
  // A loop: lane 1 leads back to the start lane 0 or out on lane 2, 0's sibling.
  JunctionLanes j;
  j.lanes = {straight_lane_curve(0, 0, 0, -10), straight_lane_curve(0, -10, 0, -20),
             straight_lane_curve(0, -20, 0, -30)};
  j.successors = {{1}, {0, 2}, {}};
  const std::vector<std::size_t> path{0, 1, 2};
  const auto found = rematch_on_sibling_lane(j, 0, path, walk_truck(0, -25));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->suffix, (std::vector<std::size_t>{2}));
  ASSERT_EQ(found->chain.size(), 1u);
  EXPECT_NEAR(found->t, 0.5, 1e-3);
  EXPECT_FALSE(rematch_on_sibling_lane(j, 0, path, walk_truck(0, -5)));
  EXPECT_FALSE(rematch_on_sibling_lane(j, 0, {0, 2}, walk_truck(0, -25)));
}

TEST(LookaheadWalkSteps, SameAndNearLanes) {
  const LaneCurve lane = straight_lane_curve(0, 0, 0, -30);
  JunctionLanes j;
  j.lanes = {lane, straight_lane_curve(0.55, 0, 0.55, -30), straight_lane_curve(0.6, 0, 0.6, -30),
             straight_lane_curve(1.35, 0, 1.35, -30), straight_lane_curve(1.4, 0, 1.4, -30),
             straight_lane_curve(0, 10, 0, -30)};
  EXPECT_EQ(lanes_matching_current(j, lane), (std::vector<std::size_t>{0, 1}));
  // Lane 5 runs on past the current lane's start: the current lane lies on its tail; so it does,
  // within 0.6 m, on lane 1.
  EXPECT_EQ(lanes_continuing_current(j, lane), (std::vector<std::size_t>{0, 1, 5}));
  EXPECT_EQ(lanes_near_or_continuing(j, lane), (std::vector<std::size_t>{0, 1, 2, 3, 5}));
}

}  // namespace
}  // namespace drovara::native::itinerary
