// The chain tests, the tail test, the game rotation's forward direction and lane equality.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "native/lane_geometry.hpp"
#include "native/lane_record.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;

// A straight lane from (x0, z0) to (x1, z1), handles a third of the way.
LaneCurve chain_segment(double x0, double z0, double x1, double z1) {
  // Handles are offsets, not points: the start handle is added to the start and the end handle
  // taken off the end. With both a third of the way the cubic is a straight line run at even pace.
  // When both points coincide, handles and length come out zero, which is how the tests below
  // build a lane that cannot be evaluated.
  LaneCurve lane;
  lane.geometry.start = {x0, z0};
  lane.geometry.end = {x1, z1};
  lane.geometry.start_handle = {(x1 - x0) / 3, (z1 - z0) / 3};
  lane.geometry.end_handle = lane.geometry.start_handle;
  lane.length = std::hypot(x1 - x0, z1 - z0);
  return lane;
}

// 100 m from (100, 0) heading at the angle whose cosine is `cosine` from +x.
LaneCurve bent_after(double cosine) {
  // The sine completes a unit direction, so the lane stays 100 m long whatever the bend. For
  // 0.9401 the sine is about 0.341 and the lane ends near (194.0, 34.1), a turn of just under 20
  // degrees.
  const double sine = std::sqrt(1 - cosine * cosine);
  return chain_segment(100, 0, 100 + 100 * cosine, 100 * sine);
}

// A chain fails by a pair that does not join, so a list with no pair in it holds.
TEST(CheckChainConnected, EmptyAndSingleListsAreConnected) {
  EXPECT_TRUE(check_chain_connected({}));
  const std::vector<LaneCurve> one{chain_segment(0, 0, 100, 0)};
  EXPECT_TRUE(check_chain_connected(one));
}

TEST(CheckChainConnected, JoinsAtTheBounds) {
  struct Case {
    const char* name;
    LaneCurve next;
    bool joins;
  };
  // All cases follow a lane that ends at (100, 0) heading +x. The gap cases keep that heading and
  // the bend cases start exactly on the end point, so one condition decides at a time. The gap
  // bound includes 1.5 m itself and counts sideways as well as along the lane; the direction bound
  // lies between 0.9399 and 0.9401.
  const Case cases[] = {
      {"end to start", chain_segment(100, 0, 200, 0), true},
      {"gap of 1.5 m", chain_segment(101.5, 0, 201.5, 0), true},
      {"gap of 1.51 m", chain_segment(101.51, 0, 201.51, 0), false},
      {"sideways gap of 1.5 m", chain_segment(100, 1.5, 200, 1.5), true},
      {"bend with dot 0.9401", bent_after(0.9401), true},
      {"bend with dot 0.9399", bent_after(0.9399), false},
      {"turning back", chain_segment(100, 0, 0, 0), false},
  };
  const LaneCurve first = chain_segment(0, 0, 100, 0);
  for (const Case& c : cases) {
    const std::vector<LaneCurve> lanes{first, c.next};
    EXPECT_EQ(check_chain_connected(lanes), c.joins) << c.name;
  }
}

TEST(CheckChainConnected, TheFirstPairThatDoesNotJoinOrCannotBeEvaluatedEndsIt) {
  // It starts exactly where the lane before it ends, so no gap can be the reason for the refusal:
  // a lane without extent has no direction to compare.
  LaneCurve degenerate = chain_segment(200, 0, 200, 0);
  const std::vector<LaneCurve> broken{chain_segment(0, 0, 100, 0), chain_segment(100, 0, 200, 0), degenerate};
  EXPECT_FALSE(check_chain_connected(broken));
  // The 10 m gap is in the first pair while the second pair joins, so a later good pair must not
  // make up for an earlier bad one.
  const std::vector<LaneCurve> gap_first{chain_segment(0, 0, 100, 0), chain_segment(110, 0, 200, 0),
                                         chain_segment(200, 0, 300, 0)};
  EXPECT_FALSE(check_chain_connected(gap_first));
  const std::vector<LaneCurve> three{chain_segment(0, 0, 100, 0), chain_segment(100, 0, 200, 0),
                                     chain_segment(200, 0, 300, 0)};
  EXPECT_TRUE(check_chain_connected(three));
}

