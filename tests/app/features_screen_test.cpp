// The Features screen: the note, the filter, the inline sliders' units and ranges, and when a
// slider sends: only a changed value, only from the draft, never touching the Settings screen's
// unsaved edits.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/control_center/features_screen.hpp"
#include "app/control_center/screen_router.hpp"
#include "app/control_center/settings_screen.hpp"
#include "command_text.hpp"
#include "config/settings.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using test::command_text;
using test::json_of;
using util::Json;

// Finds a slider's row by feature and key. The reference outlives the call, so feature_tunables
// must hand out rows from lasting storage. A miss records a failure without stopping the test; the
// first speed_control row is then returned because a reference must refer to something.
const FeatureTunable& tunable_of(std::string_view feature, std::string_view key) {
  for (const FeatureTunable& t : feature_tunables(feature)) {
    if (t.key == key) return t;
  }
  ADD_FAILURE() << feature << " has no slider " << key;
  return feature_tunables("speed_control").front();
}

TEST(FeaturesScreen, NoteJoinsTheTextEntriesOnly) {
  // Entries that are not strings are dropped rather than printed, so the 5 leaves no gap in the
  // joined note, and a list with no strings at all counts as empty.
  const auto names = unavailable_features(json_of(R"({"assistance":{"unavailable_features":["gps_drive",5,"lane_monitor"]}})"));
  EXPECT_EQ(unavailable_note_text(names), "Unavailable with current telemetry: gps_drive, lane_monitor");
  EXPECT_TRUE(unavailable_features(json_of(R"({"assistance":{"unavailable_features":[1,null]}})")).empty());
}

TEST(FeaturesScreen, FilterKeepsKeysAndHelpTextsInGroupOrder) {
  const auto shown = [](const char* filter) {
    std::map<std::string, std::vector<std::string>> out;
    // A group without features adds no key, so an empty map means nothing matched. The map sorts
    // by title, so only the order of features inside a group is compared, not that of the groups.
    for (const FeatureGroup& group : filtered_feature_groups(filter)) {
      for (std::string_view f : group.features) out[std::string(group.title)].emplace_back(f);
    }
    return out;
  };
  // The padded upper-case filter must still match, so blanks around it and letter case do not
  // count. npc_follow and auto_blinkers have no "lane" in their keys and are found through other
  // text.
  const auto lane = shown(" LANE ");
  EXPECT_EQ(lane, (std::map<std::string, std::vector<std::string>>{
                      {"Steering & Navigation", {"gps_lane_changes", "lane_monitor"}},
                      {"Speed & Braking", {"npc_follow"}},
                      {"Lighting & Signals", {"auto_blinkers"}}}));
  const auto brake = shown("brake");
  ASSERT_TRUE(brake.contains("Speed & Braking"));
  const auto& braking = brake.at("Speed & Braking");
  EXPECT_NE(std::find(braking.begin(), braking.end(), "red_light_stop"), braking.end());
  std::size_t all = 0;
  // A filter of blanks alone acts as no filter, so this total changes whenever a feature is added
  // or removed.
  for (const auto& [title, features] : shown("   ")) all += features.size();
  EXPECT_EQ(all, 26u);
  EXPECT_TRUE(shown("no such feature").empty());
}

TEST(FeaturesScreen, SliderTableHasEighteenRowsOverNineFeatures) {
  std::size_t rows = 0, features = 0;
  for (const FeatureGroup& group : feature_groups()) {
    for (std::string_view f : group.features) {
      const auto tunables = feature_tunables(f);
      rows += tunables.size();
      features += tunables.empty() ? 0 : 1;
    }
  }
  EXPECT_EQ(rows, 18u);
  EXPECT_EQ(features, 9u);
  EXPECT_EQ(tunable_of("auto_hazards", "hazard_brake_threshold").label, "At brake pedal >= ");
}

