/*
 * Checks the builders that turn single parts of the status into JSON, and the text cutter that
 * keeps a string within a byte limit. The builders are called directly on hand-filled structs, so
 * no controller is involved. Two rules run through the expectations: a number that is not finite
 * becomes null, and an optional without a value keeps its key and shows null. Comparing dumped
 * text also pins the key order and how numbers are written.
 */
#include <gtest/gtest.h>

#include <limits>

#include "drive/status_limits.hpp"
#include "drive/status_objects.hpp"
#include "util/json.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;

TEST(StatusObjects, SettingsHaveTheTwentyNineKeys) {
  config::Settings s;
  // JSON has no infinity, so a setting that holds one must come out as null while the key count
  // stays the same.
  s.curve_min_kmh = kInf;
  const util::Json j = autopilot::settings_status_json(s);
  EXPECT_EQ(j.size(), 29u);
  EXPECT_TRUE(j["curve_min_kmh"].is_null());
  EXPECT_EQ(j["display_units"], "metric");
  EXPECT_EQ(j["overlay_click_through"], true);
  EXPECT_EQ(j["hotkey_curve"], "ctrl+alt+c");
}

TEST(StatusObjects, FeaturesAreTwentySixBooleans) {
  config::Features f;
  f.gps_drive = true;
  const util::Json j = autopilot::features_status_json(f);
  ASSERT_EQ(j.size(), 26u);
  // Walking feature_names() ties the JSON to the feature list, so a feature missing from the
  // status fails here by name.
  for (const auto& name : config::feature_names()) {
    ASSERT_TRUE(j.contains(std::string(name))) << name;
    EXPECT_TRUE(j[std::string(name)].is_boolean());
  }
  EXPECT_EQ(j["gps_drive"], true);
}

TEST(StatusObjects, CrossingWithInfiniteCapAndNoOptionals) {
  CrossingResult c;
  c.cap_ms = kInf;
  c.brake = 0.25;
  c.state = "CHECK TRAFFIC";
  c.stop_distance_m = 12;
  EXPECT_EQ(util::dump_compact(autopilot::crossing_json(c)),
            R"({"brake":0.25,"cap_ms":null,"conflict_distance_m":null,"npc_window_s":null,)"
            R"("player_window_s":null,"reason":"","state":"CHECK TRAFFIC","stop_distance_m":12.0})");
  c.reason = "predicted_overlap";
  c.conflict_distance_m = 30.5;
  // Each end of a window is converted by itself: 1.5 stays while the infinite end becomes null,
  // and the array keeps its two places.
  c.npc_window_s = std::pair{1.5, kInf};
  c.player_window_s = std::pair{kNaN, 2.0};
  const util::Json j = autopilot::crossing_json(c);
  EXPECT_EQ(j["reason"], "predicted_overlap");
  EXPECT_EQ(j["conflict_distance_m"], 30.5);
  EXPECT_EQ(util::dump_compact(j["npc_window_s"]), "[1.5,null]");
  EXPECT_EQ(util::dump_compact(j["player_window_s"]), "[null,2.0]");
}

TEST(StatusObjects, RoutePreviewWithoutExits) {
  RoutePreview p;
  p.points = {{1.5, -2}, {kNaN, 3}};
  EXPECT_EQ(util::dump_compact(autopilot::route_preview_json(p)), R"({"exits":[],"points":[[1.5,-2.0],[null,3.0]]})");
}

TEST(StatusObjects, RoutePreviewKeepsAtMostTheSamplersPoints) {
  RoutePreview p;
  // Both lists exceed the cap and are cut separately: 100 points and 40 exits each end at
  // kMaxPreviewPoints.
  p.points.resize(100);
  p.exits.resize(40);
  const util::Json j = autopilot::route_preview_json(p);
  EXPECT_EQ(j["points"].size(), status_limits::kMaxPreviewPoints);
  EXPECT_EQ(j["exits"].size(), status_limits::kMaxPreviewPoints);
}

TEST(StatusObjects, OverlayOptionalsEachByThemselves) {
  RouteOverlay o;
  o.route.points = {{10, 20}};
  o.projected_points = {{142, 145}};
  o.state = "GPS STEER";
  o.speed_ms = 12.5;
  o.target_speed_ms = kInf;
  o.steer = -0.125;
  o.signal_distance_m = 40;  // a distance without a signal text
  o.indicator = "left";
  const util::Json j = autopilot::route_overlay_json(o);
  EXPECT_EQ(j.size(), 12u);
  EXPECT_TRUE(j["cap_ms"].is_null());
  EXPECT_TRUE(j["cap_reason"].is_null());
  EXPECT_TRUE(j["signal"].is_null());
  EXPECT_EQ(j["signal_distance_m"], 40.0);
  EXPECT_EQ(j["indicator"], "left");
  EXPECT_TRUE(j["target_speed_ms"].is_null());
  EXPECT_EQ(util::dump_compact(j["route"]), R"({"exits":[],"points":[[10.0,20.0]]})");
  EXPECT_EQ(util::dump_compact(j["projected_points"]), "[[142.0,145.0]]");
  EXPECT_EQ(util::dump_compact(j["projected_exits"]), "[]");
  EXPECT_EQ(j["state"], "GPS STEER");
}

TEST(BoundedText, FitsPassesUnchangedAndCutsAtCharacters) {
  EXPECT_EQ(bounded_text("hello", 5), "hello");
  // The limit includes the ellipsis, which is three bytes in UTF-8, so of five bytes two are left
  // for text.
  EXPECT_EQ(bounded_text("hello!", 5), "he\u2026");
  // Escapes count: each quote takes two bytes in JSON, each control character six.
  EXPECT_EQ(bounded_text("\"\"\"", 6), "\"\"\"");
  // Four quotes need 8 bytes against a limit of 6. One quote and the ellipsis take 2 + 3 = 5; a
  // second quote would make 7.
  EXPECT_EQ(bounded_text("\"\"\"\"", 6), "\"\u2026");
  EXPECT_EQ(bounded_text("\x01\x01", 12), "\x01\x01");
  // Never splits a character: "é" is two bytes.
  EXPECT_EQ(bounded_text("\xc3\xa9\xc3\xa9\xc3\xa9", 5), "\xc3\xa9\u2026");
  // Ill-formed bytes become U+FFFD first.
  EXPECT_EQ(bounded_text("a\xff", 10), "a\ufffd");
  for (const std::string_view s : {"\x01\x02\x03\x04\x05\x06\x07\x08\x09", "\"\\\n\t", "\xe2\x82\xac\xe2\x82\xac"}) {
    // Limits below 3 have no room even for the ellipsis, so at 0 the result must be empty.
    for (std::size_t limit = 0; limit < 30; ++limit) {
      const std::string out = bounded_text(s, limit);
      // The dump adds two enclosing quotes that the limit does not count, hence the 2 taken off
      // below.
      const std::string dumped = util::dump_compact(util::Json(out));
      EXPECT_LE(dumped.size() - 2, std::max<std::size_t>(limit, 0)) << limit;
    }
  }
}

}  // namespace
}  // namespace drovara::drive
