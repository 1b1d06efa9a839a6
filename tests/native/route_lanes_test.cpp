// The route lanes builder over scenarios S1 and S4 (roads, junctions, company areas, the limits
// that end it, read failures that reach the caller), straight runs at their limits, and the
// truck's place at the start of a lane path.

#include <gtest/gtest.h>

#include <cmath>
#include <variant>
#include <vector>

#include "native/junction_reader.hpp"
#include "native/route_lanes.hpp"
#include "support/route_image.hpp"
#include "support/staged_read_failure.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using testing::straight_lane_curve;

const GameBuild& walk_build() { return compiled_eut2_build(); }

// The length is given apart from the end points, so a test can make the two disagree, as the stub
// in LaneStart does with 0.8 m between its ends and a length of 1.2.
LaneCurve walk_lane(double x0, double z0, double x1, double z1, double length) {
  LaneCurve lane = straight_lane_curve(x0, z0, x1, z1);
  lane.length = length;
  return lane;
}

// A walk can fail and still have added lanes, so both are kept: grew holds the error, or whether
// the walk added a lane, and lanes holds the first lane and what was joined to it.
struct WalkResult {
  NativeResult<bool> grew;
  std::vector<LaneCurve> lanes;
};

// The builder appends to the vector in place, which is why the lanes found before an error still
// reach the caller. The road cache is new on each call, so no walk can be answered from what an
// earlier one read. Start defaults to 1 because the first lane already covers the route's step 0.
WalkResult walk(const NativeRead& reader, const GpsRoute& route, LaneCurve first, std::size_t start = 1,
                double travelled = 50, double budget = 650) {
  std::vector<LaneCurve> lanes{std::move(first)};
  RoadInfoCache cache;
  auto grew = build_route_lanes(reader, lanes, route, start, travelled, budget, walk_build(),
                                testing::ImageBuilder::kModuleBase, &cache, 0x40);
  return {std::move(grew), std::move(lanes)};
}

// Runs down -z and ends at z = -100, where J1's step starts. Another x shifts the whole lane
// sideways, which puts it out of line with the junction's entry.
LaneCurve r1_lane(double x = 1.75) { return walk_lane(x, 0, x, -100, 100); }

TEST(RouteLanesS1, ThroughJ1OntoR2) {
  testing::ImageBuilder b;
  b.pe_header(walk_build());
  const testing::ScenarioS1 s = testing::scenario_s1(b, walk_build());
  GpsRoute route;
  // Each step gives its start and end as x and z, its map item, and the heights of the two ends.
  // Each end repeats the next step's start, so there is no gap to stop the walk.
  route.items = {{{0, 0}, {0, -100}, s.r1, 0, 0}, {{0, -100}, {0, -130}, s.j1, 0, 0}, {{0, -130}, {0, -230}, s.r2, 0, 0}};
  const auto m = b.memory();
  const WalkResult w = walk(*m, route, r1_lane());
  ASSERT_TRUE(w.grew) << w.grew.error().message();
  EXPECT_TRUE(*w.grew);
  ASSERT_EQ(w.lanes.size(), 3u);
  EXPECT_DOUBLE_EQ(w.lanes[1].geometry.start.x, 1.75);
  EXPECT_TRUE(w.lanes[1].curve_cap_exempt);  // J1's lane: a straight run of 30 m
  EXPECT_DOUBLE_EQ(w.lanes[2].length, 100);
  EXPECT_DOUBLE_EQ(w.lanes[2].geometry.lateral_offset, 1.75);
  // R2's lane is just as straight, yet only the junction's lane gets the mark.
  EXPECT_FALSE(w.lanes[2].curve_cap_exempt);
}

