// Placing the truck on a chain of lanes and telling a truck returning to its lane from one
// drifting off it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "native/lane_departure.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using testing::straight_lane_curve;

// The truck's heading is a fraction of a full turn: 90 degrees gives 0.25. Zero faces north, which
// is -z, and positive angles turn left, toward -x.
float heading_degrees(double degrees) { return static_cast<float>(degrees / 360.0); }

TruckMotion truck_at(double x, double z, double degrees, double speed) {
  // Fields not set here keep their defaults; the tests of returning set yaw_known themselves,
  // because without a yaw rate the answer is no.
  TruckMotion t;
  t.x = x;
  t.z = z;
  t.heading = heading_degrees(degrees);
  t.speed = speed;
  return t;
}

// A lane 20 m north from (x, z).
LaneCurve north_lane(double x, double z, double length = 20) { return straight_lane_curve(x, z, x, z - length); }

TEST(LaneChainPlace, BesideTheLaneAtSpeedsAndHeadings) {
  const std::vector<LaneCurve> one{north_lane(0, 0)};
  // The second lane starts where the first ends, at z -20, which gives the first a connected rest.
  const std::vector<LaneCurve> two{north_lane(0, 0), north_lane(0, -20)};
  struct Case {
    const char* name;
    const std::vector<LaneCurve>* lanes;
    TruckMotion truck;
    bool tolerant;
    bool placed;
  };
  // The pairs bracket the heading limit: at 10 m/s 20 degrees passes and 28 does not, while at 1.5
  // m/s, tolerant and with a connected rest, 30 passes and 34 does not. Lanes run toward -z, so a
  // truck at z 0.4 is still behind the start; that is accepted when tolerant and a second lane
  // follows.
  const Case cases[] = {
      {"0.5 m beside, 20 degrees off", &one, truck_at(0.5, -10, 20, 10), false, true},
      {"0.5 m beside, 28 degrees off", &one, truck_at(0.5, -10, 28, 10), false, false},
      {"1.5 m beside at 20 m/s, heading along, nothing says returning", &one, truck_at(1.5, -10, 5, 20), false, false},
      {"1.5 m beside at 1.5 m/s with a connected rest, 30 degrees off", &two, truck_at(1.5, -10, 30, 1.5), true, true},
      {"the same 34 degrees off", &two, truck_at(1.5, -10, 34, 1.5), true, false},
      {"0.4 m short of the first lane, tolerant, two lanes", &two, truck_at(0, 0.4, 0, 3), true, true},
      {"0.4 m short, strict", &two, truck_at(0, 0.4, 0, 3), false, false},
      {"0.4 m short, tolerant, one lane", &one, truck_at(0, 0.4, 0, 3), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto place = locate_on_lane_chain(*c.lanes, c.truck, c.tolerant);
    if (c.placed) {
      ASSERT_TRUE(place) << place.error().message();
      EXPECT_EQ(place->lane, 0u);
    } else {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().kind(), NativeErrorKind::NoMatch);
    }
  }
}

