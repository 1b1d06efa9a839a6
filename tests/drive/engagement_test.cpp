// Engaging and disengaging against a real shared section, with the plug-in's side played by
// the test.
#include "controller_fixture.hpp"
#include "platform/process.hpp"
#include "support/plugin_side.hpp"

namespace drovara::drive::test {
namespace {

// Joins a real game link to a shared section that the test publishes itself. The link gets `base`
// as its name and plugin() creates the section `base` plus ".eut2", so a test that never calls
// plugin() has nothing to connect to.
class RealLinkTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // Has to come before the link is made, so that a value inherited from the surrounding
    // environment cannot reach it.
    env.unset("TARVOSSA_SHM");
    game_link = shm::make_game_link(std::nullopt, shm::LinkOptions{nullptr, base});
  }

  // The returned object has to outlive the drive, so tests keep it in a local. It names the test's
  // own process as the game, which is certain to be running, and session 0x2222, which the control
  // block must later repeat.
  std::unique_ptr<dt::PluginSide> plugin() {
    dt::PluginSide::Options o;
    o.game_id = "eut2";
    o.session_id = 0x2222;
    o.game_process_id = platform::current_process_id();
    return std::make_unique<dt::PluginSide>(base + ".eut2", o);
  }

  // Unique per fixture, so that tests running at the same time do not share one section.
  std::string base = "Local\\" + dt::unique_name("drovara-drive");
  std::shared_ptr<shm::GameLink> game_link;
};

TEST_F(RealLinkTest, EngageTakesTheControlsAndDisengageGivesThemBack) {
  auto side = plugin();
  // Deliberately beyond full lock: engaging has to limit 1.7 to 1.0 before it seeds the steering
  // outputs checked below.
  side->set_channel(shm::off::input_steering, 1.7f);
  side->set_channel(shm::off::avel_y, 0.01f);
  side->set_channel(shm::off::speed_ms, 10.0f);
  side->publish();
  auto ap = make(game_link);
  cycle(ap, 1000.1);  // connects and ticks once
  ASSERT_TRUE(game_link->is_connected());

  auto engaged = ap.engage();
  ASSERT_TRUE(engaged) << engaged.error().message;
  EXPECT_TRUE(ap.engaged());
  EXPECT_TRUE(log_has(ap, "autopilot ENGAGED"));
  const auto control = side->read_control();
  ASSERT_TRUE(control.consistent);
  // Read from the section itself, so this shows what the plug-in would see and not just what the
  // controller believes.
  EXPECT_NE(control.block.flags & shm::kControlActive, 0u);
  EXPECT_EQ(control.block.session_id, 0x2222u);
  ap.with_state([](AutopilotState& s) {
    EXPECT_EQ(s.step.outputs.last_steering_cmd, 1.0);
    // The history restarts with the driver's limited steering as its single entry, so the first
    // automatic command continues from where the wheel stood.
    EXPECT_EQ(s.step.outputs.steering_history, std::deque<double>{1.0});
    // The channel holds a float, and 0.01f widened to double is not exactly 0.01, hence the
    // tolerance.
    EXPECT_NEAR(s.step.outputs.yaw_rate, 0.01, 1e-6);
    EXPECT_FALSE(s.engagement.red_rearm_required);
    EXPECT_EQ(s.engagement.auto_disengage_alert_until, 0.0);
  });

  ASSERT_TRUE(ap.disengage());
  EXPECT_FALSE(ap.engaged());
  EXPECT_TRUE(log_has(ap, "autopilot disengaged - you have control"));
  EXPECT_FALSE(game_link->has_control());
  EXPECT_EQ(side->read_control().block.flags & shm::kControlActive, 0u);
  ap.stop();
}

TEST_F(RealLinkTest, EngageWhileEngagedChangesNothing) {
  auto side = plugin();
  auto ap = make(game_link);
  cycle(ap, 1000.1);
  ASSERT_TRUE(ap.engage());
  const double grace = ap.with_state([](AutopilotState& s) { return s.decisions.recenter_grace_until; });
  // Moves time on so that a second engage that recomputed the grace deadline would give a
  // different value and fail the comparison.
  clock.advance(1s);
  ASSERT_TRUE(ap.engage());
  EXPECT_EQ(ap.with_state([](AutopilotState& s) { return s.decisions.recenter_grace_until; }), grace);
  ap.stop();
}

