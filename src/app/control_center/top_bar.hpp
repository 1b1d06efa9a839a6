#pragma once
// The top bar's right half: seven buttons laid out right to left (pin, HUD, mark incident,
// self-improvement, release all, speed assist, engage). The rules are plain data so they are
// tested without a window; a click only queues commands or flips a window-side switch.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/control_center/frame_update.hpp"
#include "app/control_center/theme.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

namespace ui {
class Recorder;
}

inline constexpr const char* kMarkIncidentNotice = "Marked diagnostic incident snapshot";
inline constexpr const char* kSelfImproveOnNotice = "Enabled live recursive self-improve";
inline constexpr const char* kSelfImproveOffNotice = "Disabled live recursive self-improve";

// The status's "self_improve" object as the button reads it, defaults filled in.
struct SelfImproveView {
  bool on = true;  // off only for the boolean false
  std::string mode = "observing";
  std::uint64_t generation = 0;
  std::uint64_t kept_count = 0;
  std::uint64_t rolled_back_count = 0;
};
SelfImproveView read_self_improve(const util::Json& status);
// "Self-Improve OFF", "Self-Improve CANARY G#7" or "Self-Improve ON G#7".
std::string self_improve_label(const SelfImproveView& view);
// "Recursive Self-Improve (observing) — kept: 2, rolled back: 1".
std::string self_improve_hover(const SelfImproveView& view);

enum class TopBarAction : std::uint8_t { Pin, Hud, MarkIncident, SelfImprove, ReleaseAll, SpeedAssist, Engage };

struct TopBarButton {
  TopBarAction action = TopBarAction::Pin;
  std::string id;  // the recorded item id: "pin_button", ..., "engage_button"
  std::string label;
  std::optional<Rgb> text;  // none: the toolkit's default colour
  std::optional<Rgb> fill;  // none: the toolkit's default button fill
  std::optional<Rgb> stroke;
  float stroke_width = 0;
  bool strong = false;  // the toolkit's strong text style
  bool enabled = true;
  std::string hover;  // empty: no hover text
};

// The seven buttons, first the rightmost. Engage reads "Disengage" and stays enabled unless the
// status says plainly that the autopilot is not engaged: an unknown state is never offered as
// an engage.
std::vector<TopBarButton> top_bar_buttons(bool pinned, bool hud_visible, const util::Json& status,
                                          bool controls_available);

// What a click on the button does; a disabled button's click never gets here.
void top_bar_click(ControlCenterApp& app, const FrameData& frame, TopBarAction action);

// The width of the whole button row with its spacing, at the usual or the compact size.
float top_bar_row_width(const ControlCenterApp& app, const FrameData& frame, bool compact);
// The drawer: the buttons right-aligned on the current row, clicks acted on this frame. The row
// always ends at the bar's right edge, so every button stays visible and clickable however
// narrow the window; what is left of the bar belongs to the status header. Compact: narrower
// padding and gaps, for a window too narrow for the header's speed and badge beside the row.
void draw_top_bar_buttons(ControlCenterApp& app, const FrameData& frame, ui::Recorder& recorder, bool compact);

}  // namespace drovara::app
