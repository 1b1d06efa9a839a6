// The per-tick crossing decision: the hold after "CHECK TRAFFIC", the commitment memory and its
// chain, the junction lane identity; and the launch acceleration learned from full-throttle
// launches.

#include <gtest/gtest.h>

#include <vector>

#include "crossing_fixture.hpp"
#include "gps/cross_traffic.hpp"

namespace drovara::gps::cross_traffic {
namespace {

using namespace crossing_fixture;

// The truck inside a junction: lane 0 is a 20 m open junction lane, the next one too, then road.
std::vector<native::LaneCurve> inside_junction(std::optional<double> height = 0.0) {
  return {junction_lane(straight_lane(0, 0, 20, 0, height), true), junction_lane(straight_lane(20, 0, 40, 0, height), true),
          straight_lane(40, 0, 90, 0, height)};
}

shm::TelemetrySnapshot truck_on(double t0, double speed, std::uint64_t session = 7) {
  auto t = truck_at(20 * t0, speed);
  t.session_id = session;
  return t;
}

// Crossing north at x = 30; lane-matched, so windows count inside the start junction.
native::TrafficVehicle junction_car(double z, bool vertical_speed = true) {
  auto v = moving_car(30, z, 0, 1, 10);
  v.junction_flag = 1;
  if (!vertical_speed) v.vertical_speed.reset();
  return v;
}

native::TrafficSnapshot cars(std::vector<native::TrafficVehicle> list) { return traffic_with(std::move(list)); }

const native::TrafficSnapshot& no_traffic() {
  static const native::TrafficSnapshot s = traffic_with(std::vector<native::TrafficVehicle>{});
  return s;
}

std::optional<CrossingResult> tick(CrossingMemory& m, const native::TrafficSnapshot& traffic,
                                   const std::vector<native::LaneCurve>& lanes, double t0, double now,
                                   double speed = 3.0, std::uint64_t session = 7) {
  return update_crossing(m, traffic, lanes, t0, truck_on(t0, speed, session), now, 20.0, std::nullopt, std::nullopt);
}

// Tick 1 at t0 0.40: an unverified conflict at the sample 20 m ahead.
CrossingResult check_traffic(CrossingMemory& m, const std::vector<native::LaneCurve>& lanes) {
  const auto r = tick(m, cars({junction_car(-30.05, false)}), lanes, 0.40, 100.0);
  EXPECT_TRUE(r);
  EXPECT_EQ(r->state, "CHECK TRAFFIC");
  EXPECT_EQ(r->reason, "predicted_overlap");
  return *r;
}

TEST(CrossingHold, ConfirmsClearForHalfASecond) {
  const auto lanes = inside_junction();
  CrossingMemory m;
  const CrossingResult held = check_traffic(m, lanes);
  // 0.1 s later, 1 m further along the 20 m lane, nothing in sight.
  const auto r = tick(m, no_traffic(), lanes, 0.45, 100.1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "CHECK TRAFFIC");
  EXPECT_EQ(r->reason, "confirming_clear");
  EXPECT_NEAR(r->stop_distance_m, held.stop_distance_m - 1.0, 1e-9);
  EXPECT_LE(r->cap_ms, held.cap_ms);
  EXPECT_EQ(r->npc_window_s, held.npc_window_s);
  EXPECT_EQ(r->player_window_s, held.player_window_s);
  EXPECT_EQ(r->conflict_distance_m, held.conflict_distance_m);
  // Still within 0.5 s of the verdict.
  EXPECT_TRUE(tick(m, no_traffic(), lanes, 0.46, 100.49));
  // Then it has passed, and the hold is gone for good.
  EXPECT_FALSE(tick(m, no_traffic(), lanes, 0.47, 100.5));
  EXPECT_FALSE(m.hold.key);
}

TEST(CrossingHold, EndsOnAnotherLaneTimeGoingBackOrT0MovingBack) {
  const auto lanes = inside_junction();
  struct Case {
    const char* name;
    std::vector<native::LaneCurve> lanes;
    double t0, now;
    std::uint64_t session;
  };
  auto other = lanes;
  other[0].geometry.end.z += 0.5;
  for (const Case& c : {Case{"other_lane", other, 0.45, 100.1, 7}, Case{"t0_back", lanes, 0.39, 100.1, 7},
                        Case{"time_back", lanes, 0.45, 99.9, 7}, Case{"other_session", lanes, 0.45, 100.1, 8}}) {
    SCOPED_TRACE(c.name);
    CrossingMemory m;
    check_traffic(m, lanes);
    EXPECT_FALSE(tick(m, no_traffic(), c.lanes, c.t0, c.now, 3.0, c.session));
    EXPECT_FALSE(m.hold.key);
  }
}

TEST(CrossingHold, VerifiedConflictClearsTheHold) {
  const auto lanes = inside_junction();
  CrossingMemory m;
  check_traffic(m, lanes);
  const auto r = tick(m, cars({junction_car(-30.05)}), lanes, 0.42, 100.05);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "CROSS TRAFFIC");
  EXPECT_FALSE(m.hold.key);
  EXPECT_FALSE(tick(m, no_traffic(), lanes, 0.43, 100.1));
}

TEST(CrossingHold, EmptyLaneListLeavesTheMemory) {
  const auto lanes = inside_junction();
  CrossingMemory m;
  check_traffic(m, lanes);
  ASSERT_TRUE(m.hold.key);
  m.commitment.key = JunctionLaneKey{lanes[0], 7, 4242};
  EXPECT_FALSE(tick(m, no_traffic(), {}, 0.45, 100.1));
  EXPECT_TRUE(m.hold.key);
  EXPECT_TRUE(m.commitment.key);
}

TEST(CrossingCommitment, RefreshedForALateWindowAndClearedForAnImminentOne) {
  // At 5 m/s the commit horizon is 3.5 s.
  const auto lanes = inside_junction();
  CrossingMemory m;
  auto r = tick(m, cars({junction_car(-50.05)}), lanes, 0.40, 100.0, 5.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "CROSS TRAFFIC");
  EXPECT_NEAR(r->npc_window_s->first, 4.56, 0.011);
  ASSERT_TRUE(m.commitment.key);
  EXPECT_EQ(m.commitment.chain.size(), 1u);  // the next junction lane; the road ends the chain
  r = tick(m, cars({junction_car(-22.05)}), lanes, 0.41, 100.05, 5.0);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->npc_window_s->first, 1.76, 0.011);
  EXPECT_FALSE(m.commitment.key);
  EXPECT_TRUE(m.commitment.chain.empty());
}

