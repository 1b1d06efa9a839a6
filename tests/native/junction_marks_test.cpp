// The junction lane marks on small lane graphs: lane-change paths and their bounds and budget,
// loop regions, through paths and the exit-reaching test; and scenario S3 read from memory.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "native/gps_route.hpp"
#include "native/junction_marks.hpp"
#include "native/junction_reader.hpp"
#include "support/route_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;

// A lane from (x0, z0) facing d0 to (x1, z1) facing d1, handles a third of the chord.
LaneCurve graph_lane(double x0, double z0, shm::Vec2 d0, double x1, double z1, shm::Vec2 d1,
                     const char* tag = "junction", std::uint32_t nav_class = 0) {
  LaneCurve l;
  const double chord = std::hypot(x1 - x0, z1 - z0);
  l.geometry.start = {x0, z0};
  l.geometry.end = {x1, z1};
  // The directions are expected to be unit vectors: a longer one would stretch the handle beyond a
  // third of the chord.
  l.geometry.start_handle = {d0.x * chord / 3, d0.z * chord / 3};
  l.geometry.end_handle = {d1.x * chord / 3, d1.z * chord / 3};
  l.geometry.height = shm::LaneHeight{};
  // This is the chord even when the lane bends, so it falls short of the true arc length there. It
  // is also independent of the geometry, which lets a test change one without the other.
  l.length = chord;
  l.tag = tag;
  l.nav_id = 0;
  l.nav_class = nav_class;
  return l;
}

constexpr shm::Vec2 kNorth{0, -1};

// Unit heading measured clockwise from north, with -z as north and +x as east: 0 gives {0, -1} and
// 90 gives about {1, 0}.
shm::Vec2 turned(double degrees) {
  const double a = degrees * std::numbers::pi / 180;
  return {std::sin(a), -std::cos(a)};
}

LaneCurve straight_graph_lane(double z0, double z1, const char* tag = "junction", std::uint32_t nav_class = 0) {
  return graph_lane(0, z0, kNorth, 0, z1, kNorth, tag, nav_class);
}

// Collects one flag in lane order, so a single comparison checks both the lanes that must be
// marked and those that must stay clear.
std::vector<bool> flags_of(const std::vector<LaneCurve>& lanes, bool LaneCurve::*flag) {
  std::vector<bool> out;
  for (const LaneCurve& l : lanes) out.push_back(l.*flag);
  return out;
}

TEST(JunctionMarks, AnEmptyJunctionIsReturnedUnchanged) {
  EXPECT_TRUE(mark_lane_change_runs({}, {})->empty());
  EXPECT_TRUE(mark_loop_and_through_lanes({}, {})->empty());
  // Lanes that do not match their successor lists are not marked.
  const std::vector<LaneCurve> lanes{straight_graph_lane(0, -10, "off"), straight_graph_lane(-10, 0)};
  // Two lanes against one successor list.
  const auto marked = mark_loop_and_through_lanes(lanes, {{1}});
  ASSERT_TRUE(marked);
  EXPECT_EQ(flags_of(*marked, &LaneCurve::junction), (std::vector<bool>{false, false}));
}

