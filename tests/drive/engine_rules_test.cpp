/*
 * Checks when the engine rules end a control step early and which ignition input they press. Each
 * test sets flags on the rig's frame, asks engine_standby or engine_start for a decision, and has
 * carry_out() apply its actions to the rig's actuator, whose presses and events are then compared.
 * The returned bool is the decision's end_step: true means the rest of the tick is skipped.
 * Standby depends on the EngineMemory kept between calls, so the order of calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/longitudinal_control.hpp"
#include "law_rig.hpp"

namespace drovara::drive::test {
namespace {

using Strings = std::vector<std::string>;

class EngineTest : public ::testing::Test {
 protected:
  // Starts with the engine running, so that a test's first standby() sees a running engine and a
  // later false flag counts as a new stop.
  EngineTest() { set_flag(rig.frame, "engine_enabled", true); }
  bool standby() { return carry_out(1000, sections::engine_standby(rig.inputs(1000, features), memory)); }
  bool start(double at, bool at_service_stop = false) {
    return carry_out(at, sections::engine_start(rig.inputs(at, features), at_service_stop));
  }
  // Applies the actions at the same time the decision was made for, because the actuator's press
  // intervals are measured from it.
  bool carry_out(double at, const EngineDecision& d) {
    rig.actuator.apply(at, d.actions);
    return d.end_step;
  }

  LawRig rig;
  EngineMemory memory;
  config::Features features;
};

TEST_F(EngineTest, StandbyOncePerEngineStopWithoutAutoEngine) {
  features.auto_engine = false;
  EXPECT_FALSE(standby());
  set_flag(rig.frame, "engine_enabled", false);
  // Only the change from running to stopped ends the step. The running tick in between re-arms
  // this, which is why two stops give exactly two events.
  EXPECT_TRUE(standby());
  EXPECT_FALSE(standby()) << "later ticks run the whole step";
  EXPECT_FALSE(start(1000.1)) << "without auto_engine nothing starts the engine";
  set_flag(rig.frame, "engine_enabled", true);
  EXPECT_FALSE(standby());
  set_flag(rig.frame, "engine_enabled", false);
  EXPECT_TRUE(standby()) << "the next stop stands by again";
  EXPECT_EQ(rig.events(), (Strings{"engine off - waiting in standby", "engine off - waiting in standby"}));
  EXPECT_TRUE(rig.presses().empty());
}

TEST_F(EngineTest, AFrameWithoutTheEngineFlagNeverStandsBy) {
  features.auto_engine = false;
  standby();
  set_flag(rig.frame, "engine_enabled", false);
  // The flag is false and also marked missing. A false value the game did not supply must not be
  // taken for a stopped engine.
  testing::mark_missing(rig.frame, "engine_enabled");
  EXPECT_FALSE(standby());
  EXPECT_TRUE(rig.events().empty());
}

TEST_F(EngineTest, AutoEngineStandsByWithoutAMessageAndCranksUntilTheEngineRuns) {
  standby();
  set_flag(rig.frame, "engine_enabled", false);
  set_flag(rig.frame, "electric_enabled", true);
  EXPECT_FALSE(standby());
  // The 110 ticks run from 1000.05 to 1005.5. With 2.5 s between presses, cranking falls at about
  // 1000.05, 1002.55 and 1005.05, which makes three; a fourth would be due only after the loop.
  // Every tick ends the step, whether or not it pressed.
  for (int i = 1; i <= 110; ++i) {
    rig.release_held();  // the hold ends long before the next press is due
    EXPECT_TRUE(start(1000 + 0.05 * i));
  }
  EXPECT_EQ(rig.presses(), (Strings{"ignitionstrt", "ignitionstrt", "ignitionstrt"}));  // at most every 2.5 s
  EXPECT_EQ(rig.events(), (Strings{"starting engine", "starting engine", "starting engine"}));
  set_flag(rig.frame, "engine_enabled", true);
  EXPECT_FALSE(start(1006));
}

TEST_F(EngineTest, ElectricsOffSwitchesTheIgnitionOnQuietly) {
  set_flag(rig.frame, "engine_enabled", false);
  set_flag(rig.frame, "electric_enabled", false);
  EXPECT_TRUE(start(1000));
  // Without electrics the starter is not tried yet: this tick only switches the ignition on and,
  // unlike cranking, logs no event.
  EXPECT_EQ(rig.presses(), Strings{"ignitionon"});
  EXPECT_TRUE(rig.events().empty());
}

TEST_F(EngineTest, ArrivedAtAServiceStopTheEngineSwitchedOffStaysOff) {
  // The driver switched it off to refuel or rest, as the arrival prompt asks.
  set_flag(rig.frame, "engine_enabled", false);
  // Neither the starter nor the ignition may be pressed, so both electrics states are tried.
  for (const bool electrics : {true, false}) {
    set_flag(rig.frame, "electric_enabled", electrics);
    EXPECT_TRUE(start(1000, true)) << "the controls stay neutral";
  }
  EXPECT_TRUE(rig.presses().empty());
  EXPECT_TRUE(rig.events().empty());
  // Refuelled or rested, the stop is done and the engine is started again.
  set_flag(rig.frame, "electric_enabled", true);
  EXPECT_TRUE(start(1001, false));
  EXPECT_EQ(rig.presses(), Strings{"ignitionstrt"});
}

TEST_F(EngineTest, ARefusedPressStillEndsTheTick) {
  set_flag(rig.frame, "engine_enabled", false);
  set_flag(rig.frame, "electric_enabled", true);
  // The actuator now refuses presses. The step must end all the same, and no "starting engine" may
  // be logged for a press that never happened.
  rig.actuator.buttons = false;
  EXPECT_TRUE(start(1000));
  EXPECT_TRUE(rig.presses().empty());
  EXPECT_TRUE(rig.events().empty());
}

}  // namespace
}  // namespace drovara::drive::test