TEST(CrossingCommitment, CommittedTruckIgnoresLateCrossersThroughTheChain) {
  const auto lanes = inside_junction();
  const auto late = cars({junction_car(-50.05)});
  CrossingMemory m;
  EXPECT_FALSE(tick(m, no_traffic(), lanes, 0.40, 100.0, 5.0));
  ASSERT_TRUE(m.commitment.key);
  // Moving on along the same lane within 0.5 s: committed, the late window is dropped.
  EXPECT_FALSE(tick(m, late, lanes, 0.42, 100.1, 5.0));
  EXPECT_TRUE(m.commitment.committed);
  // Onto the next junction lane of the chain: still committed.
  const std::vector<native::LaneCurve> next(lanes.begin() + 1, lanes.end());
  EXPECT_FALSE(update_crossing(m, late, next, 0.05, truck_at(21, 5.0), 100.2, 20.0, std::nullopt, std::nullopt));
  EXPECT_TRUE(m.commitment.committed);
  // A fresh memory sees the conflict; so does a truck that waited too long or stands.
  CrossingMemory fresh;
  EXPECT_TRUE(tick(fresh, late, lanes, 0.42, 100.1, 5.0));
  CrossingMemory stale;
  tick(stale, no_traffic(), lanes, 0.40, 100.0, 5.0);
  EXPECT_TRUE(tick(stale, late, lanes, 0.42, 100.6, 5.0));
  CrossingMemory standing;
  tick(standing, no_traffic(), lanes, 0.40, 100.0, 0.2);
  EXPECT_TRUE(tick(standing, late, lanes, 0.40, 100.1, 0.2));
}

TEST(JunctionLaneKeys, AnotherSessionOrProcessNeverMatches) {
  const auto lane = inside_junction()[0];
  const JunctionLaneKey a{lane, 7, 4242};
  EXPECT_TRUE(same_junction_lane(a, a, false));
  for (const JunctionLaneKey& b : {JunctionLaneKey{lane, 8, 4242}, JunctionLaneKey{lane, 7, 4243}}) {
    EXPECT_FALSE(same_junction_lane(a, b, false));
    EXPECT_FALSE(same_junction_lane(a, b, true));
  }
}

