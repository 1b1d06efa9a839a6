// The Drive screen's policy rows: what they read of the status, the typed-speed rules, what each
// click queues, and the typed texts that survive the polled status until their row's button.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/control_center/drive_screen.hpp"
#include "app/control_center/manual_controls.hpp"
#include "command_text.hpp"
#include "config/settings.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using test::command_text;
using test::command_texts;
using test::json_of;
using util::Json;

// The reference points into the settings held by the command, so the command must outlive it;
// std::get throws for any other kind of command.
const Json& update_object(const GuiCommand& command) { return *std::get<gui::UpdateSettings>(command).settings; }

TEST(PolicyView, AStatusWithoutSessionVehicleOrSettingsShowsTheDefaults) {
  // The defaults must hold for three kinds of poor input: members that are missing, members of the
  // wrong type, and a status that is not an object at all.
  for (const char* status : {"{}", R"({"session":5,"vehicle":[],"settings":"x"})", "[1]"}) {
    const PolicyView view = policy_view(json_of(status), "metric", false);
    EXPECT_EQ(view.selected_game, std::nullopt) << status;  // "Auto"
    EXPECT_EQ(view.profile, "truck") << status;
    EXPECT_EQ(view.vehicle_label, std::nullopt) << status;
    EXPECT_EQ(view.speed_mode, "road_limit") << status;
    EXPECT_EQ(view.cruise_step_kmh, 5.0) << status;
    EXPECT_FALSE(view.road_offset_enabled) << status;
    EXPECT_EQ(view.unit_label, "km/h") << status;
  }
  // Each value in this status differs from its default, so a field that ignored the status would
  // show.
  const PolicyView view = policy_view(
      json_of(R"({"session":{"selected_game":"eut2"},"vehicle":{"profile":"car","vehicle_id":"T-7"},
                 "settings":{"speed_mode":"manual","cruise_step_kmh":3,"road_offset_enabled":true}})"),
      "imperial", true);
  EXPECT_EQ(view.selected_game, "eut2");
  EXPECT_EQ(view.profile, "car");
  EXPECT_EQ(view.vehicle_label, "(T-7)");
  EXPECT_EQ(view.speed_mode, "manual");
  EXPECT_EQ(view.cruise_step_kmh, 3.0);
  EXPECT_TRUE(view.road_offset_enabled);
  EXPECT_EQ(view.unit_label, "mph");
  EXPECT_TRUE(view.camera_enabled);
  // An empty vehicle id gives no label rather than a pair of empty brackets.
  EXPECT_EQ(policy_view(json_of(R"({"vehicle":{"vehicle_id":""}})"), "metric", true).vehicle_label, std::nullopt);
}

TEST(SetSpeedParse, TableOfTypedTexts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    const char* units;
    std::optional<double> kmh;
  };
  // Typed text is trimmed, read as a decimal number and accepted only above zero; with imperial
  // units it is converted, so 50 becomes 50 × 1.609344 = 80.4672 km/h. Infinity passes as a
  // positive number, while NaN, hexadecimal, doubled signs and trailing text are refused.
  const Case cases[] = {
      {" 50 ", "imperial", 80.4672},
      {"50", "metric", 50.0},
      {"\u00a050\u2003", "metric", 50.0},  // Unicode blanks
      {"+72.5", "metric", 72.5},
      {"1e2", "metric", 100.0},
      {"50", "Imperial", 50.0},  // only the exact text converts
      {"inf", "imperial", kInf},
      {"INFINITY", "metric", kInf},
      {"0", "metric", std::nullopt},
      {"-10", "metric", std::nullopt},
      {"abc", "metric", std::nullopt},
      {"", "metric", std::nullopt},
      {"   ", "metric", std::nullopt},
      {"NaN", "metric", std::nullopt},
      {"0x10", "metric", std::nullopt},
      {"+-5", "metric", std::nullopt},
      {"--5", "metric", std::nullopt},
      {"5 km/h", "metric", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto kmh = parse_set_speed(c.text, c.units);
    ASSERT_EQ(kmh.has_value(), c.kmh.has_value()) << c.text;
    // Infinity needs an exact comparison: the difference of two infinities is NaN, which is within
    // no tolerance.
    if (kmh && std::isinf(*c.kmh)) {
      EXPECT_EQ(*kmh, *c.kmh) << c.text;
    } else if (kmh) {
      EXPECT_NEAR(*kmh, *c.kmh, 1e-9) << c.text;
    }
  }
}

