// The red-light parking-brake hold's decide and settle on plain structs: each case is a drive of
// a few ticks, each tick a frame, the light ahead and whether its press goes down.

#include "drive/red_light_hold.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;
// Inside the 9.0 m at which the HoldStart cases still begin a hold, so distance does not decide
// the Drive cases.
constexpr double kNearLightM = 8.5;

// The defaults describe a truck standing near a red light with its parking brake off, on a fresh
// frame, so a case names just what differs. Omitted expectations count too: without .hold the tick
// expects false, and without .press_hold_s it expects no press.
struct Tick {
  double dt = 0.0;  // after kT0
  std::optional<std::string> light = "red";  // state of light L1 ahead at kNearLightM; none: no light
  bool pb = false;
  float speed = 0.0f;
  std::int32_t gear = 0;
  bool new_frame = true;
  std::optional<std::string> remembered{};  // game memory's state of L1 when it is not ahead
  bool refused = false;                   // the actuator refuses the press
  bool wanted = true;
  std::uint64_t session = 1;
  // Expected:
  bool hold = false;
  int state = -1;            // -1: not checked
  double press_hold_s = 0;   // 0: no press asked
};

struct DriveCase {
  const char* name;
  std::vector<Tick> ticks;
};

// Runs a case through decide and settle, checking every tick.
class Drive {
 public:
  // Each tick builds the inputs, asks whether the hold runs, fills in the remembered state,
  // decides, then settles with what became of the press. memory and frame carry over from tick to
  // tick.
  void run(const DriveCase& c) {
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& k = c.ticks[i];
      SCOPED_TRACE(::testing::Message() << c.name << " tick " << i << " at +" << k.dt);
      // Raised before use, so the first frame is 1; a tick with new_frame false repeats the last
      // number while its time still moves on.
      if (k.new_frame) ++frame;
      RedLightHoldInputs in;
      in.t = kT0 + k.dt;
      in.wanted = k.wanted;
      in.buttons = true;
      in.buttons_at_tick_start = true;
      in.parking_brake_channel = true;
      in.parking_brake = k.pb;
      in.speed_ms = k.speed;
      in.gear = k.gear;
      in.frame = frame;
      in.scope = config::SessionScope{"eut2", 7, k.session};
      if (k.light) in.light = LightAhead{"L1", *k.light, kNearLightM};
      const bool runs = autopilot::red_hold_runs(in, memory);
      // red_hold_runs sees the light first; afterwards it is taken away if the feature is unwanted
      // or the hold does not run. So a tick with wanted false reaches decide without a light,
      // although its default is red.
      if (!in.wanted || !runs) in.light.reset();
      if (autopilot::red_hold_needs_remembered(memory, runs)) {
        // If the remembered light is also the one ahead, its state comes from there and the tick's
        // own remembered value is ignored. The dereference relies on red_hold_needs_remembered
        // being true only with a light_id in memory.
        in.remembered_state = in.light && in.light->id == *memory.light_id ? std::optional(in.light->state)
                                                                              : k.remembered;
      }
      const RedLightHoldDecision d = autopilot::decide_red_light_hold(in, memory);
      const auto presses = d.actions.press_names();
      if (k.press_hold_s > 0) {
        // ASSERT rather than EXPECT, because front() on an empty list below would be undefined.
        ASSERT_EQ(presses, std::vector<std::string>{"parkingbrake"});
        const auto& p = std::get<PressRequest>(d.actions.actions.front());
        EXPECT_DOUBLE_EQ(p.hold_s, k.press_hold_s);
        EXPECT_DOUBLE_EQ(p.min_interval_s, 0.6);
      } else {
        EXPECT_TRUE(presses.empty());
      }
      // settle learns whether the press went down, not whether it was asked for, so a refused tick
      // can expect press_hold_s and still stay in its old state.
      const bool pressed = !presses.empty() && !k.refused;
      EXPECT_EQ(autopilot::settle_red_light_hold(in, d, pressed, memory), k.hold);
      if (k.state >= 0) {
        EXPECT_EQ(memory.state, k.state);
      }
    }
  }

  RedLightHoldMemory memory;
  std::uint32_t frame = 0;
};

