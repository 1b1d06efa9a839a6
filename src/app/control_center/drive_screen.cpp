/*
 * Draws the six-row policy grid from the polled status and turns clicks in it into commands for
 * the application object. Each frame draw_policy_section builds one PolicyView, draws the grid
 * while collecting clicks, and only after the table has ended passes each click to policy_click,
 * then hands on the commands and log line it returns. The choice buttons are lit from the status
 * and not from the click, so a press shows once a later status carries it. Typed text lives in the
 * application's SettingsBuffer: typing raises an edited flag there and policy_click lowers it.
 */
#include "app/control_center/drive_screen.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/control_center/screen_sections.hpp"
#include "app/control_center/screen_widgets.hpp"
#include "app/control_center/status_keys.hpp"
#include "app/control_center/ui_layer.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/json_member.hpp"

namespace drovara::app {

namespace {

using util::Json;

// Converts mph to km/h by multiplication: 50 mph becomes 80.4672 km/h.
constexpr double kMphInKmh = 1.609344;
constexpr float kPolicyTitleGap = 8;
constexpr float kSpeedFieldWidth = 56;
constexpr float kModeStepGap = 6;

// The object is const behind a shared pointer, so copies of a command share one object that none
// of them can change.
std::shared_ptr<const Json> policy_update(Json object) { return std::make_shared<const Json>(std::move(object)); }

GuiCommand settings_change(Json object) { return gui::UpdateSettings{policy_update(std::move(object)), true}; }

// Mode and speed go out in one object, so a receiver never sees manual mode without the speed that
// belongs to it. The argument is already in km/h; the caller converts.
GuiCommand manual_speed_command(double kmh) {
  return settings_change(Json{{"speed_mode", "manual"}, {"manual_speed_kmh", util::json_number(kmh)}});
}

}  // namespace

PolicyView policy_view(const Json& status, std::string_view display_units, bool controls_available) {
  PolicyView view;
  const Json* session = util::json_member(status, "session");
  // The null and type tests are written out because there is no default text to fall back on: a
  // game that is missing or not a string leaves selected_game empty, and that lights the Auto
  // button.
  if (const Json* game = util::json_member(session, "selected_game"); game != nullptr && game->is_string()) {
    view.selected_game = game->get<std::string>();
  }
  const Json* vehicle = util::json_member(status, "vehicle");
  view.profile = status_text(util::json_member(vehicle, "profile"), "truck");
  const std::string id = status_text(util::json_member(vehicle, "vehicle_id"), "");
  // Without an id the label stays unset, which makes draw_vehicle_profile_row skip both the text
  // and the SameLine before it.
  if (!id.empty()) view.vehicle_label = fmt::format("({})", id);
  view.units = std::string(display_units);
  // The parse functions below make the same exact comparison with "imperial", so the unit shown
  // beside a field and the conversion of its text agree.
  view.unit_label = display_units == "imperial" ? "mph" : "km/h";
  const Json* settings = util::json_member(status, "settings");
  view.speed_mode = status_text(util::json_member(settings, "speed_mode"), "road_limit");
  view.cruise_step_kmh = status_number(util::json_member(settings, "cruise_step_kmh")).value_or(5.0);
  view.road_offset_enabled = status_true(util::json_member(settings, "road_offset_enabled"));
  view.camera_enabled = controls_available;
  return view;
}

// The sign is taken off first and the rest must be consumed whole. " -12.5 " is trimmed, leaves
// "12.5" after the sign and returns -12.5; "60 km" stops at the blank and returns nothing.
std::optional<double> parse_typed_speed(std::string_view text) {
  std::string_view rest = util::trim_unicode_whitespace(text);
  bool negative = false;
  // from_chars does not accept a leading plus, so both signs are removed here and the minus is put
  // back at the end.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // from_chars takes a minus itself: a second sign must not get through.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  double value = 0;
  // from_chars ignores the locale, so the decimal separator is a point on every system: "1,5"
  // stops at the comma and is refused. Exponents are accepted, "5e1" being 50.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // A number too large for a double, such as "1e999", reports an error and is refused, although
  // the word for infinity parses. The end check refuses leftover characters.
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> parse_set_speed(std::string_view text, std::string_view display_units) {
  const auto value = parse_typed_speed(text);
  // Written as a negated "greater than" because every ordered comparison with NaN is false:
  // "*value <= 0" would let NaN through.
  if (!value || !(*value > 0)) return std::nullopt;
  if (std::isinf(*value) || display_units != "imperial") return *value;
  // "55" in imperial units gives 88.51392 km/h.
  return *value * kMphInKmh;
}

std::optional<double> parse_speed_offset(std::string_view text, std::string_view display_units) {
  auto value = parse_typed_speed(text);
  if (!value) return std::nullopt;
  // Conversion has to come before the clamp because the limit is in km/h: 15 mph becomes 24.14016
  // and is cut to 20, while -10 mph becomes -16.09344 and stays.
  if (std::isfinite(*value) && display_units == "imperial") *value *= kMphInKmh;
  // Infinities end at the limits here. NaN fails both comparisons and so reaches the last return
  // unchanged.
  if (*value < -kOffsetLimitKmh) return -kOffsetLimitKmh;
  if (*value > kOffsetLimitKmh) return kOffsetLimitKmh;
  return value;
}

// Touches nothing but the edited flags in the buffer; commands and log text are returned for the
// caller to deliver. This keeps it usable without a window or an application object.
PolicyEffect policy_click(SettingsBuffer& buffer, const PolicyView& view, PolicyControl control) {
  using C = PolicyControl;
  PolicyEffect effect;
  auto& commands = effect.commands;
  switch (control) {
    case C::GameAuto:
      // An empty choice stands for Auto, matching the empty selected_game that lights that button.
      commands.emplace_back(gui::SelectGame{std::nullopt});
      break;
    case C::GameEts2:
      // The code sent is "eut2" although the button reads ETS2. draw_game_target_row compares the
      // status with the same string, so changing one alone would leave the button unlit.
      commands.emplace_back(gui::SelectGame{"eut2"});
      break;
    case C::GameAts:
      commands.emplace_back(gui::SelectGame{"ats"});
      break;
    case C::ProfileTruck:
      commands.emplace_back(gui::SelectVehicleProfile{"truck"});
      break;
    case C::ProfileCar:
      commands.emplace_back(gui::SelectVehicleProfile{"car"});
      break;
    case C::UnitsMetric:
      commands.push_back(settings_change(Json{{"display_units", "metric"}}));
      break;
    case C::UnitsImperial:
      commands.push_back(settings_change(Json{{"display_units", "imperial"}}));
      break;
    case C::RoadLimit:
      buffer.manual_speed_edited = false;
      commands.push_back(settings_change(Json{{"speed_mode", "road_limit"}}));
      break;
    case C::ManualSetSpeed:
      buffer.manual_speed_edited = false;
      // Text that gives no valid speed queues nothing here and writes no log line, so the mode is
      // left as it was. ApplySetSpeed does the same parse but reports the refusal.
      if (const auto kmh = parse_set_speed(buffer.manual_speed_text, view.units)) {
        commands.push_back(manual_speed_command(*kmh));
      }
      break;
    case C::ApplySetSpeed:
      // The flag is lowered before the text is parsed, so it falls for refused text too. The text
      // itself is not changed here.
      buffer.manual_speed_edited = false;
      if (const auto kmh = parse_set_speed(buffer.manual_speed_text, view.units)) {
        commands.push_back(manual_speed_command(*kmh));
      } else {
        effect.log_line = kSetSpeedInvalidText;
      }
      break;
    case C::StepDown:
      buffer.manual_speed_edited = false;
      // The amount comes from the status, by way of the view, and only the sign is chosen here: a
      // step of 5.0 sends -5.0, and StepUp sends 5.0.
      commands.emplace_back(gui::AdjustSetSpeed{-view.cruise_step_kmh});
      break;
    case C::StepUp:
      buffer.manual_speed_edited = false;
      commands.emplace_back(gui::AdjustSetSpeed{view.cruise_step_kmh});
      break;
    case C::OffsetOn:
    case C::OffsetOff:
      // One body serves both controls; the comparison yields true for OffsetOn and false for
      // OffsetOff.
      commands.push_back(settings_change(Json{{"road_offset_enabled", control == C::OffsetOn}}));
      break;
    case C::SetOffset:
      buffer.speed_offset_edited = false;
      // Out-of-range numbers are clamped rather than refused, so 30 typed in metric units sends
      // 20. Only text that is no number queues nothing.
      if (const auto kmh = parse_speed_offset(buffer.speed_offset_text, view.units)) {
        commands.push_back(settings_change(Json{{"speed_offset_kmh", util::json_number(*kmh)}}));
      }
      break;
    case C::Camera1:
      commands.emplace_back(gui::SetCamera{1});
      break;
    case C::Camera5:
      commands.emplace_back(gui::SetCamera{5});
      break;
    case C::ToggleCamera:
      commands.emplace_back(gui::ToggleCamera{});
      break;
    case C::CaptureHeading:
      commands.emplace_back(gui::CaptureHeading{});
      break;
  }
  return effect;
}

namespace {

// The clicks of one frame, acted on after the grid is drawn.
struct PolicyClicks {
  // Kept in drawing order, which is also the order the commands are queued in.
  std::vector<PolicyControl> controls;
  void add_if(bool clicked, PolicyControl control) {
    if (clicked) controls.push_back(control);
  }
};

// An empty optional equals no string, so with no game selected only Auto is lit. A selected game
// other than the two codes lights none of the three.
void draw_game_target_row(ui::Recorder& recorder, const PolicyView& view, PolicyClicks& clicks) {
  clicks.add_if(ui::choice_button(recorder, "game_auto", "Auto", !view.selected_game), PolicyControl::GameAuto);
  ImGui::SameLine();
  clicks.add_if(ui::choice_button(recorder, "game_ets2", "ETS2", view.selected_game == "eut2"),
                PolicyControl::GameEts2);
  ImGui::SameLine();
  clicks.add_if(ui::choice_button(recorder, "game_ats", "ATS", view.selected_game == "ats"), PolicyControl::GameAts);
}

void draw_vehicle_profile_row(ui::Recorder& recorder, const PolicyView& view, PolicyClicks& clicks) {
  clicks.add_if(ui::choice_button(recorder, "profile_truck", "Truck", view.profile == "truck"),
                PolicyControl::ProfileTruck);
  ImGui::SameLine();
  clicks.add_if(ui::choice_button(recorder, "profile_car", "Car", view.profile == "car"), PolicyControl::ProfileCar);
  if (view.vehicle_label) {
    ImGui::SameLine();
    // The result tells whether a font was pushed. PopFont must run only in that case, or ImGui's
    // font stack loses its balance.
    const bool small = ui::push_font(FontSlot::Small);
    ui::text(recorder, "vehicle_id_label", *view.vehicle_label, palette::kGrey);
    if (small) ImGui::PopFont();
  }
}

void draw_display_units_row(ui::Recorder& recorder, const PolicyView& view, PolicyClicks& clicks) {
  clicks.add_if(ui::choice_button(recorder, "units_metric", "Metric (km/h)", view.units == "metric"),
                PolicyControl::UnitsMetric);
  ImGui::SameLine();
  clicks.add_if(ui::choice_button(recorder, "units_imperial", "Imperial (mph)", view.units == "imperial"),
                PolicyControl::UnitsImperial);
}

void draw_speed_mode_row(ui::Recorder& recorder, const PolicyView& view, SettingsBuffer& buffer,
                         PolicyClicks& clicks) {
  // Each call to next announces the width of the item drawn right after it, so the row can wrap
  // before that item. A changed label or font must be changed in both places.
  ui::FlowRow row;
  row.next(ImGui::CalcTextSize("Road Limit").x);
  clicks.add_if(ui::choice_button(recorder, "mode_road_limit", "Road Limit", view.speed_mode == "road_limit"),
                PolicyControl::RoadLimit);
  row.next(ImGui::CalcTextSize("Manual Set Speed").x);
  clicks.add_if(ui::choice_button(recorder, "mode_manual", "Manual Set Speed", view.speed_mode == "manual"),
                PolicyControl::ManualSetSpeed);
  row.next(ui::button_width("-5", control_center_theme().min_interact_w), kModeStepGap);
  clicks.add_if(ui::button(recorder, "step_down", "-5", true), PolicyControl::StepDown);
  row.next(kSpeedFieldWidth);
  // Raises the flag only on a change. While it is up the field belongs to the user; the buttons in
  // this row hand it back through policy_click.
  if (ui::text_field(recorder, "set_speed_field", buffer.manual_speed_text, kSpeedFieldWidth)) {
    buffer.manual_speed_edited = true;
  }
  row.next(ImGui::CalcTextSize(view.unit_label.c_str()).x);
  ui::text(recorder, "set_speed_unit", view.unit_label, control_center_theme().text);
  row.next(ui::button_width("+5", control_center_theme().min_interact_w));
  clicks.add_if(ui::button(recorder, "step_up", "+5", true), PolicyControl::StepUp);
  row.next(ui::button_width("Apply", control_center_theme().min_interact_w));
  clicks.add_if(ui::button(recorder, "apply_set_speed", "Apply", true), PolicyControl::ApplySetSpeed);
}

void draw_road_offset_row(ui::Recorder& recorder, const PolicyView& view, SettingsBuffer& buffer,
                          PolicyClicks& clicks) {
  // The box shows its clicked state for this frame only; afterwards the status again.
  bool enabled = view.road_offset_enabled;
  // The check box writes the new state into the local variable, so after a click it holds what the
  // user wants: unticked becomes true and records OffsetOn.
  if (ui::check_box(recorder, "offset_enable", "Enable", enabled)) {
    clicks.controls.push_back(enabled ? PolicyControl::OffsetOn : PolicyControl::OffsetOff);
  }
  ImGui::SameLine();
  if (ui::text_field(recorder, "offset_field", buffer.speed_offset_text, kSpeedFieldWidth)) {
    buffer.speed_offset_edited = true;
  }
  ImGui::SameLine();
  ui::text(recorder, "offset_unit", view.unit_label, control_center_theme().text);
  ImGui::SameLine();
  clicks.add_if(ui::button(recorder, "set_offset", "Set Offset", true), PolicyControl::SetOffset);
}

void draw_rig_camera_row(ui::Recorder& recorder, const PolicyView& view, PolicyClicks& clicks) {
  // One flag governs all four buttons. The set-speed and offset buttons pass true instead, so this
  // is the only row that depends on whether controls are available.
  const bool on = view.camera_enabled;
  clicks.add_if(ui::button(recorder, "camera_1", "Cam 1 (Interior)", on), PolicyControl::Camera1);
  ImGui::SameLine();
  clicks.add_if(ui::button(recorder, "camera_5", "Cam 5 (Hood)", on), PolicyControl::Camera5);
  ImGui::SameLine();
  clicks.add_if(ui::button(recorder, "toggle_camera", "Toggle Cam", on), PolicyControl::ToggleCamera);
  ImGui::SameLine();
  clicks.add_if(ui::button(recorder, "capture_heading", "Capture Heading", on), PolicyControl::CaptureHeading);
}

// The group fixes the left edge at the cell's start, so lines that wrap inside draw line up there,
// and it makes the row's controls one item for the layout.
template <class Draw>
void policy_grid_row(ui::Recorder& recorder, std::string_view id, std::string_view label, Draw&& draw) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ui::text(recorder, id, label, control_center_theme().text);
  ImGui::TableSetColumnIndex(1);
  ImGui::BeginGroup();
  draw();
  ImGui::EndGroup();
}

// EndTable may be called only when BeginTable returned true, while the style variable is popped in
// both cases because it was pushed before the test.
void draw_policy_grid(const SectionContext& context, const PolicyView& view, PolicyClicks& clicks) {
  ui::Recorder& recorder = context.recorder;
  SettingsBuffer& buffer = context.app.settings;
  // Cell padding on both sides of a cell adds up to the 18 × 10 spacing between them.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 5));
  if (ImGui::BeginTable("policy_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    // Widths set, not fitted: the rows wrap their buttons to the cell's width, so a column fitted
    // to its content would never grow past the narrow width it starts with.
    float label_width = 0;
    // These texts must match the labels passed to policy_grid_row below. The column is exactly as
    // wide as the longest one here, so a longer label missing from this list would be cut off.
    for (const char* label : {"Game Target", "Vehicle Profile", "Display Units", "Speed Mode & Set Speed", "Road Offset",
                              "Quick Rig & Camera"}) {
      label_width = std::max(label_width, ImGui::CalcTextSize(label).x);
    }
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_width);
    // Takes all the width the label column leaves, which gives the wrapping rows a real width to
    // wrap against.
    ImGui::TableSetupColumn("controls", ImGuiTableColumnFlags_WidthStretch);
    policy_grid_row(recorder, "row_game_target", "Game Target", [&] { draw_game_target_row(recorder, view, clicks); });
    policy_grid_row(recorder, "row_vehicle_profile", "Vehicle Profile",
                    [&] { draw_vehicle_profile_row(recorder, view, clicks); });
    policy_grid_row(recorder, "row_display_units", "Display Units",
                    [&] { draw_display_units_row(recorder, view, clicks); });
    policy_grid_row(recorder, "row_speed_mode", "Speed Mode & Set Speed",
                    [&] { draw_speed_mode_row(recorder, view, buffer, clicks); });
    policy_grid_row(recorder, "row_road_offset", "Road Offset",
                    [&] { draw_road_offset_row(recorder, view, buffer, clicks); });
    policy_grid_row(recorder, "row_rig_camera", "Quick Rig & Camera",
                    [&] { draw_rig_camera_row(recorder, view, clicks); });
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

void draw_policy_section(const SectionContext& context, bool controls_enabled) {
  const Json& status = *context.frame.status;
  ui::strong_text(context.recorder, "policy_title", "Policy, Profile & Speed Control", control_center_theme().text);
  ui::gap(kPolicyTitleGap);
  // One view serves both the drawing and the clicks, so a click is read in the units the user saw
  // on the screen.
  const PolicyView view = policy_view(status, context.frame.display_units, controls_enabled);
  PolicyClicks clicks;
  draw_policy_grid(context, view, clicks);
  // Running after the grid means the text parsed is this frame's final text, and an edited flag
  // raised by typing in the same frame is lowered last.
  for (PolicyControl control : clicks.controls) {
    PolicyEffect effect = policy_click(context.app.settings, view, control);
    for (GuiCommand& command : effect.commands) context.app.send_gui_command(status, std::move(command));
    if (effect.log_line) context.app.push_event_log(*effect.log_line);
  }
}

}  // namespace drovara::app
