// The speed caps on an adopted lane path: the path cap, the brake term, the junction flag and
// what still runs with speed control off.

#include <gmock/gmock.h>

#include <vector>

#include "gps/crossing_fixture.hpp"
#include "gps_section_rig.hpp"
#include "support/log_capture.hpp"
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

// ---- the crossing decision ---------------------------------------------------------------

namespace cf = gps::crossing_fixture;

// The truck 20 m before the crossing junction of the crossing world, driving east.
struct CrossingRig : CapsRig {
  CrossingRig() {
    lanes = cf::junction_path();
    frame.pos_x = 0.0f;
    frame.pos_z = 0.0f;
    frame.heading = cf::kEastHeading;
    frame.session_id = 7;
  }
  std::unique_ptr<Tick> caps_at(double now, std::optional<native::TrafficVehicle> car,
                                std::optional<std::string> override_before = std::nullopt) {
    frame.speed_ms = 10.0f;
    std::vector<native::TrafficVehicle> cars;
    if (car) cars.push_back(*car);
    traffic = cf::traffic_with(cars);
    auto t = context(now, 30.0);
    tick = GpsTick{};
    tick.word_override = std::move(override_before);
    autopilot::speed_caps(state, t->ctx, tick, AdoptedPath{lanes, 0.0, kInf, false});
    return t;
  }
};

int crossing_lines(const testing::LogCapture& logs, std::string_view starting) {
  int n = 0;
  for (const auto& m : logs.messages(config::LogLevel::info)) {
    if (m.rfind(std::string("GPS crossing decision: ") + std::string(starting), 0) == 0) ++n;
  }
  return n;
}

TEST(SpeedCapsCrossing, ACrossingCarCapsTheApproachAndNamesTheWord) {
  CrossingRig rig;
  auto t = rig.caps_at(kT0, cf::crossing_car(), std::string("CHECK OBSTACLE"));
  ASSERT_TRUE(rig.state.last_crossing);
  const gps::CrossingResult& c = *rig.state.last_crossing;
  EXPECT_EQ(rig.tick.word_override, c.state);  // replaces the earlier override
  EXPECT_EQ(t->ctx.cap, std::min(30.0, c.cap_ms));
  EXPECT_EQ(t->ctx.cap_reason, "cross_traffic");
  EXPECT_GE(t->ctx.brake_demand, c.brake);
  EXPECT_EQ(t->ctx.flags.stop_requested, c.cap_ms <= 0.5);
}

TEST(SpeedCapsCrossing, TheDecisionStaysPublishedForThreeTenthsOfASecond) {
  testing::LogCapture logs;
  CrossingRig rig;
  rig.caps_at(kT0, cf::crossing_car());
  ASSERT_TRUE(rig.state.last_crossing);
  EXPECT_EQ(crossing_lines(logs, "Some("), 1);  // at once: nothing was published before
  // The road beyond the junction: nothing to judge, the decision is kept a moment.
  rig.lanes = {cf::straight_lane(0, 0, 90, 0)};
  rig.caps_at(kT0 + 0.29, std::nullopt);
  EXPECT_TRUE(rig.state.last_crossing);
  EXPECT_EQ(crossing_lines(logs, "None"), 0);
  rig.caps_at(kT0 + 0.31, std::nullopt);
  EXPECT_FALSE(rig.state.last_crossing);
  EXPECT_EQ(crossing_lines(logs, "None"), 1);
  rig.caps_at(kT0 + 0.4, std::nullopt);
  EXPECT_EQ(crossing_lines(logs, "None"), 1);  // nothing published, nothing said
}

// ---- a vehicle standing on the path ---------------------------------------------------------

native::TrafficVehicle standing_car(double z) {
  native::TrafficVehicle v = cf::moving_car(0.0, z, 0.0, -1.0, 0.0);
  v.id = "parked:1";
  v.parked = true;
  return v;
}

TEST(SpeedCapsStationary, AVehicleOnThePathStopsTheTruckOnlyWhenTheFollowSpeedFalls) {
  struct Case {
    double z;      // the standing car's centre, the path runs along -z
    float speed;   // the truck's
    bool stop;
  };
  for (const Case& c : {Case{-30, 0.0f, false}, Case{-9, 0.0f, true}, Case{-30, 15.0f, false}}) {
    CapsRig rig;
    native::TrafficSnapshot snapshot;
    snapshot.status = "available";
    snapshot.parked = std::vector<native::TrafficVehicle>{standing_car(c.z)};
    rig.traffic = snapshot;
    auto t = rig.caps(kInf, c.speed);
    EXPECT_EQ(t->ctx.cap_reason, "physical_obstacle") << c.z;
    EXPECT_EQ(t->ctx.flags.stop_requested, c.stop) << c.z;
    EXPECT_EQ(rig.tick.word_override == std::optional<std::string>("OBSTACLE STOP"), c.stop) << c.z;
    if (c.stop) {
      EXPECT_LE(t->ctx.cap, 0.5) << c.z;
      EXPECT_GE(t->ctx.brake_demand, 0.4) << c.z;  // held at a standstill
    }
  }
}

TEST(SpeedCapsStationary, TheStopWordDoesNotReplaceAnEarlierOverride) {
  CapsRig rig;
  native::TrafficSnapshot snapshot;
  snapshot.status = "available";
  snapshot.parked = std::vector<native::TrafficVehicle>{standing_car(-9)};
  rig.traffic = snapshot;
  rig.frame.speed_ms = 0.0f;
  auto t = rig.context(kT0, 30.0);
  rig.tick = GpsTick{};
  rig.tick.word_override = "CHECK OBSTACLE";
  autopilot::speed_caps(rig.state, t->ctx, rig.tick, AdoptedPath{rig.lanes, 0.0, kInf, false});
  EXPECT_TRUE(t->ctx.flags.stop_requested);
  EXPECT_EQ(rig.tick.word_override, "CHECK OBSTACLE");
}

}  // namespace
}  // namespace drovara::drive::test
