// Whole scenario drives through the closed loop: the stand-in game lays out the scenario's world
// in its memory, the controller reads it as it reads the game. The waits only bound a broken
// loop (the machine may be loaded); the outcomes asserted do not depend on its speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "closed_loop_rig.hpp"
#include "loop_reading_wait.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"
#include <iostream>

namespace drovara::tools {
namespace {

using namespace std::chrono_literals;

class ScenarioDrive : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in game lays out its world's memory on Linux only";
#endif
  }
  void start(const std::string& scenario) {
    LoopGame game;
    game.scenario = std::filesystem::path(DROVARA_SCENARIO_DIR) / (scenario + ".json");
    auto started = ClosedLoopRig::start({DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH},
                                        dir.path() / "loop", game);
    ASSERT_TRUE(started) << started.error().message;
    rig = std::move(*started);
  }
  void TearDown() override {
    if (rig) rig->stop();
  }
  bool until(std::chrono::seconds bound, const std::function<bool(const LoopReading&)>& done,
             const std::function<void(const LoopReading&)>& each = {}) {
    return test::read_loop_until(*rig, last, bound, done, each);
  }
  // The stand-in game's own count of the truck's contacts.
  int contacts() const {
    std::ifstream in(rig->work_dir() / "game.out");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("contact ", 0) == 0) ++n;
    }
    return n;
  }
  std::string describe() const {
    return "speed " + std::to_string(last.speed_kmh) + " km/h, mode " + last.mode + ", state " + last.assistance +
           ", gps " + last.gps_state + "; files in " + rig->work_dir().string();
  }

  testing::TempDir dir;
  std::unique_ptr<ClosedLoopRig> rig;
  LoopReading last;
};

// A straight street with a light red for the game's first 35 s, its stop line 70 m ahead of the
// truck: the truck comes up to speed, stops short of the line, holds with the parking brake,
// and drives on when the light turns green.
TEST_F(ScenarioDrive, StopsAtARedLightAndGoesOnGreen) {
  start("red_light");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(30.0));
  ASSERT_TRUE(rig->controller().set_feature("red_light_stop", true));
  double fastest = 0;
  const auto watch = [&](const LoopReading& r) { fastest = std::max(fastest, r.speed_kmh); };
  ASSERT_TRUE(until(120s, [&](const LoopReading& r) { return fastest > 20.0 && r.speed_kmh < 0.3; }, watch))
      << describe();
  // Nothing else stands on the street: the hold is the light's.
  EXPECT_EQ(last.mode, "hold") << describe();
  EXPECT_LT(fastest, 33.0) << describe();
  // The stop line is 90 m down the street (toward -z); the tractor reaches 5.5 m ahead of its
  // rear axle. Stopped short of it, within a lenient 10 m.
  const double front = -last.pos_z + 5.5;
  EXPECT_LT(front, 90.0) << "past the stop line; " << describe();
  EXPECT_GT(front, 80.0) << "far short of the stop line; " << describe();
  EXPECT_TRUE(last.engaged) << describe();

  // Green from 35 s of the game's time: the truck goes again and keeps going.
  ASSERT_TRUE(until(120s, [](const LoopReading& r) { return r.speed_kmh > 15.0; })) << describe();
  EXPECT_FALSE(last.parking_brake) << describe();
  EXPECT_TRUE(last.engaged) << describe();
  EXPECT_EQ(contacts(), 0);
}

// A 2.5 m box stands in the street's lane 110 m ahead of the truck: on the route the guard sees
// it in the game's physics scene and stops the truck short of it, with the stop's word, and the
// truck never touches it.
TEST_F(ScenarioDrive, TheGuardStopsTheTruckBeforeABoxInTheLane) {
  start("obstacle");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig->drive_at(40.0, true));
  double fastest = 0;
  const auto watch = [&](const LoopReading& r) {
    fastest = std::max(fastest, r.speed_kmh);
    static bool shown = false;
    if (!shown && r.pos_z < -80) {
      shown = true;
      auto c = rig->controller().collision_reload_capture();
      if (c) std::cerr << "CAPTURE " << c->dump() << "\n";
    }
    std::cerr << r.speed_kmh << " " << r.pos_z << " " << r.gps_state << " " << rig->controller().status().value("gps_static_obstacle", util::Json()).dump() << "\n";
  };
  ASSERT_TRUE(until(120s, [&](const LoopReading& r) { return fastest > 20.0 && r.speed_kmh < 0.3; }, watch))
      << describe();
  EXPECT_EQ(contacts(), 0);
}

}  // namespace
}  // namespace drovara::tools
