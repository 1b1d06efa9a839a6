// The titles and states of the keys. Members of the status and telemetry objects are read with
// their expected type; a missing or mistyped member takes its default, so no input fails.
#include "deck/key_titles.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>

#include "config/settings.hpp"
#include "deck/helper_scripts.hpp"
#include "deck/inspector.hpp"
#include "deck/key_worker.hpp"
#include "deck/lane_assist.hpp"
#include "deck/status_members.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::deck::actions {
namespace {

using util::Json;

// The line feed marks where a label breaks on the key. A feature that is missing here shows its
// raw key, as feature_label returns it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kFeatureLabels = {{
    {"lane_monitor", "LANE"},
    {"traffic_monitor", "TRAFFIC"},
    {"route_monitor", "GPS ROUTE"},
    {"npc_follow", "FOLLOW"},
    {"red_light_stop", "RED STOP"},
    {"gps_arrival_stop", "GPS STOP"},
    {"speed_control", "SPEED\nCTRL"},
    {"use_cruise_control", "CRUISE"},
    {"overspeed_brake", "OVERSPD\nBRAKE"},
    {"auto_park", "AUTO\nPARK"},
    {"auto_engine", "AUTO\nENGINE"},
    {"auto_lights", "AUTO\nLIGHTS"},
    {"auto_high_beam", "HIGH\nBEAM"},
    {"auto_hazards", "AUTO\nHAZARD"},
    {"heading_hold", "HEADING\nHOLD"},
    {"adaptive_speed", "ADAPT\nSPEED"},
    {"driver_override", "DRIVER\nYIELD"},
    {"speed_limiter", "LIMITER"},
    {"curve_speed", "CURVE\nSLOW"},
    {"auto_retarder", "AUTO\nRETARD"},
    {"auto_engine_brake", "AUTO\nENG BRK"},
    {"auto_blinkers", "AUTO\nBLINK"},
    {"trip_warnings", "TRIP\nWARN"},
}};

// Maps a button's name to the truck flag that lights its key. Two buttons may share a flag, as
// "light" and "lighton" do; a button without an entry gets no state.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kButtonFlags = {{
    {"parkingbrake", "parking_brake"},
    {"lblinker", "light_lblinker"},
    {"rblinker", "light_rblinker"},
    {"flasher4way", "hazard_warning"},
    {"light", "light_low_beam"},
    {"hblight", "light_high_beam"},
    {"beacon", "light_beacon"},
    {"wipers", "wipers"},
    {"ignitionstrt", "engine_enabled"},
    {"motorbrake", "motor_brake"},
    {"diflock", "differential_lock"},
    {"liftaxle", "lift_axle"},
    {"liftaxlet", "trailer_lift_axle"},
    {"lighton", "light_low_beam"},
    {"lightpark", "light_parking"},
    {"attach", "trailer_connected"},
}};

// At or below this the game's cruise control counts as off (m/s, compared as the frame's float).
constexpr float kTitleCruiseOnMs = 0.3f;
constexpr double kTitleMsToKmh = 3.6;
constexpr double kTitleKmPerMile = 1.609344;

// Ties round to even, as the C formatting rules do.
std::string title_whole(double value) { return fmt::format("{:.0f}", value); }

// State 1 is lit and 0 is unlit. A title without a state makes send_key_face skip the "setState"
// message.
KeyTitle lit_title(std::string text) { return {std::move(text), 1u}; }
KeyTitle unlit_title(std::string text) { return {std::move(text), 0u}; }
KeyTitle stateless_title(std::string text) { return {std::move(text), std::nullopt}; }

// What every key computation shares; the display units are asked for only when a key needs them,
// since without a units member in the status that is a call to the controller.
class TitleInputs {
 public:
  // Keeps references only, so the object must not outlive the arguments of the key_title call that
  // builds it. The engaged flag and the features object are looked up once, here.
  TitleInputs(BackendState& state, const ActionContext& context, const std::optional<shm::TelemetrySnapshot>& snapshot,
              const Json& status, const std::optional<Json>& telemetry)
      : state(state), context(context), snapshot(snapshot), status(status), telemetry(telemetry) {
    engaged = members::flag(util::json_member(status, "engaged"));
    features = members::object(util::json_member(status, "features"));
  }