TEST(JunctionMarks, ScenarioS3MarksTheLeftBranchAfterTheFork) {
  testing::ImageBuilder b;
  b.pe_header(compiled_eut2_build());
  const testing::ScenarioS3 s = testing::scenario_s3(b);
  const auto m = b.memory();
  const auto j = read_junction_lanes(*m, s.j3, nullptr);
  ASSERT_TRUE(j) << j.error().message();
  // The lane before the fork stays clear because it also serves the other branch; without a fork
  // the whole path is marked, as the next test shows.
  EXPECT_EQ(flags_of(j->lanes, &LaneCurve::junction_run), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(flags_of(j->lanes, &LaneCurve::run_stop), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(j->lanes[testing::ScenarioS3::kLeftLane].tag, "l");
  // The route runs R1, J3, R2: it leaves along the "l" branch.
  const auto route = read_gps_route(*m, kBase, compiled_eut2_build(), s.navigation_distance, 500, std::nullopt, nullptr);
  ASSERT_TRUE(route);
  ASSERT_EQ(route->items.size(), 3u);
  EXPECT_EQ(route->items[1].item, s.j3);
  EXPECT_EQ(route->items[2].item, s.r2);
  EXPECT_NEAR(route->items[1].end.x, -3.5, 1e-9);
}

TEST(JunctionMarks, APathWithoutAForkMarksAllItsLanes) {
  // From the start of lane 0 to the end of lane 1 the path goes 50 m ahead and 3.5 m to the left,
  // with equal headings at both ends.
  const std::vector<LaneCurve> lanes{straight_graph_lane(0, -10), graph_lane(0, -10, kNorth, -3.5, -50, kNorth, "l")};
  const auto marked = mark_lane_change_runs(lanes, {{1}, {}});
  ASSERT_TRUE(marked);
  EXPECT_EQ(flags_of(*marked, &LaneCurve::junction_run), (std::vector<bool>{true, true}));
}

TEST(JunctionMarks, LaneChangeBounds) {
  struct Case {
    const char* name;
    // Metres north and metres to the left (negative is right) from the lane's start to its end,
    // and the cosine between its start and end headings.
    double ahead, aside, dot;
    const char* tag;
    bool marked;
  };
  // The first two rows are the accepted baseline, left and right; the rest vary from a
  // straight-ended left lane. Rows at 119 and 120 show that the upper limit ahead excludes 120
  // itself.
  const std::vector<Case> cases = {
      {"ahead 60, aside 3.5, dot 0.99", 60, 3.5, 0.99, "l", true},
      {"a right lane", 60, -3.5, 1, "r", true},
      {"ahead 5", 5, 3.5, 1, "l", false},
      {"ahead 120", 120, 3.5, 1, "l", false},
      {"ahead 119", 119, 3.5, 1, "l", true},
      {"aside 2.7", 60, 2.7, 1, "l", false},
      {"aside 5.1", 60, 5.1, 1, "l", false},
      {"dot 0.984", 60, 3.5, 0.984, "l", false},
      {"no turn lane", 60, 3.5, 1, "junction", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Completes the end heading to a unit vector. Its dot product with north is then exactly the
    // case's value: for 0.984 the sideways part is about 0.178.
    const double side = std::sqrt(1 - c.dot * c.dot);
    const std::vector<LaneCurve> lanes{graph_lane(0, 0, kNorth, -c.aside, -c.ahead, {-side, -c.dot}, c.tag)};
    const auto marked = mark_lane_change_runs(lanes, {{}});
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->front().junction_run, c.marked);
  }
}

TEST(JunctionMarks, TheRunBeforeTheExitIsAtMost150m) {
  for (const double run : {150.0, 150.01}) {
    SCOPED_TRACE(run);
    std::vector<LaneCurve> lanes{straight_graph_lane(0, -10), graph_lane(0, -10, kNorth, -3.5, -50, kNorth, "l")};
    // Only the stored length changes. The geometry still spans 50 m ahead, so the run before the
    // turn lane is the one limit under test, and 150 itself is still accepted.
    lanes[0].length = run;
    const auto marked = mark_lane_change_runs(lanes, {{1}, {}});
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->back().junction_run, run == 150.0);
  }
}

// `forks` forks in a row: lane 3i forks into 3i + 1 and 3i + 2, which both lead to 3i + 3; 2^forks
// paths from lane 0 to the last lane. With `turns`, lanes 1 and 2 are tagged "r" and "l".
struct Ladder {
  std::vector<LaneCurve> lanes;
  SuccessorLists successors;
};
// All lanes lie on x = 0 and run north, so no path shifts sideways and none can qualify as a lane
// change. Any lane-change mark on a ladder therefore comes from the search giving up.
Ladder ladder(int forks, std::uint32_t nav_class = 0, bool turns = true) {
  Ladder l;
  double z = 0;
  for (int i = 0; i < forks; ++i) {
    // Index of the fork's first lane; each fork adds three, so fork 2 starts at lane 6.
    const auto n = static_cast<std::size_t>(3 * i);
    l.lanes.push_back(straight_graph_lane(z, z - 0.1, "junction", nav_class));
    l.lanes.push_back(straight_graph_lane(z - 0.1, z - 0.2, turns && i == 0 ? "r" : "junction", nav_class));
    l.lanes.push_back(straight_graph_lane(z - 0.1, z - 0.2, turns && i == 0 ? "l" : "junction", nav_class));
    l.successors.push_back({n + 1, n + 2});
    l.successors.push_back({n + 3});
    l.successors.push_back({n + 3});
    // A fork lane and one branch cover 0.1 m each, so the next fork starts where both branches
    // end.
    z -= 0.2;
  }
  // The common exit, at index 3 * forks, has an empty successor list so that the lists still match
  // the lanes one to one.
  l.lanes.push_back(straight_graph_lane(z, z - 0.1, "junction", nav_class));
  l.successors.push_back({});
  return l;
}

TEST(JunctionMarks, ALaneChangeSearchOutOfPopsMarksEveryTurnLane) {
  const Ladder big = ladder(13);  // 8192 paths
  const auto marked = mark_lane_change_runs(big.lanes, big.successors);
  ASSERT_TRUE(marked);
  for (std::size_t i = 0; i < marked->size(); ++i) {
    // Only the two tagged lanes are marked, although the other lanes lie on the same paths.
    const bool turn = i == 1 || i == 2;
    EXPECT_EQ((*marked)[i].junction_run, turn) << i;
    EXPECT_EQ((*marked)[i].run_stop, turn) << i;
  }
  // With 8 paths the search finishes, finds no sideways shift and leaves the turn lanes clear.
  const Ladder small = ladder(3);
  const auto plain = mark_lane_change_runs(small.lanes, small.successors);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)[1].run_stop || (*plain)[1].junction_run);
}

