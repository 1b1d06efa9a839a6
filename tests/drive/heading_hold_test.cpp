/*
 * Checks a steering hold that remembers one heading, in turns, and steers back towards it. The
 * first group calls the law directly with a memory it owns and reads the steer, the release flag
 * and the announcements. The last two tests go through the autopilot state and the full step,
 * where the same memory lives in the step state. There a release also clears the feature flag, so
 * order matters: a capture has to come before a drift can be measured or released.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <optional>

#include "drive/heading_hold.hpp"
#include "step_fixture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct HoldCase {
  const char* name;
  std::optional<double> held;  // the heading held before the call
  float heading;
  float avel_y;
  double steer;
  std::optional<double> held_after;
  bool released;
};

TEST(HeadingHold, SteersReleasesAndIgnoresBrokenFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Steer is 7.0 times the error, wrapped the short way round, minus 1.6 times the yaw rate,
  // limited to 0.3 either way. From 0.99 to 0.01 the error is 0.98 - 1.0 = -0.02 turns, so -0.14;
  // an error of 0.045 would give 0.315 and is cut to 0.3.
  const HoldCase cases[] = {
      {"first call captures, zero error", std::nullopt, 0.25f, 0.01f, -0.016, 0.25, false},
      {"wrap from 0.99 to 0.01", 0.99, 0.01f, 0.0f, 7.0 * (0.99 - static_cast<double>(0.01f) - 1.0), 0.99, false},
      {"0.045 turns holds", 0.045, 0.0f, 0.0f, 0.3, 0.045, false},
      {"0.0451 turns releases", 0.0451, 0.0f, 0.0f, 0.0, std::nullopt, true},
      {"yaw rate clamps", 0.5, 0.5f, 0.5f, -0.3, 0.5, false},
      {"NaN heading captures nothing", std::nullopt, nan, 0.0f, 0.0, std::nullopt, false},
      {"NaN heading while held", 0.5, nan, 0.0f, 0.0, 0.5, false},
      {"NaN yaw rate", 0.5, 0.5f, nan, 0.0, 0.5, false},
      {"infinite heading", 0.5, std::numeric_limits<float>::infinity(), 0.0f, 0.0, 0.5, false},
  };
  for (const HoldCase& c : cases) {
    HeadingHoldMemory memory{c.held};
    const sections::HeadingHoldOutput out = sections::heading_hold({true, c.heading, c.avel_y}, memory);
    // A release or a broken frame still yields a steer, of zero; an empty one is kept for a hold
    // that is not wanted.
    ASSERT_TRUE(out.steer) << c.name;
    EXPECT_NEAR(*out.steer, c.steer, 1e-6) << c.name;
    EXPECT_EQ(memory.captured_heading.has_value(), c.held_after.has_value()) << c.name;
    if (c.held_after && memory.captured_heading) {
      EXPECT_NEAR(*memory.captured_heading, *c.held_after, 1e-7) << c.name;
    }
    EXPECT_EQ(out.released, c.released) << c.name;
  }
}

TEST(HeadingHold, NotWantedItNeitherSteersNorCaptures) {
  HeadingHoldMemory memory;
  const sections::HeadingHoldOutput out = sections::heading_hold({false, 0.25f, 0.0f}, memory);
  EXPECT_FALSE(out.steer);
  EXPECT_FALSE(memory.captured_heading);
  EXPECT_TRUE(out.actions.empty());
}

TEST(HeadingHold, AnnouncesItsCaptureAndItsRelease) {
  HeadingHoldMemory memory;
  // The NaN heading must leave the memory empty, or the next call would measure an error instead
  // of capturing.
  EXPECT_THAT(sections::heading_hold({true, std::numeric_limits<float>::quiet_NaN(), 0.0f}, memory)
                  .actions.announcements(),
              IsEmpty());
  EXPECT_THAT(sections::heading_hold({true, 0.25f, 0.0f}, memory).actions.announcements(),
              ElementsAre("heading hold @ 90 deg"));
  // 0.30 against the held 0.25 is 0.05 turns, past the 0.045 limit.
  EXPECT_THAT(sections::heading_hold({true, 0.30f, 0.0f}, memory).actions.announcements(),
              ElementsAre("heading hold RELEASED (road curves) - steer manually"));
}

// The GPS drive's fallback runs the hold on the state: its lines reach the event log and a
// release switches the feature off.
TEST_F(StepTest, TheHeldHeadingOnTheStateWritesItsLinesAndSwitchesTheFeatureOff) {
  state.features.heading_hold = true;
  autopilot::heading_hold_steer(state, 0.25f, 0.0f);
  EXPECT_EQ(state.step.heading_hold.captured_heading, 0.25);
  EXPECT_TRUE(state.features.heading_hold);
  autopilot::heading_hold_steer(state, 0.30f, 0.0f);
  EXPECT_FALSE(state.features.heading_hold);
  // Exactly these two lines may be in the log, the older one first.
  EXPECT_THAT(state.event_log->newest(8),
              ElementsAre(::testing::HasSubstr("heading hold @ 90 deg"),
                          ::testing::HasSubstr("heading hold RELEASED (road curves) - steer manually")));
}

TEST_F(StepTest, WithoutGpsDriveTheStepSteersByTheHeldHeading) {
  state.features.heading_hold = true;
  state.features.speed_control = false;
  auto f = frame();
  f.heading = 0.5f;
  f.avel_y = 0.0f;
  ASSERT_TRUE(run(f, 1000.0));
  EXPECT_EQ(link->axes_written().back().steer, 0.0);
  EXPECT_EQ(state.step.heading_hold.captured_heading, 0.5);

  f.frame = 2;
  f.heading = 0.51f;  // drifted left: steer right
  f.avel_y = 0.01f;
  ASSERT_TRUE(run(f, 1000.05));
  // About 7.0 * -0.01 - 0.016 = -0.086.
  const double expected = 7.0 * (0.5 - static_cast<double>(0.51f)) - 1.6 * static_cast<double>(0.01f);
  EXPECT_NEAR(link->axes_written().back().steer.value_or(-1.0), expected, 1e-9);
  EXPECT_NEAR(state.step.steer_output, expected, 1e-9);

  // A frame without a heading: the gate turns the hold off for the tick and the wheel is centred.
  f.frame = 3;
  dt::mark_missing(f, "heading");
  ASSERT_TRUE(run(f, 1000.1));
  // The yaw rate of 0.01 is not damped either: the steer is exactly zero, while the captured
  // heading outlasts the gap.
  EXPECT_EQ(link->axes_written().back().steer, 0.0);
  EXPECT_EQ(state.step.heading_hold.captured_heading, 0.5);
}

}  // namespace
}  // namespace drovara::drive::test