  const std::string& units() {
    if (!units_) {
      auto resolved = resolve_display_units(state, &status);
      // A failure is stored as an empty text and so is remembered too: one key computation asks
      // for the units at most once, even when the controller does not answer.
      units_ = resolved ? std::move(*resolved) : std::string();
    }
    return *units_;
  }
  // Anything but "imperial" is labelled km/h, including the empty text of a failed lookup.
  std::string_view unit_label() { return units() == "imperial" ? "mph" : "km/h"; }
  double display_speed(double kmh) {
    const auto converted = config::kmh_to_display(kmh, units());
    // If the units cannot be converted, the km/h number is shown unchanged.
    return converted ? *converted : kmh;
  }
  bool feature_on(std::string_view name) const { return members::flag(util::json_member(features, name)); }

  BackendState& state;
  const ActionContext& context;
  const std::optional<shm::TelemetrySnapshot>& snapshot;
  const Json& status;
  const std::optional<Json>& telemetry;
  bool engaged = false;
  // Null when the status has no features object; feature_on then finds no flag and answers false.
  const Json* features = nullptr;

 private:
  std::optional<std::string> units_;
};

// Shows the current speed, with the target or the limit beneath it. At 25 m/s the first line is
// "90 km/h", or "56 mph" with imperial units.
KeyTitle speed_title(TitleInputs& in) {
  if (!in.snapshot) return stateless_title("--");
  double speed = static_cast<double>(in.snapshot->speed_ms) * kTitleMsToKmh;
  if (in.units() == "imperial" && std::isfinite(speed)) speed /= kTitleKmPerMile;
  std::string second;
  const auto target = members::number(util::json_member(in.status, "target_kmh"));
  const double limit = static_cast<double>(in.snapshot->nav_speed_limit_ms) * kTitleMsToKmh;
  // While engaged, the target takes the place of the road's limit. A limit of 1 km/h or less
  // counts as no limit and leaves the second line out.
  if (in.engaged && target) {
    second = "\n→" + title_whole(in.display_speed(*target));
  } else if (limit > 1.0) {
    second = "\nlim " + title_whole(in.display_speed(limit));
  }
  return stateless_title(fmt::format("{} {}{}", title_whole(speed), in.unit_label(), second));
}

KeyTitle signals_title(TitleInputs& in) {
  const Json* signals = in.telemetry ? util::json_member(*in.telemetry, "signals_ahead") : nullptr;
  if (members::text(util::json_member(signals, "status")) != "available") return stateless_title("Unavailable");
  const Json* heads = util::json_member(signals, "heads");
  if (heads == nullptr || !heads->is_array() || heads->empty()) return stateless_title("None ahead");
  // The set removes duplicates and sorts, so the title does not depend on the order of the heads:
  // "red", "green", "RED" become "GREEN / RED".
  std::set<std::string> colours;
  for (const Json& head : *heads) {
    if (auto colour = members::text(util::json_member(head, "color"))) colours.insert(ascii_upper(*colour));
  }
  return stateless_title(fmt::format("{}", fmt::join(colours, " / ")));
}

// The running loop and the queue are read in separate steps, each taking tools_lock for itself.
// The queue count appears in both states, but for a stopped loop only when something is waiting.
KeyTitle outer_loop_title(BackendState& state) {
  const bool running = read_outer_loop_status(state);
  const std::uint64_t queued = count_pending_queue(state);
  if (running) return lit_title(fmt::format("RUNNING\nQ:{} ACTIVE", queued));
  if (queued > 0) return unlit_title(fmt::format("OFF\nQ:{} READY", queued));
  return unlit_title("OFF\nMANUAL");
}

