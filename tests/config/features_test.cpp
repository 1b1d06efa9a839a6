/*
 * Checks the access by name to the record of feature switches: the list of names, reading,
 * setting, the JSON map and the help texts. The name list drives most tests, so a feature added
 * there is checked at once for its default, its own field and its help text. Truck and car
 * defaults are compared with one list of enabled names, from which the car leaves out two.
 */
#include "config/features.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace drovara::config {
namespace {

TEST(Features, TruckAndCarDefaults) {
  const std::vector<std::string_view> truck_on = {
      "speed_control", "use_cruise_control", "overspeed_brake", "auto_park",      "auto_engine",
      "auto_lights",   "auto_high_beam",     "auto_hazards",    "signal_handbrake", "driver_override",
      "curve_speed",   "auto_retarder",      "trip_warnings"};
  const Features truck = truck_default_features();
  const Features car = car_default_features();
  // A default-constructed record must equal the truck's defaults, so code that simply creates one
  // gets truck behaviour.
  EXPECT_EQ(truck, Features{});
  int truck_count = 0;
  int car_count = 0;
  for (std::string_view name : feature_names()) {
    const bool on = std::find(truck_on.begin(), truck_on.end(), name) != truck_on.end();
    // The lookup returns an optional, and an empty one does not equal false; a listed name that
    // the lookup does not know fails here even when it is expected to be off.
    EXPECT_EQ(feature_value(truck, name), on) << name;
    const bool car_on = on && name != "auto_retarder" && name != "trip_warnings";
    EXPECT_EQ(feature_value(car, name), car_on) << name;
    truck_count += on;
    car_count += car_on;
  }
  // The totals guard the list above: a misspelt entry in it would match no feature name and lower
  // the count.
  EXPECT_EQ(truck_count, 13);
  EXPECT_EQ(car_count, 11);
}

TEST(Features, NamesInRecordOrder) {
  const auto& names = feature_names();
  ASSERT_EQ(names.size(), 26u);
  EXPECT_EQ(names.front(), "speed_control");
  EXPECT_EQ(names[8], "heading_hold");
  EXPECT_EQ(names[17], "signal_handbrake");
  EXPECT_EQ(names[20], "speed_limiter");
  EXPECT_EQ(names.back(), "trip_warnings");
}

TEST(Features, LookupIsExact) {
  const Features truck = truck_default_features();
  EXPECT_EQ(feature_value(truck, "speed_control"), true);
  for (const char* name : {"Speed_control", " speed_control", "speed_control ", "", "SPEED_CONTROL"}) {
    // An unknown name gives no value, which callers can tell apart from a feature that is off.
    EXPECT_EQ(feature_value(truck, name), std::nullopt) << name;
  }
  Features f = truck;
  EXPECT_FALSE(set_feature_value(f, "warp_drive", true));
  EXPECT_FALSE(set_feature_value(f, "Gps_drive", true));
  // The two refused writes must leave the whole record as it was.
  EXPECT_EQ(f, truck);
}

// Flips one name at a time and reads back all 26. Two names wired to the same field would show as
// a second changed value.
TEST(Features, EachNameTouchesOnlyItsOwnField) {
  const auto& names = feature_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Both starting values are needed: with only one, a setter that ignored its argument and wrote
    // a constant could pass part of the checks.
    for (bool start : {false, true}) {
      Features f;
      for (std::string_view n : names) ASSERT_TRUE(set_feature_value(f, n, start));
      ASSERT_TRUE(set_feature_value(f, names[i], !start));
      for (std::size_t j = 0; j < names.size(); ++j) {
        EXPECT_EQ(feature_value(f, names[j]), j == i ? !start : start) << names[i] << " vs " << names[j];
      }
    }
  }
}

TEST(Features, MapHasAllNamesSortedByKey) {
  const util::Json map = features_to_map(car_default_features());
  ASSERT_EQ(map.size(), 26u);
  // The map is ordered by key, unlike the name list, which begins with speed_control.
  EXPECT_EQ(map.begin().key(), "adaptive_speed");
  EXPECT_EQ(std::prev(map.end()).key(), "use_cruise_control");
  EXPECT_EQ(map["auto_retarder"], false);
  EXPECT_EQ(map["trip_warnings"], false);
  EXPECT_EQ(map["signal_handbrake"], true);
  EXPECT_EQ(map["driver_override"], true);
  EXPECT_EQ(map["curve_speed"], true);
  // Values must be real JSON booleans; 0 or 1 would not pass.
  for (const auto& [key, value] : map.items()) EXPECT_TRUE(value.is_boolean()) << key;
}

TEST(Features, HelpTexts) {
  const std::string_view high_beam = feature_help_text("auto_high_beam");
  EXPECT_EQ(high_beam.size(), 119u);
  EXPECT_EQ(high_beam,
            "High beam at night while moving - drives fitted roof/front auxiliary lights to full (the game has no "
            "direct aux switch)");
  EXPECT_EQ(feature_help_text("speed_control"), "Speed control (legal limit or explicit set speed)");
  EXPECT_EQ(feature_help_text("trip_warnings"), "Warn when fuel won't last the route / rest is due before arrival");
  // An empty text stands for an unknown name, so each real feature needs a text that is not empty.
  EXPECT_EQ(feature_help_text("nothing"), "");
  for (std::string_view name : feature_names()) EXPECT_FALSE(feature_help_text(name).empty()) << name;
}

}  // namespace
}  // namespace drovara::config
