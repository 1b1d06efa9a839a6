/*
 * Draws the window's header row and the monitor panel in two stages: plain functions turn
 * telemetry and the status JSON into finished texts and colours, then the draw functions measure
 * and place them. The header needs its text widths before drawing, since they decide whether the
 * button row goes compact and where the header is clipped. The monitor's flags are read from the
 * status into one inputs value, which both the alert test and the details text use. Clicking the
 * view toggle writes to the app state that the lane preview reads.
 */
#include "app/control_center/status_header.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/control_center/lane_preview.hpp"
#include "app/control_center/status_keys.hpp"
#include "app/control_center/top_bar.hpp"
#include "app/control_center/ui_layer.hpp"
#include "overlay/status_view.hpp"
#include "util/utf8.hpp"
#include "util/json_member.hpp"

namespace drovara::app {

namespace {

using util::Json;

constexpr double kKmhPerMph = 1.609344;
constexpr float kBadgeGap = 12;
constexpr float kMonitorGap = 6;

bool header_imperial(std::string_view display_units) { return display_units == "imperial"; }

// A km/h value in the display units with no decimals and the unit label: "87 km/h", "54 mph".
std::string header_speed_text(double kmh, std::string_view display_units) {
  if (header_imperial(display_units)) return fmt::format("{:.0f} mph", kmh / kKmhPerMph);
  return fmt::format("{:.0f} km/h", kmh);
}

// A missing measurement shows as "--", so it cannot be mistaken for a distance of 0.
std::string one_decimal_metres(const Json* value) {
  const auto metres = status_number(value);
  return metres ? fmt::format("{:.1f} m", *metres) : std::string("--");
}

// Centres the next item of `height` in the row, which is the whole window here.
void centre_in_row(float height) { ImGui::SetCursorPosY(std::max(0.0f, (ImGui::GetWindowHeight() - height) * 0.5f)); }

}  // namespace

// The speed needs both telemetry and available controls, the vehicle line only telemetry. With
// controls unavailable the speed is a grey "--" while limit, gear and rpm still follow the
// snapshot.
StatusHeaderView status_header_view(const std::optional<shm::TelemetrySnapshot>& telemetry, const Json& status,
                                    std::string_view display_units, bool controls_available) {
  using namespace palette;
  StatusHeaderView view;
  // Telemetry speeds are in m/s, so 25 becomes 90 km/h, or 56 mph after the imperial conversion.
  view.speed_text = telemetry && controls_available
                        ? header_speed_text(static_cast<double>(telemetry->speed_ms) * 3.6, display_units)
                        : "--";
  view.speed_colour = controls_available ? kBrightTeal : kGrey;
  if (telemetry) {
    view.vehicle_line = fmt::format(
        "Limit {} \u00b7 Gear {} \u00b7 {:.0f} rpm",
        header_speed_text(static_cast<double>(telemetry->nav_speed_limit_ms) * 3.6, display_units),
        telemetry->gear_displayed, static_cast<double>(telemetry->engine_rpm));
  } else {
    view.vehicle_line = kWaitingForBridge;
  }
  // Only the not-engaged case looks at `controls_available`; an engaged or unknown state keeps its
  // badge even when controls are unavailable.
  switch (overlay::engaged_state(status)) {
    case overlay::EngagedState::Unknown:
      view.badge_text = "UNKNOWN";
      view.badge_colour = kAmber;
      break;
    case overlay::EngagedState::Engaged:
      view.badge_text = "ENGAGED";
      view.badge_colour = kBrightTeal;
      break;
    case overlay::EngagedState::NotEngaged:
      view.badge_text = controls_available ? "READY" : "WAITING";
      view.badge_colour = controls_available ? kNearWhite : kAmber;
      break;
  }
  return view;
}

MonitorInputs monitor_inputs(const Json& status) {
  MonitorInputs inputs;
  // This is a pointer obtained from `status`, not a value of its own, so the status must outlive
  // the inputs and stay unchanged while they are used.
  inputs.static_obstacle = util::json_member(status, "gps_static_obstacle");
  inputs.gps_drive_state = status_text(util::json_member(status, "gps_drive_state"), "IDLE");
  inputs.red_braking = status_true(util::json_member(status, "red_braking"));
  inputs.limiter_braking = status_true(util::json_member(status, "limiter_braking"));
  return inputs;
}

// The drive state is matched as exact text, so a change of its spelling in the status must be
// repeated here. Limiter braking alone raises no alert; it only turns the speed control line
// amber.
bool monitor_alert(const MonitorInputs& inputs) {
  return inputs.red_braking || inputs.gps_drive_state == "OBSTACLE STOP";
}

StatusDetailsView status_details_view(const Json& status, std::string_view display_units,
                                      const MonitorInputs& inputs) {
  using namespace palette;
  StatusDetailsView view;
  view.profile_line = overlay::format_profile_line(status, display_units);
  view.feature_line = overlay::format_feature_line(status, display_units);
  view.speed_control_line = overlay::format_speed_control_line(status, display_units);
  view.speed_control_colour = monitor_alert(inputs) || inputs.limiter_braking ? kAmber : kBrightTeal;

  const auto cap = status_number(util::json_member(status, "curve_cap_kmh"));
  const std::string cap_text = cap ? header_speed_text(*cap, display_units) : "--";
  const Json* obstacle = inputs.static_obstacle;
  // The empty fallback lets a missing reason and an empty one both end up as "none" below.
  const std::string lane_reason = status_text(util::json_member(status, "gps_lane_reason"), "");
  view.block = fmt::format(
      "GPS state: {}\nCurve comfort cap: {}\nLead vehicle gap: {}\nStatic obstacle: {} ({})\nLane assist note: {}",
      inputs.gps_drive_state, cap_text, one_decimal_metres(util::json_member(status, "lead_distance_m")),
      status_text(util::json_member(obstacle, "status"), "clear"), one_decimal_metres(util::json_member(obstacle, "distance_m")),
      lane_reason.empty() ? "none" : lane_reason);
  return view;
}

// Names the view now shown, not the one a click would switch to.
std::string_view view_toggle_label(bool projection_3d) { return projection_3d ? "3D View" : "2D View"; }

namespace {

// `text` as it fits in `width` pixels of the current font: whole, or cut with "..." after it.
std::string text_within(std::string_view text, float width) {
  // Both ends are passed because a string_view need not end in a zero byte.
  if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x <= width) return std::string(text);
  constexpr std::string_view kEllipsis = "...";
  const float room = width - ImGui::CalcTextSize(kEllipsis.data(), kEllipsis.data() + kEllipsis.size()).x;
  if (room <= 0) return {};
  // The longest prefix, cut on a character boundary, that fits beside the ellipsis.
  std::size_t lo = 0, hi = text.size();
  // Binary search over byte lengths: the prefix for `lo` fits, and lengths above `hi` have been
  // ruled out. Rounding `mid` up guarantees progress: with lo 4 and hi 5 it tries 5, where
  // rounding down would try 4 forever. `mid` may fall inside a multi-byte character, so the prefix
  // is cut back to a boundary before it is measured, and again for the final `lo`.
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    const std::string_view prefix = util::utf8_prefix(text, mid);
    if (ImGui::CalcTextSize(prefix.data(), prefix.data() + prefix.size()).x <= room) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const std::string_view kept = util::utf8_prefix(text, lo);
  // When not even one character fits, the result is empty rather than a lone ellipsis.
  return kept.empty() ? std::string() : std::string(kept) + std::string(kEllipsis);
}

}  // namespace

