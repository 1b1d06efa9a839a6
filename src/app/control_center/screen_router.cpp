/*
 * Lays out the central panel: a title and subtitle, then a scrolling child with the content of the
 * current screen. draw_screen_content picks one screen function, which puts section drawers in
 * cards through in_card and sets the gaps, handing them the app, the frame and the recorder in one
 * SectionContext. The other functions derive plain data, such as the card style, the unavailable
 * features and the filtered groups, without calling ImGui.
 */
#include "app/control_center/screen_router.hpp"

#include <imgui.h>

#include <nlohmann/json.hpp>

#include "app/control_center/screen_sections.hpp"
#include "app/control_center/status_keys.hpp"
#include "config/features.hpp"
#include "overlay/status_view.hpp"
#include "util/utf8.hpp"
#include "util/json_member.hpp"

namespace drovara::app {

namespace {

using util::Json;

constexpr float kHeadingGap = 10;
constexpr float kDriveGap = 12;
constexpr float kFeaturesNoteGap = 8;
constexpr float kSectionGap = 10;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside A to Z pass through, so UTF-8 sequences stay intact and the result does not
    // depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void router_gap(float height) { ImGui::Dummy(ImVec2(0, height)); }

// One section in its card.
template <class Draw>
void in_card(const ui::CardStyle& style, Draw&& draw) {
  // The named object lives until draw returns, so what draw emits falls within the card's
  // lifetime; a nameless temporary would end before draw ran.
  ui::Card card(style);
  draw();
}

void draw_drive_screen(const SectionContext& context) {
  const Json& status = *context.frame.status;
  // Computed once for both the policy and the manual controls cards, so the two cannot disagree
  // within a frame.
  const bool controls_enabled = overlay::check_controls_available(context.frame.telemetry, status);
  in_card(cards::kNormal, [&] { draw_policy_section(context, controls_enabled); });
  router_gap(kDriveGap);
  // The same inputs choose the card's style and feed its content, so the colours agree with what
  // the monitor shows.
  const MonitorInputs inputs = monitor_inputs(status);
  in_card(monitor_card_style(inputs),
          [&] { draw_comfort_monitor(context.app, context.frame, inputs, context.recorder); });
  router_gap(kDriveGap);
  in_card(cards::kNormal, [&] { draw_manual_controls_section(context, controls_enabled); });
}

void draw_features_screen(const SectionContext& context) {
  const Json& status = *context.frame.status;
  const std::vector<std::string> unavailable = unavailable_features(status);
  if (!unavailable.empty()) {
    in_card(cards::kAmber, [&] { draw_unavailable_note(context, unavailable); });
    router_gap(kFeaturesNoteGap);
  }
  draw_feature_filter(context);
  router_gap(kFeaturesNoteGap);
  const Json* features = util::json_member(status, "features");
  // A member of another type is treated as absent, so draw_feature_group gets either an object or
  // null.
  if (features != nullptr && !features->is_object()) features = nullptr;
  // Comes after the filter is drawn, so the groups follow features_filter as it stands at that
  // point of the frame.
  const std::vector<FeatureGroup> groups = filtered_feature_groups(context.app.features_filter);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    in_card(cards::kNormal, [&] { draw_feature_group(context, groups[i].title, groups[i].features, features); });
    if (i + 1 < groups.size()) router_gap(kSectionGap);
  }
}

void draw_settings_screen(const SectionContext& context) {
  // The titles double as keys: settings_sliders compares them with each schema row's group, so
  // another spelling here would give a card with a title and no sliders. "Blinkers & Lights" is
  // also compared in draw_settings_group, to add a check box.
  for (const char* title : {"Speed & Targets", "Braking & Curves", "Blinkers & Lights", "Runtime"}) {
    in_card(cards::kNormal, [&] { draw_settings_group(context, title); });
    router_gap(kSectionGap);
  }
  in_card(cards::kNormal, [&] { draw_hotkeys_grid(context); });
  router_gap(kSectionGap);
  draw_settings_footer(context);
}

void draw_overlay_screen(const SectionContext& context) {
  in_card(cards::kNormal, [&] { draw_overlay_section(context); });
  router_gap(kSectionGap);
  in_card(cards::kNormal, [&] { draw_overlay_chips_section(context); });
}

void draw_installer_logs_screen(const SectionContext& context) {
  in_card(cards::kNormal, [&] { draw_installer_section(context); });
  router_gap(kSectionGap);
  in_card(cards::kNormal, [&] { draw_interventions_section(context); });
  router_gap(kSectionGap);
  in_card(cards::kNormal, [&] { draw_diagnostics_section(context); });
}

}  // namespace