TEST(LaneChainPlace, CandidatesOnNeighbouringLanesOnly) {
  // Lanes 0 to 2 lie far away; from lane 3 on the lanes run north at these x, the truck at x 0.5.
  struct Case {
    const char* name;
    std::vector<double> xs;
    std::optional<std::size_t> lane;
  };
  // An entry of xs at index i becomes lane 3 + i. For {0, 0.8} the distances are 0.5 and 0.3, so
  // lane 4 wins; for {0, 1.0} both are 0.5 and the earlier lane is kept. In the last case lanes 3
  // and 5 fit equally well but lane 4 between them is 49.5 m away, so the place is ambiguous and
  // there is no match.
  const Case cases[] = {
      {"lanes 3 and 4: the nearer", {0, 0.8}, 4},
      {"lanes 3 and 4 at equal distance: lane 3", {0, 1.0}, 3},
      {"lanes 3 and 5: no match", {0, 50, 1.0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LaneCurve> lanes{north_lane(100, 0), north_lane(100, -20), north_lane(100, -40)};
    for (const double x : c.xs) lanes.push_back(north_lane(x, 0));
    const auto place = locate_on_lane_chain(lanes, truck_at(0.5, -10, 0, 10), false);
    if (c.lane) {
      ASSERT_TRUE(place) << place.error().message();
      EXPECT_EQ(place->lane, *c.lane);
      // z -10 is halfway along a 20 m lane.
      EXPECT_NEAR(place->t, 0.5, 1e-3);
    } else {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().kind(), NativeErrorKind::NoMatch);
    }
  }
}

TEST(LaneChainPlace, UnevaluableLaneIsNoCurveEvenAfterACandidate) {
  LaneCurve broken = north_lane(0, -20);
  // With the end on the start and no handles the lane has no direction anywhere. It still starts
  // where the first lane ends, and the truck sits right on that first lane, so a search that
  // stopped at the first good candidate would miss the error.
  broken.geometry.end = broken.geometry.start;
  broken.geometry.start_handle = {0, 0};
  broken.geometry.end_handle = {0, 0};
  const std::vector<LaneCurve> lanes{north_lane(0, 0), broken};
  const auto place = locate_on_lane_chain(lanes, truck_at(0, -10, 0, 10), false);
  ASSERT_FALSE(place);
  EXPECT_EQ(place.error().kind(), NativeErrorKind::NoCurve);
}

TEST(LaneChainPlace, NotANumberMakesNoCandidate) {
  const std::vector<LaneCurve> lanes{north_lane(0, 0), north_lane(0, -20)};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TruckMotion heading = truck_at(0.3, -10, 0, 10);
  heading.heading = static_cast<float>(nan);
  TruckMotion speed = truck_at(0.3, -10, 0, nan);
  // With the yaw rate marked known, its absence cannot be what makes the returning check below
  // answer no.
  speed.yaw_known = true;
  for (const TruckMotion& t : {heading, speed}) {
    const auto place = locate_on_lane_chain(lanes, t, true);
    // Tells the two trucks apart: the one with the NaN heading drives at 10, and a NaN speed
    // compares unequal to 10 and takes the other branch.
    if (t.speed == 10) {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().kind(), NativeErrorKind::NoMatch);
    } else {
      // A NaN speed only closes the speed-dependent ways: the truck 0.3 m beside still counts.
      ASSERT_TRUE(place);
      EXPECT_FALSE(check_returning_to_lane(lanes, 0.5, t, 1.0, true));
    }
  }
}