// Scenario S4 with its route, built anew for each case so that a changed step or prefab cannot
// reach the next one. The tests make their changes first and take b.memory() afterwards.
struct WalkWorld {
  WalkWorld() {
    b.pe_header(walk_build());
    s = testing::scenario_s4(b);
    // The steps are copied, so a test can move or drop route steps while s still describes the
    // scenario as laid out.
    route.items.assign(s.steps.begin(), s.steps.end());
  }
  // Points the junction's prefab field at another prefab. The junction's address stays the same,
  // so the route step that names it still holds.
  void relink(std::uint64_t junction, const testing::PrefabObjects& objects) {
    b.u64(junction + kPrefabLinkOffset, objects.link);
  }
  testing::ImageBuilder b;
  testing::ScenarioS4 s;
  GpsRoute route;
};

TEST(RouteLanesS4, ThroughBothJunctionsOnTheForkThatGoesOn) {
  WalkWorld w;
  const auto m = w.b.memory();
  const WalkResult r = walk(*m, w.route, r1_lane());
  ASSERT_TRUE(r.grew) << r.grew.error().message();
  EXPECT_TRUE(*r.grew);
  // R1, J1's entry lane and right fork, R2, J2's lane, R3.
  ASSERT_EQ(r.lanes.size(), 6u);
  // The right fork carries the path from x = 1.75 to 5.25, and R2 must then be taken at offset
  // 5.25; staying at 1.75 would mean the wrong fork.
  EXPECT_DOUBLE_EQ(r.lanes[2].geometry.end.x, 5.25);
  EXPECT_FALSE(r.lanes[2].curve_cap_exempt);  // the fork bends: no straight run
  EXPECT_DOUBLE_EQ(r.lanes[3].length, 20);
  EXPECT_DOUBLE_EQ(r.lanes[3].geometry.lateral_offset, 5.25);
  EXPECT_TRUE(r.lanes[4].curve_cap_exempt);
  EXPECT_DOUBLE_EQ(r.lanes[5].length, 100);
  for (const LaneCurve& lane : r.lanes) EXPECT_FALSE(lane.company_entry);
}