// Standing at the red light until the hold has set the parking brake (state 3).
std::vector<Tick> brake_set() {
  // Standing is noticed at 0, the 0.5 s press is asked at 0.7, and the frame at 0.75 shows the
  // brake on. hold turns false there, as the parking brake has taken over from the service brake.
  return {Tick{.hold = true, .state = 1}, Tick{.dt = 0.7, .hold = true, .state = 2, .press_hold_s = 0.5},
          Tick{.dt = 0.75, .pb = true, .hold = false, .state = 3}};
}
// Times in more still count from kT0, not from the end of first, so after brake_set they have to
// be later than 0.75.
std::vector<Tick> then(std::vector<Tick> first, std::vector<Tick> more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

class HoldDrive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(HoldDrive, TickByTick) { Drive{}.run(GetParam()); }

// In MovingRestartsTheWait the truck rolls at 0.5, so at 1.1 it has stood 0.6 s and gets no press,
// while at 1.25 its 0.75 s is enough. In SetPressWaitsForANewFrame a green light changes nothing
// while the frame from 0.7 repeats; the new frame at 1.95 moves on to state 5. The limit in
// AGivenUpSetEndsAfterTwoSeconds runs from the press at 0.7: 2.65 is 1.95 s later and still in
// state 5, 2.75 is 2.05 s later and in state 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, HoldDrive,
    ::testing::Values(
        DriveCase{"SetPressAfterStanding0_7Seconds",
                  {Tick{.hold = true, .state = 1}, Tick{.dt = 0.69, .hold = true, .state = 1},
                   Tick{.dt = 0.7, .hold = true, .state = 2, .press_hold_s = 0.5}}},
        DriveCase{"MovingRestartsTheWait",
                  {Tick{.hold = true, .state = 1}, Tick{.dt = 0.5, .speed = 0.3f, .hold = true, .state = 1},
                   Tick{.dt = 1.1, .hold = true, .state = 1},
                   Tick{.dt = 1.25, .hold = true, .state = 2, .press_hold_s = 0.5}}},
        DriveCase{"ARefusedSetPressIsAskedAgain",
                  {Tick{.hold = true, .state = 1},
                   Tick{.dt = 0.7, .refused = true, .hold = true, .state = 1, .press_hold_s = 0.5},
                   Tick{.dt = 0.75, .hold = true, .state = 2, .press_hold_s = 0.5}}},
        DriveCase{"SetPressWaitsForANewFrame",
                  {Tick{.hold = true, .state = 1}, Tick{.dt = 0.7, .hold = true, .state = 2, .press_hold_s = 0.5},
                   Tick{.dt = 1.2, .light = "green", .new_frame = false, .hold = true, .state = 2},
                   Tick{.dt = 1.9, .light = "green", .new_frame = false, .hold = true, .state = 2},
                   Tick{.dt = 1.95, .light = "green", .hold = false, .state = 5}}},
        DriveCase{"DriverSettingTheBrakeFirstEndsTheHoldWithoutAPress",
                  {Tick{.hold = true, .state = 1}, Tick{.dt = 0.3, .pb = true, .hold = false, .state = 6},
                   Tick{.dt = 1.5, .pb = true, .hold = false, .state = 6}}},
        DriveCase{"GreenReleasesTheBrakeTheHoldSet",
                  then(brake_set(), {Tick{.dt = 1.4, .pb = true, .hold = false, .state = 3},
                                     Tick{.dt = 1.5, .light = "green", .pb = true, .hold = true, .state = 4,
                                          .press_hold_s = 0.35},
                                     Tick{.dt = 1.9, .light = "green", .hold = false, .state = 6}})},
        DriveCase{"ARefusedReleasePressKeepsTheBrakeSet",
                  then(brake_set(), {Tick{.dt = 1.5, .light = "green", .pb = true, .refused = true, .hold = false,
                                          .state = 3, .press_hold_s = 0.35},
                                     Tick{.dt = 1.6, .light = "green", .pb = true, .hold = true, .state = 4,
                                          .press_hold_s = 0.35}})},
        DriveCase{"RememberedLightIsReadWhenNotAhead",
                  {Tick{.hold = true, .state = 1},
                   Tick{.dt = 0.2, .light = std::nullopt, .remembered = "green", .hold = true, .state = 0}}},
        DriveCase{"NewGameSessionResetsTheHold",
                  then(brake_set(), {Tick{.dt = 0.85, .light = std::nullopt, .pb = true, .session = 2,
                                          .hold = false, .state = 0}})},
        DriveCase{"SameRedLightDoesNotHoldAgainUntilItHasChanged",
                  then(brake_set(), {Tick{.dt = 1.0, .hold = false, .state = 6}, Tick{.dt = 1.5, .hold = false},
                                     Tick{.dt = 3.0, .hold = false}, Tick{.dt = 3.1, .light = "red-amber"},
                                     Tick{.dt = 10.0, .hold = true, .state = 1}})},
        DriveCase{"SwitchingAFeatureOffDuringTheHoldReleasesTheBrake",
                  then(brake_set(), {Tick{.dt = 1.4, .pb = true, .wanted = false, .hold = true, .state = 4,
                                          .press_hold_s = 0.35}})},
        DriveCase{"AGivenUpSetThatShowsIsReleased",
                  {Tick{.hold = true, .state = 1}, Tick{.dt = 0.7, .hold = true, .state = 2, .press_hold_s = 0.5},
                   Tick{.dt = 1.1, .light = "green", .hold = false, .state = 5},
                   Tick{.dt = 1.4, .light = "green", .pb = true, .hold = false, .state = 4, .press_hold_s = 0.35}}},
        DriveCase{"AGivenUpSetEndsAfterTwoSeconds",
                  {Tick{.hold = true, .state = 1}, Tick{.dt = 0.7, .hold = true, .state = 2, .press_hold_s = 0.5},
                   Tick{.dt = 1.1, .light = "green", .hold = false, .state = 5},
                   Tick{.dt = 2.65, .light = "green", .hold = false, .state = 5},
                   Tick{.dt = 2.75, .light = "green", .hold = false, .state = 6}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartCase {
  const char* name;
  double distance_m;
  float speed_ms;
  std::int32_t gear;
  bool starts;
};

class HoldStart : public ::testing::TestWithParam<StartCase> {};

// A single decide and settle on empty memory. Even where the hold starts no press is asked, since
// the standing time begins with this tick; state and at_light have to agree with what settle
// returns.
TEST_P(HoldStart, StandingNearARedLight) {
  const auto& c = GetParam();
  RedLightHoldInputs in;
  in.t = kT0;
  in.wanted = true;
  in.buttons = in.buttons_at_tick_start = in.parking_brake_channel = true;
  in.speed_ms = c.speed_ms;
  in.gear = c.gear;
  in.light = LightAhead{"L1", "red", c.distance_m};
  RedLightHoldMemory memory;
  const RedLightHoldDecision d = autopilot::decide_red_light_hold(in, memory);
  EXPECT_TRUE(d.actions.empty());
  EXPECT_EQ(autopilot::settle_red_light_hold(in, d, false, memory), c.starts);
  EXPECT_EQ(memory.state, c.starts ? 1 : 0);
  EXPECT_EQ(memory.at_light, c.starts);
}

// Both limits are inclusive: 9.0 m at 0.1 m/s starts the hold, 9.1 m or 0.11 m/s does not. The
// reversing case stands still at 5.0 m, so gear -1 alone keeps it from starting.
INSTANTIATE_TEST_SUITE_P(Cases, HoldStart,
                         ::testing::Values(StartCase{"AtNineMetres", 9.0, 0.1f, 0, true},
                                           StartCase{"BeyondNineMetres", 9.1, 0.1f, 0, false},
                                           StartCase{"StillRolling", 9.0, 0.11f, 0, false},
                                           StartCase{"Reversing", 5.0, 0.0f, -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RedLightHold, WithoutSignalHandbrakeNothingIsHeldOrPressed) {
  Drive drive;
  std::vector<Tick> ticks;
  // The ticks run from 0 to 39 x 0.05 = 1.95 s with the default red light, well past the 0.7 s
  // after which a wanted hold asks for its press.
  for (int i = 0; i < 40; ++i) ticks.push_back(Tick{.dt = i * 0.05, .wanted = false, .hold = false, .state = 0});
  drive.run(DriveCase{"off", ticks});
}

// A press made while holding marks the hold as released by the autopilot; the service brake
// then holds the truck until the frame shows the parking brake off.
TEST(RedLightHold, APressDuringTheHoldKeepsTheServiceBrakeOn) {
  Drive drive;
  drive.run(DriveCase{"release", then(brake_set(), {Tick{.dt = 1.5, .light = "green", .pb = true, .hold = true,
                                                         .state = 4, .press_hold_s = 0.35}})});
  EXPECT_TRUE(drive.memory.release_pressed);
  EXPECT_TRUE(drive.memory.at_light);
  EXPECT_FALSE(drive.memory.stop_pending);
}

TEST(RedLightHold, NoPressWithoutTheButtonsTheTickStartedWith) {
  // Memory as a hold has it while it waits to press, built by hand because Drive sets
  // buttons_at_tick_start on every tick.
  RedLightHoldMemory memory;
  memory.state = 1;
  memory.light_id = "L1";
  memory.scope = config::SessionScope{"eut2", 7, 1};
  memory.at_light = true;
  RedLightHoldInputs in;
  in.t = kT0 + 1.0;
  in.wanted = true;
  in.buttons = in.parking_brake_channel = true;
  in.buttons_at_tick_start = false;
  in.frame = 1;
  // The scope has to match the one in memory: another session would reset the hold to state 0, and
  // the check for state 1 would fail for a different reason.
  in.scope = *memory.scope;
  in.light = LightAhead{"L1", "red", kNearLightM};
  in.remembered_state = "red";
  const RedLightHoldDecision d = autopilot::decide_red_light_hold(in, memory);
  EXPECT_TRUE(d.actions.empty());
  EXPECT_TRUE(autopilot::settle_red_light_hold(in, d, false, memory));
  EXPECT_EQ(memory.state, 1);
}

TEST(RedLightHold, WithoutTheChannelTheStepOnlyDecides) {
  RedLightHoldMemory memory;
  memory.state = 3;
  memory.light_id = "L1";
  RedLightHoldInputs in;
  in.wanted = true;
  in.buttons = in.buttons_at_tick_start = true;
  in.parking_brake_channel = false;
  const RedLightHoldDecision d = autopilot::decide_red_light_hold(in, memory);
  EXPECT_FALSE(d.runs);
  EXPECT_FALSE(autopilot::red_hold_needs_remembered(memory, d.runs));
  // Copied after decide and before settle, so the comparison covers settle: without the channel it
  // still answers whether to hold but leaves memory as it was.
  const RedLightHoldMemory before = memory;
  EXPECT_TRUE(autopilot::settle_red_light_hold(in, d, false, memory)) << "holding without the brake shown set";
  EXPECT_EQ(memory, before);
}

}  // namespace
}  // namespace drovara::drive::test
