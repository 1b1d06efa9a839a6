// Sampling the selected lanes into a polyline: admission, joints, budgets, the horizon and the
// point and tangent queries.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "collision/path/selected_path.hpp"
#include "rig_fixture.hpp"

namespace drovara::collision::path {
namespace {

using fixture::straight_lane;

// Turns success and failure into one string, so a table row can state either outcome. A successful
// path is thrown away here.
std::string sample_text(const std::vector<native::LaneCurve>& lanes, double start_t, double horizon,
                        double shift = 0) {
  auto r = sample_selected_path(lanes, start_t, horizon, shift);
  return r ? std::string("ok") : rig_path_error_text(r.error());
}

// Pairs of rows sit on both sides of a limit, such as a gap of 0.6 m that passes and one of 0.61 m
// that does not. Which error wins when two apply is part of the contract too.
TEST(SelectedPath, AdmissionAndJointsAtTheirBoundaries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  native::LaneCurve no_height = straight_lane({0, 0}, {0, -10});
  no_height.geometry.height.reset();
  no_height.length = 0;  // the ground is checked before the length
  // Only one handle of the height curve is NaN, and that already counts as unknown ground rather
  // than as a geometry error.
  native::LaneCurve nan_height = straight_lane({0, 0}, {0, -10});
  nan_height.geometry.height->end_handle_y = nan;
  native::LaneCurve zero_length = straight_lane({0, 0}, {0, -10});
  zero_length.length = 0;
  native::LaneCurve huge = straight_lane({0, 0}, {0, -10});
  huge.length = 20000;
  // Starts where the first lane ends and has a length of 5, so it gets past the joint and length
  // checks. Both ends coincide and the handles are zero, which leaves the geometry without a
  // direction.
  native::LaneCurve degenerate = fixture::flat_lane({0, -10}, {0, -10}, {0, 0}, {0, 0}, 5);
  const auto first = straight_lane({0, 0}, {0, -10});
  struct Case {
    const char* name;
    std::vector<native::LaneCurve> lanes;
    double start_t;
    const char* text;
  };
  // The 128 copies pass the count check and fail later: each copy ends at z -10 while the next
  // starts at z 0, a gap of 10 m. Start 1 is likewise a valid parameter, but it leaves nothing to
  // sample on a single curve.
  const std::vector<Case> cases = {
      {"no curves", {}, 0, "invalid selected path"},
      {"129 curves", std::vector<native::LaneCurve>(129, first), 0, "invalid selected path"},
      {"128 curves", std::vector<native::LaneCurve>(128, first), 0, "selected path has a gap"},
      {"start 1.2", {first}, 1.2, "invalid selected path"},
      {"start NaN", {first}, nan, "invalid selected path"},
      {"start -0.1", {first}, -0.1, "invalid selected path"},
      {"no ground", {no_height}, 0, "selected path ground is unknown"},
      {"NaN ground", {nan_height}, 0, "selected path ground is unknown"},
      {"zero length", {zero_length}, 0, "invalid selected curve"},
      {"20000 m", {huge}, 0, "invalid selected curve"},
      {"0.6 m gap", {first, straight_lane({0.6, -10}, {0.6, -20})}, 0, "ok"},
      {"0.61 m gap", {first, straight_lane({0.61, -10}, {0.61, -20})}, 0, "selected path has a gap"},
      {"0.5 m step", {first, straight_lane({0, -10}, {0, -20}, 0.5, 0.5)}, 0, "ok"},
      {"0.51 m step", {first, straight_lane({0, -10}, {0, -20}, 0.51, 0.51)}, 0, "selected height has a gap"},
      {"degenerate joint", {first, degenerate}, 0, "curve geometry error: NO CURVE"},
      {"start 1 on one curve", {first}, 1, "selected path is exhausted"},
  };
  // A horizon of 500 m lies far beyond these short lanes, so sampling does not stop before it gets
  // to the joint under test.
  for (const Case& c : cases) EXPECT_EQ(sample_text(c.lanes, c.start_t, 500), c.text) << c.name;
}

TEST(SelectedPath, SamplesEveryTenthOfAMetreWithHeightsAndCumulativeLength) {
  const std::vector<native::LaneCurve> lanes = {straight_lane({0, 0}, {0, -10}, 0, 1), straight_lane({0, -10}, {0, -20}, 1, 1)};
  auto path = sample_selected_path(lanes, 0, 500, 0);
  ASSERT_TRUE(path);
  // 101 samples on the first lane, 100 on the second (its first one repeats the joint).
  EXPECT_EQ(path->points.size(), 201u);
  EXPECT_EQ(path->curves_used, 2u);
  EXPECT_DOUBLE_EQ(path->distances.front(), 0);
  // Distances must rise strictly: a joint sampled twice would add a step of length zero.
  for (std::size_t i = 1; i < path->distances.size(); ++i) ASSERT_GT(path->distances[i], path->distances[i - 1]);
  EXPECT_NEAR(path->points[50].y, 0.5, 1e-12);  // smoothstep at t = 0.5
  EXPECT_NEAR(path->points.back().y, 1, 1e-12);
  EXPECT_NEAR(path->covered_m, path->distances.back(), 1e-12);
  // Each metre of climb over 10 m of smoothstep adds about 0.06 m. Only the first lane climbs, so
  // the total is near 20.06 m, between the two bounds.
  EXPECT_GT(path->covered_m, 20.0);  // the climb adds length
  EXPECT_LT(path->covered_m, 20.1);
}

// Starting at 0.25 of a 100 m lane leaves 75 m, so a horizon of 12.05 m is met on the first curve.
// The last sample lies at or past the horizon and the one before it short of it, while the covered
// length is cut to exactly 12.05.
TEST(SelectedPath, StopsAtTheFirstSampleThatReachesTheHorizon) {
  const std::vector<native::LaneCurve> lanes = {straight_lane({0, 0}, {0, -100}), straight_lane({0, -100}, {0, -200})};
  auto path = sample_selected_path(lanes, 0.25, 12.05, 0);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->curves_used, 1u);
  EXPECT_DOUBLE_EQ(path->covered_m, 12.05);
  EXPECT_GE(path->distances.back(), 12.05);
  EXPECT_LT(path->distances[path->distances.size() - 2], 12.05);
  EXPECT_NEAR(path->points.front().z, -25, 1e-9);
  // A selection that ends first is not an error: covered is what was sampled.
  auto short_path = sample_selected_path(lanes, 0, 500, 0);
  ASSERT_TRUE(short_path);
  EXPECT_NEAR(short_path->covered_m, 200, 1e-6);
  EXPECT_EQ(short_path->curves_used, 2u);
}

TEST(SelectedPath, TheShiftMovesSamplesButNotTheJointTest) {
  // Joined within 0.6 m unshifted; a shift of 3 m on lanes that meet at an angle moves the two
  // shifted ends apart, which must not count.
  const std::vector<native::LaneCurve> lanes = {straight_lane({0, 0}, {0, -10}), straight_lane({0.5, -10}, {10.5, -20})};
  auto path = sample_selected_path(lanes, 0, 500, 3);
  ASSERT_TRUE(path) << rig_path_error_text(path.error());
  auto centre = sample_selected_path(lanes, 0, 500, 0);
  ASSERT_TRUE(centre);
  const auto at0 = shm::lane_curve_point(lanes[0].geometry, 0, 3);
  EXPECT_NEAR(path->points.front().x, at0->x, 1e-12);
  EXPECT_NEAR(std::abs(path->points.front().x - centre->points.front().x), 3, 1e-12);
}

// Eleven lanes of 100 m at ten samples a metre need about 11,000 points. With a horizon of 999 m
// the same lanes stop after about 9,991, so the budget counts samples taken and not the length of
// the selection.
TEST(SelectedPath, TheSampleBudgetEndsAPathOfMoreThanTenThousandPoints) {
  std::vector<native::LaneCurve> lanes;
  for (int i = 0; i < 11; ++i) lanes.push_back(straight_lane({0, -100.0 * i}, {0, -100.0 * (i + 1)}));
  EXPECT_EQ(sample_text(lanes, 0, 1e9), "path sample budget");
  EXPECT_EQ(sample_text(lanes, 0, 999), "ok");
}

TEST(SelectedPath, PointAndTangentQueries) {
  const std::vector<native::LaneCurve> lanes = {straight_lane({0, 0}, {0, -10}, 0, 0)};
  auto path = sample_selected_path(lanes, 0, 500, 0);
  ASSERT_TRUE(path);
  // Distances outside the path are clamped to its ends, so callers get a point for -5 and for 50
  // on a 10 m path.
  EXPECT_EQ(point_at(*path, -5), path->points.front());
  EXPECT_EQ(point_at(*path, 50), path->points.back());
  // 3.25 lies between the samples at 3.2 and 3.3, so this needs interpolation and not the nearest
  // sample.
  EXPECT_NEAR(point_at(*path, 3.25).z, -3.25, 1e-9);
  // Asks at the very end, where no segment follows; the direction has to come from the last one.
  auto t = tangent_at(*path, 10);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->z, -1, 1e-12);
  // Built by hand, since two equal points at equal distances leave no segment with a direction.
  // The query must report that instead of dividing by a zero length.
  SelectedPath still;
  still.points = {{1, 2, 3}, {1, 2, 3}};
  still.distances = {0, 0};
  ASSERT_FALSE(tangent_at(still, 0));
  EXPECT_EQ(math::describe_geometry_error(tangent_at(still, 0).error()), "degenerate rig direction");
}

TEST(SelectedPath, EveryErrorHasItsText) {
  EXPECT_EQ(no_curve_label(), "NO CURVE");
  // For the Geometry kind the text comes from the nested geometry error; the kinds checked below
  // have texts of their own.
  EXPECT_EQ(rig_path_error_text(RigPathError{RigPathErrorKind::Geometry,
                                             {math::GeometryErrorKind::InvalidBodyRotation, {}}, {}}),
            "invalid body rotation");
  EXPECT_EQ(rig_path_error_text({RigPathErrorKind::NonfiniteRigGeometry, {}, {}}), "nonfinite rig geometry");
  EXPECT_EQ(rig_path_error_text({RigPathErrorKind::SegmentBudget, {}, {}}), "rig sweep segment budget");
  // Pins the numeric value, so inserting or removing an enumerator ahead of this one fails here.
  EXPECT_EQ(static_cast<int>(RigPathErrorKind::SegmentBudget), 24);
}

}  // namespace
}  // namespace drovara::collision::path
