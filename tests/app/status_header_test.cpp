// The status header, the comfort monitor's details and the screen router's shared values, as
// plain data over status objects and telemetry frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/control_center/frame_view.hpp"
#include "app/control_center/screen_router.hpp"
#include "app/control_center/status_header.hpp"
#include "config/features.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;

// The parse result is dereferenced without a check, so the text passed in has to be valid JSON.
// Statuses with a wrong shape are fine, as long as they parse.
Json status_of(const char* text) { return *util::parse_json(text); }

// 27.7778 m/s is 100 km/h or 62 mph, and the 25 m/s limit is 90 km/h or 56 mph. The engine speed
// has a fraction so that rounding shows: 1234.6 becomes 1235, where cutting it off would give
// 1234. Fields not set here are zero.
shm::TelemetrySnapshot moving_truck() {
  shm::TelemetrySnapshot t{};
  t.speed_ms = 27.7778f;
  t.nav_speed_limit_ms = 25.0f;  // 90 km/h
  t.gear_displayed = -1;
  t.engine_rpm = 1234.6f;
  return t;
}

// The three inputs act on different parts. The speed number needs both a snapshot and the
// controls, its colour follows the controls alone, and the vehicle line needs just the snapshot.
// "Imperial" with a capital is not the imperial unit and falls back to km/h.
TEST(StatusHeader, SpeedAndVehicleLineFollowTheUnitsTheControlsAndTheSnapshot) {
  struct Case {
    bool snapshot;
    bool controls;
    const char* units;
    const char* speed;
    Rgb colour;
    const char* vehicle;
  };
  const Case cases[] = {
      {true, true, "imperial", "62 mph", palette::kBrightTeal, "Limit 56 mph \u00b7 Gear -1 \u00b7 1235 rpm"},
      {true, true, "metric", "100 km/h", palette::kBrightTeal, "Limit 90 km/h \u00b7 Gear -1 \u00b7 1235 rpm"},
      {true, true, "Imperial", "100 km/h", palette::kBrightTeal, "Limit 90 km/h \u00b7 Gear -1 \u00b7 1235 rpm"},
      {true, false, "metric", "--", palette::kGrey, "Limit 90 km/h \u00b7 Gear -1 \u00b7 1235 rpm"},
      {false, true, "metric", "--", palette::kBrightTeal, "Waiting for telemetry bridge..."},
      {false, false, "metric", "--", palette::kGrey, "Waiting for telemetry bridge..."},
  };
  for (const Case& c : cases) {
    const auto telemetry = c.snapshot ? std::optional(moving_truck()) : std::nullopt;
    const StatusHeaderView view = status_header_view(telemetry, status_of(R"({"engaged":false})"), c.units, c.controls);
    EXPECT_EQ(view.speed_text, c.speed) << c.units << c.snapshot << c.controls;
    EXPECT_EQ(view.speed_colour, c.colour) << c.units << c.snapshot << c.controls;
    EXPECT_EQ(view.vehicle_line, c.vehicle) << c.units << c.snapshot << c.controls;
  }
}

// A boolean true gives ENGAGED whatever the controls say, while a boolean false splits into READY
// with controls and WAITING without. A missing or wrongly typed value is UNKNOWN, and so is a
// false that comes with controller_available set to false.
TEST(StatusHeader, TheBadgeShowsAnUnknownStateAsUnknownNeverAsDisengaged) {
  struct Case {
    const char* status;
    bool controls;
    const char* badge;
    Rgb colour;
  };
  const Case cases[] = {
      {R"({"engaged":true})", true, "ENGAGED", palette::kBrightTeal},
      {R"({"engaged":true})", false, "ENGAGED", palette::kBrightTeal},
      {R"({"engaged":false})", true, "READY", palette::kNearWhite},
      {R"({"engaged":false})", false, "WAITING", palette::kAmber},
      {R"({})", true, "UNKNOWN", palette::kAmber},
      {R"({"engaged":"yes"})", false, "UNKNOWN", palette::kAmber},
      // The poller's stand-in for a controller that stopped answering.
      {R"({"engaged":false,"controller_available":false})", false, "UNKNOWN", palette::kAmber},
  };
  for (const Case& c : cases) {
    // No telemetry is passed, so the badge has to come from the status and the controls flag
    // alone.
    const StatusHeaderView view = status_header_view(std::nullopt, status_of(c.status), "metric", c.controls);
    EXPECT_EQ(view.badge_text, c.badge) << c.status << c.controls;
    EXPECT_EQ(view.badge_colour, c.colour) << c.status << c.controls;
  }
}

