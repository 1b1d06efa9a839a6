// The speed caps on an adopted lane path: the path cap, the brake term, the junction flag and
// what still runs with speed control off.

#include <gmock/gmock.h>

#include <vector>

#include "gps/crossing_fixture.hpp"
#include "gps_section_rig.hpp"
#include "law_rig.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kInf;
using drovara::test::kT0;

// The speed caps on plain structs: the frame, the tick's traffic snapshot, the adopted path, the
// section's memory and settings. The published crossing verdict is carried on as the glue keeps it.
struct CapsRig {
  shm::TelemetrySnapshot frame = testing::live_frame();
  native::TrafficSnapshot traffic = native::awareness::make_unavailable_snapshot();
  std::vector<native::LaneCurve> lanes{forward_lane(0, 0, 300)};
  config::Features features;
  config::Settings settings;
  SpeedCapsMemory memory;
  std::optional<gps::CrossingResult> last_crossing;
  sections::SpeedCapsOutput out;

  CapsRig() {
    frame.nav_distance_m = 900.0f;
    features.gps_drive = true;
    features.speed_control = true;
    features.curve_speed = false;
    features.auto_blinkers = false;
  }

  // The tick's speed after the request, from a cap of `cap`; the word is the tick's override.
  struct Applied : AppliedSpeed {
    bool path_in_junction = false;
    std::optional<std::string> word_override{};
  };
  Applied caps_on(double now, double path_cap, float speed, double cap,
                  std::optional<std::string> override_before = std::nullopt) {
    frame.speed_ms = speed;
    sections::SpeedCapsInputs in{frame, traffic};
    in.lanes = lanes;
    in.path_cap = path_cap;
    in.now = now;
    in.v = static_cast<double>(speed);
    in.features = features;
    in.incoming_cap = cap;
    in.word_override = override_before.has_value();
    in.last_crossing = last_crossing;
    out = sections::speed_caps(in, memory, settings);
    last_crossing = out.last_crossing;
    Applied a{applied(out.speed, cap)};
    a.path_in_junction = out.path_in_junction;
    a.word_override = out.word_override ? out.word_override : override_before;
    return a;
  }
  Applied caps(double path_cap, float speed, double cap = 30.0) { return caps_on(kT0, path_cap, speed, cap); }
};

TEST(SpeedCaps, ThePathCapLowersTheCapAndBrakesByTheGap) {
  struct Case {
    double path_cap;
    double cap;
    double decel;
  };
  // 1.44 /s x (20 - candidate), at most 0.6 x 8 m/s^2; the term also counts when the cap was
  // already lower.
  const Case cases[] = {{15.0, 15.0, 4.8}, {18.0, 18.0, 2.88}, {kInf, 30.0, 0.0}, {25.0, 25.0, 0.0}};
  for (const Case& c : cases) {
    CapsRig rig;
    auto t = rig.caps(c.path_cap, 20.0f);
    EXPECT_EQ(t.cap, c.cap) << c.path_cap;
    EXPECT_NEAR(t.decel_demand, c.decel, 1e-9) << c.path_cap;
    if (c.cap < 30.0) {
      EXPECT_EQ(t.cap_reason, "junction_approach") << c.path_cap;
    }
  }
  CapsRig lower;
  auto t = lower.caps(18.0, 20.0f, 10.0);
  EXPECT_EQ(t.cap, 10.0);
  EXPECT_NEAR(t.decel_demand, 2.88, 1e-9);
}

TEST(SpeedCaps, AJunctionLaneMarksThePathInJunction) {
  CapsRig rig;
  rig.lanes[0].tag = "junction";
  auto t = rig.caps(kInf, 10.0f);
  EXPECT_TRUE(t.path_in_junction);
  CapsRig second;
  second.lanes.push_back(forward_lane(0, -300, 50));
  second.lanes[1].junction = true;
  EXPECT_TRUE(second.caps(kInf, 10.0f).path_in_junction);
  CapsRig none;
  none.lanes.clear();
  EXPECT_FALSE(none.caps(kInf, 10.0f).path_in_junction);
}

TEST(SpeedCaps, WithoutSpeedControlOnlyThePreviewRuns) {
  CapsRig rig;
  rig.features.speed_control = false;
  auto t = rig.caps(5.0, 20.0f);
  EXPECT_EQ(t.cap, 30.0);
  EXPECT_EQ(t.brake_demand, 0.0);
  ASSERT_TRUE(rig.out.preview_geometry);
  EXPECT_FALSE(rig.out.preview_geometry->points.empty());
}

