/*
 * Checks plane helpers against small tables of worked values: two ways for min and max to treat
 * NaN, a distance that leaves out y, and the turn of a world point into metres to the right of and
 * ahead of a body.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/plane_math.hpp"

namespace drovara::util {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN is unequal even to itself, so a plain EXPECT_EQ would fail wherever NaN is the right answer.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// With keeping_first the order of the arguments matters: (1, NaN) gives 1 but (NaN, 1) gives NaN.
// With ignoring_nan both orders give 1, and NaN comes out only when both inputs are NaN.
TEST(NanAwareMinMax, KeepingTheFirstAndIgnoringNanDifferOnlyOnNan) {
  const struct {
    double a, b;
    double min_first, max_first, min_ignoring, max_ignoring;
  } cases[] = {
      {1, 2, 1, 2, 1, 2},
      {2, 1, 1, 2, 1, 2},
      {1, kNaN, 1, 1, 1, 1},
      {kNaN, 1, kNaN, kNaN, 1, 1},
      {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(min_keeping_first(c.a, c.b), c.min_first)) << c.a << " " << c.b;
    EXPECT_TRUE(same(max_keeping_first(c.a, c.b), c.max_first)) << c.a << " " << c.b;
    EXPECT_TRUE(same(min_ignoring_nan(c.a, c.b), c.min_ignoring)) << c.a << " " << c.b;
    EXPECT_TRUE(same(max_ignoring_nan(c.a, c.b), c.max_ignoring)) << c.a << " " << c.b;
  }
}

struct Point {
  double x;
  double y;
  double z;
};

TEST(PlanarDistance, TheHeightDoesNotCount) {
  // Only x and z count: the square root of 3² + 4² is 5, whatever the 100 in y.
  EXPECT_EQ(planar_distance(Point{0, 0, 0}, Point{3, 100, 4}), 5.0);
  EXPECT_TRUE(std::isnan(planar_distance(Point{kNaN, 0, 0}, Point{0, 0, 0})));
}

TEST(HeadingFrame, RightAndAheadTurnWithTheHeading) {
  const struct {
    double x, z, heading;
    double right, ahead;
  } cases[] = {
      {10, 0, 0.0, 0, 10},  // facing -z: a point towards -z is ahead
      {13, 10, 0.0, 3, 0},  // and +x is to the right
      {7, 10, 0.25, 0, 3},  // a quarter turn faces -x
      {10, 13, 0.5, 0, 3},  // half a turn faces +z
  };
  // The body stands at (10, 10).
  for (const auto& c : cases) {
    const HeadingFramePoint p = to_heading_frame(c.x, c.z, 10, 10, c.heading);
    EXPECT_NEAR(p.right, c.right, 1e-12) << c.x << " " << c.z << " " << c.heading;
    EXPECT_NEAR(p.ahead, c.ahead, 1e-12) << c.x << " " << c.z << " " << c.heading;
  }
}

}  // namespace
}  // namespace drovara::util
