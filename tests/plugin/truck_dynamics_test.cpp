// The stand-in game's heavy truck against what a laden rig does on the road: how long it takes to
// 80 km/h, that a descent pulls it on and a climb holds it back, how its air brakes build up, what
// its engine brake and each retarder step hold, and that the game's cruise control never brakes.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "truck_dynamics.hpp"

namespace drovara {
namespace {

using tools::HeavyTruck;
using tools::HeavyTruckFigures;
using tools::HeavyTruckInputs;

// One frame at 60 Hz, in seconds. All steps here use it, so elapsed times come out in whole
// frames.
constexpr double kDt = 1.0 / 60;

// Takes tonnes where the figures hold kilograms: 27 becomes 27000. The other figures keep their
// defaults, which the expected ranges below rest on.
HeavyTruckFigures rig(double mass_t) {
  HeavyTruckFigures f;
  f.mass_kg = mass_t * 1000;
  return f;
}

// Steps until `done` or the time is up; the game seconds it took.
template <class Done>
double run(HeavyTruck& truck, const HeavyTruckInputs& in, double seconds, Done done) {
  double t = 0;
  // The condition is tested before each step, so a truck that already meets it is left untouched
  // and 0 comes back. A condition that is always false runs the whole time.
  while (t < seconds && !done(truck)) {
    truck.step(in, kDt);
    t += kDt;
  }
  return t;
}

TEST(HeavyTruck, ReachesEightyOnTheLevelInTheTimeALadenRigNeeds) {
  struct Case {
    double mass_t;
    double lo_s, hi_s;
  };
  // The 120 s cap on the loop lies above both upper limits, so a truck that never reaches 80 km/h
  // fails the time check instead of looping for ever.
  for (const Case c : {Case{27, 35, 55}, Case{40, 45, 70}}) {
    HeavyTruck truck(rig(c.mass_t));
    HeavyTruckInputs in;
    in.throttle = 1;
    int shifts = 0;
    double t = 0;
    bool was_shifting = false;
    while (t < 120 && truck.speed() < 80 / 3.6) {
      truck.step(in, kDt);
      t += kDt;
      // Counts only the frame on which a shift begins; a shift that lasts several frames would
      // otherwise be counted once for each of them.
      if (truck.shifting() && !was_shifting) ++shifts;
      was_shifting = truck.shifting();
    }
    EXPECT_GE(t, c.lo_s) << c.mass_t << " t";
    EXPECT_LE(t, c.hi_s) << c.mass_t << " t";
    // Each gear in turn, each shift a cut in the drive.
    EXPECT_GE(shifts, 8) << c.mass_t << " t";
    EXPECT_GE(truck.gear(), 10) << c.mass_t << " t";
    EXPECT_GT(truck.rpm(), 1000) << c.mass_t << " t";
    EXPECT_LT(truck.rpm(), 2000) << c.mass_t << " t";
  }
}

TEST(HeavyTruck, AShiftCutsTheDrive) {
  HeavyTruck truck(rig(27));
  HeavyTruckInputs in;
  in.throttle = 1;
  // Stops at the first frame that reports a shift. The 30 s is only a limit, and the assertion
  // after it tells a shift from a timeout.
  run(truck, in, 30, [](const HeavyTruck& t) { return t.shifting(); });
  ASSERT_TRUE(truck.shifting());
  // One more step, so that the forces read next were worked out with the shift already under way.
  // The throttle is still full, so the zero drive comes from the shift alone.
  truck.step(in, kDt);
  EXPECT_EQ(truck.forces().drive, 0);
  EXPECT_LT(truck.acceleration(), 0);
}

TEST(HeavyTruck, GradesPullItOnDownhillAndHoldItBackUphill) {
  // A light rig has the power to climb 6 % at 60 km/h; a laden one has not.
  struct Case {
    double mass_t;
    double grade;
    double throttle;
    bool gains;
  };
  // A negative grade is a descent. The descents run with the throttle closed, so the slope alone
  // must bring 60 km/h above 75; the climbs run at full throttle and must still fall below 58.
  for (const Case c : {Case{10, -0.06, 0, true}, Case{27, -0.06, 0, true}, Case{44, -0.06, 0, true},
                       Case{27, 0.06, 1, false}, Case{44, 0.06, 1, false}}) {
    HeavyTruck truck(rig(c.mass_t));
    truck.set_speed(60 / 3.6);
    HeavyTruckInputs in;
    in.grade = c.grade;
    in.throttle = c.throttle;
    run(truck, in, 30, [](const HeavyTruck&) { return false; });
    if (c.gains) EXPECT_GT(truck.speed(), 75 / 3.6) << c.mass_t << " t, grade " << c.grade;
    else EXPECT_LT(truck.speed(), 58 / 3.6) << c.mass_t << " t, grade " << c.grade;
  }
}

TEST(HeavyTruck, TheServiceBrakeBuildsUpThroughItsDeadTime) {
  struct Case {
    double after_s;
    double lo, hi;  // m/s^2 of deceleration
  };
  for (const double mass_t : {27.0, 40.0}) {
    // The three moments fall in the dead time, where little more than coasting drag may show, in
    // the build-up, and near full braking. The same limits hold for both masses.
    for (const Case c : {Case{0.1, 0.0, 0.5}, Case{0.5, 3.0, 4.8}, Case{1.5, 5.5, 6.6}}) {
      HeavyTruck truck(rig(mass_t));
      truck.set_speed(80 / 3.6);
      HeavyTruckInputs in;
      in.brake = 1;
      // The tiny amount taken off keeps rounding in the summed frame times from adding a frame:
      // 0.1 s is meant to be 6 steps, not 7.
      run(truck, in, c.after_s - 1e-9, [](const HeavyTruck&) { return false; });
      EXPECT_GE(-truck.acceleration(), c.lo) << mass_t << " t after " << c.after_s << " s";
      EXPECT_LE(-truck.acceleration(), c.hi) << mass_t << " t after " << c.after_s << " s";
    }
  }
}

TEST(HeavyTruck, PulsingTheBrakeUsesAirFasterThanTheCompressorMakesIt) {
  HeavyTruck truck(rig(27));
  truck.set_speed(80 / 3.6);
  const double full = truck.brake_air_psi();
  HeavyTruckInputs in;
  for (int pulse = 0; pulse < 10; ++pulse) {
    in.brake = 1;
    run(truck, in, 0.6, [](const HeavyTruck&) { return false; });
    in.brake = 0;
    run(truck, in, 0.6, [](const HeavyTruck&) { return false; });
  }
  const double low = truck.brake_air_psi();
  EXPECT_LT(low, full - 20);
  // The brake demand is still 0 from the last pulse, so this minute only refills the air.
  run(truck, in, 60, [](const HeavyTruck&) { return false; });
  EXPECT_GT(truck.brake_air_psi(), low + 20);
}

TEST(HeavyTruck, TheEngineBrakeAndEachRetarderStepHoldAtEighty) {
  // Decelerations at 80 km/h on the level, 40 t, throttle closed.
  const auto decel = [](int retarder, bool engine_brake) {
    // A new truck for each reading, so that no speed, retarder step or engine brake carries over
    // from the one before.
    HeavyTruck truck(rig(40));
    truck.set_speed(80 / 3.6);
    for (int i = 0; i < retarder; ++i) truck.retarder_up();
    truck.hold_engine_brake(engine_brake);
    HeavyTruckInputs in;
    run(truck, in, 1.5, [](const HeavyTruck&) { return false; });
    return -truck.acceleration();
  };
  const double coasting = decel(0, false);
  EXPECT_GT(coasting, 0.05);
  EXPECT_LT(coasting, 0.3);
  EXPECT_GT(decel(0, true), coasting + 0.2);
  double previous = coasting;
  // The step count comes from the default figures, which the rig above also uses. Each step must
  // add more than 0.05 m/s^2 to the one below it, so two steps of equal force would fail.
  for (int level = 1; level <= HeavyTruckFigures{}.retarder_steps; ++level) {
    const double d = decel(level, false);
    EXPECT_GT(d, previous + 0.05) << "retarder " << level;
    previous = d;
  }
  // All of it together holds a laden rig on a long descent, as a driver uses it.
  EXPECT_GT(decel(5, true), 0.75);
  EXPECT_LT(decel(5, true), 2.0);
}

TEST(HeavyTruck, TheRetarderFadesAtLowSpeed) {
  HeavyTruck truck(rig(27));
  // The steps are selected once and kept through the speed changes below, so only speed can alter
  // the force.
  for (int i = 0; i < 5; ++i) truck.retarder_up();
  truck.set_speed(60 / 3.6);
  truck.step({}, kDt);
  const double fast = truck.forces().retarder;
  truck.set_speed(10 / 3.6);
  truck.step({}, kDt);
  const double slow = truck.forces().retarder;
  truck.set_speed(3 / 3.6);
  truck.step({}, kDt);
  EXPECT_GT(fast, 2 * slow);
  EXPECT_EQ(truck.forces().retarder, 0);
  // The retarder already stands at its top step, so one more press must leave it at 5. Likewise
  // the seven presses down from 5 must stop at 0, not below.
  truck.retarder_up();
  EXPECT_EQ(truck.retarder_level(), 5);
  for (int i = 0; i < 7; ++i) truck.retarder_down();
  EXPECT_EQ(truck.retarder_level(), 0);
}

TEST(HeavyTruck, TheGamesCruiseControlHoldsTheLevelAndGainsSpeedDownhill) {
  struct Case {
    double grade;
    double lo_kmh, hi_kmh;
  };
  // On the descent the set speed stays 80 km/h, so at least 88 shows that the slope overruns it.
  // The 200 is only a loose ceiling.
  for (const Case c : {Case{0, 79, 81}, Case{-0.06, 88, 200}}) {
    HeavyTruck truck(rig(40));
    truck.set_speed(80 / 3.6);
    HeavyTruckInputs in;
    in.cruise = true;
    in.cruise_speed = 80 / 3.6;
    in.grade = c.grade;
    run(truck, in, 40, [](const HeavyTruck&) { return false; });
    EXPECT_GE(truck.speed() * 3.6, c.lo_kmh) << "grade " << c.grade;
    EXPECT_LE(truck.speed() * 3.6, c.hi_kmh) << "grade " << c.grade;
    EXPECT_EQ(truck.forces().service_brake, 0);
  }
}

TEST(HeavyTruck, StandingOnTheBrakeOrTheParkingBrakeItStays) {
  HeavyTruck truck(rig(44));
  HeavyTruckInputs in;
  in.grade = -0.08;
  in.parking_brake = true;
  run(truck, in, 5, [](const HeavyTruck&) { return false; });
  EXPECT_EQ(truck.speed(), 0);
  in.parking_brake = false;
  run(truck, in, 2, [](const HeavyTruck&) { return false; });
  EXPECT_GT(truck.speed(), 0.5);  // released on a descent, it rolls
}

TEST(HeavyTruck, FiguresOutsideAPhysicalRangeAreRefused) {
  struct Case {
    // A plain function pointer, which lambdas without captures convert to, so that a row can be
    // recognised by comparing pointers in the loop below.
    void (*set)(HeavyTruckFigures&);
    const char* message;
  };
  const Case cases[] = {
      {[](HeavyTruckFigures& f) { f.mass_kg = 9'000; }, "mass_t must be 10 to 44, not 9"},
      {[](HeavyTruckFigures& f) { f.mass_kg = 50'000; }, "mass_t must be 10 to 44, not 50"},
      {[](HeavyTruckFigures& f) { f.power_kw = 90; }, "power_kw must be 150 to 600, not 90"},
      {[](HeavyTruckFigures& f) { f.brake_decel = 12; }, "brake_decel must be 3 to 8, not 12"},
      {[](HeavyTruckFigures& f) { f.brake_dead_time_s = -0.1; }, "brake_dead_time_s must be 0 to 0.6, not -0.1"},
      {[](HeavyTruckFigures& f) { f.retarder_steps = 9; }, "retarder_steps must be 0 to 8, not 9"},
      {[](HeavyTruckFigures& f) { f.tractor_kg = 9'000; }, "mass_t must be at least 13 for this rig, its tractor and trailer empty"},
  };
  for (const auto& c : cases) {
    HeavyTruckFigures f = rig(27);
    // The last row needs a mass inside 10 to 44 t but under the 13 t its heavier tractor calls
    // for; at 27 t that message could not arise. The index ties this line to the order of the
    // table.
    if (c.set == cases[6].set) f.mass_kg = 12'000;
    c.set(f);
    const auto checked = tools::check_figures(f);
    // Asserted rather than expected, because the error read on the next line exists only when the
    // figures were refused.
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message, c.message);
  }
  // Both ends of the mass range are allowed: 10 and 44 t pass, where 9 and 50 were refused above.
  EXPECT_TRUE(tools::check_figures(rig(10)));
  EXPECT_TRUE(tools::check_figures(rig(44)));
}

}  // namespace
}  // namespace drovara