TEST(RouteLanesS4, BudgetStartAndGaps) {
  struct Case {
    const char* name;
    std::size_t start;
    double travelled, budget;
    double j1_end_z;  // against R2's start at -130
    std::size_t lanes;
  };
  // The lane counts include R1's lane, so 1 means nothing was added. A budget of 25 m is less than
  // J1's 30 m, yet both of J1's lanes are added and only R2 is left out, giving 3. The last two
  // cases put the joining limit between 0.2 m and 0.25 m; with the wider gap even J1's own lanes
  // are not added.
  const Case cases[] = {
      {"budget not above travelled", 1, 650, 650, -130, 1},
      {"start at the route's end", 5, 0, 650, -130, 1},
      {"the budget runs out after J1", 1, 0, 25, -130, 3},
      {"a gap of 0.25 m after J1", 1, 0, 650, -129.75, 1},
      {"a gap of 0.2 m is joined", 1, 0, 650, -129.8, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkWorld w;
    // Only the route's point moves and the junction in the image stays where it was, so the gap is
    // one between route steps.
    w.route.items[1].end.z = c.j1_end_z;
    const auto m = w.b.memory();
    const WalkResult r = walk(*m, w.route, r1_lane(), c.start, c.travelled, c.budget);
    ASSERT_TRUE(r.grew) << r.grew.error().message();
    // Running out of budget or route, or meeting a gap, is a normal end: the walk gives false when
    // it added nothing, not an error.
    EXPECT_EQ(*r.grew, c.lanes > 1);
    EXPECT_EQ(r.lanes.size(), c.lanes);
  }
}

TEST(RouteLanesS4, EntryOffsetLimit) {
  // R1's lane is shifted 0.7 m and then 0.6 m from its usual 1.75, so the limit for entering J1
  // lies between the two. Beyond it the walk ends without an error and keeps just the first lane.
  for (const auto& [x, lanes] : {std::pair{1.75 + 0.7, std::size_t{1}}, std::pair{1.75 + 0.6, std::size_t{6}}}) {
    SCOPED_TRACE(x);
    WalkWorld w;
    const auto m = w.b.memory();
    const WalkResult r = walk(*m, w.route, r1_lane(x));
    ASSERT_TRUE(r.grew);
    EXPECT_EQ(r.lanes.size(), lanes);
  }
}

TEST(RouteLanesS4, CompanyAreasMarkTheLastLane) {
  struct Case {
    const char* name;
    bool with_curves;      // J2's company prefab has lanes
    std::size_t steps;     // the route's length
  };
  const Case cases[] = {
      {"a company prefab ends the route", true, 4},
      {"a company prefab without lanes: CompanyEntry", false, 5},
      {"a plan over company lanes", true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkWorld w;
    testing::PrefabRecord depot = w.s.j2_model;
    // Cleared before the prefab is built, since company_prefab lays out the record as it stands at
    // that call.
    if (!c.with_curves) depot.curves.clear();
    w.relink(w.s.j2, testing::company_prefab(w.b, depot));
    // Four steps make J2 the last one; five keep R3 behind it. The result must be the same either
    // way: no lane of J2 or R3 is added.
    w.route.items.resize(c.steps);
    const auto m = w.b.memory();
    const WalkResult r = walk(*m, w.route, r1_lane());
    ASSERT_TRUE(r.grew) << r.grew.error().message();
    EXPECT_TRUE(*r.grew);
    ASSERT_EQ(r.lanes.size(), 4u);  // up to R2
    EXPECT_TRUE(r.lanes.back().company_entry);
    for (std::size_t i = 0; i + 1 < r.lanes.size(); ++i) EXPECT_FALSE(r.lanes[i].company_entry);
  }
}

TEST(RouteLanesS4, AReadFailureInAJunctionStepIsReturnedWithTheLanesSoFar) {
  WalkWorld w;
  // With the switch left on, planning J1 could already read J2, and the failure could then come
  // before J1's lanes were added.
  w.route.continuation_switch = false;  // J1's plan looks no further than R2
  const auto m = w.b.memory();
  testing::StagedReadFailure reader(*m);
  reader.fail_after(0, 0, 0, w.s.j2, w.s.j2 + testing::kMapItemBytes);
  const WalkResult r = walk(reader, w.route, r1_lane());
  ASSERT_FALSE(r.grew);
  ASSERT_TRUE(r.grew.error().memory());
  // The cause must come through as the failed read itself, not turned into a route error or a
  // quiet end of the walk.
  EXPECT_TRUE(std::holds_alternative<ReadFailed>(*r.grew.error().memory()));
  EXPECT_EQ(r.lanes.size(), 4u);  // R1, J1's two lanes, R2
}

// Two roads of one look, R1 (0, 0) to (0, -100) and R2 on to (0, -200): the walk takes R1 from a
// lane ending at R1's start, then joins R2 to it.
struct TwoRoads {
  TwoRoads() {
    b.pe_header(walk_build());
    // Items and nodes name each other, so both item addresses are reserved first, then the nodes
    // are made with them, and the road records are filled in last with the nodes.
    r1 = testing::map_item(b);
    r2 = testing::map_item(b);
    const std::uint64_t a = testing::map_node(b, {0, 0, 0, {1, 0, 0, 0}, r1, 0});
    const std::uint64_t mid = testing::map_node(b, {0, 0, -100, {1, 0, 0, 0}, r1, r2});
    const std::uint64_t c = testing::map_node(b, {0, 0, -200, {1, 0, 0, 0}, r2, 0});
    look = testing::road_look(b, 7);
    testing::road_item(b, r1, {3, 0, a, mid, look, 100});
    testing::road_item(b, r2, {3, 0, mid, c, look, 100});
    route.items = {{{0, 0}, {0, -100}, r1, 0, 0}, {{0, -100}, {0, -200}, r2, 0, 0}};
  }
  testing::ImageBuilder b;
  std::uint64_t r1 = 0, r2 = 0, look = 0;
  GpsRoute route;
};

TEST(RouteLanesRoads, AReadFailureAtARoadStepIsNoLooserLane) {
  TwoRoads t;
  const auto m = t.b.memory();
  const LaneCurve lead_in = walk_lane(1.75, 100, 1.75, 0, 100);
  // The same walk without a failure gives the lead-in, R1 and R2, which shows that the shorter
  // result below comes from the staged failure alone. Start is 0 here because the lead-in lies
  // before R1.
  const WalkResult fine = walk(*m, t.route, lead_in, 0, 0);
  ASSERT_TRUE(fine.grew) << fine.grew.error().message();
  ASSERT_EQ(fine.lanes.size(), 3u);
  // R2's look field cannot be read: the join of R2 onto R1 fails on it, and the walk used to drop
  // that and take a looser lane instead.
  testing::StagedReadFailure reader(*m);
  reader.fail_after(0, 0, 0, t.r2 + kRoadLookOffset, t.r2 + kRoadLookOffset + 8);
  const WalkResult failed = walk(reader, t.route, lead_in, 0, 0);
  ASSERT_FALSE(failed.grew);
  ASSERT_TRUE(failed.grew.error().memory());
  EXPECT_TRUE(std::holds_alternative<ReadFailed>(*failed.grew.error().memory()));
  ASSERT_EQ(failed.lanes.size(), 2u);  // R1's lane stays
  EXPECT_DOUBLE_EQ(failed.lanes[1].geometry.lateral_offset, 1.75);
}

// Takes each length from the segment's own end points, so the sums in the limit cases are exactly
// the distances written there.
std::vector<LaneCurve> run_chain(std::vector<std::pair<shm::Vec2, shm::Vec2>> segments) {
  std::vector<LaneCurve> lanes;
  for (const auto& [a, b] : segments) lanes.push_back(walk_lane(a.x, a.z, b.x, b.z, std::hypot(b.x - a.x, b.z - a.z)));
  return lanes;
}

TEST(StraightRuns, LimitsOfARun) {
  struct Case {
    const char* name;
    std::vector<LaneCurve> lanes;
    bool marked;
  };
  // This chain and the three after it are 40 m long, well within the length limits, so the one
  // field changed in each decides the result.
  std::vector<LaneCurve> with_l = run_chain({{{0, 0}, {0, -20}}, {{0, -20}, {0, -40}}});
  with_l[1].tag = "l";
  std::vector<LaneCurve> with_junction = run_chain({{{0, 0}, {0, -40}}});
  with_junction[0].junction = true;
  std::vector<LaneCurve> with_company = run_chain({{{0, 0}, {0, -40}}});
  with_company[0].company_lane = true;
  std::vector<LaneCurve> with_off = run_chain({{{0, 0}, {0, -40}}});
  with_off[0].tag = "off";
  // Lengths from 20 m to 220 m count, both ends included. The chain with the 1.6 m gap still adds
  // up to 38.4 m, so the gap alone rules it out. Over the last 40 m, 4 m aside is a turn of about
  // 5.7 degrees and 5 m about 7.1, on either side of the 6 degree limit.
  const Case cases[] = {
      {"19.9 m", run_chain({{{0, 0}, {0, -10}}, {{0, -10}, {0, -19.9}}}), false},
      {"20 m", run_chain({{{0, 0}, {0, -10}}, {{0, -10}, {0, -20}}}), true},
      {"220 m", run_chain({{{0, 0}, {0, -120}}, {{0, -120}, {0, -220}}}), true},
      {"220.1 m", run_chain({{{0, 0}, {0, -120}}, {{0, -120}, {0, -220.1}}}), false},
      {"a gap of 1.6 m", run_chain({{{0, 0}, {0, -20}}, {{0, -21.6}, {0, -40}}}), false},
      {"an \"l\" lane", with_l, false},
      {"a junction lane", with_junction, false},
      {"a company lane", with_company, false},
      {"an \"off\" lane is no turn", with_off, true},
      {"4 m aside at the end", run_chain({{{0, 0}, {0, -20}}, {{0, -20}, {4, -60}}}), true},
      {"5 m aside: the end turns more than 6 degrees", run_chain({{{0, 0}, {0, -20}}, {{0, -20}, {5, -60}}}), false},
      {"one lane", run_chain({{{0, 0}, {0, -30}}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = find_straight_run(c.lanes);
    ASSERT_EQ(run.size(), c.lanes.size());
    // A run is marked as a whole or not at all. The marks go on the returned copy: the tags carry
    // over and the lanes passed in stay unmarked.
    for (std::size_t i = 0; i < run.size(); ++i) {
      EXPECT_EQ(run[i].curve_cap_exempt, c.marked);
      EXPECT_EQ(run[i].tag, c.lanes[i].tag);
      EXPECT_FALSE(c.lanes[i].curve_cap_exempt);
    }
  }
  EXPECT_TRUE(find_straight_run({}).empty());
}

TEST(LaneStart, WhereTheTruckStands) {
  LaneCurve stub = walk_lane(0, 0, 0, -0.8, 1.2);
  const LaneCurve after = walk_lane(0, -0.8, 0, -30.8, 30);
  const LaneCurve long_first = walk_lane(0, 0, 0, -30, 30);
  // Starts and ends at one point while claiming 30 m, so it has no direction to place the truck
  // by.
  LaneCurve broken = walk_lane(0, 0, 0, 0, 30);
  struct Case {
    const char* name;
    std::vector<LaneCurve> lanes;
    // Tells that a stub came before these lanes; without it a single long lane is refused even
    // where the truck fits it.
    bool after_stub;
    double x, z;
    float heading;
    std::optional<std::size_t> lane;  // none: the error
    NativeErrorKind error;
  };
  // The stub ends at z = -0.8, so -0.75 belongs to lane 0 and -0.85 to lane 1. The single-lane
  // cases after a stub change one thing at a time from the accepted place, 0.1 m beside and 1 m
  // along: 3 m along, a quarter turn of heading (0.25) or 0.5 m beside is each enough to refuse
  // it.
  const Case cases[] = {
      {"beside the lane after a stub", {stub, after}, false, 0.2, -1.3, 0, 1, NativeErrorKind::Recheck},
      {"nearer the stub's end than the next lane", {stub, after}, false, 0.1, -0.75, 0, 0, NativeErrorKind::Recheck},
      {"nearer the next lane", {stub, after}, false, 0.1, -0.85, 0, 1, NativeErrorKind::Recheck},
      {"a single 30 m lane without a stub before", {long_first}, false, 0.1, -1, 0, std::nullopt,
       NativeErrorKind::Recheck},
      {"a single 30 m lane after a stub", {long_first}, true, 0.1, -1, 0, 0, NativeErrorKind::Recheck},
      {"3 m along is past the start", {long_first}, true, 0.1, -3, 0, std::nullopt, NativeErrorKind::Recheck},
      {"facing west", {long_first}, true, 0.1, -1, 0.25f, std::nullopt, NativeErrorKind::Recheck},
      {"0.5 m beside", {long_first}, true, 0.5, -1, 0, std::nullopt, NativeErrorKind::Recheck},
      {"no lanes", {}, true, 0, 0, 0, std::nullopt, NativeErrorKind::Recheck},
      {"a lane that cannot be evaluated", {broken}, true, 0, 0, 0, std::nullopt, NativeErrorKind::NoCurve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto place = locate_on_lane_start(c.lanes, c.after_stub, c.x, c.z, c.heading);
    if (c.lane) {
      ASSERT_TRUE(place) << place.error().message();
      EXPECT_EQ(place->lane, *c.lane);
      EXPECT_GE(place->t, 0.0);
      // t is a share of the lane, so times the length it gives metres: an accepted place lies
      // within the first 2 m.
      EXPECT_LE(place->t * c.lanes[*c.lane].length, 2.0);
    } else {
      ASSERT_FALSE(place);
      // A truck that does not fit gives Recheck, while a lane that cannot be evaluated gives
      // NoCurve, so callers can tell the two apart.
      EXPECT_EQ(place.error().kind(), c.error);
    }
  }
}

}  // namespace
}  // namespace drovara::native::itinerary
