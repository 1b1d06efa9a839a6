#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/longitudinal_control.hpp"
#include "section_rig.hpp"

namespace drovara::drive::test {
namespace {

using Strings = std::vector<std::string>;

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { set_flag(rig.frame, "engine_enabled", true); }
  std::optional<util::Status> standby(double at) { return engine::standby(rig.state, memory, features, rig.frame, at); }
  std::optional<util::Status> start(double at) { return engine::start(rig.state, features, rig.frame, at); }
  bool neutral_sent() const {
    const auto axes = rig.link->axes_written();
    return !axes.empty() && axes.back().steer == 0.0 && axes.back().throttle == 0.0 && axes.back().brake == 0.0 &&
           !axes.back().clutch;
  }

  SectionRig rig;
  EngineMemory memory;
  config::Features features;
};

TEST_F(EngineTest, StandbyOncePerEngineStopWithoutAutoEngine) {
  features.auto_engine = false;
  EXPECT_FALSE(standby(1000));
  set_flag(rig.frame, "engine_enabled", false);
  const auto ended = standby(1000.05);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->has_value());
  EXPECT_TRUE(neutral_sent());
  EXPECT_EQ(*rig.state.last_throttle_cmd, 0.0);
  EXPECT_FALSE(standby(1000.1)) << "later ticks run the whole step";
  EXPECT_FALSE(start(1000.1)) << "without auto_engine nothing starts the engine";
  EXPECT_EQ(rig.events(), Strings{"engine off - waiting in standby"});
  EXPECT_TRUE(rig.presses().empty());
}

TEST_F(EngineTest, EndingTicksReturnTheLinkError) {
  features.auto_engine = false;
  standby(1000);
  set_flag(rig.frame, "engine_enabled", false);
  rig.link->set_controls_error(shm::ShmError{shm::ShmErrorKind::Unavailable, "link down"});
  const auto ended = standby(1000.05);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value());
  features.auto_engine = true;
  const auto started = start(1000.1);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->has_value());
}

TEST_F(EngineTest, AFrameWithoutTheEngineFlagNeverStandsBy) {
  features.auto_engine = false;
  standby(1000);
  set_flag(rig.frame, "engine_enabled", false);
  testing::mark_missing(rig.frame, "engine_enabled");
  EXPECT_FALSE(standby(1000.05));
  EXPECT_TRUE(rig.events().empty());
}

TEST_F(EngineTest, AutoEngineStandsByWithoutAMessageAndStartsTheEngine) {
  standby(1000);
  set_flag(rig.frame, "engine_enabled", false);
  set_flag(rig.frame, "electric_enabled", true);
  EXPECT_FALSE(standby(1000.05));
  Strings presses;
  for (int i = 1; i <= 110; ++i) {
    rig.release_held();  // the hold ends long before the next press is due
    const auto ended = start(1000 + 0.05 * i);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(neutral_sent());
  }
  EXPECT_EQ(rig.presses(), (Strings{"ignitionstrt", "ignitionstrt", "ignitionstrt"}));  // at most every 2.5 s
  EXPECT_EQ(rig.events(), (Strings{"starting engine", "starting engine", "starting engine"}));
}

TEST_F(EngineTest, ElectricsOffSwitchesTheIgnitionOnQuietly) {
  set_flag(rig.frame, "engine_enabled", false);
  ASSERT_TRUE(start(1000));
  EXPECT_EQ(rig.presses(), Strings{"ignitionon"});
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(neutral_sent());
}

TEST_F(EngineTest, ARunningEngineLetsTheStepGoOn) { EXPECT_FALSE(start(1000)); }

}  // namespace
}  // namespace drovara::drive::test
