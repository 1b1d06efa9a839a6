// The brake the independent braking step asks for while the driver drives, case by case.

#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <limits>

#include "controller_fixture.hpp"
#include "fake_traffic.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

// One row of the table: a speed, a scene to set up and the brake expected from a single tick.
struct BrakeCase {
  const char* name;
  double speed_kmh;
  // Runs before the tick and may change the state, the fake traffic and the frame itself.
  std::function<void(AutopilotState&, FakeTraffic&, shm::TelemetrySnapshot&)> arrange;
  double brake;  // 0: the step does not brake
  bool red;      // braking counts as red braking
};

class BrakingTest : public TrafficControllerTest {
 protected:
  void SetUp() override {
    TrafficControllerTest::SetUp();
    start(true, false);
  }
  // Each call takes the next frame number, so successive ticks get distinct frames. The speed goes
  // through a float, which is why the tests compare with a tolerance.
  shm::TelemetrySnapshot frame_at(double speed_kmh) {
    auto f = dt::live_frame(++frame_no);
    f.speed_ms = static_cast<float>(speed_kmh / 3.6);
    return f;
  }
  // Gives the brake of the newest axes write, provided there were more than `from` writes. Passing
  // the count taken before a tick keeps an older write from being mistaken for that tick's answer.
  // Empty means no new write, or a last write that leaves the brake alone.
  std::optional<double> brake_written(std::size_t from) {
    const auto axes = link->axes_written();
    if (axes.size() <= from) return std::nullopt;
    return axes.back().brake;
  }

  std::uint32_t frame_no = 0;
};

class IndependentBraking : public BrakingTest, public ::testing::WithParamInterface<BrakeCase> {};

TEST_P(IndependentBraking, BrakeForTheCase) {
  const auto& c = GetParam();
  auto frame = frame_at(c.speed_kmh);
  ap->with_state([&](AutopilotState& s) { c.arrange(s, *traffic, frame); });
  ASSERT_TRUE(tick(*ap, frame, kT0));
  const auto brake = brake_written(0);
  if (c.brake == 0) {
    // No braking means no brake value at all, not a brake of zero.
    EXPECT_FALSE(brake) << *brake;
  } else {
    ASSERT_TRUE(brake);
    EXPECT_NEAR(*brake, c.brake, 5e-3);
    // Braking also writes a zero throttle, so the two cannot work against each other.
    EXPECT_EQ(link->axes_written().back().throttle, 0.0);
  }
  ap->with_state([&](AutopilotState& s) {
    EXPECT_EQ(s.braking.independent_braking_active, c.brake > 0);
    EXPECT_EQ(s.braking.independent_braking.red_braking, c.red);
  });
}

// The light's id is fixed as "L"; the parking brake case relies on it when it sets up a hold for
// the same light.
void red_at(FakeTraffic& t, double distance_m, const char* state = "red") { t.set_light("L", state, distance_m); }
// Leaves the red light or the lead vehicle as the one possible cause of braking.
void no_limiter(AutopilotState& s) { s.features.speed_limiter = false; }
void set_truck_flag(shm::TelemetrySnapshot& f, const char* name) { f.truck_flags |= 1u << *shm::truck_flag_bit(name); }

