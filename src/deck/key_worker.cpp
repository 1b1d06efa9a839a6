#include "deck/key_worker.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>

#include "config/logging.hpp"
#include "deck/deck_seams.hpp"
#include "service/remote_autopilot.hpp"

namespace drovara::deck::actions {
namespace {

constexpr const char* kTarget = "drovara_backend::actions";

// The first error of a sequence that goes on after a failure.
struct FirstError {
  std::optional<std::string> text;
  void keep(const util::Status& status) {
    if (!status && !text) text = status.error().message;
  }
};

void clear_face(BackendState& state, const std::string& context) {
  std::lock_guard lock(state.state_lock);
  if (auto it = state.contexts.find(context); it != state.contexts.end()) it->second.face_cache.reset();
}

void clear_every_face(BackendState& state) {
  std::lock_guard lock(state.state_lock);
  for (auto& [id, entry] : state.contexts) entry.face_cache.reset();
}

// A toggle must never engage on a state it could not read: unknown counts as engaged, so the
// key lets go of the truck instead of taking it.
util::Status toggle_autopilot(drive::Autopilot& autopilot) {
  const auto engaged = service::checked_engaged(autopilot);
  if (!engaged) {
    if (auto off = autopilot.disengage(); !off) return off;
    return util::fail(fmt::format("engaged state unknown ({}); disengaged", engaged.error().message));
  }
  return *engaged ? autopilot.disengage() : autopilot.engage();
}

util::Status full_auto_on(BackendState& state) {
  drive::Autopilot& autopilot = *state.autopilot;
  FirstError first;
  for (auto name : FULL_AUTO_MANUAL_FEATURES) first.keep(autopilot.set_feature(std::string(name), false));
  for (auto name : FULL_AUTO_ON_FEATURES) first.keep(autopilot.set_feature(std::string(name), true));
  (void)autopilot.set_rest_stop(true, std::nullopt, false);
  (void)autopilot.set_fuel_stop(true, std::nullopt, false);
  // A preset that said OK while the truck stayed undriven would mislead: engage's failure counts.
  if (!autopilot.engaged()) first.keep(autopilot.engage());
  clear_every_face(state);
  return first.text ? util::Status(util::fail(*first.text)) : util::Status{};
}

util::Status full_auto_off(BackendState& state) {
  drive::Autopilot& autopilot = *state.autopilot;
  FirstError first;
  // Everything is still switched off after a failed release, but the key must not show OK while
  // steering or pedals may still be held.
  first.keep(autopilot.disengage());
  first.keep(autopilot.release());
  for (auto name : FULL_AUTO_OFF_FEATURES) first.keep(autopilot.set_feature(std::string(name), false));
  (void)autopilot.set_rest_stop(false, false, false);
  (void)autopilot.set_fuel_stop(false, false, false);
  clear_every_face(state);
  return first.text ? util::Status(util::fail(*first.text)) : util::Status{};
}

util::Status mark_problem(BackendState& state, const std::string& context) {
  if (auto marked = state.autopilot->mark_problem(); !marked) return marked;
  {
    std::lock_guard lock(state.tools_lock);
    state.problem_marked_until = state.clock.steady_now() + kProblemMarkedFor;
    state.queue_count_cache.reset();  // the next count includes the queued episode
  }
  clear_face(state, context);
  return {};
}

// The action of one key; `show_ok` asks for "showOk" after a success.
util::Status run_action(BackendState& state, const plugin::KeyEvent& event, const KeyAction& action,
                        bool& show_ok) {
  drive::Autopilot& autopilot = *state.autopilot;
  const std::string& kind = action.kind;
  if (kind == "button") return run_button_key(state, event, action);
  if (kind == "reststop" || kind == "fuelstop" || kind == "selfimprove")
    return run_long_press_key(state, event, action, show_ok);
  if (!event.pressed) return {};  // the command keys act on keyDown only
  if (kind == "autopilot") return toggle_autopilot(autopilot);
  if (kind == "speed") {
    auto toggled = autopilot.toggle_feature("speed_control");
    return toggled ? util::Status{} : util::Status(util::fail(toggled.error().message));
  }
  if (kind == "feature") {
    const auto it = action.settings.find("feature");
    const std::string name = it != action.settings.end() && it->is_string() ? it->get<std::string>() : "speed_control";
    auto toggled = autopilot.toggle_feature(name);
    return toggled ? util::Status{} : util::Status(util::fail(toggled.error().message));
  }
  if (kind == "camera") return autopilot.toggle_camera();
  if (kind == "markproblem") {
    show_ok = true;
    return mark_problem(state, event.context);
  }
  if (kind == "fullauto_on") {
    show_ok = true;
    return full_auto_on(state);
  }
  if (kind == "fullauto_off") {
    show_ok = true;
    return full_auto_off(state);
  }
  if (kind == "aihud" || kind == "outerloop") {
    auto toggled = toggle_helper_script(state, kind == "aihud" ? HelperScript::AiHud : HelperScript::OuterLoop);
    if (!toggled) return util::fail(toggled.error().message);
    clear_face(state, event.context);
    show_ok = *toggled == ToggleOutcome::started;
    return {};
  }
  return {};  // dials and display-only keys
}

}  // namespace

void report_key_error(const BackendState& state, std::string_view kind, const std::string& context,
                      const std::string& error) {
  config::log_warn(kTarget, "{}: {}", kind, error);
  send_event(state, "showAlert", context);
}

void handle_key_event(BackendState& state, const plugin::KeyEvent& event) {
  std::unique_lock release(state.release_lock);
  KeyAction action;
  {
    std::lock_guard lock(state.state_lock);
    const auto it = state.contexts.find(event.context);
    // The key went away (and maybe came back) after the event was queued.
    if (it == state.contexts.end() || it->second.generation != event.generation) return;
    action.kind = it->second.action;
    action.settings = it->second.settings;
    action.held_count = it->second.held_buttons.size();
  }
  // The helper scripts touch no game button, and their stop may wait seconds: a willDisappear
  // that releases held buttons must not wait behind it.
  if (action.kind == "aihud" || action.kind == "outerloop") release.unlock();
  bool show_ok = false;
  const util::Status done = run_action(state, event, action, show_ok);
  if (!done) {
    report_key_error(state, action.kind, event.context, done.error().message);
  } else if (show_ok) {
    send_event(state, "showOk", event.context);
  }
}

void key_worker(plugin::KeyQueue& queue, std::shared_ptr<BackendState> state) {
  while (auto event = queue.recv()) {
    try {
      handle_key_event(*state, *event);
    } catch (const std::exception& e) {
      // One bad event must not take the keys away for the rest of the session.
      config::log_error(kTarget, "key event failed: {}", e.what());
    }
  }
}

}  // namespace drovara::deck::actions