// A lane that cannot be evaluated is neither joined nor apart: the steering law stops its walk on
// it with an error, where a plain gap only ends the path.
TEST(LaneRunsOn, NoneWhenAnEndCannotBeEvaluated) {
  const LaneCurve first = chain_segment(0, 0, 100, 0);
  // The answer is compared with true and false by value. A plain truth test would only ask whether
  // there is an answer, and would pass for an answer of false too.
  EXPECT_EQ(lane_runs_on(first.geometry, chain_segment(100, 0, 200, 0).geometry), true);
  EXPECT_EQ(lane_runs_on(first.geometry, chain_segment(110, 0, 200, 0).geometry), false);
  EXPECT_EQ(lane_runs_on(first.geometry, chain_segment(200, 0, 200, 0).geometry), std::nullopt);
  // A point that is not a number joins nothing.
  EXPECT_FALSE(lane_end_meets_start({kNaN, 0, 1, 0}, {100, 0, 1, 0}));
  // Here the position matches and the NaN is in the direction. Comparisons with NaN are false, so
  // a test written as "refuse when beyond the bound" would let it through; the bounds must be met
  // for a join.
  EXPECT_FALSE(lane_end_meets_start({100, 0, 1, 0}, {100, 0, kNaN, 0}));
}

TEST(CheckCurveOnTail, ALaneLiesOnItself) {
  EXPECT_TRUE(check_curve_on_tail(chain_segment(0, 0, 100, 0), chain_segment(0, 0, 100, 0)));
  // Close to a quarter circle of radius 50: handles of 27.6 are about 0.552 times the radius, the
  // usual cubic fit, and the length is 50 * pi / 2, about 78.5. It shows that the tail test
  // follows a curved lane and not just the line between its ends.
  LaneCurve bend;
  bend.geometry.start = {0, 0};
  bend.geometry.end = {50, 50};
  bend.geometry.start_handle = {27.6, 0};
  bend.geometry.end_handle = {0, 27.6};
  bend.length = 78.5;
  EXPECT_TRUE(check_curve_on_tail(bend, bend));
}

TEST(CheckCurveOnTail, IsNotSymmetric) {
  // The first argument is the lane that must lie on the second. The tail starts at 60 m on the
  // long lane and shares its end; swapped, the long lane starts 60 m before the tail does.
  const LaneCurve long_lane = chain_segment(0, 0, 100, 0);
  const LaneCurve tail = chain_segment(60, 0, 100, 0);
  EXPECT_TRUE(check_curve_on_tail(tail, long_lane));
  EXPECT_FALSE(check_curve_on_tail(long_lane, tail));
}

TEST(CheckCurveOnTail, EachTestCanRefuse) {
  const LaneCurve long_lane = chain_segment(0, 0, 100, 0);
  // Only the end point is shared: the start lies 5 m off the long lane.
  EXPECT_FALSE(check_curve_on_tail(chain_segment(60, 5, 100, 0), long_lane));
  // The ends 0.7 m apart.
  EXPECT_FALSE(check_curve_on_tail(chain_segment(60, 0, 100.7, 0), long_lane));
  // Start and end on the long lane, the middle 1.5 m off it.
  LaneCurve hump = chain_segment(60, 0, 100, 0);
  // The inner control points come out at (73.3, 2) and (86.7, 2), and the middle of the cubic
  // takes 3/8 of each, so z there is 0.75 * 2 = 1.5. Both ends stay on the long lane, so checking
  // the ends alone would accept this one.
  hump.geometry.start_handle = {40.0 / 3, 2.0};
  hump.geometry.end_handle = {40.0 / 3, -2.0};
  EXPECT_FALSE(check_curve_on_tail(hump, long_lane));
  // The same line driven the other way.
  EXPECT_FALSE(check_curve_on_tail(chain_segment(100, 0, 60, 0), long_lane));
  // A degenerate lane is never on a tail.
  EXPECT_FALSE(check_curve_on_tail(chain_segment(100, 0, 100, 0), long_lane));
}

TEST(QuaternionForwardXz, TurnsTheGamesForwardAxis) {
  const auto identity = quaternion_forward_xz(1, 0, 0, 0);
  ASSERT_TRUE(identity);
  // With no rotation the forward axis is -z, and no rounding enters, so the comparison can be
  // exact.
  EXPECT_EQ(identity->x, 0.0);
  EXPECT_EQ(identity->z, -1.0);
  // A quarter turn about the height axis faces -x.
  const double h = std::sqrt(0.5);
  // The arguments run w, x, y, z, so this sets y. The forward x is -2 * w * y = -2 * 0.5 = -1; the
  // rounded root of 0.5 is why a tolerance is used here.
  const auto quarter = quaternion_forward_xz(h, 0, h, 0);
  ASSERT_TRUE(quarter);
  EXPECT_NEAR(quarter->x, -1.0, 1e-12);
  EXPECT_NEAR(quarter->z, 0.0, 1e-12);
}