TEST_F(RealLinkTest, EngageWithoutThePluginFailsWithTheLinkText) {
  auto ap = make(game_link);
  // Starts from off, so that finding it on at the end can only come from the failed engage.
  ap.with_state([](AutopilotState& s) { s.features.speed_control = false; });
  auto engaged = ap.engage();
  ASSERT_FALSE(engaged);
  // Asks the link directly for the same error, which keeps the expected text tied to
  // display_error() instead of a copied string.
  auto direct = game_link->acquire_control(true);
  ASSERT_FALSE(direct);
  EXPECT_EQ(engaged.error().message, shm::display_error(direct.error()));
  EXPECT_FALSE(ap.engaged());
  // Engage switched speed control on before it asked for the controls.
  EXPECT_TRUE(ap.with_state([](AutopilotState& s) { return s.features.speed_control; }));
  EXPECT_FALSE(ap.loop_running());
}

TEST_F(RealLinkTest, ReleaseGivesEverythingBack) {
  auto side = plugin();
  auto ap = make(game_link);
  cycle(ap, 1000.1);
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(ap.release());
  EXPECT_FALSE(ap.engaged());
  EXPECT_FALSE(game_link->has_control());
  // Releasing sets the flag that a plain engage leaves clear.
  EXPECT_TRUE(ap.with_state([](AutopilotState& s) { return s.engagement.red_rearm_required; }));
  ap.stop();
}

TEST_F(ControllerTest, DisengageWhileGpsDrivingHandsOverWithZeroedControls) {
  auto ap = make();
  ap.with_state([](AutopilotState& s) { s.features.gps_drive = true; });
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.1));
  ASSERT_TRUE(ap.engage());
  auto frame = dt::live_frame(2);
  // The truck reports a cruise speed of 20 m/s, that is 72 km/h, at the moment of the handover.
  // The disengage then has to leave "cruise" booked as owned in the journal.
  frame.cruise_control_ms = 20.0f;
  link->set_frame(frame);
  ASSERT_TRUE(ap.disengage());
  EXPECT_FALSE(ap.engaged());
  const auto axes = link->axes_written();
  ASSERT_FALSE(axes.empty());
  // Only the last write counts here; earlier ticks may have written other axes.
  EXPECT_EQ(axes.back().steer, 0.0);
  EXPECT_EQ(axes.back().throttle, 0.0);
  EXPECT_TRUE(ap.with_state([](AutopilotState& s) { return s.game_input.journal.owned.contains("cruise"); }));
  ap.stop();
}

TEST_F(ControllerTest, DisengageWhileGpsDrivingInAnotherSessionDisengagesDirectly) {
  auto ap = make();
  ap.with_state([](AutopilotState& s) { s.features.gps_drive = true; });
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.1));
  ASSERT_TRUE(ap.engage());
  // The second argument gives the frame another session, so the handover that writes zeroed axes
  // must not run. The number of writes before and after shows that.
  link->set_frame(dt::live_frame(2, 0x9999));
  const auto before = link->axes_written().size();
  ASSERT_TRUE(ap.disengage());
  EXPECT_FALSE(ap.engaged());
  EXPECT_EQ(link->axes_written().size(), before);
  ap.stop();
}

TEST_F(ControllerTest, ReadErrorDuringEngageSkipsTheSeeding) {
  auto ap = make();
  // The queued error is what engage gets when it reads the frame. Engaging still succeeds, but
  // with no steering to seed from, the history holds a plain 0.0 and there is no last command.
  link->queue_read(util::unexpected(shm::ShmError{shm::ShmErrorKind::Unavailable, "gone"}));
  ASSERT_TRUE(ap.engage());
  ap.with_state([](AutopilotState& s) {
    EXPECT_EQ(s.step.outputs.steering_history, std::deque<double>{0.0});
    EXPECT_FALSE(s.step.outputs.last_steering_cmd.has_value());
  });
  ap.stop();
}

}  // namespace
}  // namespace drovara::drive::test
