#pragma once
// The Drive screen's "Manual Vehicle Controls": twelve tap buttons lit by the truck's flags and
// the horn, held for as long as the pointer holds it. The rules are plain data.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/gui_command.hpp"
#include "app/control_center/theme.hpp"
#include "shm/snapshot.hpp"

namespace drovara::app {

struct ManualButton {
  std::string_view label;
  std::string_view input;                    // the game input tapped
  std::optional<std::string_view> lamp_flag;  // the truck flag that lights it
};

// In display order.
inline constexpr std::array<ManualButton, 12> kManualButtons{{
    {"<- Blinker", "lblinker", "light_lblinker"},
    {"Blinker ->", "rblinker", "light_rblinker"},
    {"Hazards", "flasher4way", "hazard_warning"},
    {"Headlights", "light", "light_low_beam"},
    {"High Beam", "hblight", "light_high_beam"},
    {"Beacon", "beacon", "light_beacon"},
    {"Wipers", "wipers", "wipers"},
    {"Engine", "ignitionstrt", "engine_enabled"},
    {"Park Brake", "parkingbrake", "parking_brake"},
    {"Attach", "attach", "trailer_connected"},
    {"Activate", "activate", std::nullopt},
    {"Pause Game", "pause", std::nullopt},
}};

inline constexpr double kManualTapSeconds = 0.08;
inline constexpr const char* kHornInput = "horn";
inline constexpr float kManualButtonMinW = 108;
inline constexpr float kManualButtonMinH = 32;

namespace manual_look {
inline constexpr Rgb kLitText{15, 23, 42};
inline constexpr Rgb kLitFill{20, 184, 166};
inline constexpr Rgb kUnlitText{241, 245, 249};
inline constexpr Rgb kUnlitFill{39, 53, 77};
inline constexpr Rgb kHornFill{39, 53, 77};
inline constexpr Rgb kHornHeldFill{17, 58, 62};
}  // namespace manual_look

// Lit only for a row with a flag, a snapshot present and that flag's bit set.
bool manual_button_lit(const ManualButton& button, const std::optional<shm::TelemetrySnapshot>& telemetry);

// The horn in one frame: what to send given whether it is held in the window's set, whether the
// controls are available and whether the pointer holds it down now. Adds or removes "horn".
std::optional<GuiCommand> horn_step(std::set<std::string>& held_inputs, bool controls_available, bool pointer_down);

}  // namespace drovara::app