KeyTitle self_improve_title(const Json& status) {
  const Json* self_improve = members::object(util::json_member(status, "self_improve"));
  // Without this object the feature is shown as on with generation 0, in line with the default of
  // true for "enabled" below.
  if (self_improve == nullptr) return lit_title("ON\nG#0");
  const bool enabled = members::boolean(util::json_member(self_improve, "enabled")).value_or(true);
  const std::string mode =
      members::text(util::json_member(self_improve, "mode")).value_or(enabled ? "observing" : "disabled");
  const Json* generation_member = util::json_member(self_improve, "generation");
  // A negative, fractional or mistyped generation is shown as 0.
  const std::uint64_t generation = generation_member != nullptr && generation_member->is_number_unsigned()
                                       ? generation_member->get<std::uint64_t>()
                                       : 0;
  // Being disabled is tested before the mode, so a leftover "canary_eval" cannot light the key.
  if (!enabled) return unlit_title("OFF\nHOLD=RST");
  if (mode == "canary_eval") return lit_title(fmt::format("CANARY\nG#{}", generation));
  return lit_title(fmt::format("ON\nG#{}", generation));
}

// Three layers decide in order: an assistance state that blocks driving, then the disengaged name,
// then the engaged name with what the autopilot is holding to.
KeyTitle autopilot_title(TitleInputs& in) {
  if (const Json* assistance = members::object(util::json_member(in.status, "assistance"));
      assistance && !assistance->empty()) {
    const std::string assistance_state = members::text(util::json_member(assistance, "state")).value_or("waiting");
    // Tested before "ready", so this state is shown lit even when the assistance reports that it
    // is not ready.
    if (assistance_state == "speed_off") return lit_title("SPEED\nOFF");
    // Only an explicit false matches. A missing "ready" is an empty optional, which does not equal
    // false, and the normal title follows.
    if (members::boolean(util::json_member(assistance, "ready")) == false)
      return unlit_title(ascii_upper(assistance_state));
  }
  // GPS drive wins when both steering features are on.
  const std::string label = in.feature_on("gps_drive")      ? "GPS DRIVE"
                            : in.feature_on("heading_hold") ? "HEADING"
                                                            : "AUTOPILOT";
  if (!in.engaged) return unlit_title(label);
  std::string second = "--";
  const auto target = members::number(util::json_member(in.status, "target_kmh"));
  // Holding wins over a target speed. The target also needs a telemetry snapshot; without one the
  // line stays "--".
  if (members::flag(util::json_member(in.status, "holding"))) {
    second = "HOLD";
  } else if (target && in.snapshot) {
    second = "→" + title_whole(in.display_speed(*target));
  }
  return lit_title(label + "\n" + second);
}

// The lane-assist key shows what is read from the game, other buttons a name and, where one is
// known, the lamp of a truck flag.
KeyTitle button_title(TitleInputs& in) {
  const std::string name = members::text(util::json_member(in.context.settings, "button")).value_or("horn");
  if (name == "laneassist") {
    auto seen = lane_assist::LaneAssistState::Unknown;
    if (in.snapshot) {
      // The lock protects the shared lane_assist member and is held for this read only. Without a
      // snapshot it is not taken and the state stays Unknown.
      std::lock_guard lock(in.state.lane_assist_lock);
      seen = lane_assist::read_game_lane_assist(in.state.lane_assist, *in.snapshot);
    }
    if (seen == lane_assist::LaneAssistState::Enabled) return lit_title("ON");
    return unlit_title(seen == lane_assist::LaneAssistState::Disabled ? "OFF" : "UNKNOWN");
  }
  // A title the user has set wins over the button's name.
  KeyTitle title = stateless_title(in.context.title.empty() ? name : in.context.title);
  if (const auto flag = button_flag(name)) {
    const auto bit = shm::truck_flag_bit(*flag);
    // The flag's bit is shifted to the lowest place and tested: with bit 3, flags of 8 give 1 and
    // flags of 7 give 0. A missing snapshot or an unknown flag name gives state 0, not a missing
    // state.
    const bool set = in.snapshot && bit && ((in.snapshot->truck_flags >> *bit) & 1u) != 0;
    title.state = set ? 1u : 0u;
  }
  return title;
}