// Unlike a set speed, an offset may be zero or negative, and it is kept within -20 to 20 km/h.
// Conversion comes first: an infinite imperial offset ends at 20.0, where clamping first would
// have given 20 mph, or 32.2 km/h.
TEST(SetSpeedParse, OffsetIsConvertedThenClampedAndNanPassesThrough) {
  struct Case {
    const char* text;
    const char* units;
    std::optional<double> kmh;
  };
  const Case cases[] = {
      {"35", "metric", 20.0},     {"-35", "metric", -20.0}, {"10", "imperial", 16.09344}, {"-3", "metric", -3.0},
      {"0", "metric", 0.0},       {"inf", "imperial", 20.0}, {"-inf", "metric", -20.0},   {"abc", "metric", std::nullopt},
      {"", "metric", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto kmh = parse_speed_offset(c.text, c.units);
    ASSERT_EQ(kmh.has_value(), c.kmh.has_value()) << c.text;
    if (kmh && std::isinf(*c.kmh)) {
      EXPECT_EQ(*kmh, *c.kmh) << c.text;
    } else if (kmh) {
      EXPECT_NEAR(*kmh, *c.kmh, 1e-9) << c.text;
    }
  }
  // NaN equals nothing, itself included, so it cannot be a row of the table and is tested on its
  // own.
  const auto nan = parse_speed_offset("nan", "metric");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Clicks in one test share one buffer, so the typed texts and edited flags a click leaves behind
// are what the next click or sync finds, while the view is built anew from the given status each
// time.
class PolicyClicks : public ::testing::Test {
 protected:
  PolicyEffect click(PolicyControl control, const char* status = "{}", const char* units = "metric") {
    return policy_click(buffer_, policy_view(json_of(status), units, true), control);
  }
  SettingsBuffer buffer_ = settings_buffer_from(config::default_settings());
};

TEST_F(PolicyClicks, EachControlQueuesItsCommand) {
  using C = PolicyControl;
  struct Case {
    C control;
    const char* status;
    std::vector<std::string> commands;
  };
  // The step buttons take their size from the status, 3 here, and fall back to 5 when it has none;
  // the setting changes all ask for autosave.
  const Case cases[] = {
      {C::GameAuto, "{}", {"SelectGame none"}},
      // Already selected: sent again.
      {C::GameEts2, R"({"session":{"selected_game":"eut2"}})", {"SelectGame eut2"}},
      {C::GameAts, "{}", {"SelectGame ats"}},
      {C::ProfileTruck, "{}", {"SelectVehicleProfile truck"}},
      {C::ProfileCar, "{}", {"SelectVehicleProfile car"}},
      {C::UnitsMetric, "{}", {R"(UpdateSettings {"display_units":"metric"} autosave)"}},
      {C::UnitsImperial, "{}", {R"(UpdateSettings {"display_units":"imperial"} autosave)"}},
      {C::RoadLimit, "{}", {R"(UpdateSettings {"speed_mode":"road_limit"} autosave)"}},
      {C::StepDown, R"({"settings":{"cruise_step_kmh":3}})", {"AdjustSetSpeed -3.0"}},
      {C::StepUp, R"({"settings":{"cruise_step_kmh":3}})", {"AdjustSetSpeed +3.0"}},
      {C::StepUp, "{}", {"AdjustSetSpeed +5.0"}},
      {C::OffsetOn, "{}", {R"(UpdateSettings {"road_offset_enabled":true} autosave)"}},
      {C::OffsetOff, "{}", {R"(UpdateSettings {"road_offset_enabled":false} autosave)"}},
      {C::Camera1, "{}", {"SetCamera 1"}},
      {C::Camera5, "{}", {"SetCamera 5"}},
      {C::ToggleCamera, "{}", {"ToggleCamera"}},
      {C::CaptureHeading, "{}", {"CaptureHeading"}},
  };
  for (const Case& c : cases) {
    const PolicyEffect effect = click(c.control, c.status);
    EXPECT_EQ(command_texts(effect.commands), c.commands) << c.status;
    EXPECT_EQ(effect.log_line, std::nullopt);
  }
}

TEST_F(PolicyClicks, ApplyAndManualSendTheParsedSpeedOrApplyLogsTheRefusal) {
  buffer_.manual_speed_text = " 50 ";
  // The two buttons send the same command for good text and part only on bad text, where Apply
  // returns a log line and Manual returns nothing.
  for (const PolicyControl control : {PolicyControl::ApplySetSpeed, PolicyControl::ManualSetSpeed}) {
    const PolicyEffect effect = click(control, "{}", "imperial");
    ASSERT_EQ(effect.commands.size(), 1u);
    const Json& sent = update_object(effect.commands[0]);
    // Two members and no more, so that the update names no other setting.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent["speed_mode"], "manual");
    EXPECT_NEAR(sent["manual_speed_kmh"].get<double>(), 80.4672, 1e-9);
    EXPECT_TRUE(std::get<gui::UpdateSettings>(effect.commands[0]).autosave);
  }
  for (const char* text : {"0", "-10", "abc", ""}) {
    buffer_.manual_speed_text = text;
    const PolicyEffect apply = click(PolicyControl::ApplySetSpeed);
    EXPECT_TRUE(apply.commands.empty()) << text;
    EXPECT_EQ(apply.log_line, "Set speed must be a positive number") << text;
    const PolicyEffect manual = click(PolicyControl::ManualSetSpeed);
    EXPECT_TRUE(manual.commands.empty()) << text;
    EXPECT_EQ(manual.log_line, std::nullopt) << text;
  }
  // Infinity counts as positive and is sent, but JSON has no number for it, so the speed goes out
  // as null.
  buffer_.manual_speed_text = "inf";
  const PolicyEffect infinite = click(PolicyControl::ApplySetSpeed, "{}", "imperial");
  ASSERT_EQ(infinite.commands.size(), 1u);
  EXPECT_TRUE(update_object(infinite.commands[0])["manual_speed_kmh"].is_null());
}

TEST_F(PolicyClicks, SetOffsetSendsTheClampedValueAndNanAsNullAndNothingForBadText) {
  const auto offset_sent = [&](const char* text, const char* units) {
    buffer_.speed_offset_text = text;
    return click(PolicyControl::SetOffset, "{}", units).commands;
  };
  auto sent = offset_sent("10", "imperial");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(update_object(sent[0])["speed_offset_kmh"].get<double>(), 16.09344, 1e-9);
  sent = offset_sent("-inf", "metric");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(update_object(sent[0])["speed_offset_kmh"], -20.0);
  // NaN is still sent, as null, whereas text that is no number at all sends nothing.
  sent = offset_sent("nan", "metric");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(update_object(sent[0])["speed_offset_kmh"].is_null());
  EXPECT_TRUE(offset_sent("ten", "metric").empty());
}

// The user typed into both fields: statuses keep arriving and leave the texts alone until a
// button of the text's own row is clicked.
TEST_F(PolicyClicks, TypedTextsSurviveStatusesUntilTheirRowsButton) {
  std::atomic<std::uint64_t> epoch{0};
  // The revision never changes, so each later sync sees the same status and only the edited flags
  // decide whether it may overwrite the texts.
  const Json status = json_of(R"({"vehicle":{"revision":1},"settings":{"manual_speed_kmh":60,"speed_offset_kmh":0}})");
  sync_settings_from_status(buffer_, epoch, nullptr, status);
  EXPECT_EQ(buffer_.manual_speed_text, "60");
  buffer_.manual_speed_text = "85";  // as the field does while the user types
  // Without this flag the next sync would put 60 back over the typed 85.
  buffer_.manual_speed_edited = true;
  buffer_.speed_offset_text = "5";
  buffer_.speed_offset_edited = true;
  for (int frame = 0; frame < 3; ++frame) sync_settings_from_status(buffer_, epoch, nullptr, status);
  EXPECT_EQ(buffer_.manual_speed_text, "85");
  EXPECT_EQ(buffer_.speed_offset_text, "5");

  // The offset row's button hands only its own field back.
  EXPECT_EQ(click(PolicyControl::SetOffset).commands.size(), 1u);
  // The click only queues a command and the status still says 0, so once the field is handed back
  // the typed 5 gives way to 0.
  sync_settings_from_status(buffer_, epoch, nullptr, status);
  EXPECT_EQ(buffer_.speed_offset_text, "0");
  EXPECT_EQ(buffer_.manual_speed_text, "85");
  // A click elsewhere leaves the typed speed in place.
  (void)click(PolicyControl::Camera1);
  sync_settings_from_status(buffer_, epoch, nullptr, status);
  EXPECT_EQ(buffer_.manual_speed_text, "85");
  for (const PolicyControl control : {PolicyControl::RoadLimit, PolicyControl::ManualSetSpeed,
                                      PolicyControl::StepDown, PolicyControl::StepUp, PolicyControl::ApplySetSpeed}) {
    // Typed again for each button, because the click of the round before ended the edit and its
    // sync put 60 back.
    buffer_.manual_speed_text = "85";
    buffer_.manual_speed_edited = true;
    (void)click(control);
    sync_settings_from_status(buffer_, epoch, nullptr, status);
    EXPECT_EQ(buffer_.manual_speed_text, "60") << static_cast<int>(control);
  }
}

TEST(ManualControls, LampsFollowTheirFlagsOnly) {
  ASSERT_EQ(kManualButtons.size(), 12u);
  EXPECT_FALSE(manual_button_lit(kManualButtons[2], std::nullopt));
  shm::TelemetrySnapshot telemetry{};
  // With a single flag set, exactly one label may light; a lamp tied to the wrong bit would show
  // up as an extra or a missing label.
  telemetry.truck_flags = 1u << *shm::truck_flag_bit("hazard_warning");
  std::vector<std::string> lit;
  for (const ManualButton& button : kManualButtons) {
    if (manual_button_lit(button, telemetry)) lit.emplace_back(button.label);
  }
  EXPECT_EQ(lit, std::vector<std::string>{"Hazards"});
  // Every bit set: all but the two rows without a flag.
  telemetry.truck_flags = ~0u;
  lit.clear();
  for (const ManualButton& button : kManualButtons) {
    if (!manual_button_lit(button, telemetry)) lit.emplace_back(button.label);
  }
  EXPECT_EQ(lit, (std::vector<std::string>{"Activate", "Pause Game"}));
  // Each flag named by a button must resolve to a bit, since a lamp whose name has none could not
  // follow the telemetry.
  for (const ManualButton& button : kManualButtons) {
    if (button.lamp_flag) {
      EXPECT_TRUE(shm::truck_flag_bit(*button.lamp_flag)) << *button.lamp_flag;
    }
  }
}

TEST(ManualControls, HornPressesOnceReleasesOnceAndLetsGoWhenControlsGo) {
  // One drawn frame: the inputs, the command expected from it and whether the horn still counts as
  // held afterwards.
  struct Frame {
    bool controls;
    bool down;
    const char* sent;  // "" for nothing
    bool held_after;
  };
  // Press, hold for frames, release; press again, then lose the controls while held; a press
  // while the controls are unavailable sends nothing.
  const Frame frames[] = {
      {true, false, "", false},           {true, true, "Hold horn true", true}, {true, true, "", true},
      {true, true, "", true},             {true, false, "Hold horn false", false}, {true, false, "", false},
      {true, true, "Hold horn true", true}, {false, true, "Hold horn false", false}, {false, true, "", false},
      {false, false, "", false},
  };
  // The set carries over from frame to frame, and it is what turns a button that stays down into a
  // single press: in frame 1 the horn is added and sent, in frames 2 and 3 it is already there and
  // nothing is sent. In frame 7 the controls go while the button is down, so the horn is released,
  // and in frame 8 nothing is left to release.
  std::set<std::string> held;
  int index = 0;
  for (const Frame& f : frames) {
    const auto sent = horn_step(held, f.controls, f.down);
    EXPECT_EQ(sent ? command_text(*sent) : "", f.sent) << index;
    EXPECT_EQ(held.count(kHornInput) != 0, f.held_after) << index;
    ++index;
  }
}

}  // namespace
}  // namespace drovara::app