void draw_status_header(ControlCenterApp& app, const FrameData& frame, ui::Recorder& recorder) {
  const StatusHeaderView view =
      status_header_view(frame.telemetry, *frame.status, frame.display_units, frame.controls_available);
  // The button row keeps its place at the right edge; the header draws only left of it, the
  // vehicle line shortened first, so nothing of the header lies under a button.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // CalcTextSize uses the current font, so each text is measured in the font it is drawn with
  // later. PopFont runs only when the push reported success; otherwise ImGui's font stack would
  // become unbalanced.
  const bool headline_font = ui::push_font(FontSlot::Headline);
  const float speed_width = ImGui::CalcTextSize(view.speed_text.c_str()).x;
  if (headline_font) ImGui::PopFont();
  const bool badge_font = ui::push_font(FontSlot::Strong);
  const float badge_width = ImGui::CalcTextSize(view.badge_text.c_str()).x;
  if (badge_font) ImGui::PopFont();
  // The row goes compact before the header gives up any of its room; at the narrowest sizes the
  // vehicle line is shortened, and the speed and the state badge stay whole.
  const float header_full = speed_width + 1 + 3 * spacing + ImGui::CalcTextSize(view.vehicle_line.c_str()).x +
                            kBadgeGap + badge_width;
  const float right_edge = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float row_start = ImGui::GetCursorScreenPos().x;
  // For example, with 900 px from the row start to the right edge, a full button row of 500 and
  // spacing of 8, 392 px remain; a header needing 420 makes the row compact.
  const bool compact = right_edge - row_start - top_bar_row_width(app, frame, false) - spacing < header_full;
  const float header_end = right_edge - top_bar_row_width(app, frame, compact) - spacing;
  const ImVec2 window_pos = ImGui::GetWindowPos();
  // The max() keeps the rectangle from turning inside out when the buttons need more than the
  // window's width.
  ImGui::PushClipRect(window_pos, ImVec2(std::max(window_pos.x, header_end), window_pos.y + ImGui::GetWindowHeight()),
                      true);
  const bool headline = ui::push_font(FontSlot::Headline);
  centre_in_row(ImGui::GetTextLineHeight());
  ui::text(recorder, "speed", view.speed_text, view.speed_colour);
  if (headline) ImGui::PopFont();

  ImGui::SameLine();
  const float line_height = ImGui::GetTextLineHeight() + 8;
  centre_in_row(line_height);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y), ImVec2(at.x, at.y + line_height),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  // AddLine only paints and does not move the layout, so this item reserves the separator's one
  // pixel column and its height.
  ImGui::Dummy(ImVec2(1, line_height));

  ImGui::SameLine();
  // Measured from the real cursor after the speed and separator, with the badge's width set aside
  // so the badge still fits. It can be negative in a narrow window, and then the vehicle line
  // comes out empty.
  const float vehicle_room = header_end - ImGui::GetCursorScreenPos().x - kBadgeGap - badge_width;
  centre_in_row(ImGui::GetTextLineHeight());
  ui::text(recorder, "vehicle_line", text_within(view.vehicle_line, vehicle_room), palette::kGrey);

  ImGui::SameLine(0, kBadgeGap);
  const bool strong = ui::push_font(FontSlot::Strong);
  centre_in_row(ImGui::GetTextLineHeight());
  ui::text(recorder, "state_badge", view.badge_text, view.badge_colour);
  if (strong) ImGui::PopFont();
  // The clip must end before the buttons, which lie to the right of `header_end` and would be cut
  // away. They take the same `compact` value that `header_end` was computed with; a different one
  // would break the reserved width.
  ImGui::PopClipRect();

  draw_top_bar_buttons(app, frame, recorder, compact);
}

