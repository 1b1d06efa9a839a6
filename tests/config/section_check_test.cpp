/*
 * Lays JSON sections over settings and feature switches in the two manners the store needs. The
 * lenient functions change a record in place, keep the old value for each bad member and warn; the
 * strict merge returns either a complete map or the first error. A log capture shows which members
 * were refused aloud and which were passed over in silence.
 */
#include "config/section_check.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

using testing::LogCapture;
using util::Json;

TEST(SectionCheck, LenientSettingsSkipBadMembersWithWarnings) {
  LogCapture capture;
  Settings s = default_settings();
  const Json section = Json::parse(
      R"({"_comment": "x", "loop_hz": 99, "max_speed_kmh": 90, "lights_always_on": 1, "speed_mode": "manual"})");
  apply_settings_section(s, &section, false);
  EXPECT_EQ(s.max_speed_kmh, 90.0);
  EXPECT_EQ(s.speed_mode, "manual");
  EXPECT_EQ(s.loop_hz, 20.0);
  // The default is true as well, so it is the warning below that shows the 1 was refused.
  EXPECT_TRUE(s.lights_always_on);
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "drovara_config::store");
  // Warnings follow the byte order of the keys, not the order in the text; the underscore sorts
  // before small letters.
  const std::vector<std::string> want = {
      "Ignoring invalid configuration value: unknown setting/feature '_comment'",
      "Ignoring invalid configuration value: lights_always_on must be true or false",
      "Ignoring invalid configuration value: loop_hz must be between 5 and 50",
  };
  EXPECT_EQ(capture.messages(LogLevel::warn), want);
}

TEST(SectionCheck, CarProfileSectionPassesOverSharedKeysSilently) {
  LogCapture capture;
  Settings s = default_settings();
  const Json settings = Json::parse(R"({"limiter_kmh": 70, "hotkey_engage": "f1", "max_speed_kmh": 80})");
  // The last argument marks a car profile. The limiter and hotkeys are shared between profiles, so
  // the values here are skipped and the defaults of 100 and ctrl+alt+a stay.
  apply_settings_section(s, &settings, true);
  EXPECT_EQ(s.limiter_kmh, 100.0);
  EXPECT_EQ(s.hotkey_engage, "ctrl+alt+a");
  EXPECT_EQ(s.max_speed_kmh, 80.0);

  Features f = car_default_features();
  const Json features = Json::parse(R"({"speed_limiter": true, "gps_drive": true})");
  apply_features_section(f, &features, true);
  EXPECT_FALSE(f.speed_limiter);
  EXPECT_TRUE(f.gps_drive);
  // The same section without the car flag does switch the limiter on, so the flag and not the
  // value held it back before.
  apply_features_section(f, &features, false);
  EXPECT_TRUE(f.speed_limiter);
  EXPECT_TRUE(capture.records().empty());
}

TEST(SectionCheck, FeatureSectionsTakeOnlySwitches) {
  LogCapture capture;
  Features f = truck_default_features();
  // loop_hz is a valid setting, but in a feature section it is as unknown as any other foreign
  // key.
  const Json section = Json::parse(R"({"gps_drive": 1, "loop_hz": 20, "npc_follow": true})");
  apply_features_section(f, &section, false);
  EXPECT_FALSE(f.gps_drive);
  EXPECT_TRUE(f.npc_follow);
  const std::vector<std::string> want = {
      "Ignoring invalid configuration value: gps_drive must be true or false",
      "Ignoring invalid configuration value: unknown setting/feature 'loop_hz'",
  };
  EXPECT_EQ(capture.messages(LogLevel::warn), want);
}

TEST(SectionCheck, NonObjectSectionsAndAbsentSections) {
  LogCapture capture;
  Settings s = default_settings();
  const Json not_object = Json::array();
  // A section of the wrong kind costs one warning, while the null pointer for an absent section is
  // normal and adds none.
  apply_settings_section(s, &not_object, false);
  apply_settings_section(s, nullptr, false);
  EXPECT_EQ(s, default_settings());
  EXPECT_EQ(capture.messages(LogLevel::warn),
            std::vector<std::string>{"Ignoring configuration section that is not an object"});
  auto strict = merge_section(not_object, features_to_map(Features{}), false, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "settings/features must be an object");
}

TEST(SectionCheck, StrictFeatureCheckStopsAtTheFirstBadKey) {
  const Json base = features_to_map(truck_default_features());
  // Both members are bad. auto_park comes first in key order, so its message is the one returned
  // although zzz is written first.
  auto r = merge_section(Json::parse(R"({"zzz": true, "auto_park": "yes"})"), base, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "auto_park must be true or false");
  // A map holding every switch replaces the whole base, so nothing of the truck defaults may
  // remain.
  auto ok = merge_section(features_to_map(car_default_features()), base, false, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, features_to_map(car_default_features()));
}

}  // namespace
}  // namespace drovara::config
