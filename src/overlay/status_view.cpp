/*
 * Turns the controller's JSON status, the telemetry snapshot and the overlay preferences into one
 * StatusView for drawing. build_status_view drives it: it settles control availability and
 * engagement first, because the badge, the message and the chips depend on both, then formats the
 * texts, copies the geometry and makes the chips in the configured order. The small JSON readers
 * at the top turn an absent or ill-typed member into false, none or null, and the formatters
 * choose their fallback text from that. The one lasting state is the chip table, built on first
 * use.
 */
#include "overlay/status_view.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/interventions.hpp"
#include "config/settings.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::overlay {
namespace {

using util::Json;

// Each configured action kind is listed without a default, so a compiler that checks enum switches
// can report a newly added kind; the return after the switch covers a value outside the
// enumerators.
OverlayChipKind chip_kind(config::OverlayActionKind kind) {
  using K = config::OverlayActionKind;
  switch (kind) {
    case K::AutopilotToggle: return OverlayChipKind::autopilot;
    case K::ReleaseAll: return OverlayChipKind::release_all;
    case K::FeatureToggle: return OverlayChipKind::feature;
    case K::ButtonTap: return OverlayChipKind::button_tap;
    case K::ButtonHold: return OverlayChipKind::button_hold;
    case K::CameraPreset: return OverlayChipKind::camera_preset;
  }
  return OverlayChipKind::autopilot;
}

// Strict on purpose of the callers' tests: a missing member, null, the number 1 or the string
// "true" all count as false.
bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Returns a pointer into the JSON value, not a copy, so it must not be used after the status it
// came from is changed or destroyed.
const std::string* text(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-negative integer token (7.0 is no integer).
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // The unsigned case comes first because is_number_integer also holds for unsigned values, and a
  // number above the int64 range would not survive the signed read below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// A km/h speed in the display units: "imperial" in mph, anything else (or a value the conversion
// refuses) in km/h.
std::pair<double, std::string_view> display_speed(double kmh, std::string_view units) {
  auto value = config::kmh_to_display(kmh, units);
  auto label = config::speed_unit_label(units);
  // Number and unit fall back together, so a km/h figure is not shown with another unit's label
  // when just one of the two lookups fails.
  if (!value || !label) return {kmh, "km/h"};
  return {*value, *label};
}

// Rounds to a whole number after the conversion, not before: 89.6 km/h reads "90 km/h".
std::string speed_with_unit(double kmh, std::string_view units) {
  const auto [value, label] = display_speed(kmh, units);
  return fmt::format("{} {}", format_fixed(value, 0), label);
}

// Assistance states that make the controls unavailable even while the status reports "ready" as
// true. The comparison is exact, so an unlisted state counts as available.
bool is_unavailable_state(std::string_view state) {
  return state == "stale" || state == "error" || state == "paused" || state == "disconnected" ||
         state == "input_inactive" || state == "session_changed";
}

// Holds references to the arguments of build_status_view, so it must not outlive that call; the
// two decisions already made there are copied in.
struct ChipContext {
  const std::optional<shm::TelemetrySnapshot>& telemetry;
  const Json& status;
  bool controls_available;
  EngagedState engaged;
  const std::set<std::string>& held_inputs;
};

bool chip_active(const OverlayChip& row, const ChipContext& c) {
  // Release-all is an action without an on state. Without available controls no chip is lit from
  // the status or the flags, as those may be out of date; a held button is added separately by
  // chip_held.
  if (row.kind == OverlayChipKind::release_all || !c.controls_available) return false;
  switch (row.kind) {
    case OverlayChipKind::autopilot: return c.engaged == EngagedState::Engaged;
    case OverlayChipKind::feature:
      return row.input_or_feature && is_true(util::json_member(util::json_member(c.status, "features"), *row.input_or_feature));
    case OverlayChipKind::camera_preset: {
      const auto camera = non_negative_integer(util::json_member(c.status, "camera"));
      // Just the low byte of the camera number is compared with the preset, so camera 257 (0x101)
      // lights the chip of preset 1.
      return row.preset && camera && static_cast<std::uint8_t>(*camera & 0xFF) == *row.preset;
    }
    case OverlayChipKind::button_tap:
    case OverlayChipKind::button_hold: {
      if (!c.telemetry || !row.state_key) return false;
      // The row's state key is translated to a bit position in truck_flags; a key without a bit
      // leaves the chip off. With bit 3, flags of 0b1000 shift down to 1 and light it.
      const auto bit = shm::truck_flag_bit(*row.state_key);
      return bit && ((c.telemetry->truck_flags >> *bit) & 1U) != 0;
    }
    case OverlayChipKind::release_all: break;
  }
  return false;
}

// A chip held from the control center shows on whatever the telemetry says.
bool chip_held(const OverlayChip& row, const ChipContext& c) {
  // The kind is tested because input_or_feature holds a feature name on feature rows, which must
  // not be matched against held game inputs.
  const bool button = row.kind == OverlayChipKind::button_tap || row.kind == OverlayChipKind::button_hold;
  return button && row.input_or_feature && c.held_inputs.count(std::string(*row.input_or_feature)) != 0;
}

// Shortens the three known features so that "ON" or "OFF" can follow in a small chip; other
// features keep the label from the table.
std::string_view feature_short_name(const OverlayChip& row) {
  const auto feature = row.input_or_feature.value_or("");
  if (feature == "curve_speed") return "Curve";
  if (feature == "speed_limiter") return "Limiter";
  if (feature == "speed_control") return "Speed";
  return row.label;
}

// From `index` on, the chip of the next configured id that names a table row.
std::optional<StatusChip> next_status_chip(const std::vector<std::string>& ids, std::size_t& index,
                                           const ChipContext& c) {
  while (index < ids.size()) {
    // The index moves on before the lookup, so an unknown id is skipped instead of being read
    // again, and the caller's next call resumes behind the returned chip. An id configured twice
    // gives two chips.
    const OverlayChip* row = overlay_chip(ids[index++]);
    if (row == nullptr) continue;
    StatusChip chip;
    chip.id = std::string(row->id);
    chip.kind = row->kind;
    // With engagement unknown the autopilot chip stays clickable and reads "Release" even when the
    // controls are unavailable, so the user can still disengage.
    const bool unknown_autopilot = row->kind == OverlayChipKind::autopilot && c.engaged == EngagedState::Unknown;
    chip.enabled = row->kind == OverlayChipKind::release_all || unknown_autopilot || c.controls_available;
    // Must be set before the label below, which reads it to choose between "Release" and "Engage"
    // or "ON" and "OFF".
    chip.active = chip_active(*row, c) || chip_held(*row, c);
    switch (row->kind) {
      case OverlayChipKind::autopilot: chip.label = chip.active || unknown_autopilot ? "Release" : "Engage"; break;
      case OverlayChipKind::feature:
        chip.label = fmt::format("{} {}", feature_short_name(*row), chip.active ? "ON" : "OFF");
        break;
      default: chip.label = std::string(row->label); break;
    }
    return chip;
  }
  return std::nullopt;
}

}  // namespace

// The table is built once, on the first call, and static initialization makes that hold across
// threads too. Rows hold string views, so the text behind them has to outlive the table.
const std::vector<OverlayChip>& overlay_chips() {
  static const std::vector<OverlayChip> rows = [] {
    std::vector<OverlayChip> out;
    for (const auto& def : config::store::overlay_actions())
      out.push_back({def.target, def.state_field, def.id, def.label, def.group, chip_kind(def.kind), def.camera});
    return out;
  }();
  return rows;
}

// The returned pointer stays valid for the rest of the program's run, since the table is constant
// after it is built. Null means an unknown id.
const OverlayChip* overlay_chip(std::string_view id) {
  for (const auto& row : overlay_chips())
    if (row.id == id) return &row;
  return nullptr;
}

std::string format_fixed(double value, int decimals) {
  // Non-finite values are spelled out here because fmt would write "nan" in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", value, decimals);
}

EngagedState engaged_state(const Json& status) {
  const Json* available = util::json_member(status, "controller_available");
  // Tested before "engaged", so that an engagement flag in a substitute status is not believed. A
  // missing controller_available does not count as false.
  if (available != nullptr && available->is_boolean() && !available->get<bool>()) return EngagedState::Unknown;
  const Json* engaged = util::json_member(status, "engaged");
  if (engaged == nullptr || !engaged->is_boolean()) return EngagedState::Unknown;
  return engaged->get<bool>() ? EngagedState::Engaged : EngagedState::NotEngaged;
}

// Needs unpaused telemetry, a status object and an assistance block that is ready in a usable
// state. Callers may rely on telemetry being present when this returns true.
bool check_controls_available(const std::optional<shm::TelemetrySnapshot>& telemetry, const Json& status) {
  if (!telemetry || telemetry->paused != 0) return false;
  if (!status.is_object()) return false;
  const Json* available = util::json_member(status, "controller_available");
  if (available != nullptr && available->is_boolean() && !available->get<bool>()) return false;
  // Guards against pairing a status from one game session with telemetry from another. Each
  // identifier is compared when it is present and well typed; a status without them passes this
  // step.
  if (const Json* session = util::json_member(status, "session"); session != nullptr && session->is_object()) {
    if (const std::string* game = text(util::json_member(session, "game_id")); game && *game != telemetry->game_id) return false;
    if (auto id = non_negative_integer(util::json_member(session, "session_id")); id && *id != telemetry->session_id) return false;
  }
  const Json* assistance = util::json_member(status, "assistance");
  if (!is_true(util::json_member(assistance, "ready"))) return false;
  const std::string* state = text(util::json_member(assistance, "state"));
  // A missing state counts as unavailable, unlike the session members above.
  return state != nullptr && !is_unavailable_state(*state);
}

std::string format_profile_line(const Json& status, std::string_view display_units) {
  const std::string* profile = text(util::json_member(util::json_member(status, "vehicle"), "profile"));
  // Anything but "car", including a missing profile, reads as "Truck".
  const std::string_view vehicle = profile != nullptr && *profile == "car" ? "Car" : "Truck";
  const Json* settings = util::json_member(status, "settings");
  const std::string* mode = text(util::json_member(settings, "speed_mode"));
  std::string policy;
  if (mode != nullptr && *mode == "road_limit") {
    policy = "Follow game road limit";
  } else if (mode != nullptr && *mode == "manual") {
    const auto kmh = number(util::json_member(settings, "manual_speed_kmh"));
    // Manual mode with a missing, zero or negative speed asks for a target instead of showing "Set
    // speed 0".
    policy = kmh && *kmh > 0 ? fmt::format("Set speed {}", speed_with_unit(*kmh, display_units))
                             : "Set speed · enter positive target";
  } else {
    policy = "Speed mode pending";
  }
  return fmt::format("{} · {}", vehicle, policy);
}

std::string format_feature_line(const Json& status, std::string_view display_units) {
  if (!is_true(util::json_member(util::json_member(status, "features"), "speed_limiter"))) return "Hard limiter OFF · independent";
  const auto limit = number(util::json_member(util::json_member(status, "settings"), "limiter_kmh"));
  // A limiter that is on without a numeric limit still reads as on, with the speed left out.
  const std::string part = limit ? fmt::format(" · {}", speed_with_unit(*limit, display_units)) : "";
  return fmt::format("Hard limiter ON{} · independent", part);
}

// The order of the tests is the priority, since one reason is shown at a time. Both braking cases
// come before the engagement test and so are reported while not engaged too; everything after it
// needs engagement. Other drive states fall through to the cap, the vehicle ahead and the plain
// target.
std::string format_speed_control_line(const Json& status, std::string_view display_units) {
  if (is_true(util::json_member(status, "red_braking"))) return "Braking for a traffic signal";
  if (is_true(util::json_member(status, "limiter_braking"))) return "Braking to hold the Limiter";
  if (!is_true(util::json_member(status, "engaged"))) return "";
  const Json* obstacle = util::json_member(status, "gps_static_obstacle");
  if (const std::string* drive = text(util::json_member(status, "gps_drive_state"))) {
    if (*drive == "OBSTACLE STOP") {
      const auto distance = number(util::json_member(obstacle, "distance_m"));
      return distance ? fmt::format("Obstacle ahead · {} m", format_fixed(*distance, 1)) : "Obstacle ahead";
    }
    if (*drive == "CHECK OBSTACLE") {
      const std::string* rejection = text(util::json_member(obstacle, "last_rejection"));
      return rejection != nullptr && !rejection->empty() ? fmt::format("Checking obstacles · {}", *rejection)
                                                         : "Waiting for obstacle scan";
    }
  }
  const std::string* obstacle_status = text(util::json_member(obstacle, "status"));
  const auto cap_ms = number(util::json_member(obstacle, "cap_ms"));
  const auto target = number(util::json_member(status, "target_kmh"));
  if (obstacle_status != nullptr && *obstacle_status == "limited" && cap_ms) {
    // The cap arrives in m/s and the target in km/h. The text appears when the target reaches the
    // cap within 0.1 km/h: 13.9 m/s gives 50.04, so a target of 50 counts as capped and one of 40
    // does not. Without a target the cap stands in for it and the test passes.
    const double cap = *cap_ms * 3.6;
    if (target.value_or(cap) >= cap - 0.1)
      return fmt::format("Speed capped by obstacle · {}", speed_with_unit(cap, display_units));
  }
  const std::string* traffic = text(util::json_member(status, "traffic_source"));
  if (traffic != nullptr && *traffic == "npc_follow") return "Adjusting speed for vehicle ahead";
  if (target) return fmt::format("Target speed {}", speed_with_unit(*target, display_units));
  return "";
}

std::vector<Point2> parse_points_2d(const Json& value) {
  std::vector<Point2> points;
  if (!value.is_array()) return points;
  for (const Json& element : value) {
    // The size is tested before the elements are indexed, as indexing a constant array past its
    // end is undefined. Malformed elements are dropped, the rest keep their order, and further
    // coordinates are ignored.
    if (element.is_array() && element.size() >= 2 && element[0].is_number() && element[1].is_number())
      points.push_back({element[0].get<double>(), element[1].get<double>()});
  }
  return points;
}

std::optional<Point3> next_point_3d(const Json& array, std::size_t& index) {
  if (!array.is_array()) return std::nullopt;
  while (index < array.size()) {
    const Json& element = array[index++];
    if (element.is_array() && element.size() >= 3 && element[0].is_number() && element[1].is_number() &&
        element[2].is_number())
      return Point3{element[0].get<double>(), element[1].get<double>(), element[2].get<double>()};
  }
  return std::nullopt;
}

// The availability result decides between live texts and waiting texts, while the geometry and
// position are filled in either way.
StatusView build_status_view(const std::optional<shm::TelemetrySnapshot>& telemetry, const Json& status,
                             const config::UIPreferences& prefs, std::string_view display_units, bool show_route,
                             bool perspective_3d, const std::set<std::string>& held_inputs) {
  StatusView view;
  view.controls_available = check_controls_available(telemetry, status);
  const EngagedState engaged = engaged_state(status);
  view.engaged = engaged == EngagedState::Engaged;
  view.profile_line = format_profile_line(status, display_units);
  view.feature_line = format_feature_line(status, display_units);
  // An absent or null member leaves the line empty.
  if (const Json* interventions = util::json_member(status, "interventions"); interventions && !interventions->is_null())
    view.interventions_line = config::interventions::status_text(status, true);

  const std::string* assistance_message = text(util::json_member(util::json_member(status, "assistance"), "message"));
  if (view.controls_available) {
    // Available controls imply telemetry, so the dereference needs no test of its own. The
    // snapshot's speed is in m/s: 22.2 becomes 79.92 and reads "80 km/h".
    view.speed_text = speed_with_unit(static_cast<double>(telemetry->speed_ms) * 3.6, display_units);
    view.badge = view.engaged ? "ENGAGED" : "READY";
    const std::string base = assistance_message != nullptr ? *assistance_message : "Ready";
    const std::string line = format_speed_control_line(status, display_units);
    view.message = line.empty() ? base : fmt::format("{} · {}", base, line);
  } else {
    view.speed_text = "--";
    view.badge = "WAITING";
    view.message = assistance_message != nullptr ? *assistance_message : "Waiting for game · controls unavailable";
  }
  // Comes after both branches so that it replaces "READY" or "WAITING" alike.
  if (engaged == EngagedState::Unknown) view.badge = "UNKNOWN";
  // The stand-in for a status call that failed carries the call's error ("RPC response timed out
  // after 750 ms"); said alone it does not tell the user that the controller is not answering.
  if (const Json* available = util::json_member(status, "controller_available"); available && *available == false) {
    // With controller_available false the controls are unavailable as well, so the text wrapped
    // here is the assistance message or the waiting text, without a speed-control line.
    view.message = fmt::format("The controller is not answering: {}", view.message);
  }

  if (const Json* preview = util::json_member(status, "gps_preview_geometry"); preview && preview->is_object()) {
    if (const Json* points = util::json_member(preview, "points")) view.preview_points = parse_points_2d(*points);
    if (const Json* exits = util::json_member(preview, "exits")) view.preview_exits = parse_points_2d(*exits);
  }
  const Json* obstacle = util::json_member(status, "gps_static_obstacle");
  if (const Json* boxes = util::json_member(obstacle, "trailer_boxes"); boxes && boxes->is_array()) {
    for (const Json& box : *boxes) {
      auto outline = parse_points_2d(box);
      // Tested after parsing, because dropped points can leave an outline too short to enclose an
      // area.
      if (outline.size() > 2) view.trailer_boxes.push_back(std::move(outline));
    }
  }
  if (const Json* corners = util::json_member(util::json_member(obstacle, "contact"), "triangle_world")) {
    std::vector<Point3> triangle;
    std::size_t index = 0;
    while (auto point = next_point_3d(*corners, index)) triangle.push_back(*point);
    // With fewer than three usable corners the optional stays empty, which keeps the promise made
    // in the header.
    if (triangle.size() >= 3) view.contact_triangle = std::move(triangle);
  }
  // Independent of availability: a paused game still gives the position and heading that place the
  // route around the truck. Without telemetry they stay zero.
  if (telemetry) {
    view.pos_x = telemetry->pos_x;
    view.pos_y = telemetry->pos_y;
    view.pos_z = telemetry->pos_z;
    view.heading = telemetry->heading;
  }

  // Built once availability and engagement are final, so all chips of one view are judged by the
  // same facts.
  const ChipContext context{telemetry, status, view.controls_available, engaged, held_inputs};
  std::size_t index = 0;
  while (auto chip = next_status_chip(prefs.overlay_actions, index, context)) view.chips.push_back(std::move(*chip));

  view.show_route = show_route;
  view.perspective_3d = perspective_3d;
  view.locked = prefs.overlay_locked;
  view.click_through = prefs.overlay_click_through;
  return view;
}

}  // namespace drovara::overlay
