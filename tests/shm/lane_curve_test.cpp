/*
 * Checks the geometry of a lane curve: point and direction at a parameter, height, and the
 * parameter nearest to a position. A straight 30-unit curve gives results that can be worked out
 * by hand, and degenerate or non-finite curves must give no result.
 */
#include "shm/lane_curve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace drovara::shm {
namespace {

// The handles are a third of the chord, so x is simply 30t and z is 0.
LaneCurve straight() {
  LaneCurve c;
  c.start = {0, 0};
  c.end = {30, 0};
  c.start_handle = {10, 0};
  c.end_handle = {10, 0};
  return c;
}

struct PointCase {
  double lateral, change, t, extra;
  double x, z, tx, tz;
};

TEST(LaneCurvePoint, StraightCurveWithOffsets) {
  // With offset_change 4 the offset at t = 0.5 is 2, but its slope there is 6, not 4, because the
  // change is eased in and out: 4(3t² - 2t³) has that slope. The direction is (30, 6) scaled to
  // unit length.
  const double n = 1.0 / std::hypot(30.0, 6.0);
  const PointCase cases[] = {
      {0, 0, 0.5, 0, 15, 0, 1, 0},
      {0, 0, 0.0, 0, 0, 0, 1, 0},
      {2, 0, 0.5, 0, 15, 2, 1, 0},
      {2, 0, 0.5, -2, 15, 0, 1, 0},
      {0, 4, 0.5, 0, 15, 2, 30 * n, 6 * n},
      {0, 0, 1.5, 0, 45, 0, 1, 0},  // the extended cubic, not clamped
  };
  for (const auto& c : cases) {
    LaneCurve curve = straight();
    curve.lateral_offset = c.lateral;
    curve.offset_change = c.change;
    const auto p = lane_curve_point(curve, c.t, c.extra);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, c.x, 1e-9);
    EXPECT_NEAR(p->z, c.z, 1e-9);
    EXPECT_NEAR(p->tx, c.tx, 1e-9);
    EXPECT_NEAR(p->tz, c.tz, 1e-9);
  }
}

TEST(LaneCurvePoint, DegenerateCurveHasNoPointsAndNoNearest) {
  LaneCurve c;
  c.start = c.end = {5, 5};
  EXPECT_FALSE(lane_curve_point(c, 0.3, 0));
  EXPECT_FALSE(lane_curve_nearest_param(c, 1, 1));
  LaneCurve nan = straight();
  nan.end.x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(lane_curve_point(nan, 0.5, 0));
}

TEST(LaneCurveHeight, ProfileRequiredAndFinite) {
  LaneCurve c = straight();
  EXPECT_FALSE(lane_curve_height(c, 0.5));
  c.height = LaneHeight{10, 20, 0, 0};
  EXPECT_DOUBLE_EQ(*lane_curve_height(c, 0.5), 15.0);
  EXPECT_DOUBLE_EQ(*lane_curve_height(c, 0.0), 10.0);
  c.height->end_y = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(lane_curve_height(c, 0.5));
}

TEST(LaneCurveNearest, BracketsAroundBestSample) {
  const LaneCurve c = straight();
  // The exact answers would be 0.5, 0 and 1. These values pin where the search stops, so a change
  // to its sampling or refinement shows up here.
  EXPECT_NEAR(*lane_curve_nearest_param(c, 15, 7), 0.49981, 1e-5);
  EXPECT_NEAR(*lane_curve_nearest_param(c, -10, 0), 0.00036, 1e-5);
  EXPECT_NEAR(*lane_curve_nearest_param(c, 40, 0), 0.99964, 1e-5);
}

TEST(LaneCurveNearest, TieKeepsLowerSample) {
  // A U-turn whose two legs pass equally close to the probe point: samples 0 and 24 are at the
  // same distance, and the lower one defines the bracket.
  LaneCurve c;
  // The curve is symmetric about z = 5 and the probe lies on that axis, so both ends are equally
  // far, at the square root of 26.
  c.start = {0, 0};
  c.end = {0, 10};
  c.start_handle = {20, 0};
  c.end_handle = {-20, 0};
  const auto t = lane_curve_nearest_param(c, -1, 5);
  ASSERT_TRUE(t);
  EXPECT_LT(*t, 0.5);
}

}  // namespace
}  // namespace drovara::shm
