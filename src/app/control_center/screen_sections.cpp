/*
 * Draws section contents that consist of a title line in the strong style and, for diagnostics,
 * the event log's lines below it. The drawers share section_title, which keeps the font handling
 * in one place, and write through the recorder in their context.
 */
#include "app/control_center/screen_sections.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/control_center/status_keys.hpp"
#include "app/control_center/theme.hpp"
#include "app/control_center/ui_layer.hpp"

namespace drovara::app {

namespace {

// A section's title line in the strong style.
void section_title(const SectionContext& context, std::string_view id, std::string_view title) {
  const bool strong = ui::push_font(FontSlot::Strong);
  ui::text(context.recorder, id, title, control_center_theme().text);
  if (strong) ImGui::PopFont();
}

}  // namespace

void draw_overlay_section(const SectionContext& context) {
  section_title(context, "overlay_title", "Win32 Layered DIB Overlay & 3D Route HUD");
}

void draw_overlay_chips_section(const SectionContext& context) {
  section_title(context, "overlay_chips_title", "Overlay Action Chips");
}

void draw_installer_section(const SectionContext& context) {
  section_title(context, "installer_title", "Bridge DLL Installer");
}

void draw_interventions_section(const SectionContext& context) {
  section_title(context, "interventions_title", "Interventions & Incidents");
}

void draw_diagnostics_section(const SectionContext& context) {
  section_title(context, "event_log_title", "Diagnostics & Event Log Tail");
  // Ids count positions in lines(), from event_log_0 on, so an entry's id changes when the lines
  // before it come or go. An empty log leaves just the title.
  int index = 0;
  for (const std::string& line : context.app.event_log.lines()) {
    ui::text(context.recorder, fmt::format("event_log_{}", index++), line, control_center_theme().text);
  }
}

}  // namespace drovara::app
