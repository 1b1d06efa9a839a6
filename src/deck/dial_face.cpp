// The faces of the six dials: a title and a value on the strip above each encoder, computed from
// what one refresh pass read. A value that cannot be read shows "--", never a default.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>

#include "config/settings.hpp"
#include "deck/faces.hpp"
#include "deck/inspector.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::deck::actions {

namespace {

using util::Json;

constexpr std::array<std::string_view, 6> kDialActions = {"drivedial",   "curvedial",   "cruisedial",
                                                          "offsetdial", "limiterdial", "roadoffsetdial"};
constexpr double kDialKmhPerMph = 1.609344;
constexpr double kDialMsToKmh = 3.6;
constexpr const char* kDialUnreadable = "--";

// A null pointer and a value of another type both read as none, so the result of a member lookup
// can be passed straight in. The two readers below keep the same rule.
std::optional<double> face_number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<bool> face_bool(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> face_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string dial_upper_text(std::string text) {
  // The unsigned char parameter matters: std::toupper is undefined for the negative values a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// What every face of one pass reads from the status.
struct DialReads {
  // A reference into the pass's inputs, as is the settings pointer below, so a DialReads must not
  // outlive the PassInputs it was made from.
  const Json& status;
  const Json* settings;  // the status's settings object, or none
  std::string units;     // the units text
  bool imperial = false;
  std::string label;

  // Takes km/h, the unit every speed here is kept in until it is printed: 90 gives 55.9 in
  // imperial, which speed() shows as "56 mph".
  double in_display(double kmh) const { return imperial && std::isfinite(kmh) ? kmh / kDialKmhPerMph : kmh; }
  // Whole numbers, ties to even on the binary value (42.5 gives 42).
  std::string speed(double kmh) const { return fmt::format("{:.0f} {}", in_display(kmh), label); }
};

DialReads read_dial_inputs(BackendState& state, const PassInputs& inputs) {
  const Json* settings = util::json_member(&inputs.status, "settings");
  if (settings != nullptr && !settings->is_object()) settings = nullptr;
  // Units that cannot be read leave the faces in km/h, labelled so: true, if not the user's choice.
  std::string units = resolve_display_units(state, &inputs.status).value_or("metric");
  // Worked out before units is moved into the result. Any text but "imperial" counts as km/h.
  const bool imperial = units == "imperial";
  return DialReads{inputs.status, settings, std::move(units), imperial, imperial ? "mph" : "km/h"};
}

// An absent or unreadable speed_mode is not manual, so the faces then follow the road limit.
bool manual_mode(const DialReads& reads) {
  return face_text(util::json_member(reads.settings, "speed_mode")) == std::optional<std::string>("manual");
}

std::string profile_of(const Json& status) {
  return dial_upper_text(face_text(util::json_member(util::json_member(&status, "vehicle"), "profile")).value_or("truck"));
}

// Builds the set speed in km/h first and converts only when printing. In road mode a limit of 25
// m/s is 90 km/h, and an enabled offset of 5 makes it "95 km/h". The cruise dial and the drive
// dial reuse this face.
DialFace set_speed_face(const DialReads& reads, const PassInputs& inputs) {
  const bool manual = manual_mode(reads);
  std::optional<double> base;
  if (manual) {
    // With settings absent or empty the base stays none; with only the speed missing it becomes 0.
    // Both end as "--", because the value below needs a base above zero.
    if (reads.settings != nullptr && !reads.settings->empty()) {
      base = face_number(util::json_member(reads.settings, "manual_speed_kmh")).value_or(0.0);
    }
  } else {
    base = inputs.snapshot ? static_cast<double>(inputs.snapshot->nav_speed_limit_ms) * kDialMsToKmh : 0.0;
    const bool offset_enabled = face_bool(util::json_member(reads.settings, "road_offset_enabled")).value_or(false);
    // Without a known limit the offset is not applied, since the offset alone would otherwise pass
    // for a speed.
    if (offset_enabled && *base > 0) {
      const auto offset = face_number(util::json_member(reads.settings, "speed_offset_kmh"));
      // An offset larger than the limit stops at 0, which shows as "--". An enabled offset that
      // cannot be read drops the limit too, so the face does not show a speed that leaves the
      // offset out.
      base = offset ? std::optional<double>(std::max(0.0, *base + *offset)) : std::nullopt;
    }
  }
  std::string value = base && *base > 0 ? reads.speed(*base) : kDialUnreadable;
  // Comparing with an optional true makes an unreadable flag count as not engaged. The target
  // follows without a unit, as in "95 km/h  →88", and is added even after "--".
  if (face_bool(util::json_member(&reads.status, "engaged")) == std::optional<bool>(true)) {
    if (const auto target = face_number(util::json_member(&reads.status, "target_kmh"))) {
      value += fmt::format("  →{:.0f}", reads.in_display(*target));
    }
  }
  return DialFace{fmt::format("{} · {}", manual ? "SET" : "ROAD", profile_of(reads.status)), std::move(value)};
}

DialFace cruise_face(const DialReads& reads, const PassInputs& inputs, const DialFace& set_speed) {
  // While engaged the whole set speed face replaces this one, title included.
  if (face_bool(util::json_member(&reads.status, "engaged")) == std::optional<bool>(true)) return set_speed;
  const double kmh = inputs.snapshot ? static_cast<double>(inputs.snapshot->cruise_control_ms) * kDialMsToKmh : 0.0;
  // Speeds up to 1 km/h read as "off": 0.25 m/s is 0.9 km/h.
  return DialFace{"CRUISE", inputs.snapshot && kmh > 1.0 ? reads.speed(kmh) : "off"};
}

// A setting of the status, else the controller's own; none when neither can be read.
template <class Field>
std::optional<double> setting_or_controller(BackendState& state, const DialReads& reads, std::string_view key,
                                            Field field) {
  // The status wins; current_settings is asked only when the key is missing there or not a number.
  if (const auto value = face_number(util::json_member(reads.settings, key))) return value;
  auto settings = current_settings(state);
  if (!settings) return std::nullopt;
  return (*settings).*field;
}

bool feature_on(const DialReads& reads, std::string_view name) {
  return face_bool(util::json_member(util::json_member(&reads.status, "features"), name)) == std::optional<bool>(true);
}

std::string curve_value(BackendState& state, const DialReads& reads) {
  const auto accel = setting_or_controller(state, reads, "curve_lat_accel", &config::Settings::curve_lat_accel);
  // A switched-off feature still shows its stored setting, as in "off · 2.5", so the dial's value
  // stays visible. The limiter below does the same.
  if (!feature_on(reads, "curve_speed")) return accel ? fmt::format("off · {:.1f}", *accel) : "off · --";
  if (!accel) return kDialUnreadable;
  std::string value = fmt::format("{:.1f} m/s²", *accel);
  if (const auto cap = face_number(util::json_member(&reads.status, "curve_cap_kmh"))) {
    value += fmt::format("  →{:.0f} {}", config::kmh_to_display(*cap, reads.units).value_or(*cap), reads.label);
  }
  return value;
}

std::string limiter_value(BackendState& state, const DialReads& reads) {
  const auto limit = setting_or_controller(state, reads, "limiter_kmh", &config::Settings::limiter_kmh);
  if (!feature_on(reads, "speed_limiter")) return limit ? "off · " + reads.speed(*limit) : "off · --";
  if (!limit) return kDialUnreadable;
  const bool braking = face_bool(util::json_member(&reads.status, "limiter_braking")) == std::optional<bool>(true);
  // With a limit of 90 km/h, imperial units and the limiter braking this gives "≤56 mph ●".
  return fmt::format("≤{}{}", reads.speed(*limit), braking ? " ●" : "");
}

std::string road_offset_value(const DialReads& reads) {
  const auto enabled = face_bool(util::json_member(reads.settings, "road_offset_enabled"));
  if (!enabled) return kDialUnreadable;
  // A disabled offset is a known zero and shows as "+0 km/h", while an enabled one that cannot be
  // read falls through to "--". The sign is always printed: 5 km/h in imperial gives "+3 mph".
  const auto offset = *enabled ? face_number(util::json_member(reads.settings, "speed_offset_kmh")) : 0.0;
  if (!offset) return kDialUnreadable;
  return fmt::format("{:+.0f} {}", reads.in_display(*offset), reads.label);
}

bool drive_mode_b(const ActionContext& context) {
  return face_text(util::json_member(&context.settings, "mode")) == std::optional<std::string>("B");
}

}  // namespace

bool is_dial_action(std::string_view action) {
  return std::find(kDialActions.begin(), kDialActions.end(), action) != kDialActions.end();
}

bool controller_offline(const util::Json& status) {
  // Offline needs an explicit false. A status that is no object, or lacks the flag, lets the face
  // go on to its normal values.
  if (!status.is_object()) return false;
  const auto it = status.find("controller_available");
  return it != status.end() && it->is_boolean() && !it->get<bool>();
}

// The checks run from the broadest state to the narrowest: controller offline, assistance not
// ready, then the action's own value. Each earlier one hides everything after it.
DialFace dial_face(BackendState& state, const ActionContext& context, const PassInputs& inputs) {
  if (controller_offline(inputs.status)) return DialFace{"DROVARA", "OFFLINE"};
  const DialReads reads = read_dial_inputs(state, inputs);
  const DialFace set_speed = set_speed_face(reads, inputs);
  const std::string& action = context.action;

  const Json* assistance = util::json_member(&inputs.status, "assistance");
  // Only an explicit false stops here; a missing ready flag goes on to the normal face. The
  // state's text becomes the value, or "WAITING" when it cannot be read.
  if (face_bool(util::json_member(assistance, "ready")) == std::optional<bool>(false)) {
    const std::string value = dial_upper_text(face_text(util::json_member(assistance, "state")).value_or("waiting"));
    const bool set_speed_title =
        action == "offsetdial" || action == "roadoffsetdial" || (action == "drivedial" && drive_mode_b(context));
    return DialFace{set_speed_title ? set_speed.title : "DROVARA", value};
  }

  if (action == "drivedial") {
    const std::string mode = face_text(util::json_member(&context.settings, "mode")).value_or("A");
    // Mode "A", also used when none is set, shows the cruise face; any other text shows the set
    // speed. The mode leads the title, giving "A · CRUISE" or "B · ROAD · TRUCK".
    const DialFace shown = mode == "A" ? cruise_face(reads, inputs, set_speed) : set_speed;
    return DialFace{fmt::format("{} · {}", mode, shown.title), shown.value};
  }
  if (action == "cruisedial") return cruise_face(reads, inputs, set_speed);
  if (action == "offsetdial") return set_speed;
  if (action == "curvedial") return DialFace{"CURVE g", curve_value(state, reads)};
  if (action == "limiterdial") return DialFace{"LIMITER", limiter_value(state, reads)};
  // Reached by whatever no test above matched, which among kDialActions is "roadoffsetdial". A new
  // dial needs its own branch before this line.
  return DialFace{manual_mode(reads) ? "OFFSET · MANUAL" : "OFFSET", road_offset_value(reads)};
}

void send_dial_face(const BackendState& state, const std::string& context_id, const DialFace& face) {
  // Only sends: the context's face_cache is left for the caller to update.
  send_event(state, "setFeedback", context_id, util::Json{{"title", face.title}, {"value", face.value}});
}

}  // namespace drovara::deck::actions