TEST(FeaturesScreen, SlidersShowMphInImperialAndStoreKmhClampedToTheirRange) {
  SettingsBuffer buffer;
  buffer.numeric_settings["manual_speed_kmh"] = 100;
  const FeatureTunable& set_speed = tunable_of("speed_control", "manual_speed_kmh");
  const TunableSlider shown = tunable_slider(set_speed, buffer, "imperial");
  EXPECT_EQ(shown.label, "Set speed (mph)");
  // 100 km/h divided by 1.609344 is 62.137 mph. The bounds convert the same way: 0.621 mph is 1
  // km/h and 124.274 mph is 200 km/h.
  EXPECT_NEAR(shown.value, 62.137, 1e-3);
  EXPECT_NEAR(shown.min, 0.621, 1e-3);
  EXPECT_NEAR(shown.max, 124.274, 1e-3);
  EXPECT_EQ(tunable_slider(set_speed, buffer, "metric").label, "Set speed (km/h)");
  EXPECT_EQ(tunable_slider(set_speed, buffer, "metric").value, 100);
  // Another unit's label is left alone.
  EXPECT_EQ(tunable_slider(tunable_of("curve_speed", "curve_lat_accel"), buffer, "imperial").label,
            "Cornering g (m/s\u00b2)");

  tunable_moved(buffer, set_speed, 62.0, "imperial");
  // 62 mph times 1.609344 is 99.779 km/h. The result is not rounded to a whole km/h, although the
  // same slider moved in metric stores 87.4 as 87.
  EXPECT_NEAR(buffer.numeric_settings["manual_speed_kmh"], 99.779, 1e-3);

  const FeatureTunable& limiter = tunable_of("speed_limiter", "limiter_kmh");
  // Each shown speed lies outside the 20 to 150 km/h range once converted: 12 mph is 19.3 km/h and
  // 93.3 mph is 150.2 km/h, both just past a bound.
  for (const double shown_mph : {0.0, 5.0, 12.0, 93.3, 100.0, 1000.0}) {
    tunable_moved(buffer, limiter, shown_mph, "imperial");
    const double kmh = buffer.numeric_settings["limiter_kmh"];
    EXPECT_GE(kmh, 20.0) << shown_mph;
    EXPECT_LE(kmh, 150.0) << shown_mph;
  }
  // A key the draft lacks shows the slider's minimum.
  EXPECT_EQ(tunable_slider(tunable_of("npc_follow", "queue_gap_m"), SettingsBuffer{}, "metric").value, 2.0);
}

TEST(FeaturesScreen, MovedValuesSnapToTheStep) {
  SettingsBuffer buffer;
  const struct {
    const char* feature;
    const char* key;
    double shown;
    double stored;
  } cases[] = {
      {"npc_follow", "acc_time_gap_s", 2.3, 2.5},
      {"adaptive_speed", "acc_min_gap_m", 17.0, 15.0},
      {"auto_hazards", "hazard_brake_threshold", 0.62, 0.6},
      {"speed_control", "manual_speed_kmh", 87.4, 87.0},
  };
  // Metric is used so that no unit conversion mixes with the snapping. 2.3 goes up to 2.5 while 17
  // goes down to 15, so the value is rounded to a near step, not cut off.
  for (const auto& c : cases) {
    tunable_moved(buffer, tunable_of(c.feature, c.key), c.shown, "metric");
    EXPECT_NEAR(buffer.numeric_settings[c.key], c.stored, 1e-9) << c.key;
  }
}

class FeatureSliderCommit : public ::testing::Test {
 protected:
  // Plays the arrival of one status. The draft and the epoch last for the whole test, so a later
  // call meets what earlier calls and slider moves left behind.
  void sync(const Json& status) { sync_settings_from_status(buffer_, epoch_, nullptr, status); }
  SettingsBuffer buffer_;
  std::atomic<std::uint64_t> epoch_{0};
};

// Focusing and leaving a slider whose key the draft lacks used to save the tunable's minimum.
TEST_F(FeatureSliderCommit, LeavingAnUntouchedSliderSendsNothing) {
  const FeatureTunable& limiter = tunable_of("speed_limiter", "limiter_kmh");
  EXPECT_EQ(tunable_released(buffer_, limiter), std::nullopt);
  // Checked with contains because operator[] would itself insert the key.
  EXPECT_FALSE(buffer_.numeric_settings.contains("limiter_kmh"));
  buffer_.numeric_settings["limiter_kmh"] = 90;
  EXPECT_EQ(tunable_released(buffer_, limiter), std::nullopt);
  // Moved away and back to where it started: no change either.
  tunable_moved(buffer_, limiter, 100, "metric");
  // Release compares the value with the one the drag began from, 90, so having moved is not enough
  // to send.
  tunable_moved(buffer_, limiter, 90, "metric");
  EXPECT_EQ(tunable_released(buffer_, limiter), std::nullopt);
}