TEST(JunctionLaneKeys, StandardHandlesOfEitherKindMatch) {
  // A 20 m chord with a length field of 20.3 m: a third of either is standard.
  auto a = straight_lane(0, 0, 20, 0);
  a.tag = "junction";
  a.length = 20.3;
  auto b = a;
  b.geometry.start_handle = {20.3 / 3.0, 0};
  EXPECT_TRUE(is_standard_handle(a, 20.0 / 3.0));
  EXPECT_TRUE(is_standard_handle(b, 20.3 / 3.0));
  EXPECT_FALSE(is_standard_handle(b, 7.0));
  EXPECT_TRUE(same_junction_lane({a, 1, 2}, {b, 1, 2}, false));
  b.geometry.start_handle = {7.0, 0};
  EXPECT_FALSE(same_junction_lane({a, 1, 2}, {b, 1, 2}, false));
  // Standard lengths pointing another way do not match.
  b.geometry.start_handle = {20.3 / 3.0 * std::cos(0.01), 20.3 / 3.0 * std::sin(0.01)};
  EXPECT_FALSE(same_junction_lane({a, 1, 2}, {b, 1, 2}, false));
}

TEST(JunctionLaneKeys, LooseModeAcceptsAClassChangeOnAnExemptOpenLane) {
  auto a = junction_lane(straight_lane(0, 0, 20, 0), true);
  a.cross_check = true;
  a.nav_class = 4u;
  auto b = a;
  b.nav_class = 10u;
  EXPECT_FALSE(same_junction_lane({a, 1, 2}, {b, 1, 2}, false));
  EXPECT_TRUE(same_junction_lane({a, 1, 2}, {b, 1, 2}, true));
  b.nav_class = 3u;
  EXPECT_FALSE(same_junction_lane({a, 1, 2}, {b, 1, 2}, true));
  // Geometry and heights within 2 mm, scalars within 1e-4.
  b = a;
  b.geometry.end.x += 0.0015;
  b.geometry.end_handle.x += 0.00005;
  EXPECT_TRUE(same_junction_lane({a, 1, 2}, {b, 1, 2}, false));
  b.geometry.height->end_y += 0.003;
  EXPECT_FALSE(same_junction_lane({a, 1, 2}, {b, 1, 2}, false));
}

// ---- launch acceleration ----

// A linear height profile of the given grade.
native::LaneCurve graded_lane(double x0, double x1, double grade) {
  auto lane = straight_lane(x0, 0, x1, 0);
  const double rise = grade * (x1 - x0);
  lane.geometry.height = shm::LaneHeight{0.0, rise, rise / 3.0, rise / 3.0};
  return lane;
}

shm::TelemetrySnapshot launch_frame(double speed) {
  auto t = truck_at(0, speed);
  t.truck_flags = 1u << *shm::truck_flag_bit("engine_enabled");
  t.truck_id = "scania";
  t.game_id = "eut2";
  return t;
}

struct Launch {
  LaunchAccelEstimator e;
  std::vector<native::LaneCurve> lanes{graded_lane(0, 100, 0.0)};
  double throttle = 1.0;
  double step(double now, double speed) {
    return launch_accel_estimate(e, launch_frame(speed), lanes, 0.1, now, throttle, 0.0);
  }
};

TEST(LaunchAccel, FirstCallKnowsNothing) {
  LaunchAccelEstimator e;
  EXPECT_EQ(launch_accel_estimate(e, launch_frame(0), {}, 0, 0, std::nullopt, std::nullopt), 0.6);
  EXPECT_TRUE(e.signature);
  EXPECT_FALSE(e.estimate);
}

