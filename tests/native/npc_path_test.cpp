/*
 * Exercises the lane path functions on small hand-made lane graphs and on straight curves whose
 * distances can be worked out by eye. Tables drive the graph search and the vehicle prediction,
 * where each row names an input and the path or refusal it must give. Prediction is tested on one
 * sound three-lane junction that each row spoils in a single way, so a refusal can be put down to
 * that change. Sampling is checked by the spacing of the points in metres and seconds.
 */
#include "native/npc_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "support/traffic_image.hpp"

namespace drovara::native::npc_path {
namespace {

using testing::straight_lane_curve;
using Successors = std::vector<std::vector<std::size_t>>;
using Path = std::optional<std::vector<std::size_t>>;

// Entry i of the successors lists the lanes that follow lane i, and a path holds both its ends, so
// a start that is also the target gives the single lane {0}. An empty optional stands for two
// different outcomes, no way at all and more than one way, because a caller may not pick between
// two routes.
TEST(FindLanePath, Table) {
  struct Case {
    const char* name;
    Successors successors;
    std::size_t start, target;
    Path path;
  };
  const std::vector<Case> cases = {
      {"start is the target", {{1}, {}}, 0, 0, std::vector<std::size_t>{0}},
      {"a line", {{1}, {2}, {}}, 0, 2, std::vector<std::size_t>{0, 1, 2}},
      {"a fork, one way to the target", {{1, 2}, {}, {3}, {}}, 0, 3, std::vector<std::size_t>{0, 2, 3}},
      {"two ways: ambiguous", {{1, 2}, {3}, {3}, {}}, 0, 3, std::nullopt},
      {"a cycle is not walked twice", {{1}, {0, 2}, {}}, 0, 2, std::vector<std::size_t>{0, 1, 2}},
      {"no way", {{1}, {}, {}}, 0, 2, std::nullopt},
      {"invalid successors are skipped", {{7, 1}, {99}, {}}, 0, 1, std::vector<std::size_t>{0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_lane_path(c.successors, c.start, c.target), c.path);
  }
}

// Lane 0 leads to the target (lane 1) and to `dead_ends` lanes that go nowhere: the search pops
// the start, every dead end and the target.
Successors star(std::size_t dead_ends) {
  // The two extra entries are the start and the target, so dead end i sits at index i + 2. Only
  // lane 0 gets successors.
  Successors s(dead_ends + 2);
  s[0].push_back(1);
  for (std::size_t i = 0; i < dead_ends; ++i) s[0].push_back(i + 2);
  return s;
}

TEST(FindLanePath, TheExpansionLimit) {
  // The pops are the dead ends plus two: 509 + 2 = 511 still finds the path, 510 + 2 = 512 does
  // not, although the target is one step from the start in both.
  EXPECT_EQ(find_lane_path(star(509), 0, 1), (std::vector<std::size_t>{0, 1}));  // 511 pops
  EXPECT_EQ(find_lane_path(star(510), 0, 1), std::nullopt);                      // 512 pops, found or not
}

TEST(LaneMatching, WithinSixtyCentimetresAtBothEndsAndTheMiddle) {
  const LaneCurve curve = straight_lane_curve(0, 0, 0, -20);
  // Each lane is set off from the curve by a known distance. The last one starts exactly on it,
  // but its middle is 2.5 m off and its end 5 m, so a test of the start alone would wrongly accept
  // it.
  const std::vector<LaneCurve> lanes{
      straight_lane_curve(10, 0, 10, -20),     // elsewhere
      straight_lane_curve(0.59, 0, 0.59, -20),  // within 0.6 m
      straight_lane_curve(0.6, 0, 0.6, -20),    // not strictly within
      straight_lane_curve(0, 0, 0, -20.59),     // the end within
      straight_lane_curve(0, 0, 5, -20),        // the end too far
  };
  EXPECT_EQ(matching_lanes(lanes, curve), (std::vector<std::size_t>{1, 3}));
  // The search object keeps its place between calls: the same object yields lane 1, then lane 3,
  // then nothing. The results must agree with the list that matching_lanes gives at once.
  LaneMatchSearch search{lanes, &curve, 0};
  EXPECT_EQ(next_matching_lane(search), 1u);
  EXPECT_EQ(next_matching_lane(search), 3u);
  EXPECT_EQ(next_matching_lane(search), std::nullopt);
}

// Three 20 m lanes heading -z from the origin, each leading to the next.
JunctionLanes straight_junction() {
  JunctionLanes j;
  j.lanes = {straight_lane_curve(0, 0, 0, -20), straight_lane_curve(0, -20, 0, -40),
             straight_lane_curve(0, -40, 0, -60)};
  // This list runs parallel to the lanes, so the last lane needs its empty entry too. A list
  // shorter than the lanes makes the prediction refuse the junction.
  j.successors = {{1}, {2}, {}};
  return j;
}

TEST(PredictNpcPath, ChainsTheRefsFromTheVehiclesLane) {
  const JunctionLanes j = straight_junction();
  // A ref names its first and last lane: {0, 1} spans two lanes and {2, 2} is lane 2 alone, which
  // together give the three curves expected below.
  const std::vector<CurveRange> refs{{0, 1}, {2, 2}};
  const auto path = predict_npc_path(j, refs, j.lanes[0], 0.0, -5.0);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->curves.size(), 3u);
  // The vehicle is 5 m along a 20 m lane, and 5 / 20 = 0.25.
  EXPECT_NEAR(path->start_param, 0.25, 1e-3);
  // A vehicle already on lane 1 starts there.
  const auto later = predict_npc_path(j, refs, j.lanes[1], 0.0, -25.0);
  ASSERT_TRUE(later);
  // The vehicle's lane is the second on the first ref's path, so lane 0 is dropped and lanes 1 and
  // 2 remain.
  EXPECT_EQ(later->curves.size(), 2u);
}

TEST(PredictNpcPath, EveryDoubtGivesNone) {
  struct Case {
    const char* name;
    // Every input of the prediction is handed over by reference, so a row can spoil just one of
    // them. The lambdas capture nothing, which lets them convert to a plain function pointer.
    void (*change)(JunctionLanes&, std::vector<CurveRange>&, LaneCurve&, double& x);
    std::optional<std::size_t> curves;  // none: no path
  };
  const std::vector<Case> cases = {
      {"sound", [](JunctionLanes&, std::vector<CurveRange>&, LaneCurve&, double&) {}, 3},
      {"successor list short", [](JunctionLanes& j, std::vector<CurveRange>&, LaneCurve&, double&) {
         j.successors.pop_back();
       }, std::nullopt},
      {"no refs", [](JunctionLanes&, std::vector<CurveRange>& r, LaneCurve&, double&) { r.clear(); }, std::nullopt},
      {"two lanes match the vehicle's", [](JunctionLanes& j, std::vector<CurveRange>&, LaneCurve&, double&) {
         // A lane 0.1 m beside lane 0 is also within the 0.6 m match, so the vehicle's lane is no
         // longer unique.
         j.lanes.push_back(straight_lane_curve(0.1, 0, 0.1, -20));
         // Keeps the two lists the same length. Without it the row would be refused for the short
         // successor list and not for the double match.
         j.successors.emplace_back();
       }, std::nullopt},
      {"no lane matches", [](JunctionLanes&, std::vector<CurveRange>&, LaneCurve& c, double&) {
         c = straight_lane_curve(5, 0, 5, -20);
       }, std::nullopt},
      {"a ref outside the lanes", [](JunctionLanes&, std::vector<CurveRange>& r, LaneCurve&, double&) {
         // The junction has lanes 0 to 2, so 3 is the first index past the end.
         r.back() = {2, 3};
       }, std::nullopt},
      {"the vehicle's lane is not on the first ref's path", [](JunctionLanes&, std::vector<CurveRange>& r, LaneCurve&,
                                                               double&) { r.front() = {1, 2}; }, std::nullopt},
      {"a later ref that does not follow stops the chain", [](JunctionLanes&, std::vector<CurveRange>& r, LaneCurve&,
                                                              double&) { r.back() = {0, 0}; }, 2},
      {"a seam of 1.5 m", [](JunctionLanes& j, std::vector<CurveRange>&, LaneCurve&, double&) {
         // Lane 1 ends at (0, -40), so shifting lane 2 sideways makes a gap of exactly that shift.
         // The limit is inclusive: 1.5 m passes and the next row's 1.51 m does not.
         j.lanes[2] = straight_lane_curve(1.5, -40, 1.5, -60);
       }, 3},
      {"a seam of 1.51 m", [](JunctionLanes& j, std::vector<CurveRange>&, LaneCurve&, double&) {
         j.lanes[2] = straight_lane_curve(1.51, -40, 1.51, -60);
       }, std::nullopt},
      {"a bend at a seam", [](JunctionLanes& j, std::vector<CurveRange>&, LaneCurve&, double&) {
         // The lane starts right at the seam, so the gap is 0 and only the heading is at fault:
         // (8, -18) has length 19.7, and 18 / 19.7 gives the cosine.
         j.lanes[2] = straight_lane_curve(0, -40, 8, -58);  // cos = 0.914
       }, std::nullopt},
      {"the vehicle 0.99 m off its lane", [](JunctionLanes&, std::vector<CurveRange>&, LaneCurve&, double& x) {
         x = 0.99;
       }, 3},
      {"the vehicle 1.01 m off its lane", [](JunctionLanes&, std::vector<CurveRange>&, LaneCurve&, double& x) {
         x = 1.01;
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JunctionLanes j = straight_junction();
    std::vector<CurveRange> refs{{0, 1}, {2, 2}};
    // A copy, so a row that moves the vehicle's curve leaves lane 0 of the junction as it was.
    LaneCurve current = j.lanes[0];
    double x = 0;
    c.change(j, refs, current, x);
    const auto path = predict_npc_path(j, refs, current, x, -5.0);
    // Asserted before the size is compared, since c.curves may be dereferenced only when both
    // sides hold a value.
    ASSERT_EQ(path.has_value(), c.curves.has_value());
    if (path) {
      EXPECT_EQ(path->curves.size(), *c.curves);
    }
  }
}

TEST(SampleNpcPath, PointsAQuarterSecondApartAlongTheCurves) {
  const std::vector<LaneCurve> long_lane{straight_lane_curve(0, 0, 0, -100)};
  const auto points = sample_npc_path(long_lane, 0.0, 10.0);
  // At 10 m/s a quarter second is 2.5 m. Eight seconds make 32 steps and, with the starting point,
  // 33 points. They cover 80 m, so the 100 m lane does not cut them short.
  ASSERT_EQ(points.size(), 33u);  // 8 s
  for (std::size_t j = 0; j < points.size(); ++j) {
    EXPECT_NEAR(points[j].z, -2.5 * static_cast<double>(j), 1e-3);
    EXPECT_DOUBLE_EQ(points[j].time_s, 0.25 * static_cast<double>(j));
    EXPECT_NEAR(points[j].tangent_z, -1.0, 1e-9);
  }
  // Across seams the spacing holds.
  const std::vector<LaneCurve> pieces{straight_lane_curve(0, 0, 0, -10), straight_lane_curve(0, -10, 0, -20),
                                      straight_lane_curve(0, -20, 0, -40)};
  const auto across = sample_npc_path(pieces, 0.0, 10.0);
  // The pieces add up to 40 m, which is 16 steps of 2.5 m. The bound leaves open whether the point
  // that falls right on the end of the path is still given.
  ASSERT_GE(across.size(), 16u);
  ASSERT_LT(across.size(), 33u);  // a path shorter than 80 m
  for (std::size_t j = 1; j < across.size(); ++j) {
    // Steps 4 and 8 land on the seams at 10 m and 20 m. A sampler that began afresh on each curve
    // or repeated the seam point would break the spacing there.
    EXPECT_NEAR(std::hypot(across[j].x - across[j - 1].x, across[j].z - across[j - 1].z), 2.5, 1e-3) << j;
  }
  // A path that ends within the first step gives one point.
  EXPECT_EQ(sample_npc_path(std::vector{straight_lane_curve(0, 0, 0, -1)}, 0.0, 10.0).size(), 1u);
  // Without curves there is not even a starting point to give.
  EXPECT_TRUE(sample_npc_path({}, 0.0, 10.0).empty());
}

}  // namespace
}  // namespace drovara::native::npc_path