TEST(QuaternionForwardXz, RefusesAQuaternionOffTheUnitNorm) {
  struct Case {
    double w;
    bool accepted;
  };
  // Squared norms 1.0201, 1.01989801, 0.98010000 and 0.97970404.
  const Case cases[] = {{1.01, false}, {1.0099, true}, {0.99, true}, {0.9898, false},
                        {1.03, false}, {kNaN, false},  {kInf, false}};
  // With the other parts zero the squared norm is w * w. 0.99 passes and 1.01 does not, though
  // both are 0.01 from 1: their squares are 0.0199 and 0.0201 away. NaN and infinity must be
  // refused as well.
  for (const Case& c : cases) {
    EXPECT_EQ(quaternion_forward_xz(c.w, 0, 0, 0).has_value(), c.accepted) << c.w;
  }
}

TEST(LaneCurveEquals, EveryFieldTakesPart) {
  LaneCurve base = chain_segment(0, 0, 100, 0);
  // The optional fields are filled so that the changes below have something to clear; the change
  // to end_handle_y goes through the height and needs it present.
  base.geometry.height = shm::LaneHeight{1, 2, 3, 4};
  base.tag = "l";
  base.nav_id = 7;
  base.nav_class = 3;
  EXPECT_TRUE(lane_curve_equals(base, base));
  // Each entry changes one field, so a comparison that skips that field fails under its own index.
  // A field added to the lane needs an entry here, or leaving it out of the comparison goes
  // unnoticed. The two-character tag "l\0" tells a comparison by full length from one that stops
  // at the first zero byte.
  const std::vector<std::function<void(LaneCurve&)>> changes{
      [](LaneCurve& l) { l.length += 1; },
      [](LaneCurve& l) { l.geometry.lateral_offset = 0.5; },
      [](LaneCurve& l) { l.geometry.offset_change = 0.5; },
      [](LaneCurve& l) { l.geometry.start.x = 0.25; },
      [](LaneCurve& l) { l.geometry.end.z = 0.25; },
      [](LaneCurve& l) { l.geometry.start_handle.z = 0.25; },
      [](LaneCurve& l) { l.geometry.end_handle.x = 0.25; },
      [](LaneCurve& l) { l.tag = "r"; },
      [](LaneCurve& l) { l.tag = std::string("l\0", 2); },
      [](LaneCurve& l) { l.geometry.height.reset(); },
      [](LaneCurve& l) { l.geometry.height->end_handle_y = 5; },
      [](LaneCurve& l) { l.nav_id.reset(); },
      [](LaneCurve& l) { l.nav_class = 4; },
      [](LaneCurve& l) { l.access_mask = 0x40; },
      [](LaneCurve& l) { l.curve_cap_exempt = true; },
      [](LaneCurve& l) { l.company_lane = true; },
      [](LaneCurve& l) { l.company_entry = true; },
      [](LaneCurve& l) { l.cross_check = true; },
      [](LaneCurve& l) { l.nav_bit15 = true; },
      [](LaneCurve& l) { l.junction_run = true; },
      [](LaneCurve& l) { l.run_stop = true; },
      [](LaneCurve& l) { l.vehicle_lane = true; },
      [](LaneCurve& l) { l.junction = true; },
      [](LaneCurve& l) { l.prefab_lane = true; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change keeps an earlier difference from hiding a field that is not
    // compared.
    LaneCurve other = base;
    changes[i](other);
    EXPECT_FALSE(lane_curve_equals(base, other)) << "change " << i;
    // The reverse order catches a comparison that looks at an optional value on one side only.
    EXPECT_FALSE(lane_curve_equals(other, base)) << "change " << i;
  }
}

TEST(LaneCurveEquals, ANaNEqualsNothingNotEvenItself) {
  LaneCurve lane = chain_segment(0, 0, 100, 0);
  // The same object stands on both sides, so a shortcut for identical addresses or a comparison of
  // raw bytes would wrongly call it equal.
  lane.geometry.height = shm::LaneHeight{kNaN, 0, 0, 0};
  EXPECT_FALSE(lane_curve_equals(lane, lane));
  LaneCurve length = chain_segment(0, 0, 100, 0);
  length.length = kNaN;
  EXPECT_FALSE(lane_curve_equals(length, length));
  // Signed zeros are equal numbers.
  LaneCurve a = chain_segment(0, 0, 100, 0);
  LaneCurve b = a;
  // -0.0 and 0.0 differ in their sign bit, so this too rules out comparing bytes.
  b.geometry.lateral_offset = -0.0;
  EXPECT_TRUE(lane_curve_equals(a, b));
}

}  // namespace
}  // namespace drovara::native::itinerary
