#pragma once
// The HUD's display model: one controller status, the latest telemetry and the overlay
// preferences turned into ready-made texts, route geometry, action chips and flags. Pure: missing
// or ill-typed status members never fail, they select a fallback text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/ui_preferences.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::overlay {

enum class OverlayChipKind : std::uint8_t {
  autopilot = 0,
  release_all = 1,
  feature = 2,
  button_tap = 3,
  button_hold = 4,
  camera_preset = 5,
};

// One row of the fixed action table (the configuration's overlay actions seen as chips).
struct OverlayChip {
  std::optional<std::string_view> input_or_feature;  // game input of a button kind, feature name of a feature
  std::optional<std::string_view> state_key;         // truck flag whose bit shows the chip on
  std::string_view id;
  std::string_view label;
  std::string_view group;
  OverlayChipKind kind;
  std::optional<std::uint8_t> preset;  // camera preset
};

// The 20 rows in table order, drawn from config's overlay action table, and the lookup by id.
const std::vector<OverlayChip>& overlay_chips();
const OverlayChip* overlay_chip(std::string_view id);

struct StatusChip {
  std::string id;
  std::string label;
  bool enabled = false;  // may be clicked
  bool active = false;   // drawn as on
  OverlayChipKind kind = OverlayChipKind::autopilot;
  friend bool operator==(const StatusChip&, const StatusChip&) = default;
};

using Point2 = std::array<double, 2>;  // ground position: world x and z in metres
using Point3 = std::array<double, 3>;  // world x, y, z in metres

struct StatusView {
  std::string speed_text;
  std::string badge;  // "WAITING", "READY", "ENGAGED" or "UNKNOWN"
  std::string profile_line;
  std::string message;  // assistance message, with the speed-control line folded in
  std::string feature_line;
  std::string interventions_line;
  std::vector<Point2> preview_points;
  std::vector<Point2> preview_exits;
  std::vector<std::vector<Point2>> trailer_boxes;  // each of at least 3 points
  std::vector<StatusChip> chips;
  std::optional<std::vector<Point3>> contact_triangle;  // at least 3 points when present
  double pos_x = 0;
  double pos_y = 0;
  double pos_z = 0;
  float heading = 0;
  bool controls_available = false;
  bool engaged = false;
  bool show_route = false;
  bool perspective_3d = false;
  bool locked = false;
  bool click_through = false;
  friend bool operator==(const StatusView&, const StatusView&) = default;
};

// What the status says about engagement. Unknown when "engaged" is no boolean or the status is the
// poller's substitute (controller_available false): a click on the autopilot chip then disengages.
enum class EngagedState : std::uint8_t { Engaged, NotEngaged, Unknown };
EngagedState engaged_state(const util::Json& status);

bool check_controls_available(const std::optional<shm::TelemetrySnapshot>& telemetry, const util::Json& status);

// "Truck · Follow game road limit" and the like.
std::string format_profile_line(const util::Json& status, std::string_view display_units);
// "Hard limiter ON · 90 km/h · independent" or "Hard limiter OFF · independent".
std::string format_feature_line(const util::Json& status, std::string_view display_units);
// What speed control is doing while engaged (braking for a light, an obstacle, the target); may be empty.
std::string format_speed_control_line(const util::Json& status, std::string_view display_units);

StatusView build_status_view(const std::optional<shm::TelemetrySnapshot>& telemetry, const util::Json& status,
                             const config::UIPreferences& prefs, std::string_view display_units, bool show_route,
                             bool perspective_3d, const std::set<std::string>& held_inputs);

// Every element of an array that is an array starting with two numbers; nothing from any other value.
std::vector<Point2> parse_points_2d(const util::Json& value);
// From `index` on, the next element of `array` that is an array starting with three numbers;
// `index` moves past it. None when no such element remains (or `array` is no array).
std::optional<Point3> next_point_3d(const util::Json& array, std::size_t& index);

// A number in fixed-point with `decimals` decimals: ties to even on the binary value, "-0" kept,
// "NaN", "inf" and "-inf" for the non-finite values.
std::string format_fixed(double value, int decimals);

}  // namespace drovara::overlay