TEST(LaunchAccel, LearnsFromTheTwentyFirstTickOfAFullThrottleLaunch) {
  Launch l;
  for (int k = 0; k < 20; ++k) EXPECT_EQ(l.step(0.1 * k, static_cast<float>(0.1 * k)), 0.6) << k;
  EXPECT_EQ(l.e.samples.size(), 19u);
  EXPECT_NEAR(l.step(2.0, 2.0f), 0.75, 1e-6);
  EXPECT_EQ(l.e.samples.size(), 20u);
  // Throttle 0.79 for one tick ends the launch's samples; the estimate stays.
  l.throttle = 0.79;
  EXPECT_NEAR(l.step(2.1, 2.1f), 0.75, 1e-6);
  EXPECT_TRUE(l.e.samples.empty());
}

TEST(LaunchAccel, ASpeedJumpClearsTheSamples) {
  Launch l;
  for (int k = 0; k < 10; ++k) l.step(0.1 * k, static_cast<float>(0.1 * k));
  EXPECT_EQ(l.e.samples.size(), 9u);
  l.step(1.0, 1.5f);  // 6 m/s² in one tick
  EXPECT_TRUE(l.e.samples.empty());
  // The launch starts over: 20 more steps are needed.
  for (int k = 1; k < 20; ++k) EXPECT_EQ(l.step(1.0 + 0.1 * k, static_cast<float>(1.5 + 0.1 * k)), 0.6);
  EXPECT_NEAR(l.step(3.0, 3.5f), 0.75, 1e-6);
}

TEST(LaunchAccel, SamplingEndsAtEightMetresPerSecond) {
  Launch l;
  for (int k = 0; k < 5; ++k) l.step(0.1 * k, static_cast<float>(7.5 + 0.1 * k));
  EXPECT_EQ(l.e.samples.size(), 4u);
  for (int k = 5; k < 10; ++k) l.step(0.1 * k, static_cast<float>(7.5 + 0.1 * k));
  EXPECT_TRUE(l.e.samples.empty());
  EXPECT_FALSE(l.e.estimate);
}

TEST(LaunchAccel, DroppedWhenTheRoadAheadChangesGrade) {
  // A = 1.6 m/s² on a 0.01 grade: after 13 steps Σdv = 2.08 m/s and the estimate is 1.2.
  Launch l;
  l.lanes = {graded_lane(0, 20, 0.01), graded_lane(20, 60, 0.01)};
  double a = 0;
  for (int k = 0; k <= 13; ++k) a = l.step(0.1 * k, static_cast<float>(0.16 * k));
  EXPECT_NEAR(a, 1.2, 1e-5);
  l.lanes[1] = graded_lane(20, 60, 0.04);
  EXPECT_EQ(l.step(1.4, static_cast<float>(0.16 * 14)), 0.6);
  EXPECT_FALSE(l.e.estimate);
}

TEST(LaunchAccel, ResetsOnAnotherRigAPauseOrAnEngineStop) {
  struct Case {
    const char* name;
    void (*edit)(shm::TelemetrySnapshot&);
  };
  for (const Case& c : {Case{"truck", [](shm::TelemetrySnapshot& t) { t.truck_id = "volvo"; }},
                        Case{"cargo", [](shm::TelemetrySnapshot& t) { t.job_cargo_mass_kg = 1.0f; }},
                        Case{"paused", [](shm::TelemetrySnapshot& t) { t.paused = 1; }},
                        Case{"engine", [](shm::TelemetrySnapshot& t) { t.truck_flags = 0; }},
                        Case{"wear", [](shm::TelemetrySnapshot& t) { t.wear_engine = 0.5f; }}}) {
    SCOPED_TRACE(c.name);
    Launch l;
    for (int k = 0; k <= 20; ++k) l.step(0.1 * k, static_cast<float>(0.1 * k));
    ASSERT_TRUE(l.e.estimate);
    auto frame = launch_frame(2.1f);
    c.edit(frame);
    EXPECT_EQ(launch_accel_estimate(l.e, frame, l.lanes, 0.1, 2.1, 1.0, 0.0), 0.6);
    EXPECT_FALSE(l.e.estimate);
  }
}

TEST(LaunchAccel, ExpiresAfterSixtySeconds) {
  Launch l;
  for (int k = 0; k <= 20; ++k) l.step(0.1 * k, static_cast<float>(0.1 * k));
  l.throttle = 0;
  EXPECT_NEAR(l.step(61.9, 0.0f), 0.75, 1e-6);
  EXPECT_EQ(l.step(62.1, 0.0f), 0.6);
}

}  // namespace
}  // namespace drovara::gps::cross_traffic