// The caller supplies the braking text because the gold label and the normal title word it
// differently. A limit of 90 while braking gives "≤90" followed by that text.
std::string limiter_text(TitleInputs& in, std::string_view brake_line) {
  const Json* settings = util::json_member(in.status, "settings");
  auto limit = members::number(util::json_member(settings, "limiter_kmh"));
  // The settings operation never fails: a controller it cannot ask gives the defaults.
  if (!limit) limit = in.state.autopilot->settings().limiter_kmh;
  const bool braking = members::flag(util::json_member(in.status, "limiter_braking"));
  return fmt::format("≤{}{}", title_whole(in.display_speed(*limit)), braking ? brake_line : std::string_view());
}

std::optional<double> cruise_kmh(const TitleInputs& in) {
  // Written as a negated "greater than" so that a NaN also counts as cruise control off.
  if (!in.snapshot || !(in.snapshot->cruise_control_ms > kTitleCruiseOnMs)) return std::nullopt;
  return static_cast<double>(in.snapshot->cruise_control_ms) * kTitleMsToKmh;
}

// None means that the key has no gold form, and feature_title goes on with the normal title. The
// three keys that have one show a bare "OFF" when the feature is off.
std::optional<KeyTitle> gold_title(TitleInputs& in, std::string_view key, bool on) {
  if (key != "speed_limiter" && key != "use_cruise_control" && key != "adaptive_speed") return std::nullopt;
  if (!on) return unlit_title("OFF");
  if (key == "speed_limiter") return lit_title(limiter_text(in, "\nBRAKE"));
  if (key == "use_cruise_control") {
    const auto cruise = cruise_kmh(in);
    // Cruise control that is allowed but not set in the game shows "READY".
    return lit_title(cruise ? "CC" + title_whole(in.display_speed(*cruise)) : std::string("READY"));
  }
  const auto lead = members::number(util::json_member(in.status, "lead_distance_m"));
  return lit_title(lead ? title_whole(*lead) + "m" : std::string("NO FEED"));
}

// The first match wins. What the truck is doing about a red light comes before what lies ahead, so
// "BRAKING" is not replaced by the signal's colour and distance.
std::string red_light_text(const TitleInputs& in) {
  if (members::flag(util::json_member(in.status, "red_handbrake_held"))) return "PARK HOLD";
  if (members::flag(util::json_member(in.status, "red_braking"))) return "BRAKING";
  if (members::flag(util::json_member(in.status, "red_rearm_required"))) return "REARM";
  const Json* awareness = in.telemetry ? util::json_member(*in.telemetry, "road_awareness") : nullptr;
  const Json* lane = members::object(util::json_member(awareness, "lane"));
  if (lane == nullptr) return "NO LANE";
  const Json* signal = members::object(util::json_member(lane, "signal"));
  if (signal == nullptr) return "ARMED";
  const std::string colour = ascii_upper(members::text(util::json_member(signal, "color")).value_or("UNKNOWN"));
  // For example "RED 42m". A missing colour reads "UNKNOWN" and a missing distance "0m".
  return fmt::format("{} {}m", colour,
                     title_whole(members::number(util::json_member(signal, "distance_m")).value_or(0.0)));
}

// Lane, traffic and route monitors, which read the controller's road awareness.
std::string monitor_text(const TitleInputs& in, std::string_view key, std::string title) {
  // Without a snapshot the title stays as it is; with one but without available road awareness it
  // gains the line "N/A".
  if (!in.snapshot) return title;
  const Json* awareness = in.telemetry ? util::json_member(*in.telemetry, "road_awareness") : nullptr;
  if (members::text(util::json_member(awareness, "status")) != "available") return title + "\nN/A";
  if (key == "lane_monitor") {
    const Json* lane = util::json_member(awareness, "lane");
    // The colour of a signal on the lane takes precedence over the kind of lane.
    if (auto colour = members::text(util::json_member(util::json_member(lane, "signal"), "color")))
      return ascii_upper(*colour);
    return members::text(util::json_member(lane, "kind")).value_or("Unknown");
  }
  if (key == "traffic_monitor") {
    const Json* vehicles = util::json_member(awareness, "vehicles");
    // A vehicle list that is missing or not an array is shown as 0 vehicles.
    return fmt::format("NPCs\n{}", vehicles != nullptr && vehicles->is_array() ? vehicles->size() : 0);
  }
  const Json* route = util::json_member(awareness, "route");
  // Null and false both mean no route; any other value counts as one, since only its presence
  // matters here.
  const bool has_route = route != nullptr && !route->is_null() && !(route->is_boolean() && !route->get<bool>());
  return has_route ? "GPS\nROUTE" : "NO ROUTE";
}

