// The autopilot closes the loop on the simulated truck: engaged over its service on speed
// control with a set speed it brings the truck to that speed, hands over to the game's cruise
// control with a set speed within 1 km/h of its own, holds it without oscillating, steps the set
// speed with the game's cruise step to a new target, brakes for the speed limiter, and stops and
// holds at a standstill when a lead vehicle stands right ahead. The waits are generous: the
// programs run in real time on a machine that may be loaded, so they bound a broken loop, not a
// slow one; the bounds on the speed are tight, as the loop's outcome does not depend on the load.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "closed_loop_rig.hpp"
#include "loop_reading_wait.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::tools {
namespace {

using namespace std::chrono_literals;

// The speed over a stretch of readings.
struct Stretch {
  double low = 1e9, high = -1e9;
  double cruise_low = 1e9, cruise_high = -1e9;
  int off_cruise = 0;  // readings with the game's cruise control off or the mode not "cruise"
  void add(const LoopReading& r) {
    low = std::min(low, r.speed_kmh);
    high = std::max(high, r.speed_kmh);
    cruise_low = std::min(cruise_low, r.cruise_kmh);
    cruise_high = std::max(cruise_high, r.cruise_kmh);
    if (r.cruise_kmh <= 0 || r.mode != "cruise") ++off_cruise;
  }
};

class ClosedLoop : public ::testing::Test {
 protected:
  // The game's cruise step in km/h.
  void start(double cruise_step_kmh) {
    auto started = ClosedLoopRig::start({DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH},
                                        dir.path() / "loop", LoopGame{cruise_step_kmh});
    ASSERT_TRUE(started) << started.error().message;
    rig = std::move(*started);
  }
  void TearDown() override {
    if (rig) rig->stop();
  }

  // Reads the loop every 100 ms until `done` holds for a reading, for at most `bound`; `each`
  // sees every reading. The last reading is kept in `last`.
  bool until(std::chrono::seconds bound, const std::function<bool(const LoopReading&)>& done,
             const std::function<void(const LoopReading&)>& each = {}) {
    return test::read_loop_until(*rig, last, bound, done, each);
  }
  // Waits until the truck goes at the game's cruise set speed for the target, then checks that
  // the set speed is within `set_within_kmh` of the target and that ten seconds on it stay
  // within `set_within_kmh` of the target and 0.3 km/h of each other, with the set speed
  // untouched: no step presses back and forth, no engaging again.
  void expect_settled_on_cruise(double target_kmh, double set_within_kmh) {
    ASSERT_TRUE(until(120s, [&](const LoopReading& r) {
      return r.engaged && r.target_kmh && std::fabs(*r.target_kmh - target_kmh) < 0.05 && r.cruise_kmh > 0 &&
             r.mode == "cruise" && std::fabs(r.speed_kmh - r.cruise_kmh) < 0.2 &&
             std::fabs(r.cruise_kmh - target_kmh) < set_within_kmh + 4.0;
    })) << describe();
    EXPECT_LT(std::fabs(last.cruise_kmh - target_kmh), set_within_kmh) << describe();
    Stretch held;
    until(10s, [](const LoopReading&) { return false; }, [&](const LoopReading& r) { held.add(r); });
    EXPECT_GT(held.low, target_kmh - set_within_kmh) << describe();
    EXPECT_LT(held.high, target_kmh + set_within_kmh) << describe();
    EXPECT_LT(held.high - held.low, 0.3) << "the speed oscillates; " << describe();
    EXPECT_EQ(held.cruise_high, held.cruise_low) << "the set speed moves; " << describe();
    EXPECT_EQ(held.off_cruise, 0) << describe();
  }
  void set_speed(double kmh) {
    util::Json set = util::Json::object();
    set["manual_speed_kmh"] = kmh;
    ASSERT_TRUE(rig->controller().update_settings(set, false));
  }

  std::string describe() const {
    return "speed " + std::to_string(last.speed_kmh) + " km/h, cruise " + std::to_string(last.cruise_kmh) +
           " km/h, mode " + last.mode + ", state " + last.assistance;
  }

