#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "drive/brake_response.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::braking {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;

// A truck's longitudinal answer as the tests drive it: a service brake of `full` m/s² reached
// through a dead time and a first-order build-up, a grade, and a fixed drag.
struct TestTruck {
  double full = 6.0;
  double dead_s = 0.15;
  double build_s = 0.35;
  double grade = 0.0;
  double drag = 0.2;  // m/s²
  double v = 20.0;
  double chamber = 0;
  std::deque<double> line;  // pedals on their way through the dead time
  double step(double pedal, double dt) {
    line.push_back(pedal);
    const auto held = static_cast<std::size_t>(std::lround(dead_s / dt));
    double arrived = 0;
    if (line.size() > held) {
      arrived = line.front();
      line.pop_front();
    }
    chamber += (arrived - chamber) * (build_s > 0 ? std::min(dt / build_s, 1.0) : 1.0);
    const double accel = -(full * chamber + drag + kGravity * grade);
    v = std::max(v + accel * dt, 0.0);
    return accel;
  }
};

TestTruck truck(double full, double dead_s, double build_s, double grade, double drag) {
  TestTruck t;
  t.full = full;
  t.dead_s = dead_s;
  t.build_s = build_s;
  t.grade = grade;
  t.drag = drag;
  return t;
}

// Drives the truck for `seconds` asking `wanted` m/s² and returns the deceleration it gave at the
// end, after letting it learn while coasting and on an earlier application.
double achieved_after_learning(TestTruck truck_in, double wanted, double seconds) {
  TestTruck truck = truck_in;
  BrakeResponse r;
  const double dt = 0.05;
  double pedal = 0, accel = 0, asked = 0;
  const auto run = [&](double want, double s) {
    for (double t = 0; t < s; t += dt) {
      observe(r, {dt, truck.v, accel, truck.grade, pedal, 0.0, asked});
      asked = want;
      pedal = pedal_for(r, want, truck.grade);
      accel = truck.step(pedal, dt);
    }
  };
  run(0.0, 2.0);
  run(wanted, 2.0);
  run(0.0, 1.0);
  truck.v = 20.0;
  run(wanted, seconds);
  return -accel;
}

TEST(BrakeResponse, GivesTheAskedDecelerationOnEveryTruck) {
  struct Case {
    const char* what;
    TestTruck truck;
  };
  const Case cases[] = {
      {"laden truck, air brakes", truck(6.0, 0.15, 0.35, 0.0, 0.2)},
      {"light truck, instant brakes", truck(8.0, 0.0, 0.0, 0.0, 0.1)},
      {"weak brakes", truck(3.5, 0.15, 0.5, 0.0, 0.2)},
      {"6 % descent", truck(6.0, 0.15, 0.35, -0.06, 0.2)},
      {"6 % climb", truck(6.0, 0.15, 0.35, 0.06, 0.2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(achieved_after_learning(c.truck, 2.5, 4.0), 2.5, 0.25);
  }
}

TEST(BrakeResponse, LearnsTheFullPedalDecelerationAndTheGrade) {
  TestTruck truck = braking::truck(4.0, 0.15, 0.35, -0.05, 0.2);
  BrakeResponse r;
  const double dt = 0.05;
  double pedal = 0, accel = 0;
  for (double t = 0; t < 2.0; t += dt) {
    observe(r, {dt, truck.v, accel, truck.grade, pedal, 0.0, 0.0});
    accel = truck.step(pedal, dt);
  }
  EXPECT_NEAR(r.other_decel, 0.2, 0.05);  // the grade's share is not the truck's own
  pedal = 0.5;
  for (double t = 0; t < 4.0; t += dt) {
    observe(r, {dt, truck.v, accel, truck.grade, pedal, 0.0, 0.0});
    accel = truck.step(pedal, dt);
  }
  EXPECT_NEAR(r.full_pedal_decel, 4.0, 0.3);
}

TEST(BrakeResponse, AsksForNoPedalWhereTheGradeOrTheOtherBrakesDoIt) {
  BrakeResponse r;
  r.full_pedal_decel = 5.0;
  EXPECT_EQ(pedal_for(r, 0.5, 0.06), 0.0);  // a 6 % climb slows by 0.59 m/s² alone
  EXPECT_NEAR(pedal_for(r, 2.5, 0.0), 0.5, 1e-12);
  EXPECT_NEAR(pedal_for(r, 2.5, -0.06), (2.5 + kGravity * 0.06) / 5.0, 1e-12);
  r.other_decel = 1.0;  // the retarder holds part of it
  EXPECT_NEAR(pedal_for(r, 2.5, 0.0), 0.3, 1e-12);
  EXPECT_EQ(pedal_for(r, 0.0, 0.0), 0.0);
  EXPECT_EQ(pedal_for(r, kNaN, 0.0), 0.0);
  EXPECT_EQ(pedal_for(r, kInf, 0.0), 1.0);
  EXPECT_EQ(pedal_for(r, 20.0, 0.0), 1.0);
}

TEST(BrakeResponse, IgnoresAnObservationThatIsNoNumber) {
  BrakeResponse r;
  observe(r, {0.05, 10.0, kNaN, 0.0, 0.5, 0.0, 0.0});
  observe(r, {0.0, 10.0, -3.0, 0.0, 0.5, 0.0, 0.0});
  EXPECT_FALSE(r.observed);
  EXPECT_EQ(r.full_pedal_decel, kPriorFullPedalDecel);
}

TEST(StopDecel, EndsShortOfTheStopOnceTheBrakesHaveBuiltUp) {
  struct Case {
    double v, distance, short_m, delay, want;
  };
  const Case cases[] = {
      {11.0, 35.5, 1.2, 0.5, 121.0 / (2.0 * (35.5 - 1.2 - 5.5))},
      {11.0, 35.5, 1.2, 0.0, 121.0 / (2.0 * 34.3)},
      {0.0, 10.0, 1.2, 0.5, 0.0},
      {10.0, 5.0, 1.2, 0.5, kInf},  // too close for any brake
      {2.0, 10.0, 1.2, 0.5, kStopFloorDecel},  // ahead of the stop: no letting go
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(stop_decel(c.v, c.distance, c.short_m, c.delay), c.want);
}

TEST(OverspeedDecel, AsksInProportionWithinTheLimit) {
  struct Case {
    double v, cap, limit, want;
  };
  const Case cases[] = {
      {20.0, 18.0, 0.6, 2.88},  // 1.44 per m/s
      {20.0, 15.0, 0.6, 4.8},   // 0.6 of the full 8 m/s²
      {15.0, 18.0, 0.6, 0.0},
      {20.0, kNaN, 0.6, 0.0},
      {20.0, 15.0, kInf, 7.2},
      {20.0, 15.0, -0.1, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(overspeed_decel(c.v, c.cap, c.limit), c.want, 1e-9);
}

TEST(GradeOfPitch, ReadsTheRoadsRise) {
  EXPECT_NEAR(grade_of_pitch(std::atan(0.065) / (2.0 * 3.141592653589793)), 0.065, 1e-12);
  EXPECT_EQ(grade_of_pitch(kNaN), 0.0);
}

}  // namespace
}  // namespace drovara::drive::braking