// Called only for a feature that is on. Features with a live reading replace the title; the others
// get it back unchanged.
std::string feature_on_text(TitleInputs& in, std::string_view key, std::string title) {
  const std::string drive_state = members::text(util::json_member(in.status, "gps_drive_state")).value_or("ARMED");
  if (key == "gps_drive") {
    if (in.engaged) return drive_state;
    // While disengaged, these three states would suggest steering or contradict the lit key, so
    // they read "ON". Other states are shown as they are.
    const bool steering = drive_state == "OFF" || drive_state == "GPS STEER" || drive_state == "LANE CHANGE";
    return steering ? "ON" : drive_state;
  }
  if (key == "gps_lane_changes") return in.engaged && drive_state == "LANE CHANGE" ? "CHANGING" : "ARMED";
  if (key == "npc_follow" || key == "gps_arrival_stop") {
    // "ACTIVE" appears when the status names this very feature as the traffic source, whether or
    // not the autopilot is engaged.
    if (members::text(util::json_member(in.status, "traffic_source")) == key) return "ACTIVE";
    return in.engaged ? "ARMED" : "ON";
  }
  if (key == "red_light_stop") return red_light_text(in);
  if (key == "speed_limiter") return limiter_text(in, "\n● BRAKE");
  if (key == "lane_monitor" || key == "traffic_monitor" || key == "route_monitor")
    return monitor_text(in, key, std::move(title));
  return title;
}

// Builds the title in steps, and the order matters: the gold label, the speed control's own form
// and a running cruise control each return early; only then do the live text and the lead distance
// apply. The state always follows the feature's own flag.
KeyTitle feature_title(TitleInputs& in) {
  const std::string key = members::text(util::json_member(in.context.settings, "feature")).value_or("speed_control");
  const bool on = in.feature_on(key);
  if (members::flag(util::json_member(in.context.settings, "_gold_label"))) {
    if (auto gold = gold_title(in, key, on)) return *gold;
  }
  const std::uint32_t state = on ? 1u : 0u;
  std::string title = in.context.title.empty() ? feature_label(key) : in.context.title;
  // Only a key without a title of its own gets this form, for example "ROAD\nTRUCK".
  if (key == "speed_control" && in.context.title.empty()) {
    const Json* settings = util::json_member(in.status, "settings");
    const std::string mode = members::text(util::json_member(settings, "speed_mode")) == "manual" ? "SET" : "ROAD";
    const std::string profile =
        members::text(util::json_member(util::json_member(in.status, "vehicle"), "profile")).value_or("truck");
    return {mode + "\n" + ascii_upper(profile), state};
  }
  if (key == "use_cruise_control") {
    // The cruise speed is shown even when the feature is off, because the driver may have set it
    // in the game; the state still tells whether the feature is on.
    if (const auto cruise = cruise_kmh(in)) return {"CC " + title_whole(in.display_speed(*cruise)), state};
  }
  if (on) title = feature_on_text(in, key, std::move(title));
  // Runs after the live text so that a known lead distance replaces the title, even with the
  // feature off. The "no feed" line is added only when it is on.
  if (key == "adaptive_speed") {
    if (const auto lead = members::number(util::json_member(in.status, "lead_distance_m"))) {
      title = "▼ " + title_whole(*lead) + "m";
    } else if (on) {
      title += "\nno feed";
    }
  }
  return {std::move(title), state};
}

// The nearest stop as "{label} {distance}", or none without a route distance.
std::optional<std::string> nearest_text(const Json* stop, bool fuel) {
  const Json* nearest = util::json_member(stop, "nearest");
  const auto distance = members::number(util::json_member(nearest, "route_dist_m"));
  if (!distance) return std::nullopt;
  const std::string_view label = members::flag(util::json_member(nearest, "is_detour")) ? "DETOUR" : fuel ? "T" : "P";
  // The metre form is chosen before rounding: 999.6 m is "1000m", not "1.0km".
  if (*distance < 1000) return fmt::format("{} {}m", label, title_whole(std::max(*distance, 0.0)));
  // 1500 m to a rest stop gives "P 1.5km".
  return fmt::format("{} {:.1f}km", label, *distance / 1000);
}

