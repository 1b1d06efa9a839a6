/*
 * Feeds one settings buffer a series of controller statuses and checks what each may change:
 * slider values, hotkey and speed texts, the dirty flag, the stored revision and the epoch. The
 * fixture's buffer, epoch and hotkey handle carry over from one sync to the next within a test, so
 * the order of the calls is part of what is asserted. The event log is checked on its own at the
 * end.
 */
#include <gtest/gtest.h>

#include "app/control_center/settings_snapshot.hpp"
#include "app/control_center/status_poller.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;

Json with_revision(std::int64_t revision, Json settings = Json::object()) {
  return Json{{"vehicle", Json{{"revision", revision}}}, {"settings", std::move(settings)}};
}

class SettingsSnapshotTest : public ::testing::Test {
 protected:
  void sync(const Json& status) { sync_settings_from_status(buffer_, epoch_, &hotkeys_, status); }
  // Starts from the defaults, which is why untouched keys are compared with default_settings() and
  // the engage hotkey with "ctrl+alt+a".
  SettingsBuffer buffer_ = settings_buffer_from(config::default_settings());
  std::atomic<std::uint64_t> epoch_{0};
  overlay::HotkeyThreadHandle hotkeys_;
};

// A missing revision reads as 0, which differs from the initial -1 and so counts as new once; the
// second 0 equals the stored one.
TEST_F(SettingsSnapshotTest, AStatusWithoutARevisionMovesTheFirstFrameFromMinusOneToZeroOnce) {
  EXPECT_EQ(buffer_.last_settings_revision, -1);
  sync(Json::object());
  EXPECT_EQ(buffer_.last_settings_revision, 0);
  EXPECT_EQ(epoch_.load(), 1u);
  sync(Json::object());
  EXPECT_EQ(epoch_.load(), 1u);
}

TEST_F(SettingsSnapshotTest, TheEpochRisesOncePerNewRevision) {
  // The epoch counts changes, not distance: 1, 2 and 7 add one each, although 2 to 7 skips four
  // revisions.
  for (const std::int64_t revision : {1, 1, 2, 2, 2, 7}) sync(with_revision(revision));
  EXPECT_EQ(epoch_.load(), 3u);
  EXPECT_EQ(buffer_.last_settings_revision, 7);
}

TEST_F(SettingsSnapshotTest, UnsavedEditsStayUntilANewRevisionWhichWins) {
  sync(with_revision(1, Json{{"loop_hz", 20.0}}));
  buffer_.numeric_settings["loop_hz"] = 33;
  buffer_.settings_dirty = true;
  // Same revision with the buffer dirty: neither the slider nor the hotkey text is taken over.
  sync(with_revision(1, Json{{"loop_hz", 25.0}, {"hotkey_engage", "ctrl+e"}}));
  EXPECT_EQ(buffer_.numeric_settings["loop_hz"], 33);
  EXPECT_EQ(buffer_.hotkey_engage, "ctrl+alt+a");
  sync(with_revision(2, Json{{"loop_hz", 25.0}, {"hotkey_engage", "ctrl+e"}}));
  EXPECT_EQ(buffer_.numeric_settings["loop_hz"], 25);
  EXPECT_FALSE(buffer_.settings_dirty);
  EXPECT_EQ(hotkeys_.bindings->texts[0], "ctrl+e");
  EXPECT_EQ(epoch_.load(), 2u);
}

TEST_F(SettingsSnapshotTest, SpeedTextsFollowTheExactUnitsText) {
  struct Case {
    const char* units;
    double kmh;
    const char* text;
  };
  // 100 km/h is 62.1 mph. -0.2 km/h rounds to zero and must not appear as "-0".
  const Case cases[] = {{"imperial", 100, "62"}, {"metric", 100, "100"}, {"Imperial", 100, "100"},
                        {"imperial", -0.2, "0"}};
  std::int64_t revision = 1;
  for (const Case& c : cases) {
    sync(with_revision(revision++, Json{{"display_units", c.units}, {"manual_speed_kmh", c.kmh}}));
    EXPECT_EQ(buffer_.manual_speed_text, c.text) << c.units << " " << c.kmh;
  }
  // The flag holds even against a new revision, so the text stays "0" from the last case instead
  // of becoming "80".
  buffer_.manual_speed_edited = true;  // the Drive screen's field holds a typed text
  sync(with_revision(revision, Json{{"display_units", "metric"}, {"manual_speed_kmh", 80.0}}));
  EXPECT_EQ(buffer_.manual_speed_text, "0");
}

TEST_F(SettingsSnapshotTest, AWrongTypedKeyKeepsItsValueAndTheOthersRefresh) {
  sync(with_revision(1, Json{{"loop_hz", "fast"}, {"queue_gap_m", 5}, {"lights_always_on", "yes"},
                             {"hotkey_curve", 3}, {"speed_offset_kmh", -4.6}}));
  EXPECT_EQ(buffer_.numeric_settings["loop_hz"], config::default_settings().loop_hz);
  EXPECT_EQ(buffer_.numeric_settings["queue_gap_m"], 5);
  EXPECT_EQ(buffer_.lights_always_on, config::default_settings().lights_always_on);
  EXPECT_EQ(buffer_.hotkey_curve, "ctrl+alt+c");
  EXPECT_EQ(buffer_.speed_offset_text, "-5");
}

TEST_F(SettingsSnapshotTest, TheSubstituteOfAFailedReadNeitherRaisesTheEpochNorDropsEdits) {
  sync(with_revision(3, Json{{"loop_hz", 20.0}}));
  buffer_.settings_dirty = true;
  for (int i = 0; i < 5; ++i) {
    // If the substitute counted as a revision of its own, it would alternate with 3, raising the
    // epoch and discarding the edits in each round.
    sync(substitute_status("connection reset"));  // a flapping controller
    sync(with_revision(3, Json{{"loop_hz", 21.0}}));
  }
  EXPECT_EQ(epoch_.load(), 1u);
  EXPECT_TRUE(buffer_.settings_dirty);
  EXPECT_EQ(buffer_.last_settings_revision, 3);
  EXPECT_EQ(buffer_.numeric_settings["loop_hz"], 20);
}

TEST(EventLog, TheEightyFirstLinePushesOutTheFirst) {
  EventLog log;
  for (int i = 1; i <= 81; ++i) log.push("line " + std::to_string(i));
  ASSERT_EQ(log.lines().size(), 80u);
  EXPECT_EQ(log.lines().front(), "line 2");
  EXPECT_EQ(log.lines().back(), "line 81");
}

}  // namespace
}  // namespace drovara::app
