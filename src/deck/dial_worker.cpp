// "ets2-sd-dial": turns the raw events of the Stream Deck+ encoders into rotations, touches,
// short and long presses, and those into operations of the controller. It never paints: a
// mode change clears the dial's face so that the next refresh pass paints it.
#include "deck/dial_worker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

#include "config/logging.hpp"
#include "deck/deck_seams.hpp"
#include "deck/inspector.hpp"
#include "util/json.hpp"

namespace drovara::deck::actions {
namespace {

using util::Json;

// One worker thread's loop takes events off the queue one at a time, and each passes through two
// stages. Under state_lock the event is matched to its context and the press record there is read
// or updated; then, with the lock released, the resulting gesture runs against the controller. The
// press record carries from dialDown over dialRotate to dialUp, so a context's events must be
// handled in the order they came. An operation that fails ends as a log line and an alert on the
// dial.
constexpr const char* kDialTarget = "drovara_backend::actions";
// The bound itself counts as long: a release after 499 ms is a short press, one after 500 ms a
// long one.
constexpr auto kDialLongPress = std::chrono::milliseconds(500);

enum class Gesture { rotation, touch, short_press };

// The drive dial's mode: "A" unless the setting is a text other than exactly "A".
bool drive_mode_a(const Json& settings) {
  const auto it = settings.find("mode");
  return it == settings.end() || !it->is_string() || it->get<std::string>() == "A";
}

// JSON has no number for NaN or infinity, so such a value goes into the patch as null.
Json dial_patch_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// A NaN passes through both comparisons unchanged, while an infinity ends at a bound;
// dial_patch_number deals with the NaN afterwards.
double dial_clamp(double value, double low, double high) { return std::min(std::max(value, low), high); }

// Drops the switch's new value and keeps only success or the error, so toggles fit run_gesture's
// return type.
util::Status dial_toggle_status(const util::Result<bool>& toggled) {
  return toggled ? util::Status{} : util::Status(util::unexpected(toggled.error()));
}

// n ticks in display units as km/h, with the controller's units.
util::Result<double> ticks_in_kmh(std::int64_t ticks, const config::Settings& settings) {
  auto delta = config::display_to_kmh(static_cast<double>(ticks), settings.display_units);
  if (!delta) return util::fail(display_value_error(delta.error()));
  return *delta;
}

util::Status dial_road_limit(BackendState& state) { return apply_settings_patch(state, {{"speed_mode", "road_limit"}}); }

util::Status rotate_settings_dial(BackendState& state, const std::string& action, std::int64_t ticks) {
  // Without this return a rotation of zero ticks would still switch the speed mode and enable the
  // offset through the patch below.
  if (action == "roadoffsetdial" && ticks == 0) return {};
  // A read-modify-write: a value that cannot be read is never replaced by a guess.
  auto settings = current_settings(state);
  if (!settings) return util::unexpected(settings.error());
  if (action == "curvedial") {
    // Each tick is worth 0.1: from 2.0, three ticks give 2.3, and from 5.9 they stop at 6.0.
    const double value = dial_clamp(settings->curve_lat_accel + 0.1 * static_cast<double>(ticks), 0.5, 6.0);
    return apply_settings_patch(state, {{"curve_lat_accel", dial_patch_number(value)}});
  }
  auto delta = ticks_in_kmh(ticks, *settings);
  if (!delta) return util::unexpected(delta.error());
  // The stored limit and the delta are both km/h, so the range 20 to 150 holds whatever units are
  // displayed: 145 plus a delta of 10 gives 150.
  if (action == "limiterdial") {
    return apply_settings_patch(state, {{"limiter_kmh", dial_patch_number(dial_clamp(settings->limiter_kmh + *delta, 20, 150))}});
  }
  // A switched-off offset counts as zero, whatever number is still stored: with 5 stored but
  // disabled, a delta of 2 gives 2, not 7.
  const double base = settings->road_offset_enabled ? settings->speed_offset_kmh : 0.0;
  return apply_settings_patch(state, {{"speed_mode", "road_limit"},
                                      {"road_offset_enabled", true},
                                      {"speed_offset_kmh", dial_patch_number(dial_clamp(base + *delta, -20, 20))}});
}

util::Status run_gesture(BackendState& state, const std::string& action, bool mode_a, Gesture gesture,
                         std::int64_t ticks) {
  drive::Autopilot& autopilot = *state.autopilot;
  // The drive dial has no operations of its own: in mode A it acts as the cruise dial, in mode B
  // as the set-speed dial.
  const bool cruise = action == "cruisedial" || (action == "drivedial" && mode_a);
  const bool set_speed = action == "offsetdial" || (action == "drivedial" && !mode_a);
  if (cruise) {
    if (gesture == Gesture::rotation) return cruise_nudge(state, ticks);
    return autopilot.tap(gesture == Gesture::touch ? "cruiectrlres" : "cruiectrl", kCruiseButtonTapSeconds);
  }
  if (set_speed) return gesture == Gesture::rotation ? set_speed_nudge(state, ticks) : dial_road_limit(state);
  if (action == "curvedial" || action == "limiterdial") {
    if (gesture == Gesture::rotation) return rotate_settings_dial(state, action, ticks);
    return dial_toggle_status(autopilot.toggle_feature(action == "curvedial" ? "curve_speed" : "speed_limiter"));
  }
  // A touch or short press sets the offset to zero but leaves it enabled, so road-limit mode stays
  // on.
  if (action == "roadoffsetdial") {
    if (gesture == Gesture::rotation) return rotate_settings_dial(state, action, ticks);
    return apply_settings_patch(
        state, {{"speed_mode", "road_limit"}, {"road_offset_enabled", true}, {"speed_offset_kmh", 0.0}});
  }
  // An action that matches no dial counts as success and so raises no alert.
  return {};
}

}  // namespace

std::string display_value_error(config::UnitConversionError error) {
  return std::string(config::unit_conversion_error_text(error));
}

util::Status apply_settings_patch(BackendState& state, const SettingsPatch& patch) {
  Json object = Json::object();
  for (const auto& [key, value] : patch) object[key] = value;
  return state.autopilot->update_settings(object, std::nullopt);
}

util::Status cruise_nudge(BackendState& state, std::int64_t ticks) {
  if (ticks == 0) return {};
  if (state.autopilot->engaged()) return set_speed_nudge(state, ticks);
  // Clamped before the magnitude is taken: the magnitude of the lowest tick count overflows.
  const std::int64_t taps = std::clamp(ticks, -kMaxCruiseTaps, kMaxCruiseTaps);
  const std::string input = taps > 0 ? "cruiectrlinc" : "cruiectrldec";
  for (std::int64_t i = 0; i < (taps > 0 ? taps : -taps); ++i) {
    if (auto tapped = state.autopilot->tap(input, kCruiseTapSeconds); !tapped) return tapped;
  }
  return {};
}

void handle_dial_event(BackendState& state, const plugin::DialEvent& event) {
  std::string action;
  bool mode_a = true;
  Gesture gesture = Gesture::rotation;
  {
    // A unique_lock, because the long press has to let go of it before its send.
    std::unique_lock lock(state.state_lock);
    const auto it = state.contexts.find(event.context);
    if (it == state.contexts.end() || it->second.generation != event.generation) return;  // gone or replaced
    ActionContext& entry = it->second;
    action = entry.action;
    if (action == "drivedial") mode_a = drive_mode_a(entry.settings);
    if (event.event == "dialDown") {
      entry.pressed_at = event.received_at;
      entry.rotated_while_pressed = false;
      return;
    }
    if (event.event == "dialRotate") {
      // A zero-tick rotation does not mark the press as turned, or the release after it would be
      // swallowed.
      if (event.ticks != 0 && entry.pressed_at) entry.rotated_while_pressed = true;
    } else if (event.event == "dialUp") {
      // Both fields are cleared before any of the returns below, so a second dialUp without a new
      // dialDown finds no press and does nothing.
      const std::optional<SteadyTime> pressed_at = std::exchange(entry.pressed_at, std::nullopt);
      const bool turned = std::exchange(entry.rotated_while_pressed, false);
      // No press recorded, or a press-and-turn: the rotations already acted.
      if (!pressed_at || turned) return;
      // Measured between the events' receive times, not when they are handled, so a wait in the
      // queue behind a slow operation cannot make a short press long.
      if (event.received_at - *pressed_at >= kDialLongPress) {
        if (action != "drivedial") return;
        entry.settings["mode"] = mode_a ? "B" : "A";
        entry.face_cache.reset();
        // Copied while the lock is held, since the entry may change or go once it is released.
        Json settings = entry.settings;
        lock.unlock();
        send_event(state, "setSettings", event.context, settings);
        return;
      }
      gesture = Gesture::short_press;
    } else if (event.event == "touchTap") {
      gesture = Gesture::touch;
    } else {
      return;
    }
  }
  // Runs without state_lock, on the copied action and mode, so a slow controller call does not
  // block other users of the contexts.
  if (const util::Status done = run_gesture(state, action, mode_a, gesture, event.ticks); !done) {
    config::log_warn(kDialTarget, "{}: {}", action, done.error().message);
    send_event(state, "showAlert", event.context);
  }
}

// Runs until recv returns nothing; the shared_ptr held by value keeps the state alive until then.
void dial_worker(plugin::DialQueue& queue, std::shared_ptr<BackendState> state) {
  while (auto event = queue.recv()) {
    try {
      handle_dial_event(*state, *event);
    } catch (const std::exception& e) {
      // One bad event must not take the dials away for the rest of the session.
      config::log_error(kDialTarget, "dial event failed: {}", e.what());
    }
  }
}

}  // namespace drovara::deck::actions