// Shows whichever of the two readings exist: "45% 320k" for both, "45%" or "320 km" for one.
std::string fuel_line(const Json* stop) {
  const auto pct = members::number(util::json_member(stop, "fuel_pct"));
  const auto range = members::number(util::json_member(stop, "fuel_range_km"));
  if (pct && range) return fmt::format("{}% {}k", title_whole(*pct), title_whole(*range));
  if (pct) return title_whole(*pct) + "%";
  if (range) return title_whole(*range) + " km";
  return "--";
}

std::string rest_line(const Json* stop) {
  const Json* minutes_member = util::json_member(stop, "rest_stop_min");
  // A number with a fraction is refused too, so 90.5 shows "--".
  if (minutes_member == nullptr || !minutes_member->is_number_integer()) return "--";
  std::int64_t minutes = 0;
  // The JSON library keeps unsigned values apart from signed ones. One above the signed maximum is
  // refused before the cast, which could otherwise turn it negative and show "SLEEP NOW".
  if (minutes_member->is_number_unsigned()) {
    const auto value = minutes_member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return "--";
    minutes = static_cast<std::int64_t>(value);
  } else {
    minutes = minutes_member->get<std::int64_t>();
  }
  if (minutes <= 0) return "SLEEP NOW";
  // 125 minutes give "2h 05m".
  return fmt::format("{}h {:02}m", minutes / 60, minutes % 60);
}

// One function serves both stops. A missing stop object falls to "idle" with automatic mode
// assumed on, which gives "--\nAUTO ON".
KeyTitle stop_title(const Json& status, bool fuel) {
  const Json* stop = members::object(util::json_member(status, fuel ? "fuel_stop" : "rest_stop"));
  const std::string mode = members::text(util::json_member(stop, "mode")).value_or("idle");
  const bool auto_enabled = members::boolean(util::json_member(stop, "auto_enabled")).value_or(true);
  const std::string line = stop == nullptr ? "--" : fuel ? fuel_line(stop) : rest_line(stop);
  const std::optional<std::string> nearest = stop == nullptr ? std::nullopt : nearest_text(stop, fuel);
  if (mode == "arrived") return lit_title(fuel ? "ARRIVED\nHOLD ENTER" : "ARRIVED\nSTOP ENG/E");
  if (mode == "snoozed") return unlit_title("SNOOZED\n" + line);
  // The active modes put the most urgent fact first: the stop itself when pulling in or
  // approaching, but the remaining time or fuel while still searching for one.
  if (mode == "pulling_in") return lit_title(nearest.value_or("NOW") + "\nPULLING IN");
  if (mode == "searching") return lit_title(line + "\n" + nearest.value_or("SCANNING"));
  if (mode == "approaching") return lit_title(nearest.value_or(line) + "\n" + line);
  // Idle and unknown modes end here, unlit. A known nearest stop takes the place of the AUTO ON or
  // AUTO OFF line.
  return unlit_title(line + "\n" + nearest.value_or(auto_enabled ? "AUTO ON" : "AUTO OFF"));
}

// A feature missing from the status counts as off, so an incomplete status cannot show the set as
// complete.
bool all_features_on(const TitleInputs& in) {
  return std::all_of(FULL_AUTO_ON_FEATURES.begin(), FULL_AUTO_ON_FEATURES.end(),
                     [&](std::string_view name) { return in.feature_on(name); });
}
bool any_feature_on(const TitleInputs& in) {
  return std::any_of(FULL_AUTO_OFF_FEATURES.begin(), FULL_AUTO_OFF_FEATURES.end(),
                     [&](std::string_view name) { return in.feature_on(name); });
}