TEST(JunctionMarks, LoopRegions) {
  struct Case {
    const char* name;
    const char* tag;
    // Given to lane 0 only, as is the tag. One qualifying lane is enough to mark the other lane of
    // the cycle too.
    std::uint32_t nav_class;
    bool loop;
  };
  const std::vector<Case> cases = {
      {"a cycle through an off lane", "off", 0, true},
      {"a cycle through a class-12 lane", "junction", 12, true},
      {"a cycle of plain lanes", "junction", 0, false},
      {"a cycle through a class-5 off lane: not eligible", "off", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lanes 0 and 1 form a cycle; lane 2 follows it, lane 3 follows but lies on a lane-change path.
    std::vector<LaneCurve> lanes{straight_graph_lane(0, -10, c.tag, c.nav_class), straight_graph_lane(-10, 0),
                                 straight_graph_lane(-10, -20), straight_graph_lane(-10, -20)};
    // Set by hand as the lane-change marking would set it. The loop marking reads this flag, so
    // the lane-change marking has to come first.
    lanes[3].junction_run = true;
    const auto marked = mark_loop_and_through_lanes(lanes, {{1}, {0, 2, 3}, {}, {}});
    ASSERT_TRUE(marked);
    // The mark spreads beyond the cycle to lane 2, which only follows it, but not to lane 3, which
    // is already a lane-change lane.
    EXPECT_EQ(flags_of(*marked, &LaneCurve::junction), (std::vector<bool>{c.loop, c.loop, c.loop, false}));
    // Every lane has a predecessor: no entry, so no through path.
    EXPECT_EQ(flags_of(*marked, &LaneCurve::prefab_lane), (std::vector<bool>(4, false)));
  }
}

TEST(JunctionMarks, ThroughPaths) {
  struct Case {
    const char* name;
    double turn;          // degrees between the path's start and end
    std::uint32_t second_class;
    bool class_5_present;  // a class-4-to-6 lane elsewhere in the junction
    bool through;
  };
  // A class-5 lane changes the rule for the whole junction: class-0 paths then qualify, even at 60
  // degrees, while without it the class-12 path already fails at 35.
  const std::vector<Case> cases = {
      {"20 degrees with a class-12 lane", 20, 12, false, true},
      {"20 degrees of class 0", 20, 0, false, false},
      {"35 degrees with a class-12 lane", 35, 12, false, false},
      {"35 degrees of class 0", 35, 0, false, false},
      {"10 degrees of class 0 with a class-5 lane", 10, 0, true, true},
      {"60 degrees, wide with a class-5 lane", 60, 0, true, true},
      {"70 degrees, wide with a class-5 lane", 70, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves as both the second lane's end heading and its 10 m displacement. At 60 degrees it is
    // about {0.87, -0.5}, so the lane ends some 8.7 m to the side and 5 m further north.
    const shm::Vec2 end = turned(c.turn);
    std::vector<LaneCurve> lanes{straight_graph_lane(0, -10),
                                 graph_lane(0, -10, kNorth, 10 * end.x, -10 + 10 * end.z, end, "junction", c.second_class)};
    SuccessorLists next{{1}, {}};
    if (c.class_5_present) {
      // Stands 50 m away with no link to the path, so it can affect the result only by being
      // present in the junction.
      lanes.push_back(graph_lane(50, 0, kNorth, 50, -10, kNorth, "junction", 5));
      next.push_back({});
    }
    const auto marked = mark_loop_and_through_lanes(lanes, next);
    ASSERT_TRUE(marked);
    // Both lanes must agree, since a through path is marked along its full length.
    EXPECT_EQ((*marked)[0].prefab_lane, c.through);
    EXPECT_EQ((*marked)[1].prefab_lane, c.through);
  }
}

TEST(JunctionMarks, AThroughSearchOutOfPopsMarksNoThroughPath) {
  // Two forks give 7 lanes and 4 paths, all straight and of class 12, so every lane lies on a
  // through path. The turn tags are left out.
  const Ladder small = ladder(2, 12, false);
  const auto through = mark_loop_and_through_lanes(small.lanes, small.successors);
  ASSERT_TRUE(through);
  EXPECT_EQ(flags_of(*through, &LaneCurve::prefab_lane), std::vector<bool>(small.lanes.size(), true));
  const Ladder big = ladder(10, 12, false);  // 1024 paths
  const auto none = mark_loop_and_through_lanes(big.lanes, big.successors);
  ASSERT_TRUE(none);
  // Running out discards the result entirely instead of keeping the paths found so far, the
  // opposite of the lane-change search, which then marks all turn lanes.
  EXPECT_EQ(flags_of(*none, &LaneCurve::prefab_lane), std::vector<bool>(big.lanes.size(), false));
}

TEST(JunctionMarks, AnEntryReachesAnExitOrRunsOutOfPops) {
  // The search can finish the shorter chain but not the longer one, so the two lengths fall either
  // side of its pop budget.
  for (const std::size_t length : {100u, 300u}) {
    SCOPED_TRACE(length);
    // A chain of eligible lanes ending in an exit that is not eligible.
    std::vector<LaneCurve> lanes;
    SuccessorLists next;
    for (std::size_t i = 0; i < length; ++i) {
      lanes.push_back(straight_graph_lane(-static_cast<double>(i), -static_cast<double>(i) - 1));
      // The last index pushed here is `length`, the exit lane added after the loop.
      next.push_back({i + 1});
    }
    lanes.push_back(straight_graph_lane(-static_cast<double>(length), -static_cast<double>(length) - 1, "junction", 5));
    next.push_back({});
    // At 100 the search ends without an eligible exit and answers false. At 300 it runs out first,
    // and running out counts as reaching an exit.
    EXPECT_EQ(entry_reaches_exit(lanes, next, 0), length == 300);
    // Class 0 makes the exit eligible, so the shorter chain now answers true by really reaching
    // it; the longer one is true either way.
    lanes.back().nav_class = 0;
    EXPECT_TRUE(entry_reaches_exit(lanes, next, 0));
  }
}

TEST(JunctionMarks, ALaneThatCannotBeEvaluatedFailsTheMarking) {
  LaneCurve flat = straight_graph_lane(0, -10, "l");
  // With zero handles and coinciding ends the curve has no direction at any point, so no heading
  // can be computed. The whole call must then fail with NoCurve, not return the lane unmarked.
  flat.geometry.start_handle = {0, 0};
  flat.geometry.end = flat.geometry.start;
  flat.geometry.end_handle = {0, 0};
  const auto runs = mark_lane_change_runs({flat}, {{}});
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().kind(), NativeErrorKind::NoCurve);
}

}  // namespace
}  // namespace drovara::native::itinerary