TEST(ReturningToLane, Gates) {
  const std::vector<LaneCurve> lane{north_lane(0, 0, 100)};
  // One metre right of the lane and turned 1 degree back toward it. The first case passes with
  // this truck, and the others change its values to close a gate.
  TruckMotion base = truck_at(1.0, -10, 1, 5);
  base.yaw_known = true;
  struct Case {
    const char* name;
    double speed;
    bool yaw_known;
    double lateral;
    bool tolerant;
    bool yes;
  };
  const Case cases[] = {
      {"as built", 5, true, 1.0, true, true},
      {"1.4 m/s", 1.4, true, 1.0, true, false},
      {"no yaw rate", 5, false, 1.0, true, false},
      {"2.2 m off, strict", 5, true, 2.2, false, false},
      {"2.8 m off, tolerant", 5, true, 2.8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruckMotion t = base;
    t.speed = c.speed;
    t.yaw_known = c.yaw_known;
    // The offset is handed in separately and not worked out from the truck's position, which stays
    // at x 1.0 in all these cases. The 0.1 is the place along the 100 m lane, matching z -10.
    EXPECT_EQ(check_returning_to_lane(lane, 0.1, t, c.lateral, c.tolerant), c.yes);
  }
  // |G| 2.2 tolerant is tested further: 2.2 m beside, pointing back, it returns.
  TruckMotion far = truck_at(2.2, -10, 3, 5);
  // At 5 m/s the truck covers 3.5 m in 0.7 s, and 3 degrees over that brings it about 0.18 m
  // nearer, from 2.2 to roughly 2.02.
  far.yaw_known = true;
  EXPECT_TRUE(check_returning_to_lane(lane, 0.1, far, 2.2, true));
  // Without lanes there is nothing to return to, even for a truck that passes just above.
  EXPECT_FALSE(check_returning_to_lane({}, 0.1, far, 2.2, true));
}

TEST(ReturningToLane, StraightLaneWithoutCurveAgreement) {
  // The truck 1.0 m right of a straight lane at 5 m/s (0.7 s: 3.5 m), tolerant.
  const std::vector<LaneCurve> lane{north_lane(0, 0, 100)};
  const std::vector<LaneCurve> short_lane{north_lane(0, 0, 2)};
  struct Case {
    const char* name;
    const std::vector<LaneCurve>* lanes;
    double degrees;  // positive turns the truck back toward the line
    double yaw_rate, steering;
    double speed;
    bool tolerant;
    bool yes;
  };
  // K is the distance from the line after 0.7 s: 1.0 less 3.5 times the heading in radians plus
  // half the turn made meanwhile. Turned back 1 degree (0.0175) with yaw -0.05, that is 1.0 - 3.5
  // * (0.0175 - 0.0175) = 1.0. Turned away with yaw 0.3 it is 1.0 - 3.5 * (-0.0175 + 0.105), about
  // 0.70. A truck pointing back may reach 1.05, one pointing away must get within 0.97. At 12 m/s
  // K would be about 0.85, so there the speed refuses and not the distance.
  const Case cases[] = {
      {"pointing back 1 degree: K 0.94 within 1.05", &lane, 1, 0, 0, 5, true, true},
      {"pointing back, turning away: K 1.0 within 1.05", &lane, 1, -0.05, 1, 5, true, true},
      {"pointing away 1 degree: K 1.06 over 0.97", &lane, -1, 0, 0, 5, true, false},
      {"pointing away, turning back hard: K 0.70 within 0.97", &lane, -1, 0.3, -1, 5, true, true},
      {"pointing away, turning back a little: K 1.0 over 0.97", &lane, -1, 0.05, -1, 5, true, false},
      {"no yaw at 12 m/s", &lane, 1, 0, 0, 12, true, false},
      {"no yaw, strict", &lane, 1, 0, 0, 5, false, false},
      {"a lane shorter than 3.5 m: extrapolated", &short_lane, 1, 0, 0, 5, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruckMotion t = truck_at(1.0, -1.0, c.degrees, c.speed);
    t.yaw_known = true;
    // Positive yaw turns left like the heading, while the steering input in these cases has the
    // opposite sign: 0.3 goes with -1.
    t.yaw_rate = c.yaw_rate;
    t.steering_input = c.steering;
    EXPECT_EQ(check_returning_to_lane(*c.lanes, 0.01, t, 1.0, c.tolerant), c.yes);
  }
}

TEST(ReturningToLane, BrokenChainAnswersNo) {
  // The first lane ends at z -20 and the next starts at -25. The truck at z -10 looks just 3.5 m
  // ahead and would not reach the gap, so the answer shows that the chain as a whole has to join.
  // The same truck on the joined lanes below returns.
  const std::vector<LaneCurve> gap{north_lane(0, 0), north_lane(0, -25)};
  TruckMotion t = truck_at(1.0, -10, 1, 5);
  t.yaw_known = true;
  EXPECT_FALSE(check_returning_to_lane(gap, 0.5, t, 1.0, true));
  const std::vector<LaneCurve> joined{north_lane(0, 0), north_lane(0, -20)};
  EXPECT_TRUE(check_returning_to_lane(joined, 0.5, t, 1.0, true));
}

}  // namespace
}  // namespace drovara::native::itinerary
