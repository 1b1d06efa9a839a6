/*
 * Draws the tap buttons and the horn and turns pointer input into commands sent through the
 * application object. A tap button keeps no state here: a click sends one timed tap, and its lit
 * look follows the telemetry, not the click. The horn is a press and a release sent as separate
 * commands, with the application's set of held inputs remembering between frames which one is due.
 */
#include "app/control_center/manual_controls.hpp"

#include <imgui.h>

#include <nlohmann/json.hpp>

#include "app/control_center/screen_sections.hpp"
#include "app/control_center/screen_widgets.hpp"
#include "app/control_center/ui_layer.hpp"

namespace drovara::app {

// A flag name without a known bit gives unlit, and so does a position of 32 or more, which is
// ruled out before the shift. With bit 5 and flags 0x20 the shift leaves 1, so the button is lit.
bool manual_button_lit(const ManualButton& button, const std::optional<shm::TelemetrySnapshot>& telemetry) {
  if (!button.lamp_flag || !telemetry) return false;
  const auto bit = shm::truck_flag_bit(*button.lamp_flag);
  return bit && *bit < 32 && ((telemetry->truck_flags >> *bit) & 1u) != 0;
}

// Sends only on a change. Pointer down for three frames and then up gives Hold true, nothing,
// nothing, Hold false.
std::optional<GuiCommand> horn_step(std::set<std::string>& held_inputs, bool controls_available, bool pointer_down) {
  if (held_inputs.count(kHornInput) != 0) {
    if (controls_available && pointer_down) return std::nullopt;
    // Reached when the pointer lets go or when the controls become unavailable, so losing the
    // controls ends the hold even with the pointer still down.
    held_inputs.erase(kHornInput);
    return gui::Hold{kHornInput, false};
  }
  if (!controls_available || !pointer_down) return std::nullopt;
  held_inputs.insert(kHornInput);
  return gui::Hold{kHornInput, true};
}

namespace {

constexpr float kManualTitleGap = 8;

// A fixed-colour button at least 108 × 32, greyed and deaf while disabled; true when clicked.
bool manual_button(ui::Recorder& recorder, std::string_view id, std::string_view label, Rgb text, Rgb fill,
                   bool enabled) {
  // The id is a view with no promised terminator, so it is passed as a begin and end pair.
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::BeginDisabled(!enabled);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(text.r / 255.0f, text.g / 255.0f, text.b / 255.0f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(fill.r / 255.0f, fill.g / 255.0f, fill.b / 255.0f, 1.0f));
  const std::string shown(label);
  // The toolkit hashes everything before "##" into the id, but only what follows "###": the id must
  // not change with the label, or the horn's press is lost as its label turns to "HELD".
  const std::string widget = shown + "###" + std::string(id);
  const bool clicked = ImGui::Button(widget.c_str(), ImVec2(ui::button_width(label, kManualButtonMinW),
                                                            kManualButtonMinH)) &&
                       enabled;
  // Must match the two colours pushed above.
  ImGui::PopStyleColor(2);
  ImGui::EndDisabled();
  ImGui::PopID();
  ui::record_last(recorder, id, label, text, enabled);
  return clicked;
}

void draw_manual_controls(const SectionContext& context, bool controls_enabled) {
  const std::optional<shm::TelemetrySnapshot>& telemetry = context.frame.telemetry;
  // Dereferenced without a test: the frame must carry a status.
  const util::Json& status = *context.frame.status;
  ui::FlowRow row;
  for (const ManualButton& button : kManualButtons) {
    const bool lit = manual_button_lit(button, telemetry);
    // Comes from the same call as the button's own width, so row and button agree on it.
    row.next(ui::button_width(button.label, kManualButtonMinW));
    const std::string id = "manual_" + std::string(button.input);
    if (manual_button(context.recorder, id, button.label, lit ? manual_look::kLitText : manual_look::kUnlitText,
                      lit ? manual_look::kLitFill : manual_look::kUnlitFill, controls_enabled)) {
      context.app.send_gui_command(status, gui::Tap{std::string(button.input), kManualTapSeconds});
    }
  }
  // Read before this frame's step, so the label and fill turn to the held look one frame after the
  // press.
  const bool held = context.app.held_inputs.count(kHornInput) != 0;
  const std::string_view label = held ? "Horn (HELD)" : "Horn (Hold)";
  // The active test below refers to the last submitted item, so no other widget may come between
  // the horn's button and it.
  row.next(ui::button_width(label, kManualButtonMinW));
  (void)manual_button(context.recorder, "manual_horn", label, control_center_theme().text,
                      held ? manual_look::kHornHeldFill : manual_look::kHornFill, controls_enabled);
  // Held down on this very button: active, as the toolkit reports a press that started on it.
  const bool pointer_down = ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
  // Runs while the controls are disabled too, because that is when a horn still held has to be
  // released.
  if (auto command = horn_step(context.app.held_inputs, controls_enabled, pointer_down)) {
    context.app.send_gui_command(status, std::move(*command));
  }
}

}  // namespace

void draw_manual_controls_section(const SectionContext& context, bool controls_enabled) {
  ui::strong_text(context.recorder, "manual_controls_title", "Manual Vehicle Controls", control_center_theme().text);
  ui::gap(kManualTitleGap);
  draw_manual_controls(context, controls_enabled);
}

}  // namespace drovara::app