using TitleRule = KeyTitle (*)(TitleInputs&);
// Pairs each action with its title function, built on first use. The lambdas capture nothing,
// which lets them convert to the plain function pointer; a rule may therefore use only what
// TitleInputs carries.
const std::array<std::pair<std::string_view, TitleRule>, 14>& title_rules() {
  static const std::array<std::pair<std::string_view, TitleRule>, 14> rules = {{
      {"speed", &speed_title},
      {"camera", [](TitleInputs& in) { return stateless_title(fmt::format("CAM {}", in.state.autopilot->camera())); }},
      {"signals", &signals_title},
      {"markproblem",
       [](TitleInputs& in) {
         return problem_marked_active(in.state) ? lit_title("MARKED!\nQUEUED AI") : unlit_title("PROBLEM\nTAP TO LOG");
       }},
      {"outerloop", [](TitleInputs& in) { return outer_loop_title(in.state); }},
      {"aihud",
       [](TitleInputs& in) {
         return read_helper_status(in.state, HelperScript::AiHud) ? lit_title("ON\nSHOWN") : unlit_title("OFF\nHIDDEN");
       }},
      {"fullauto_on",
       [](TitleInputs& in) {
         // All features on is not enough to light the key: until the autopilot is engaged it reads
         // "READY".
         if (!all_features_on(in)) return unlit_title("START\nKØR SELV");
         return in.engaged ? lit_title("ACTIVE\nALL ON") : unlit_title("READY\nTAP ENGAGE");
       }},
      {"fullauto_off",
       [](TitleInputs& in) {
         // The test is the one key_alert makes for this action, so the lit key and the alert
         // colour normally go together.
         return any_feature_on(in) || in.engaged ? lit_title("STOP\nSLUK ALT") : unlit_title("OFF\nMANUAL");
       }},
      {"selfimprove", [](TitleInputs& in) { return self_improve_title(in.status); }},
      {"autopilot", &autopilot_title},
      {"button", &button_title},
      {"feature", &feature_title},
      {"fuelstop", [](TitleInputs& in) { return stop_title(in.status, true); }},
      {"reststop", [](TitleInputs& in) { return stop_title(in.status, false); }},
  }};
  return rules;
}

}  // namespace

// Changes a to z only and ignores the locale. Bytes of longer UTF-8 sequences lie outside that
// range and pass through, so such letters keep their case.
std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string feature_label(std::string_view feature_key) {
  for (const auto& [key, label] : kFeatureLabels) {
    if (key == feature_key) return std::string(label);
  }
  return std::string(feature_key);
}

std::optional<std::string_view> button_flag(std::string_view button) {
  for (const auto& [name, flag] : kButtonFlags) {
    if (name == button) return flag;
  }
  return std::nullopt;
}

// The mark expires lazily: the first call at or after the deadline clears it. The steady clock
// keeps a change of the system time from stretching or cutting the period. Takes tools_lock.
bool problem_marked_active(BackendState& state) {
  std::lock_guard lock(state.tools_lock);
  if (!state.problem_marked_until) return false;
  if (state.clock.steady_now() < *state.problem_marked_until) return true;
  state.problem_marked_until.reset();
  return false;
}

KeyTitle key_title(BackendState& state, const ActionContext& context,
                   const std::optional<shm::TelemetrySnapshot>& snapshot, const Json& status,
                   const std::optional<Json>& telemetry) {
  const Json* available = util::json_member(status, "controller_available");
  // An explicit false overrides every key, including those that need no controller. A missing or
  // mistyped member counts as available.
  if (available != nullptr && available->is_boolean() && !available->get<bool>()) return unlit_title("OFFLINE");
  // The disengage alert replaces the normal autopilot title, and the early return comes before any
  // rule can ask for the units.
  if (context.action == "autopilot" && members::flag(util::json_member(status, "auto_disengage_alert")))
    return unlit_title("AUTOPILOT\nOFF");
  TitleInputs inputs(state, context, snapshot, status, telemetry);
  for (const auto& [action, rule] : title_rules()) {
    if (action == context.action) return rule(inputs);
  }
  // An action without a rule gets a default KeyTitle instead of an error.
  return {};
}

}  // namespace drovara::deck::actions