TEST(StatusDetails, TheFiveLinesFillTheirDefaultsAndUnits) {
  struct Case {
    const char* status;
    const char* units;
    const char* block;
  };
  const Case cases[] = {
      {R"({"gps_static_obstacle":null,"gps_lane_reason":""})", "metric",
       "GPS state: IDLE\nCurve comfort cap: --\nLead vehicle gap: --\nStatic obstacle: clear (--)\n"
       "Lane assist note: none"},
      {R"({"gps_drive_state":"CRUISE","curve_cap_kmh":80,"lead_distance_m":23.44,
           "gps_static_obstacle":{"status":"limited","distance_m":41.25},"gps_lane_reason":"lane ends"})",
       "imperial",
       "GPS state: CRUISE\nCurve comfort cap: 50 mph\nLead vehicle gap: 23.4 m\nStatic obstacle: limited (41.2 m)\n"
       "Lane assist note: lane ends"},
      {R"({"gps_drive_state":7,"curve_cap_kmh":"80","lead_distance_m":null,
           "gps_static_obstacle":{"status":3,"distance_m":"far"},"gps_lane_reason":5})",
       "metric",
       "GPS state: IDLE\nCurve comfort cap: --\nLead vehicle gap: --\nStatic obstacle: clear (--)\n"
       "Lane assist note: none"},
      {R"({"curve_cap_kmh":72.6})", "metric",
       "GPS state: IDLE\nCurve comfort cap: 73 km/h\nLead vehicle gap: --\nStatic obstacle: clear (--)\n"
       "Lane assist note: none"},
  };
  for (const Case& c : cases) {
    const Json status = status_of(c.status);
    EXPECT_EQ(status_details_view(status, c.units, monitor_inputs(status)).block, c.block) << c.status;
  }
}

// The line and the card have separate conditions. Limiter braking turns the line amber and leaves
// the card quiet; red braking or the exact state "OBSTACLE STOP" changes both. A trailing space,
// the string "true" or a blocked obstacle 3 m ahead without that state changes neither.
TEST(StatusDetails, TheSpeedControlLineIsAmberWhileBrakingOrStoppedAndTheCardOnlyForRedOrStop) {
  struct Case {
    const char* status;
    bool line_amber;
    bool card_alert;
  };
  const Case cases[] = {
      {R"({"engaged":true,"target_kmh":80})", false, false},
      {R"({"engaged":true,"target_kmh":80,"gps_drive_state":"OBSTACLE STOP"})", true, true},
      {R"({"engaged":true,"target_kmh":80,"gps_drive_state":"OBSTACLE STOP "})", false, false},
      {R"({"engaged":true,"target_kmh":80,"limiter_braking":true})", true, false},
      {R"({"engaged":true,"target_kmh":80,"red_braking":true,"gps_drive_state":"CRUISE"})", true, true},
      {R"({"engaged":true,"target_kmh":80,"red_braking":"true"})", false, false},
      {R"({"engaged":true,"target_kmh":80,"gps_static_obstacle":{"status":"blocked","distance_m":3}})", false, false},
  };
  for (const Case& c : cases) {
    const Json status = status_of(c.status);
    // One set of inputs feeds the line, the alert and the card style, so their results can be
    // compared for the same moment.
    const MonitorInputs inputs = monitor_inputs(status);
    const StatusDetailsView view = status_details_view(status, "metric", inputs);
    EXPECT_FALSE(view.speed_control_line.empty()) << c.status;
    EXPECT_EQ(view.speed_control_colour, c.line_amber ? palette::kAmber : palette::kBrightTeal) << c.status;
    EXPECT_EQ(monitor_alert(inputs), c.card_alert) << c.status;
    EXPECT_EQ(monitor_card_style(inputs), c.card_alert ? cards::kMonitorAlert : cards::kMonitorQuiet) << c.status;
  }
  // While disengaged the line is empty, which the cases above rule out for an engaged status with
  // a target.
  EXPECT_EQ(status_details_view(status_of(R"({"engaged":false})"), "metric", {}).speed_control_line, "");
  EXPECT_EQ(view_toggle_label(true), "3D View");
  EXPECT_EQ(view_toggle_label(false), "2D View");
}

TEST(ScreenRouter, TitlesSubtitlesUnitsAndCardStyles) {
  const std::pair<ControlCenterScreen, ScreenHeading> cases[] = {
      {ControlCenterScreen::Drive, {"Drive", "Speed policy, obstacle scan & manual controls"}},
      {ControlCenterScreen::Features, {"Features", "26 autopilot features & inline tunables"}},
      {ControlCenterScreen::Settings, {"Settings", "All ranges, speed limits & global hotkeys"}},
      {ControlCenterScreen::Overlay, {"Overlay", "Win32 transparent click-through HUD & 3D route"}},
      {ControlCenterScreen::InstallerLogs, {"Installer & Logs", "Bridge DLL, interventions & live diagnostics"}},
  };
  for (const auto& [screen, heading] : cases) {
    EXPECT_EQ(screen_heading(screen).title, heading.title);
    EXPECT_EQ(screen_heading(screen).subtitle, heading.subtitle);
  }
  // Covers a missing settings object, a status that is an array, settings that are a number and
  // units that are not text; each must end in metric without failing.
  for (const char* status : {R"({})", R"([])", R"({"settings":5})", R"({"settings":{"display_units":1}})"}) {
    EXPECT_EQ(status_display_units(status_of(status)), "metric") << status;
  }
  // The styles are pinned as literal numbers. Normal and quiet monitor cards differ just in the
  // second value, 1.0 against 1.2, so mixing them up fails here.
  EXPECT_EQ(cards::kNormal, (ui::CardStyle{{30, 41, 59}, 1.0f, {51, 65, 85}, 8, 14}));
  EXPECT_EQ(cards::kAmber, (ui::CardStyle{{61, 42, 16}, 1.2f, {245, 158, 11}, 8, 14}));
  EXPECT_EQ(cards::kMonitorQuiet, (ui::CardStyle{{30, 41, 59}, 1.2f, {51, 65, 85}, 8, 14}));
}

