// The autopilot closes the loop on the simulated truck: engaged over its service on speed
// control with a set speed it brings the truck to that speed, hands over to the game's cruise
// control and holds it, brakes for the speed limiter, and stops and holds at a standstill when a
// lead vehicle stands right ahead. Every bound is generous: the programs run in real time on a
// machine that may be loaded, so the waits bound a broken loop, not a slow one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "closed_loop_rig.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::tools {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kNotBuiltYet = "the in-process controller is not available in this build yet";

class ClosedLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ClosedLoopRig::start({DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH},
                                        dir.path() / "loop");
    if (!started && started.error().message.find(kNotBuiltYet) != std::string::npos) {
      GTEST_SKIP() << "this build has no in-process controller to host";
    }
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
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (!rig->running()) {
        ADD_FAILURE() << "a program of the loop ended; see " << rig->work_dir();
        return false;
      }
      if (auto r = rig->read()) {
        last = *r;
        if (each) each(last);
        if (done(last)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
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
  ASSERT_TRUE(rig->drive_at(60.0));

  // Up to the set speed, then on the game's cruise control.
  ASSERT_TRUE(until(120s, [](const LoopReading& r) {
    return r.engaged && r.cruise_kmh > 0 && std::fabs(r.speed_kmh - 60.0) < 3.0;
  })) << describe();
  EXPECT_EQ(last.target_kmh, 60.0);

  // Held there without oscillating.
  double low = 1e9, high = -1e9;
  until(10s, [](const LoopReading&) { return false; },
        [&](const LoopReading& r) {
          low = std::min(low, r.speed_kmh);
          high = std::max(high, r.speed_kmh);
        });
  EXPECT_GT(low, 55.0) << describe();
  EXPECT_LT(high, 65.0) << describe();
  EXPECT_GT(last.cruise_kmh, 0.0) << "the game's cruise control stays on";
  EXPECT_EQ(last.mode, "cruise");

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

}  // namespace
}  // namespace drovara::tools
