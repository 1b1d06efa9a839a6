#pragma once
// What the navigation sidebar shows: the five screen buttons with the selection marker, the
// version label and the live-session card's lines. Pure, so the rules are tested without a window.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/theme.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

inline constexpr const char* kSidebarTitle = "ETS/ATS Drovara";
inline constexpr const char* kSidebarVersionLabel = "Native C++ v2.0.0.0";
inline constexpr const char* kReleaseAllLabel = "RELEASE ALL CONTROLS";

struct NavButton {
  std::string id;    // "nav_drive", "nav_features", ...
  std::string text;  // ">  Drive" when selected, "   Drive" otherwise
  ControlCenterScreen screen;
  bool selected = false;
};

// The five buttons in display order.
std::vector<NavButton> nav_buttons(ControlCenterScreen selected);

struct CardLine {
  std::string id;
  std::string text;
  Rgb colour;
};

// The live-session card below "Live Session": truck, game, fuel and nav lines (or "No shared
// memory"), then the active camera.
std::vector<CardLine> telemetry_panel_lines(const std::optional<shm::TelemetrySnapshot>& telemetry,
                                            std::string_view display_units, const util::Json& status);

}  // namespace drovara::app
