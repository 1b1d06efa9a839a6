// The speed caps on an adopted lane path: the path cap, the brake term, the junction flag and
// what still runs with speed control off.

#include <gmock/gmock.h>

#include <vector>

#include "gps_section_rig.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kInf;
using drovara::test::kT0;

struct CapsRig : GpsSectionRig {
  std::vector<native::LaneCurve> lanes{forward_lane(0, 0, 300)};
  GpsTick tick;

  std::unique_ptr<Tick> caps(double path_cap, float speed, double cap = 30.0) {
    frame.speed_ms = speed;
    auto t = context(kT0, cap);
    tick = GpsTick{};
    autopilot::speed_caps(state, t->ctx, tick, AdoptedPath{lanes, 0.0, path_cap, false});
    return t;
  }
};

TEST(SpeedCaps, ThePathCapLowersTheCapAndBrakesByTheGap) {
  struct Case {
    double path_cap;
    double cap;
    double brake;
  };
  // 0.18 x (20 - candidate), at most 0.6; the term also counts when the cap was already lower.
  const Case cases[] = {{15.0, 15.0, 0.6}, {18.0, 18.0, 0.36}, {kInf, 30.0, 0.0}, {25.0, 25.0, 0.0}};
  for (const Case& c : cases) {
    CapsRig rig;
    auto t = rig.caps(c.path_cap, 20.0f);
    EXPECT_EQ(t->ctx.cap, c.cap) << c.path_cap;
    EXPECT_NEAR(t->ctx.brake_demand, c.brake, 1e-9) << c.path_cap;
    if (c.cap < 30.0) {
      EXPECT_EQ(t->ctx.cap_reason, "junction_approach") << c.path_cap;
    }
  }
  CapsRig lower;
  auto t = lower.caps(18.0, 20.0f, 10.0);
  EXPECT_EQ(t->ctx.cap, 10.0);
  EXPECT_NEAR(t->ctx.brake_demand, 0.36, 1e-9);
}

TEST(SpeedCaps, AJunctionLaneMarksThePathInJunction) {
  CapsRig rig;
  rig.lanes[0].tag = "junction";
  auto t = rig.caps(kInf, 10.0f);
  EXPECT_TRUE(t->ctx.flags.path_in_junction);
  CapsRig second;
  second.lanes.push_back(forward_lane(0, -300, 50));
  second.lanes[1].junction = true;
  EXPECT_TRUE(second.caps(kInf, 10.0f)->ctx.flags.path_in_junction);
  CapsRig none;
  none.lanes.clear();
  EXPECT_FALSE(none.caps(kInf, 10.0f)->ctx.flags.path_in_junction);
}

TEST(SpeedCaps, WithoutSpeedControlOnlyTheObstacleVerdictsAndThePreviewRun) {
  CapsRig rig;
  rig.features.speed_control = false;
  auto t = rig.caps(5.0, 20.0f);
  EXPECT_EQ(t->ctx.cap, 30.0);
  EXPECT_EQ(t->ctx.brake_demand, 0.0);
  EXPECT_EQ(rig.guard->scans, 1);
  ASSERT_TRUE(rig.state.gps_section.preview_geometry);
  EXPECT_FALSE(rig.state.gps_section.preview_geometry->points.empty());
}

}  // namespace
}  // namespace drovara::drive::test
