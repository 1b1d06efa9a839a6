/*
 * Checks the path from a controller's control block in the shared section to the input events the
 * game receives. A test brings the plug-in up, publishes a block, asks the host for an input
 * frame, then looks at the events, the resulting input state and the log. A block is applied only
 * if it is active, carries the current session id, has a heartbeat that changed recently and can
 * be read settled while the game runs. Otherwise the plug-in sends one neutral frame and then
 * stays quiet. Time comes from the fixture's virtual clock, so staleness is tested without
 * waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "plugin_fixture.hpp"

namespace drovara::testing {
namespace {

using namespace std::chrono_literals;
using tools::InputFrame;

// Position in shm::kButtonNames, and so also the button's bit in the control block; the log calls
// it "horn".
constexpr std::size_t kHorn = 11;

class PluginInputTest : public PluginHostTest {
 protected:
  std::uint64_t session() { return field<std::uint64_t>(shm::off::session_id); }

  // Call this only after the plug-in is up, because it copies the session id the plug-in has
  // published; a block with another id is not applied.
  shm::ControlBlock active_block() {
    shm::ControlBlock b;
    b.flags = shm::kControlActive;
    b.session_id = session();
    return b;
  }
  // Publishing also changes the heartbeat, so sending the same block again is enough to count as a
  // live controller.
  void publish(const shm::ControlBlock& b) { shm::publish_control(section(), b); }

  // Searches the whole log since the host was loaded, so the counts add up over a test and are not
  // per frame.
  int count_lines(const std::string& needle) {
    int n = 0;
    for (const auto& l : host().logs()) n += l.text.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  static std::size_t bool_events(const InputFrame& f) {
    std::size_t n = 0;
    for (const auto& e : f.events) n += e.is_bool ? 1 : 0;
    return n;
  }
};

// The inputs are the four axes followed by the 254 buttons, 258 in all. Button b is input 4 + b,
// and the event tests rely on this order.
TEST_F(PluginInputTest, DeviceHasFourAxesAnd254NamedButtons) {
  start_game();
  const tools::RegisteredDevice* d = host().device();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "tarvossa");
  EXPECT_EQ(d->display_name, "Tarvossa");
  EXPECT_EQ(d->type, SCS_INPUT_DEVICE_TYPE_SEMANTICAL);
  ASSERT_EQ(d->inputs.size(), 258u);
  const char* axes[][2] = {{"steering", "AI Steering"}, {"aforward", "AI Throttle"}, {"abackward", "AI Brake"},
                           {"clutch", "AI Clutch"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d->inputs[i].name, axes[i][0]);
    EXPECT_EQ(d->inputs[i].display_name, axes[i][1]);
    EXPECT_EQ(d->inputs[i].value_type, SCS_VALUE_TYPE_FLOAT);
  }
  for (std::size_t b = 0; b < shm::kButtonCount; ++b) {
    EXPECT_EQ(d->inputs[4 + b].name, shm::kButtonNames[b]);
    EXPECT_EQ(d->inputs[4 + b].display_name, "AI " + std::string(shm::kButtonNames[b]));
    EXPECT_EQ(d->inputs[4 + b].value_type, SCS_VALUE_TYPE_BOOL);
  }
  // Input 257, the last one, pins the end of the button table.
  EXPECT_EQ(d->inputs[4 + 253].name, "menustereo");
  EXPECT_TRUE(host().logged("[tarvossa] input initialized (axes=4, buttons=254)"));
}

TEST_F(PluginInputTest, FallsBackToAxesOnly) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  // Refuses just the first registration, so the second attempt, with the axes alone, goes through.
  host().refusals().device_registrations = 1;
  ASSERT_EQ(host().input_init(), SCS_RESULT_OK);
  ASSERT_EQ(host().device_registrations().size(), 2u);
  EXPECT_EQ(host().device_registrations()[1].inputs.size(), 4u);
  EXPECT_TRUE(host().logged("[tarvossa] full device registration failed (-7), retrying with axes only"));
  EXPECT_TRUE(host().logged("[tarvossa] input initialized (axes=4, buttons=0)"));
  // The mask leaves out the capabilities that telemetry sets; of the two input bits only the axes
  // may remain.
  EXPECT_EQ(field<std::uint32_t>(shm::off::capabilities) & (shm::kCapInputAxes | shm::kCapInputButtons),
            shm::kCapInputAxes);

  host().start();
  host().set_input_active(true);
  auto b = active_block();
  b.steering = 0.5f;
  // Pressed on purpose although the device has no buttons: it must produce neither an event nor a
  // log line.
  b.set_button(kHorn, true);
  publish(b);
  // The second pass shows that an active frame repeats all four axes even when nothing has
  // changed.
  for (int i = 0; i < 2; ++i) {
    const InputFrame f = host().input_frame();
    EXPECT_EQ(f.events.size(), 4u);
    EXPECT_EQ(bool_events(f), 0u);
  }
  // The game's steering sign is the opposite of the controller's, so 0.5 arrives as -0.5.
  EXPECT_EQ(host().inputs().axes[0], -0.5f);
  b.flags = 0;
  publish(b);
  EXPECT_EQ(host().input_frame().events.size(), 4u);  // neutral frame: axes only
  EXPECT_EQ(host().inputs().axes[0], 0.0f);
  EXPECT_EQ(count_lines("input_event"), 0);
  EXPECT_TRUE(host().protocol_errors().empty());
}

TEST_F(PluginInputTest, RefusedDeviceLeavesNoInputSide) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  // Both the full registration and the axes-only retry are refused, so input_init has to fail.
  host().refusals().device_registrations = 2;
  EXPECT_EQ(host().input_init(), SCS_RESULT_GENERIC_ERROR);
  EXPECT_TRUE(host().logged("[tarvossa] register_device failed (-7)"));
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 0);
  EXPECT_EQ(field<std::uint32_t>(shm::off::sdk_input_version), 0u);
  // The capabilities are back to what telemetry alone offers, so a controller does not see an
  // input side that is not there.
  EXPECT_EQ(field<std::uint32_t>(shm::off::capabilities), shm::kCapTelemetry | shm::kCapRigMetadata);

  // Once telemetry is down too, nothing should hold the section. A mapping kept by the failed
  // input_init would show up here.
  host().telemetry_shutdown();
  close_section();
  EXPECT_FALSE(plugin_maps_section());
}

TEST_F(PluginInputTest, ControllerWriteReachesTheGame) {
  start_game();
  auto b = active_block();
  // These values have exact float forms, so the results can be compared without a tolerance.
  b.steering = 0.25f;
  b.throttle = 0.5f;
  b.brake = 0.125f;
  b.clutch = 1.0f;
  b.set_button(kHorn, true);
  publish(b);

  const InputFrame f = host().input_frame();
  // An active frame reports every input, pressed or not: 4 axes and 254 buttons.
  EXPECT_EQ(f.events.size(), 258u);
  // The callback ends the frame by answering "not found" when it has no more events to give.
  EXPECT_EQ(f.final_result, SCS_RESULT_NOT_FOUND);
  const auto& in = host().inputs();
  EXPECT_EQ(in.axes[0], -0.25f);
  EXPECT_EQ(in.axes[1], 0.5f);
  EXPECT_EQ(in.axes[2], 0.125f);
  EXPECT_EQ(in.axes[3], 1.0f);
  EXPECT_TRUE(in.buttons[kHorn]);
  EXPECT_FALSE(in.buttons[kHorn + 1]);
  const std::string line = "[tarvossa] {\"event\":\"input_event\",\"session\":" + std::to_string(session()) +
                           ",\"frame\":0,\"button\":\"horn\",\"pressed\":true}";
  EXPECT_TRUE(host().logged(line));
  EXPECT_TRUE(host().protocol_errors().empty());
}

// Button events go out in every active frame, but a log line is written only when the state
// changes.
TEST_F(PluginInputTest, PressedButtonLogsOnceOnPressAndOnceOnRelease) {
  start_game();
  auto b = active_block();
  b.set_button(kHorn, true);
  for (int i = 0; i < 3; ++i) {
    publish(b);
    host().input_frame();
    // Moves the frame number on; after three passes the release is logged with frame 3.
    host().frame();
  }
  b.set_button(kHorn, false);
  publish(b);
  host().input_frame();
  EXPECT_EQ(count_lines("\"button\":\"horn\",\"pressed\":true"), 1);
  EXPECT_EQ(count_lines("\"button\":\"horn\",\"pressed\":false"), 1);
  EXPECT_EQ(count_lines("\"frame\":3,\"button\":\"horn\",\"pressed\":false"), 1);
  EXPECT_FALSE(host().inputs().buttons[kHorn]);
}

TEST_F(PluginInputTest, HeartbeatMustChangeAfterTheOpen) {
  // The controller was there first: its heartbeat is the plug-in's baseline.
  shm::ControlBlock early;
  early.flags = shm::kControlActive;
  publish(early);
  start_game();
  // Active controls for the right session, written without a heartbeat change.
  std::uint8_t* s = section();
  // Written straight into the section because publish() would change the heartbeat. With the
  // active flag from the early block, everything but the heartbeat is now in order.
  shm::store<std::uint64_t>(s, shm::off::ctl_session_id, session());
  shm::store<float>(s, shm::off::ctl_throttle, 1.0f);

  InputFrame f = host().input_frame();
  EXPECT_EQ(f.events.size(), 258u);  // the neutral frame after activation releases everything
  EXPECT_EQ(host().inputs().axes[1], 0.0f);
  EXPECT_EQ(host().input_frame().events.size(), 0u);  // then quiet

  // The same demand through publish() brings a new heartbeat, and now it is applied.
  auto b = active_block();
  b.throttle = 1.0f;
  publish(b);
  host().input_frame();
  EXPECT_EQ(host().inputs().axes[1], 1.0f);
}

TEST_F(PluginInputTest, StaleHeartbeatNeutralisesOnceAndWarnsOnce) {
  start_game();
  auto b = active_block();
  b.throttle = 0.75f;
  b.set_button(kHorn, true);
  publish(b);
  host().input_frame();
  ASSERT_EQ(host().inputs().axes[1], 0.75f);

  // The limit is inclusive: a heartbeat 2000 ms old still counts, and one at 2001 ms does not.
  clock_.advance(2000ms);
  EXPECT_EQ(host().input_frame().events.size(), 258u);  // 2000 ms is still fresh
  EXPECT_EQ(count_lines("heartbeat stale"), 0);

  clock_.advance(1ms);
  const InputFrame neutral = host().input_frame();
  // A neutral frame in mid-session releases only what was pressed, unlike the first one after
  // activation, which covers all 258 inputs.
  EXPECT_EQ(neutral.events.size(), 5u);  // four axes and the one pressed button
  EXPECT_EQ(host().inputs().axes[1], 0.0f);
  EXPECT_FALSE(host().inputs().buttons[kHorn]);
  EXPECT_TRUE(host().logged("[tarvossa] AI client heartbeat stale - controls neutralized"));
  EXPECT_EQ(host().logs().back().level, SCS_LOG_MESSAGE);  // the release line follows the warning

  clock_.advance(500ms);
  // Controls are already neutral, so a heartbeat that stays stale brings neither events nor a
  // second warning.
  EXPECT_EQ(host().input_frame().events.size(), 0u);
  EXPECT_EQ(count_lines("heartbeat stale"), 1);

  publish(b);  // the controller is back
  host().input_frame();
  EXPECT_EQ(host().inputs().axes[1], 0.75f);
  clock_.advance(2001ms);
  host().input_frame();
  EXPECT_EQ(count_lines("heartbeat stale"), 2);  // armed again by the fresh period
}

// Each row sets a single flag, so a failure points to one reason for going neutral.
struct NeutralCase {
  const char* what;
  bool wrong_session;
  bool inactive;
  bool paused;
  bool wedged;
};

class PluginNeutralTest : public PluginInputTest, public ::testing::WithParamInterface<NeutralCase> {};

TEST_P(PluginNeutralTest, NeutralisesWithoutApplying) {
  const NeutralCase& c = GetParam();
  start_game();
  auto b = active_block();
  b.steering = -0.5f;
  b.brake = 0.5f;
  b.set_button(0, true);
  publish(b);
  host().input_frame();
  ASSERT_EQ(host().inputs().axes[0], 0.5f) << c.what;

  // Flipping one bit always gives a different session id.
  if (c.wrong_session) b.session_id ^= 1;
  if (c.inactive) b.flags = 0;
  // Publishing again keeps the heartbeat fresh, so staleness cannot be what neutralises the
  // controls.
  publish(b);
  if (c.paused) host().pause();
  // This must follow publish(), which would otherwise write its own sequence. An odd value marks a
  // write still in progress, so the reader never gets a settled block.
  if (c.wedged) shm::store<std::uint32_t>(section(), shm::off::control_seq, 7);

  const InputFrame f = host().input_frame();
  // Four axes and the one pressed button, the same neutral frame as for a stale heartbeat.
  EXPECT_EQ(f.events.size(), 5u) << c.what;
  EXPECT_EQ(host().inputs().axes[0], 0.0f);
  EXPECT_EQ(host().inputs().axes[2], 0.0f);
  EXPECT_FALSE(host().inputs().buttons[0]);
  EXPECT_EQ(host().input_frame().events.size(), 0u);
  // The warning belongs to a lost heartbeat alone; these reasons neutralise without it.
  EXPECT_EQ(count_lines("heartbeat stale"), 0);
}

INSTANTIATE_TEST_SUITE_P(Reasons, PluginNeutralTest,
                         ::testing::Values(NeutralCase{"session mismatch", true, false, false, false},
                                           NeutralCase{"controls inactive", false, true, false, false},
                                           NeutralCase{"game paused", false, false, true, false},
                                           NeutralCase{"control block never settles", false, false, false, true}));

// With telemetry up, the game counts as paused until it reports a start, so a valid block is held
// back until then.
TEST_F(PluginInputTest, NotRunningBeforeTheGameStarts) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);  // paused until started
  ASSERT_EQ(host().input_init(), SCS_RESULT_OK);
  host().set_input_active(true);
  auto b = active_block();
  b.throttle = 1.0f;
  publish(b);
  host().input_frame();
  EXPECT_EQ(host().inputs().axes[1], 0.0f);
  host().start();
  publish(b);
  host().input_frame();
  EXPECT_EQ(host().inputs().axes[1], 1.0f);
}

// Without telemetry nothing reports pause or start, so input must not wait for a start. It also
// shows that input_init alone sets up the section and a session id.
TEST_F(PluginInputTest, InputWithoutTelemetryCountsAsRunning) {
  ASSERT_EQ(host().input_init(), SCS_RESULT_OK);
  host().set_input_active(true);
  auto b = active_block();
  b.clutch = 0.5f;
  publish(b);
  host().input_frame();
  EXPECT_EQ(host().inputs().axes[3], 0.5f);
}

struct AxisCase {
  float steering, throttle;
  float game_steering, game_throttle;
};

class PluginAxisTest : public PluginInputTest, public ::testing::WithParamInterface<AxisCase> {};

// Steering is limited to -1..1 and then negated, so 3 becomes 1 and arrives as -1. Throttle is
// limited to 0..1, so 2 becomes 1 and -1 becomes 0. Infinity is not limited like a large number
// but becomes 0, as NaN does; the brake checks NaN in every row.
TEST_P(PluginAxisTest, AxesAreConvertedForTheGame) {
  const AxisCase& c = GetParam();
  start_game();
  auto b = active_block();
  b.steering = c.steering;
  b.throttle = c.throttle;
  b.brake = std::numeric_limits<float>::quiet_NaN();
  publish(b);
  host().input_frame();
  EXPECT_EQ(host().inputs().axes[0], c.game_steering);
  EXPECT_EQ(host().inputs().axes[1], c.game_throttle);
  EXPECT_EQ(host().inputs().axes[2], 0.0f);
}

// Used only on the controller's side of a row: NaN never equals itself, so as an expected value it
// would always fail.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A non-finite steering demand is neutral, never a full lock.
INSTANTIATE_TEST_SUITE_P(Values, PluginAxisTest,
                         ::testing::Values(AxisCase{0.25f, 0.5f, -0.25f, 0.5f}, AxisCase{3.0f, 2.0f, -1.0f, 1.0f},
                                           AxisCase{-3.0f, -1.0f, 1.0f, 0.0f}, AxisCase{kNaN, kNaN, 0.0f, 0.0f},
                                           AxisCase{kInf, kInf, 0.0f, 0.0f}));

TEST_F(PluginInputTest, ReactivationReleasesEveryButton) {
  start_game();
  // Uses up the first neutral frame, so that the full one seen later can only come from the second
  // activation.
  host().input_frame();  // neutral frame after the first activation
  EXPECT_EQ(host().input_frame().events.size(), 0u);
  host().set_input_active(false);
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 0);
  host().set_input_active(true);
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 1);
  const InputFrame f = host().input_frame();
  EXPECT_EQ(f.events.size(), 258u);
  EXPECT_EQ(bool_events(f), 254u);
  // Every event must be a release or a zero axis, even though no button had been pressed.
  for (const auto& e : f.events) EXPECT_FALSE(e.is_bool ? e.bool_value : e.float_value != 0.0f);
}

TEST_F(PluginInputTest, ButtonBitsBeyondTheTableAreIgnored) {
  start_game();
  auto b = active_block();
  // Word 7 starts at bit 7 * 32 = 224, so its top two bits are 254 and 255, just past the last
  // button, 253.
  b.buttons[7] = 0xC0000000u;  // bits 254 and 255
  publish(b);
  std::uint8_t* s = section();
  // Offset 28 is word 7 at four bytes a word. The store comes after publish() so that the bits are
  // really in the section when the plug-in reads it.
  shm::store<std::uint32_t>(s, shm::off::ctl_buttons + 28, 0xC0000000u);  // even past the writer's mask
  const InputFrame f = host().input_frame();
  EXPECT_EQ(f.events.size(), 258u);
  for (const bool pressed : host().inputs().buttons) EXPECT_FALSE(pressed);
  EXPECT_TRUE(host().protocol_errors().empty());
}

TEST_F(PluginInputTest, EventCallbackRefusesNullAndAnswersNothingWhenDown) {
  start_game();
  // A copy, so that the callback and its context are still at hand after input_shutdown.
  const tools::RegisteredDevice device = *host().device();
  EXPECT_EQ(device.input_event(nullptr, 1, device.context), SCS_RESULT_INVALID_PARAMETER);
  host().input_shutdown();
  scs_input_event_t e{};
  // After shutdown the callback may still be called; it reports no events instead of an error.
  EXPECT_EQ(device.input_event(&e, 1, device.context), SCS_RESULT_NOT_FOUND);
}

}  // namespace
}  // namespace drovara::testing
