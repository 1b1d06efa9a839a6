#pragma once
// The Overlay screen: the HUD's three display switches (window-side, never saved) and the
// persistent HUD preferences with the action chips. A frame's user changes are gathered as plain
// data and applied here; the preferences are applied (validated, saved, sent) at most once per
// section and frame. The drawers are declared with the router's other sections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/frame_update.hpp"

namespace drovara::app {

// The ranges the controls allow.
inline constexpr int kOverlayColumnsMin = 1;
inline constexpr int kOverlayColumnsMax = 6;
inline constexpr double kOverlayOpacityMin = 0.45;
inline constexpr double kOverlayOpacityMax = 1.0;
inline constexpr std::int32_t kOverlayCoordinateLimit = 32000;
inline constexpr std::int32_t kOverlayResetCoordinate = 40;

enum class OverlaySwitch : std::uint8_t { HudWindow, RouteCorridor, Projection3d };

// The user set `which` to `on`. The HUD window: shown after a fresh status view, hidden with only
// the hide command. The corridor and 3D: the next frame pushes a view to a visible HUD.
void set_overlay_switch(ControlCenterApp& app, const FrameData& frame, OverlaySwitch which, bool on);

// What the user changed in the first section's persistent options this frame.
struct OverlayOptionEdits {
  std::optional<bool> click_through;
  std::optional<bool> locked;
  std::optional<int> columns;
  std::optional<double> opacity;
  std::optional<int> x;
  std::optional<int> y;
  bool reset_position = false;
  bool any() const { return click_through || locked || columns || opacity || x || y || reset_position; }
};
// Writes the edits into `ui_prefs`, held to the controls' ranges, then applies the preferences
// once; nothing when there is no edit.
void apply_overlay_option_edits(ControlCenterApp& app, const OverlayOptionEdits& edits);

// One chip box: "{label} ({group})", ticked while the id is in the list.
struct OverlayChipBox {
  std::string id;
  std::string label;
  bool ticked = false;
  friend bool operator==(const OverlayChipBox&, const OverlayChipBox&) = default;
};
// The 20 boxes in chip table order.
std::vector<OverlayChipBox> overlay_chip_boxes(const config::UIPreferences& prefs);

struct OverlayChipEdit {
  std::string id;
  bool ticked = false;
};
// A tick appends the id at the end unless present; a clear removes every entry equal to it.
void edit_overlay_actions(std::vector<std::string>& actions, const OverlayChipEdit& edit);
// The frame's chip edits in order, then the preferences applied once; nothing without edits.
void apply_overlay_chip_edits(ControlCenterApp& app, const std::vector<OverlayChipEdit>& edits);

}  // namespace drovara::app