// The glue runs the obstacle verdicts on the path too, and keeps the preview for the status.
TEST(SpeedCaps, TheGlueRunsTheObstacleVerdictsAndKeepsThePreview) {
  GpsSectionRig rig;
  rig.features.speed_control = false;
  rig.frame.speed_ms = 20.0f;
  auto t = rig.context(kT0);
  GpsTick tick;
  const std::vector<native::LaneCurve> lanes{forward_lane(0, 0, 300)};
  autopilot::speed_caps(rig.state, t->ctx, tick, AdoptedPath{lanes, 0.0, 5.0, false});
  EXPECT_EQ(t->ctx.cap, 30.0);
  EXPECT_EQ(rig.guard->scans, 1);
  EXPECT_TRUE(tick.caps_ran);
  ASSERT_TRUE(rig.state.step.gps_section.preview_geometry);
  EXPECT_FALSE(rig.state.step.gps_section.preview_geometry->points.empty());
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
  Applied caps_at(double now, std::optional<native::TrafficVehicle> car,
                  std::optional<std::string> override_before = std::nullopt) {
    std::vector<native::TrafficVehicle> cars;
    if (car) cars.push_back(*car);
    traffic = cf::traffic_with(cars);
    return caps_on(now, kInf, 10.0f, 30.0, std::move(override_before));
  }
};

// Whether the tick's crossing line was said and starts so.
bool said(const CapsRig& rig, std::string_view starting) {
  return rig.out.log_line && rig.out.log_line->rfind(std::string("GPS crossing decision: ") + std::string(starting), 0) == 0;
}

TEST(SpeedCapsCrossing, ACrossingCarCapsTheApproachAndNamesTheWord) {
  CrossingRig rig;
  auto t = rig.caps_at(kT0, cf::crossing_car(), std::string("CHECK OBSTACLE"));
  ASSERT_TRUE(rig.last_crossing);
  const gps::CrossingResult& c = *rig.last_crossing;
  EXPECT_EQ(t.word_override, c.state);  // replaces the earlier override
  EXPECT_EQ(t.cap, std::min(30.0, c.cap_ms));
  EXPECT_EQ(t.cap_reason, "cross_traffic");
  EXPECT_GE(t.brake_demand, c.brake);
  EXPECT_EQ(t.stop_requested, c.cap_ms <= 0.5);
}

TEST(SpeedCapsCrossing, TheDecisionStaysPublishedForThreeTenthsOfASecond) {
  CrossingRig rig;
  rig.caps_at(kT0, cf::crossing_car());
  ASSERT_TRUE(rig.last_crossing);
  EXPECT_TRUE(said(rig, "Some("));  // at once: nothing was published before
  // The road beyond the junction: nothing to judge, the decision is kept a moment.
  rig.lanes = {cf::straight_lane(0, 0, 90, 0)};
  rig.caps_at(kT0 + 0.29, std::nullopt);
  EXPECT_TRUE(rig.last_crossing);
  EXPECT_FALSE(said(rig, "None"));
  rig.caps_at(kT0 + 0.31, std::nullopt);
  EXPECT_FALSE(rig.last_crossing);
  EXPECT_TRUE(said(rig, "None"));
  rig.caps_at(kT0 + 0.4, std::nullopt);
  EXPECT_FALSE(rig.out.log_line);  // nothing published, nothing said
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
    EXPECT_EQ(t.cap_reason, "physical_obstacle") << c.z;
    EXPECT_EQ(t.stop_requested, c.stop) << c.z;
    EXPECT_EQ(t.word_override == std::optional<std::string>("OBSTACLE STOP"), c.stop) << c.z;
    if (c.stop) {
      EXPECT_LE(t.cap, 0.5) << c.z;
      EXPECT_GE(t.brake_demand, 0.4) << c.z;  // held at a standstill
    }
  }
}

TEST(SpeedCapsStationary, TheStopWordDoesNotReplaceAnEarlierOverride) {
  CapsRig rig;
  native::TrafficSnapshot snapshot;
  snapshot.status = "available";
  snapshot.parked = std::vector<native::TrafficVehicle>{standing_car(-9)};
  rig.traffic = snapshot;
  auto t = rig.caps_on(kT0, kInf, 0.0f, 30.0, std::string("CHECK OBSTACLE"));
  EXPECT_TRUE(t.stop_requested);
  EXPECT_EQ(t.word_override, "CHECK OBSTACLE");
}

}  // namespace
}  // namespace drovara::drive::test
