#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "native/lane_geometry.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kNaN;

// 100 m along +x; handles a third of the way, so the parameter is proportional to the distance.
LaneCurve straight() {
  LaneCurve lane;
  lane.geometry.start = {0, 0};
  lane.geometry.end = {100, 0};
  lane.geometry.start_handle = {100.0 / 3, 0};
  lane.geometry.end_handle = {100.0 / 3, 0};
  lane.length = 100;
  return lane;
}

constexpr double kRadius = 50;
// A quarter circle around the origin from (50, 0) to (0, 50), as the cubic that approximates it.
LaneCurve arc() {
  const double k = 4.0 / 3.0 * std::tan(std::numbers::pi / 8) * kRadius;
  LaneCurve lane;
  lane.geometry.start = {kRadius, 0};
  lane.geometry.end = {0, kRadius};
  lane.geometry.start_handle = {0, k};
  lane.geometry.end_handle = {-k, 0};
  lane.length = std::numbers::pi / 2 * kRadius;
  return lane;
}

shm::CurveSample at(const LaneCurve& lane, double t) { return *shm::lane_curve_point(lane.geometry, t, 0.0); }

TEST(AdvanceAlongCurve, Straight) {
  const LaneCurve lane = straight();
  struct Case {
    double t, d, reached, leftover;
  };
  const Case cases[] = {
      {0.0, 30.0, 0.3, 0.0},
      {0.25, 0.0, 0.25, 0.0},
      {0.0, 0.01, 0.0001, 0.0},     // below one 1/512 step: interpolated inside it
      {0.5, 80.0, 1.0, 30.0},       // longer than the rest of the lane
      {1.0, 12.0, 1.0, 12.0},
      {1.5, 12.0, 1.0, 12.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t " << c.t << " d " << c.d);
    const auto r = advance_along_curve(lane, c.t, c.d);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->t, c.reached, 1e-9);
    EXPECT_NEAR(r->leftover, c.leftover, 1e-9);
  }
}

TEST(AdvanceAlongCurve, EndOfLaneComesBeforeAnyEvaluation) {
  LaneCurve degenerate;  // every point the same: no tangent anywhere
  degenerate.length = 10;
  const auto done = advance_along_curve(degenerate, 1.0, 5.0);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->t, 1.0);
  EXPECT_EQ(done->leftover, 5.0);
  const auto failed = advance_along_curve(degenerate, 0.0, 5.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NativeError(NativeErrorKind::NoCurve));
  const auto nan = advance_along_curve(straight(), kNaN, 5.0);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), NativeError(NativeErrorKind::NoCurve));
}

TEST(AdvanceAlongCurve, Arc) {
  const LaneCurve lane = arc();
  const auto half = advance_along_curve(lane, 0.0, lane.length / 2);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->leftover, 0.0);
  const auto p = at(lane, half->t);
  EXPECT_NEAR(std::hypot(p.x, p.z), kRadius, 0.05);
  EXPECT_NEAR(std::atan2(p.z, p.x), std::numbers::pi / 4, 0.002);
  const auto beyond = advance_along_curve(lane, 0.0, 200.0);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->t, 1.0);
  // The chords fall a little short of the arc.
  EXPECT_NEAR(beyond->leftover, 200.0 - lane.length, 0.05);
}

// Given the point at t, the walk is the same to the last bit: the curve caps lean on it.
TEST(AdvanceAlongCurve, FromAPointAlreadyEvaluatedIsTheSameWalk) {
  for (const LaneCurve& lane : {straight(), arc()}) {
    for (const double t : {0.0, 0.013, 0.5, 0.97, 0.999}) {
      for (const double d : {0.0, 0.3, 2.0, 7.5, 40.0, 500.0}) {
        SCOPED_TRACE(::testing::Message() << "t " << t << " d " << d);
        const auto here = shm::lane_curve_point(lane.geometry, t, 0.0);
        ASSERT_TRUE(here);
        const auto walked = advance_along_curve(lane, t, d);
        const auto from = advance_along_curve_from(lane, t, *here, d);
        ASSERT_TRUE(walked && from);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(from->t), std::bit_cast<std::uint64_t>(walked->t));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(from->leftover), std::bit_cast<std::uint64_t>(walked->leftover));
      }
    }
  }
}

TEST(ProjectPointNear, Straight) {
  const LaneCurve lane = straight();
  struct Case {
    double x, z, hint, limit;
    std::optional<double> t;  // none: Recheck
  };
  const Case cases[] = {
      {30, 1, 30, 4, 0.3},
      {40, 0.5, 30, 4, 0.4},  // 10 m from the hint's point: found by the scan
      {0.5, 0.5, -2, 4, 0.005},
      {99.5, 0.5, 102, 4, 0.995},
      {30, 1, -2.01, 4, std::nullopt},
      {30, 1, 102.01, 4, std::nullopt},
      {30, 10, 30, 4, std::nullopt},   // farther than the limit
      {60, 0.5, 30, 4, std::nullopt},  // outside the +-12 m window
      {30, 1, kNaN, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "point " << c.x << "," << c.z << " hint " << c.hint);
    const auto t = project_point_near(lane, c.x, c.z, c.hint, c.limit);
    if (c.t) {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_NEAR(*t, *c.t, 1e-6);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), NativeError(NativeErrorKind::Recheck));
    }
  }
  LaneCurve no_length = lane;
  no_length.length = kNaN;
  EXPECT_FALSE(project_point_near(no_length, 30, 1, 30, 4));
}

TEST(ProjectPointNear, Arc) {
  const LaneCurve lane = arc();
  const double angle = std::numbers::pi / 3;
  const double r = kRadius + 1.0;  // a metre outside the lane
  const auto t = project_point_near(lane, r * std::cos(angle), r * std::sin(angle), lane.length * 2 / 3, 4);
  ASSERT_TRUE(t) << t.error().message();
  const auto p = at(lane, *t);
  EXPECT_NEAR(std::atan2(p.z, p.x), angle, 0.002);
}

}  // namespace
}  // namespace drovara::native::itinerary