ScreenHeading screen_heading(ControlCenterScreen screen) {
  switch (screen) {
    case ControlCenterScreen::Drive:
      return {"Drive", "Speed policy, obstacle scan & manual controls"};
    case ControlCenterScreen::Features:
      return {"Features", "26 autopilot features & inline tunables"};
    case ControlCenterScreen::Settings:
      return {"Settings", "All ranges, speed limits & global hotkeys"};
    case ControlCenterScreen::Overlay:
      return {"Overlay", "Win32 transparent click-through HUD & 3D route"};
    case ControlCenterScreen::InstallerLogs:
      return {"Installer & Logs", "Bridge DLL, interventions & live diagnostics"};
  }
  // Reached just for a value outside the enumerators, which gets the Drive heading;
  // draw_screen_content draws no cards for it.
  return {"Drive", "Speed policy, obstacle scan & manual controls"};
}

ui::CardStyle monitor_card_style(const MonitorInputs& inputs) {
  // The two styles differ in their colours and share their numbers, so a change of alert recolours
  // the card and leaves the rest of its style alone.
  return monitor_alert(inputs) ? cards::kMonitorAlert : cards::kMonitorQuiet;
}

std::vector<std::string> unavailable_features(const Json& status) {
  std::vector<std::string> names;
  const Json* list = util::json_member(util::json_member(status, "assistance"), "unavailable_features");
  // A missing list, or one that is not an array, counts as nothing unavailable, and the Features
  // screen then leaves out the amber card.
  if (list == nullptr || !list->is_array()) return names;
  for (const Json& entry : *list) {
    if (entry.is_string()) names.push_back(entry.get<std::string>());
  }
  return names;
}

std::string normalise_feature_filter(std::string_view filter) {
  // Unicode white space too: a pasted text often ends in a no-break or ideographic space.
  return lower_ascii(util::trim_unicode_whitespace(filter));
}

const std::vector<FeatureGroup>& feature_groups() {
  // Built on the first call and kept from then on. The views refer to string literals, so the
  // copies that filtered_feature_groups makes stay valid; names built at run time would need an
  // owner.
  static const std::vector<FeatureGroup> groups{
      {"Steering & Navigation",
       {"gps_drive", "gps_lane_changes", "heading_hold", "lane_monitor", "traffic_monitor", "route_monitor",
        "gps_arrival_stop"}},
      {"Speed & Braking",
       {"speed_control", "use_cruise_control", "overspeed_brake", "speed_limiter", "curve_speed", "npc_follow",
        "adaptive_speed", "red_light_stop", "signal_handbrake", "auto_retarder", "auto_engine_brake"}},
      {"Lighting & Signals", {"auto_lights", "auto_high_beam", "auto_hazards", "auto_blinkers"}},
      {"Vehicle & Warnings", {"auto_engine", "auto_park", "driver_override", "trip_warnings"}},
  };
  return groups;
}

std::vector<FeatureGroup> filtered_feature_groups(std::string_view filter) {
  const std::string wanted = normalise_feature_filter(filter);
  std::vector<FeatureGroup> shown;
  for (const FeatureGroup& group : feature_groups()) {
    FeatureGroup kept{group.title, {}};
    for (std::string_view name : group.features) {
      // Names are compared as they are, which works because the table writes them in lower case;
      // help text is lowered first. " Brake " becomes "brake" and finds overspeed_brake,
      // signal_handbrake and auto_engine_brake by name. An empty filter keeps every feature.
      if (wanted.empty() || name.find(wanted) != std::string_view::npos ||
          lower_ascii(config::feature_help_text(name)).find(wanted) != std::string::npos) {
        kept.features.push_back(name);
      }
    }
    // Titles are not searched, so a group appears through its features alone.
    if (!kept.features.empty()) shown.push_back(std::move(kept));
  }
  return shown;
}

void draw_screen_content(ControlCenterApp& app, const FrameData& frame, ui::Recorder& recorder) {
  const ScreenHeading heading = screen_heading(app.screen);
  const bool strong = ui::push_font(FontSlot::Title);
  ui::text(recorder, "screen_title", heading.title, palette::kNearWhite);
  if (strong) ImGui::PopFont();
  ui::text(recorder, "screen_subtitle", heading.subtitle, palette::kGrey);
  router_gap(kHeadingGap);
  // Size (0, 0) takes the rest of the panel, and the heading, drawn outside the child, stays put
  // while the cards scroll.
  if (ImGui::BeginChild("screen_scroll", ImVec2(0, 0), false, 0)) {
    const SectionContext context{app, frame, recorder};
    switch (app.screen) {
      case ControlCenterScreen::Drive:
        draw_drive_screen(context);
        break;
      case ControlCenterScreen::Features:
        draw_features_screen(context);
        break;
      case ControlCenterScreen::Settings:
        draw_settings_screen(context);
        break;
      case ControlCenterScreen::Overlay:
        draw_overlay_screen(context);
        break;
      case ControlCenterScreen::InstallerLogs:
        draw_installer_logs_screen(context);
        break;
    }
  }
  // ImGui requires EndChild after BeginChild whatever that returned, so this stays outside the if.
  ImGui::EndChild();
}

}  // namespace drovara::app
