#pragma once
// The section drawers the screen router lays out, one per card, each defined in its screen's
// module. Each draws only its content; the router draws the card around it.

#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/frame_update.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

namespace ui {
class Recorder;
}

struct SectionContext {
  ControlCenterApp& app;
  const FrameData& frame;
  ui::Recorder& recorder;
};

// Drive.
void draw_policy_section(const SectionContext& context, bool controls_enabled);
void draw_manual_controls_section(const SectionContext& context, bool controls_enabled);
// Features.
void draw_unavailable_note(const SectionContext& context, const std::vector<std::string>& names);
void draw_feature_filter(const SectionContext& context);
void draw_feature_group(const SectionContext& context, std::string_view title,
                        const std::vector<std::string_view>& names, const util::Json* features);
// Settings.
void draw_settings_group(const SectionContext& context, std::string_view title);
void draw_hotkeys_grid(const SectionContext& context);
void draw_settings_footer(const SectionContext& context);
// Overlay.
void draw_overlay_section(const SectionContext& context);
void draw_overlay_chips_section(const SectionContext& context);
// Installer & Logs.
void draw_installer_section(const SectionContext& context);
void draw_interventions_section(const SectionContext& context);
void draw_diagnostics_section(const SectionContext& context);

}  // namespace drovara::app
