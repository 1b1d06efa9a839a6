/*
 * Checks how settings and feature switches are decoded from JSON given either as an object or as
 * an array. Object members are matched by exact name, array elements by position, and whatever is
 * left out keeps its default. A value of the wrong type or an array with too many elements makes
 * the whole decoding fail. The tables compare the full decoded record, so a change to a field that
 * was not named would show too.
 */
#include "service/decoders.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace drovara::service {
namespace {

using util::Json;

// Builds an expected record as the defaults plus one edit. The parameter is a plain function
// pointer, so the lambdas passed in cannot capture anything.
config::Settings with(void (*edit)(config::Settings&)) {
  config::Settings s = config::default_settings();
  edit(s);
  return s;
}

struct SettingsCase {
  const char* input;
  bool ok;
  // Compared only when ok is true; refusal rows leave it empty.
  config::Settings expected;
};

// Types are checked here but ranges are not: a loop_hz of 18446744073709551615 decodes, while the
// dispatcher refuses 100. Names are case-sensitive, so Loop_Hz is skipped like an unknown key.
TEST(SettingsDecoder, ObjectsAndArraysByTable) {
  const SettingsCase cases[] = {
      {"{}", true, config::default_settings()},
      {"[]", true, config::default_settings()},
      {R"({"loop_hz":30})", true, with([](config::Settings& s) { s.loop_hz = 30; })},
      {R"({"loop_hz":12.5})", true, with([](config::Settings& s) { s.loop_hz = 12.5; })},
      {R"({"speed_mode":"turbo","max_speed_kmh":500,"speed_offset_kmh":-5})", true, with([](config::Settings& s) {
         s.speed_mode = "turbo";
         s.max_speed_kmh = 500;
         s.speed_offset_kmh = -5;
       })},
      {R"({"Loop_Hz":99,"no_such_key":[1,{"x":null}]})", true, config::default_settings()},
      {R"({"hotkey_curve":""})", true, with([](config::Settings& s) { s.hotkey_curve = ""; })},
      {R"({"loop_hz":18446744073709551615})", true, with([](config::Settings& s) { s.loop_hz = 18446744073709551615.0; })},
      {R"(["imperial"])", true, with([](config::Settings& s) { s.display_units = "imperial"; })},
      {R"({"loop_hz":"30"})", false, {}},
      {R"({"road_offset_enabled":1})", false, {}},
      {R"({"max_speed_kmh":null})", false, {}},
      {R"([5])", false, {}},
      {R"("metric")", false, {}},
      {"3", false, {}},
      {"true", false, {}},
      {"null", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = deserialize_settings(*util::parse_json(c.input));
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.expected);
    }
  }
}

TEST(SettingsDecoder, FullArrayFillsEveryFieldAndALongerOneFails) {
  config::Settings odd;
  odd.display_units = "imperial";
  odd.loop_hz = 42;
  odd.overlay_click_through = false;
  const Json keyed = config::settings_to_json(odd);
  Json positional = Json::array();
  // The order of setting_names() is the order of array positions, so reordering the names changes
  // what a positional array means.
  for (std::string_view name : config::setting_names()) positional.push_back(keyed.at(std::string(name)));
  ASSERT_EQ(positional.size(), 29u);
  auto decoded = deserialize_settings(positional);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, odd);

  // The 30th element has no field to go to, and that fails the decoding instead of being ignored
  // as an unknown key is.
  positional.push_back(true);
  EXPECT_FALSE(deserialize_settings(positional));
}

TEST(FeaturesDecoder, ObjectsAndArraysByTable) {
  config::Features gps;
  gps.gps_drive = true;
  config::Features first_off;
  // speed_control is the first position, which is why the one-element array [false] turns off just
  // this switch.
  first_off.speed_control = false;
  struct Case {
    const char* input;
    bool ok;
    config::Features expected;
  } const cases[] = {
      {"{}", true, {}},
      {"[]", true, {}},
      {R"({"gps_drive":true})", true, gps},
      {R"({"GPS_DRIVE":false,"unknown":7})", true, {}},
      {"[false]", true, first_off},
      {R"({"gps_drive":"yes"})", false, {}},
      {R"({"gps_drive":1})", false, {}},
      {R"({"gps_drive":null})", false, {}},
      {"[1]", false, {}},
      {"null", false, {}},
      {R"("x")", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = deserialize_features(*util::parse_json(c.input));
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.expected);
    }
  }
  int on = 0;
  for (std::string_view name : config::feature_names()) on += *config::feature_value(gps, name) ? 1 : 0;
  EXPECT_EQ(on, 14);  // the 13 default switches and gps_drive
}

// The record has 26 switches: 26 elements fill it and a 27th is refused.
TEST(FeaturesDecoder, ArrayLongerThanTheRecordFails) {
  EXPECT_TRUE(deserialize_features(Json(std::vector<bool>(26, false))));
  EXPECT_FALSE(deserialize_features(Json(std::vector<bool>(27, false))));
}

}  // namespace
}  // namespace drovara::service