void draw_comfort_monitor(ControlCenterApp& app, const FrameData& frame, const MonitorInputs& inputs,
                          ui::Recorder& recorder) {
  const Theme& theme = control_center_theme();
  const float left_x = ImGui::GetCursorScreenPos().x;
  const float width = ui::content_width();
  const bool strong = ui::push_font(FontSlot::Strong);
  ui::text(recorder, "monitor_title", kComfortMonitorTitle, theme.text);
  if (strong) ImGui::PopFont();

  const std::string toggle(view_toggle_label(app.projection_3d));
  const float toggle_width = ImGui::CalcTextSize(toggle.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  ui::same_line_at(left_x + width - toggle_width);
  // The flip takes effect at once: the preview below already uses the new projection in this
  // frame, while the label, built earlier, changes in the next one.
  if (ImGui::Selectable(toggle.c_str(), app.projection_3d, 0, ImVec2(toggle_width, 0))) {
    app.projection_3d = !app.projection_3d;
  }
  ui::record_last(recorder, "view_toggle", toggle, theme.text, true);
  ImGui::Dummy(ImVec2(0, kMonitorGap));

  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Two equal columns with one spacing between them: a width of 608 with spacing 8 gives 300 each.
  const float column = std::max(0.0f, (width - spacing) * 0.5f);
  const util::Json& status = *frame.status;
  const StatusDetailsView details = status_details_view(status, frame.display_units, inputs);
  // The group turns the whole left column into one layout item, so the preview lines up beside the
  // column's top and not beside its last text.
  ImGui::BeginGroup();
  // The wrap position is relative to the window, hence GetCursorPosX here, whereas `left_x` is a
  // screen coordinate.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
  ui::text(recorder, "details_profile", details.profile_line, theme.text);
  ui::text(recorder, "details_limiter", details.feature_line, palette::kGrey);
  if (!details.speed_control_line.empty()) {
    ui::text(recorder, "details_speed_control", details.speed_control_line, details.speed_control_colour);
  }
  ImGui::Dummy(ImVec2(0, kMonitorGap));
  ui::text(recorder, "details_block", details.block, palette::kGrey);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ui::same_line_at(left_x + column + spacing);
  ImGui::BeginGroup();
  draw_lane_preview(recorder, frame.telemetry, status, app.projection_3d, column);
  ImGui::EndGroup();
}

}  // namespace drovara::app
