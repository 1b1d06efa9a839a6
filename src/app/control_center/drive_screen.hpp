#pragma once
// The Drive screen's "Policy, Profile & Speed Control" section: six rows that show the polled
// status and queue commands. Everything but the drawer is plain data, tested without a window.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/gui_command.hpp"
#include "app/control_center/settings_snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

inline constexpr const char* kSetSpeedInvalidText = "Set speed must be a positive number";
inline constexpr double kOffsetLimitKmh = 20.0;

// What the section reads of the status, defaults filled in.
struct PolicyView {
  std::optional<std::string> selected_game;  // none: "Auto"
  std::string profile = "truck";
  std::optional<std::string> vehicle_label;  // "(T-7)"; none for a missing or empty id
  std::string units = "metric";
  std::string unit_label = "km/h";  // "mph" for exactly "imperial"
  std::string speed_mode = "road_limit";
  double cruise_step_kmh = 5.0;
  bool road_offset_enabled = false;
  bool camera_enabled = false;  // the camera row follows the controls-available flag
};
PolicyView policy_view(const util::Json& status, std::string_view display_units, bool controls_available);

// A typed speed as a number: Unicode blanks trimmed, one optional sign, then a decimal number
// or the words for infinity and not-a-number in any case. No hex, nothing left over.
std::optional<double> parse_typed_speed(std::string_view text);
// The manual set speed in km/h: positive (NaN fails), imperial converted unless infinite.
std::optional<double> parse_set_speed(std::string_view text, std::string_view display_units);
// The road offset in km/h: finite values converted in imperial units, then clamped to ±20;
// NaN passes unchanged (and is sent as null).
std::optional<double> parse_speed_offset(std::string_view text, std::string_view display_units);

enum class PolicyControl : std::uint8_t {
  GameAuto, GameEts2, GameAts,
  ProfileTruck, ProfileCar,
  UnitsMetric, UnitsImperial,
  RoadLimit, ManualSetSpeed, StepDown, StepUp, ApplySetSpeed,
  OffsetOn, OffsetOff, SetOffset,
  Camera1, Camera5, ToggleCamera, CaptureHeading,
};

// What a click queues and writes to the event log. A button of the set-speed or offset row also
// hands its field back to the settings snapshot.
struct PolicyEffect {
  std::vector<GuiCommand> commands;
  std::optional<std::string> log_line;
};
PolicyEffect policy_click(SettingsBuffer& buffer, const PolicyView& view, PolicyControl control);

}  // namespace drovara::app