// The limiter asks 0.25 per m/s over 100 km/h plus 0.15, up to 0.8: at 105 that is 1.39 * 0.25 +
// 0.15 = 0.497. A red light asks v * v / (2 * (distance - 8)) as deceleration, then 0.23 of it
// plus 0.12. At 70 km/h and 60 m that is 378 / 104 = 3.64 m/s^2 and a brake of 0.956. At 50 km/h
// it is 1.85 m/s^2, too little to start a truck braking but enough for a coach.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndependentBraking,
    ::testing::Values(
        BrakeCase{"LimiterAt105", 105, [](auto&, auto&, auto&) {}, 5 / 3.6 * 0.25 + 0.15, false},
        BrakeCase{"LimiterCapsAt0_8", 140, [](auto&, auto&, auto&) {}, 0.8, false},
        BrakeCase{"BelowTheLimit", 99, [](auto&, auto&, auto&) {}, 0, false},
        BrakeCase{"LimiterOff", 105, [](AutopilotState& s, auto&, auto&) { no_limiter(s); }, 0, false},
        BrakeCase{"RedLight60mAt70", 70,
                  [](AutopilotState& s, FakeTraffic& t, auto&) {
                    no_limiter(s);
                    red_at(t, 60);
                  },
                  0.956, true},
        BrakeCase{"RedAmberCounts", 70,
                  [](AutopilotState& s, FakeTraffic& t, auto&) {
                    no_limiter(s);
                    red_at(t, 60, "red-amber");
                  },
                  0.956, true},
        BrakeCase{"GreenDoesNot", 70,
                  [](AutopilotState& s, FakeTraffic& t, auto&) {
                    no_limiter(s);
                    red_at(t, 60, "green");
                  },
                  0, false},
        BrakeCase{"FarRedLightNotYet", 50,
                  [](AutopilotState& s, FakeTraffic& t, auto&) {
                    no_limiter(s);
                    red_at(t, 60);
                  },
                  0, false},
        BrakeCase{"CoachBrakesEarlier", 50,
                  [](AutopilotState& s, FakeTraffic& t, shm::TelemetrySnapshot& f) {
                    no_limiter(s);
                    red_at(t, 60);
                    f.truck_id = "vehicle.SETRA_s516";
                  },
                  (50 / 3.6) * (50 / 3.6) / 104 * 0.23 + 0.12, true},
        BrakeCase{"CoachTowingIsATruck", 50,
                  [](AutopilotState& s, FakeTraffic& t, shm::TelemetrySnapshot& f) {
                    no_limiter(s);
                    red_at(t, 60);
                    f.truck_id = "vehicle.setra";
                    set_truck_flag(f, "trailer_connected");
                  },
                  0, false},
        BrakeCase{"WithinTheStopMargin", 36,
                  [](AutopilotState& s, FakeTraffic& t, auto&) {
                    no_limiter(s);
                    // 7 m is inside the 8 m margin, where the distance left to stop in would be
                    // negative, so the brake is full.
                    red_at(t, 7);
                  },
                  1.0, true},
        BrakeCase{"Reversing", 10,
                  [](AutopilotState&, FakeTraffic& t, shm::TelemetrySnapshot& f) {
                    red_at(t, 7);
                    // Reverse gear takes the red light out of play; the limiter is still on, but
                    // 10 km/h is far below it.
                    f.gear_displayed = -1;
                  },
                  0, false},
        BrakeCase{"ReversingStillLimited", 105,
                  [](AutopilotState&, FakeTraffic& t, shm::TelemetrySnapshot& f) {
                    red_at(t, 7);
                    // The same light is ignored again, so the brake comes from the limiter and
                    // does not count as red braking.
                    f.gear_displayed = -1;
                  },
                  5 / 3.6 * 0.25 + 0.15, false},
        BrakeCase{"RollingBackwards", -1,
                  [](AutopilotState&, FakeTraffic& t, auto&) { red_at(t, 7); }, 0, false},
        BrakeCase{"LeadVehicle", 50,
                  [](AutopilotState& s, FakeTraffic& t, auto&) {
                    no_limiter(s);
                    // The lead's demand is passed on unchanged, and braking for a lead counts as
                    // red braking too.
                    t.lead_brake = 0.3;
                  },
                  0.3, true},
        BrakeCase{"NaNLeadGivesTheLightBrake", 36,
                  [](AutopilotState& s, FakeTraffic& t, auto&) {
                    no_limiter(s);
                    red_at(t, 7);
                    // A NaN from the lead follower must not swallow the light's own demand of 1.0.
                    t.lead_brake = std::numeric_limits<double>::quiet_NaN();
                  },
                  1.0, true},
        BrakeCase{"DriversParkingBrakeHolds", 0,
                  [](AutopilotState& s, FakeTraffic& t, shm::TelemetrySnapshot& f) {
                    red_at(t, 5);
                    set_truck_flag(f, "parking_brake");
                    s.features.signal_handbrake = true;
                    // Sets up a hold already in progress for this light and session. With the
                    // driver's parking brake on, the step still adds no brake of its own.
                    s.step.red_light_hold.state = 3;
                    s.step.red_light_hold.light_id = "L";
                    s.step.red_light_hold.scope = autopilot::session_scope_of(f);
                  },
                  0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrakingTest, HysteresisKeepsBrakingOnceStarted) {
  ASSERT_TRUE(tick(*ap, frame_at(105), kT0));
  // 98.5 is under the limit, where a fresh start would not brake. Braking that is already on
  // continues with the base 0.15, as there is no excess speed to add.
  ASSERT_TRUE(tick(*ap, frame_at(98.5), kT0 + 0.05));
  EXPECT_NEAR(*brake_written(0), 0.15, 1e-6);
  // 97.9 falls below the point where braking ends, and the controls are released exactly once.
  ASSERT_TRUE(tick(*ap, frame_at(97.9), kT0 + 0.1));
  EXPECT_FALSE(ap->with_state([](AutopilotState& s) { return s.braking.independent_braking_active; }));
  EXPECT_EQ(link->release_calls(), 1);

  // Red light: once braking, down to 0.52 of the reference deceleration.
  ap->with_state([](AutopilotState& s) { s.features.speed_limiter = false; });
  traffic->set_light("L", "red", 60);
  // 3.64 m/s^2 at 70 km/h is above the reference 3.10, so this tick starts the red braking that
  // the next one has to keep up.
  ASSERT_TRUE(tick(*ap, frame_at(70), kT0 + 0.2));
  // Counted here so that the check below accepts a brake from the 55 km/h tick and not the one
  // just written.
  const std::size_t writes = link->axes_written().size();
  const double v = 55 / 3.6;  // needs 2.24 m/s^2: below the reference 3.10, above 0.52 of it
  ASSERT_TRUE(tick(*ap, frame_at(55), kT0 + 0.25));
  // 2.24 m/s^2 gives 2.24 * 0.23 + 0.12, about 0.64; 0.52 of the reference is 1.61, so braking
  // goes on.
  EXPECT_NEAR(*brake_written(writes), v * v / 104 * 0.23 + 0.12, 1e-3);
}

// The follower is asked on a tick even when nothing brakes, and the request it last received shows
// which gaps were used.
TEST_F(BrakingTest, LeadFollowerIsAskedWithTheSettings) {
  ap->with_state([](AutopilotState& s) {
    s.settings.queue_gap_m = 4;
    s.settings.acc_time_gap_s = 1.5;
    s.settings.acc_min_gap_m = 6;
  });
  ASSERT_TRUE(tick(*ap, frame_at(50), kT0));
  ASSERT_TRUE(traffic->last_request);
  EXPECT_DOUBLE_EQ(traffic->last_request->queue_gap_m, 4);
  EXPECT_DOUBLE_EQ(traffic->last_request->time_gap_s, 1.5);
  EXPECT_DOUBLE_EQ(traffic->last_request->min_gap_m, 6);
  EXPECT_DOUBLE_EQ(traffic->last_request->distance_m, 37);
  EXPECT_NEAR(traffic->last_request->speed_ms, 50 / 3.6, 1e-5);

  auto coach = frame_at(50);
  coach.truck_id = "bus_city";
  // Another vehicle releases everything and needs a deliberate re-arm before braking resumes.
  ASSERT_TRUE(tick(*ap, coach, kT0 + 0.05));
  // Cleared by hand in place of the driver's re-arm; the tick before it has already taken in the
  // new vehicle.
  ap->with_state([](AutopilotState& s) { s.engagement.red_rearm_required = false; });
  ASSERT_TRUE(tick(*ap, coach, kT0 + 0.1));
  // For a coach the request carries 2.8 s and 12 m where the settings say 1.5 s and 6 m, and it
  // looks 105 m ahead instead of 37 m.
  EXPECT_DOUBLE_EQ(traffic->last_request->time_gap_s, 2.8);
  EXPECT_DOUBLE_EQ(traffic->last_request->min_gap_m, 12);
  EXPECT_DOUBLE_EQ(traffic->last_request->distance_m, 105);
}

struct BrakingCruiseCase {
  const char* name;
  double speed_kmh;
  double cruise_kmh;
  bool red_light;
  int taps;  // over two seconds of braking
};

class CruiseTable : public BrakingTest, public ::testing::WithParamInterface<BrakingCruiseCase> {};

// With the limiter braking, cruise control is tapped off when set to 110, above the 100 limit, and
// left alone at 90. Braking for a red light taps it off even at 5 km/h, below the truck's own 20.
TEST_P(CruiseTable, GameCruiseControlIsTappedOffWhenItWorksAgainstTheBrake) {
  const auto& c = GetParam();
  if (c.red_light) {
    ap->with_state([](AutopilotState& s) { s.features.speed_limiter = false; });
    // Inside the stop margin, so the step brakes even at 20 km/h.
    traffic->set_light("L", "red", 7);
  }
  // 40 ticks of 0.05 s make the two seconds. Cruise control stays on in every frame, so the tap is
  // repeated, but two taps in 40 ticks show that it is spaced out.
  for (int i = 0; i < 40; ++i) {
    auto f = frame_at(c.speed_kmh);
    f.cruise_control_ms = static_cast<float>(c.cruise_kmh / 3.6);
    ASSERT_TRUE(tick(*ap, f, kT0 + i * 0.05));
  }
  const auto w = link->buttons_written();
  // Counts the presses and leaves out the releases, which are written with false.
  EXPECT_EQ(std::count(w.begin(), w.end(), std::make_pair(std::string("cruiectrl"), true)), c.taps);
}

INSTANTIATE_TEST_SUITE_P(Cases, CruiseTable,
                         ::testing::Values(BrakingCruiseCase{"LimiterCruiseAbove", 105, 110, false, 2},
                                           BrakingCruiseCase{"LimiterCruiseBelow", 105, 90, false, 0},
                                           BrakingCruiseCase{"RedLightAnyCruise", 20, 5, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovara::drive::test
