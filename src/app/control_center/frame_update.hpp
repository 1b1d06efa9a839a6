#pragma once
// The frame's logic without the toolkit (steps 1 to 8 of each frame): taking in what the
// background threads produced, turning hotkeys and HUD events into commands, the HUD push; and
// the actions several places share (release all, applying the overlay preferences).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "config/ui_preferences.hpp"
#include "overlay/hud_messages.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

// What the panels of one frame are drawn from; nothing of it is kept between frames.
struct FrameData {
  std::optional<shm::TelemetrySnapshot> telemetry;
  std::shared_ptr<const util::Json> status;
  std::string display_units;  // status → "settings" → "display_units", else "metric"
  bool engaged = false;
  bool controls_available = false;
};

// The HUD gets at most one status view per this long.
inline constexpr auto kHudPushInterval = std::chrono::milliseconds(80);
inline constexpr double kChipTapSeconds = 0.08;

// Steps 1 to 8: snapshot, settings, worker errors, focus loss, hotkeys, HUD events, HUD push.
FrameData run_frame_logic(ControlCenterApp& app);

// One HotkeyAction code (0 to 3; others do nothing).
void handle_hotkey_code(ControlCenterApp& app, const util::Json& status, std::uint8_t code);
// One HUD event.
void handle_hud_event(ControlCenterApp& app, const util::Json& status, const overlay::HudEvent& event);

// What a click on a chip of this definition queues, release-all aside (empty: nothing or it).
std::vector<GuiCommand> chip_click_commands(const config::OverlayActionDef& def);

// Lets go of every held input in ascending order, then releases everything the controller
// holds, and writes "Release All dispatched".
void release_all_controls(ControlCenterApp& app, const util::Json& status);

// Validates, stores and saves the app's UI preferences and hands them to the HUD.
void apply_overlay_prefs(ControlCenterApp& app);

}  // namespace drovara::app