// Entries that are not text are dropped one by one and the rest keep their order, so the 2 between
// two names costs neither of them. A plain string in place of the array gives an empty list, not a
// list of one.
TEST(ScreenRouter, UnavailableFeaturesKeepTheTextsInOrder) {
  EXPECT_EQ(unavailable_features(status_of(R"({"assistance":{"unavailable_features":[]}})")),
            std::vector<std::string>{});
  EXPECT_EQ(unavailable_features(status_of(R"({"assistance":{"unavailable_features":[1,null,{}]}})")),
            std::vector<std::string>{});
  EXPECT_EQ(unavailable_features(status_of(R"({"assistance":{"unavailable_features":["npc_follow",2,"auto_park"]}})")),
            (std::vector<std::string>{"npc_follow", "auto_park"}));
  EXPECT_EQ(unavailable_features(status_of(R"({"assistance":{"unavailable_features":"npc_follow"}})")),
            std::vector<std::string>{});
}

// Flattens the groups into one list in display order. It returns views rather than copies, so the
// characters of the names must outlive the filtered list.
std::vector<std::string_view> shown_features(std::string_view filter) {
  std::vector<std::string_view> names;
  for (const FeatureGroup& group : filtered_feature_groups(filter)) {
    names.insert(names.end(), group.features.begin(), group.features.end());
  }
  return names;
}

TEST(ScreenRouter, TheFeatureFilterMatchesNamesAndHelpTextsWithoutRegardToCase) {
  ASSERT_EQ(feature_groups().size(), 4u);
  const std::vector<std::string_view> all = shown_features("");
  EXPECT_EQ(all.size(), 26u);
  // A set drops duplicates, so the same size of 26 proves that no feature is listed in two groups.
  EXPECT_EQ(std::set<std::string_view>(all.begin(), all.end()).size(), 26u);
  // The filter is trimmed before matching, so one made of blanks counts as empty and gives the
  // full list.
  EXPECT_EQ(filtered_feature_groups("  \t "), feature_groups());
  EXPECT_EQ(shown_features(" LANE "), shown_features("lane"));
  EXPECT_EQ(normalise_feature_filter("  Speed Limiter\t"), "speed limiter");
  // No-break and ideographic spaces are white space as well.
  EXPECT_EQ(normalise_feature_filter("\u00a0Lane\u3000"), "lane");

  const auto lane = filtered_feature_groups("lane");
  ASSERT_FALSE(lane.empty());
  EXPECT_EQ(lane.front().title, "Steering & Navigation");
  EXPECT_EQ(lane.front().features.front(), "gps_lane_changes");

  // A word of a help text that no name holds still finds its feature.
  std::string help_word;
  std::string_view owner;
  // Picks the search word from the help texts at run time, so rewording them does not break the
  // test. The first word that qualifies is kept together with the feature it belongs to.
  for (std::string_view name : all) {
    const std::string help = normalise_feature_filter(config::feature_help_text(name));
    for (std::size_t start = 0; start < help.size() && help_word.empty();) {
      // The last word has no space after it, so find gives npos and min turns that into the text's
      // length. Without the cap, end + 1 would wrap to 0 and the scan would start over without
      // end.
      const std::size_t end = std::min(help.find(' ', start), help.size());
      const std::string word = help.substr(start, end - start);
      // Starting the flag as true rejects words under five letters, and the empty ones between
      // double spaces, through the same test as words found in a name.
      bool in_a_name = word.size() < 5;
      // Checks the word against all names, not just the owner's, so a later match on it can come
      // from help text alone.
      for (std::string_view other : all) in_a_name = in_a_name || other.find(word) != std::string_view::npos;
      // Words with digits or punctuation are passed over. Lower case letters are enough because
      // the help text was normalised first.
      if (!in_a_name && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
        help_word = word;
        owner = name;
      }
      start = end + 1;
    }
    if (!help_word.empty()) break;
  }
  // An empty word would match every feature and make the check below pass without proving
  // anything.
  ASSERT_FALSE(help_word.empty());
  const auto by_help = shown_features(help_word);
  // Looks for the owner among the results instead of expecting it alone, since other help texts
  // may hold the same word.
  EXPECT_NE(std::find(by_help.begin(), by_help.end(), owner), by_help.end()) << help_word;

  // Groups left without a match are removed, so the result has no groups at all rather than four
  // empty ones.
  EXPECT_TRUE(filtered_feature_groups("no feature says this").empty());
}

}  // namespace
}  // namespace drovara::app