TEST_F(FeatureSliderCommit, AChangedSliderSendsItsOneKeyOnRelease) {
  const FeatureTunable& limiter = tunable_of("speed_limiter", "limiter_kmh");
  buffer_.numeric_settings["limiter_kmh"] = 90;
  tunable_moved(buffer_, limiter, 95, "metric");
  const auto sent = tunable_released(buffer_, limiter);
  ASSERT_TRUE(sent);
  EXPECT_EQ(command_text(*sent), R"(UpdateSettings {"limiter_kmh":95.0} autosave)");
  EXPECT_EQ(tunable_released(buffer_, limiter), std::nullopt);  // sent once
}

// A drag in progress keeps its key while statuses arrive; the other keys follow the status.
TEST_F(FeatureSliderCommit, TheSnapshotLeavesAPendingKeyAloneUntilItsCommit) {
  const Json status = json_of(R"({"vehicle":{"revision":1},"settings":{"limiter_kmh":90,"curve_min_kmh":30}})");
  sync(status);
  tunable_moved(buffer_, tunable_of("speed_limiter", "limiter_kmh"), 120, "metric");
  // Same revision as before, so the pending 120 outlives this status while the untouched
  // curve_min_kmh moves from 30 to 35.
  sync(json_of(R"({"vehicle":{"revision":1},"settings":{"limiter_kmh":90,"curve_min_kmh":35}})"));
  EXPECT_EQ(buffer_.numeric_settings["limiter_kmh"], 120);
  EXPECT_EQ(buffer_.numeric_settings["curve_min_kmh"], 35);
  // A feature slider's pending edit is tracked apart from settings_dirty, which belongs to the
  // Settings screen.
  EXPECT_FALSE(buffer_.settings_dirty);
  ASSERT_TRUE(tunable_released(buffer_, tunable_of("speed_limiter", "limiter_kmh")));
  // Release ended the protection, so a status still reporting 90 replaces the 120 in the draft.
  sync(status);
  EXPECT_EQ(buffer_.numeric_settings["limiter_kmh"], 90);  // the controller's word again
}

// A Features commit once cleared the shared flag, so the next status wiped the Settings edits.
TEST_F(FeatureSliderCommit, ASettingsEditSurvivesAFeaturesCommitAndTheNextStatus) {
  const Json status = json_of(
      R"({"vehicle":{"revision":1},"settings":{"limiter_kmh":90,"loop_hz":20,"hotkey_engage":"ctrl+alt+a"}})");
  sync(status);
  settings_slider_moved(buffer_, "loop_hz", 30, "metric");
  // Assigned directly, so the flag checked next comes from the slider move; while it is set, a
  // status leaves the Settings fields alone.
  buffer_.hotkey_engage = "ctrl+alt+q";
  ASSERT_TRUE(buffer_.settings_dirty);
  const FeatureTunable& limiter = tunable_of("speed_limiter", "limiter_kmh");
  tunable_moved(buffer_, limiter, 100, "metric");
  ASSERT_TRUE(tunable_released(buffer_, limiter));
  sync(status);
  EXPECT_TRUE(buffer_.settings_dirty);
  EXPECT_EQ(buffer_.numeric_settings["loop_hz"], 30);
  EXPECT_EQ(buffer_.hotkey_engage, "ctrl+alt+q");
}

TEST_F(FeatureSliderCommit, ANewRevisionDropsThePendingEdit) {
  sync(json_of(R"({"vehicle":{"revision":1},"settings":{"limiter_kmh":90}})"));
  const FeatureTunable& limiter = tunable_of("speed_limiter", "limiter_kmh");
  tunable_moved(buffer_, limiter, 120, "metric");
  // A changed revision overrides even a pending key: the draft takes 80, and the forgotten 120 can
  // no longer be sent on release.
  sync(json_of(R"({"vehicle":{"revision":2},"settings":{"limiter_kmh":80}})"));
  EXPECT_EQ(buffer_.numeric_settings["limiter_kmh"], 80);
  EXPECT_EQ(tunable_released(buffer_, limiter), std::nullopt);
}

TEST(FeaturesScreen, SwitchesReadOnlyBooleanTrue) {
  // Text such as "yes" reads as off, and so does a null features pointer.
  const Json features = json_of(R"({"gps_drive":true,"npc_follow":"yes","heading_hold":false})");
  EXPECT_TRUE(feature_on(&features, "gps_drive"));
  EXPECT_FALSE(feature_on(&features, "npc_follow"));
  EXPECT_FALSE(feature_on(&features, "heading_hold"));
  EXPECT_FALSE(feature_on(nullptr, "gps_drive"));
}

}  // namespace
}  // namespace drovara::app