  testing::TempDir dir;
  std::unique_ptr<ClosedLoopRig> rig;
  LoopReading last;
};

TEST_F(ClosedLoop, HoldsTheSetSpeedOnCruiseBrakesForTheLimiterAndStopsForALeadVehicle) {
  start(5.0);  // the game's default step
  ASSERT_TRUE(rig->drive_at(60.0));

  // Up to the set speed on the throttle, then on the game's cruise control set within 1 km/h.
  expect_settled_on_cruise(60.0, 1.0);
  if (HasFatalFailure()) return;

  // A higher set speed: the set speed steps up to within half a step (2.5 km/h) of it.
  set_speed(68.0);
  expect_settled_on_cruise(68.0, 2.6);
  if (HasFatalFailure()) return;

  // A limit below the set speed: the limiter brakes the truck down under it.
  util::Json limit = util::Json::object();
  limit["limiter_kmh"] = 40.0;
  ASSERT_TRUE(rig->controller().update_settings(limit, false));
  ASSERT_TRUE(rig->controller().set_feature("speed_limiter", true));
  bool limiter_braked = false;
  ASSERT_TRUE(until(
      90s, [](const LoopReading& r) { return r.speed_kmh < 41.0; },
      [&](const LoopReading& r) { limiter_braked = limiter_braked || r.limiter_braking; }))
      << describe();
  EXPECT_TRUE(limiter_braked);
  double limited_high = -1e9;
  until(5s, [](const LoopReading&) { return false; },
        [&](const LoopReading& r) { limited_high = std::max(limited_high, r.speed_kmh); });
  EXPECT_LT(limited_high, 42.0) << describe();

  // A lead vehicle standing 5 m ahead, reported while it stands: the truck stops, holds and
  // sets the parking brake.
  ASSERT_TRUE(rig->controller().set_feature("adaptive_speed", true));
  const auto report = [this](const LoopReading&) { (void)rig->controller().report_lead(5.0, 0.0); };
  ASSERT_TRUE(until(
      90s, [](const LoopReading& r) { return r.speed_kmh < 0.5 && r.parking_brake; }, report))
      << describe();
  double stopped_high = -1e9;
  until(5s, [](const LoopReading&) { return false; },
        [&](const LoopReading& r) {
          report(r);
          stopped_high = std::max(stopped_high, r.speed_kmh);
        });
  EXPECT_LT(stopped_high, 0.5) << describe();
  EXPECT_TRUE(last.engaged);
}

TEST_F(ClosedLoop, SettlesOnAGameCruiseStepOfOneMetrePerSecond) {
  start(3.6);
  ASSERT_TRUE(rig->drive_at(90.0));
  expect_settled_on_cruise(90.0, 1.0);
  if (HasFatalFailure()) return;
  // Steps of 3.6 km/h leave at most half of one, 1.8 km/h.
  set_speed(97.0);
  expect_settled_on_cruise(97.0, 1.9);
}

// Heading hold with GPS drive off on a truck that pulls to one side: the hold captures the
// heading the truck stands at and keeps it within a small band at 60 km/h.
TEST_F(ClosedLoop, HeadingHoldKeepsAPullingTruckOnItsHeading) {
  LoopGame game;
  game.steering_bias = 0.02;  // unheld, about 2.9 degrees a second of turn at 60 km/h
  auto started = ClosedLoopRig::start({DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH},
                                      dir.path() / "loop", game);
  ASSERT_TRUE(started) << started.error().message;
  rig = std::move(*started);
  const auto standing = rig->read_truck();
  ASSERT_TRUE(standing) << standing.error().message;
  ASSERT_LT(standing->speed_kmh, 0.5);  // standing, the pull does not turn the truck
  const double captured = standing->heading;
  ASSERT_TRUE(rig->drive_at(60.0));
  ASSERT_TRUE(rig->controller().set_feature("heading_hold", true));

  double worst = 0;  // turns off the captured heading, wrapped
  const auto track = [&](const LoopReading& r) {
    const double d = r.heading - captured;
    worst = std::max(worst, std::fabs(d - std::round(d)));
  };
  ASSERT_TRUE(until(
      120s, [](const LoopReading& r) { return r.speed_kmh > 59.0 && r.heading_hold_active; }, track))
      << describe() << ", worst " << worst;
  // Ten seconds at speed: the error settles near bias / 7 = 0.003 turns (1 degree).
  worst = 0;
  until(10s, [](const LoopReading&) { return false; }, track);
  EXPECT_LT(worst, 0.006) << describe();
  EXPECT_TRUE(last.heading_hold_active) << "the hold let go; " << describe();
  EXPECT_GT(last.speed_kmh, 55.0) << describe();
  EXPECT_TRUE(last.engaged);
}

}  // namespace
}  // namespace drovara::tools
