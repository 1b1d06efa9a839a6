/*
 * Turns one frame's polled data into commands, changed app state and a HUD push, without drawing
 * anything. run_frame_logic takes the snapshot, lets go of held inputs when focus is gone, drains
 * the hotkey channel and then the HUD event channel, and pushes the HUD view last, so that view
 * already shows what the events changed. held_inputs is the shared set of pressed names, and
 * hud_held_inputs marks those among them that a HUD chip holds; both have to be kept in step.
 */
#include "app/control_center/frame_update.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "app/control_center/frame_view.hpp"
#include "overlay/status_view.hpp"

namespace drovara::app {

namespace {

// The type is checked before get<bool>, which throws on a non-boolean; a missing or mistyped value
// counts as not engaged.
bool frame_engaged(const util::Json& status) {
  if (!status.is_object()) return false;
  const auto engaged = status.find("engaged");
  return engaged != status.end() && engaged->is_boolean() && engaged->get<bool>();
}

// Releases the held inputs that no HUD chip holds. With held_inputs {a, b} and hud_held_inputs
// {b}, a is erased and gets a release while b stays pressed. Without a window_focused callback
// nothing is released.
void release_held_on_focus_loss(ControlCenterApp& app, const util::Json& status) {
  if (app.held_inputs.empty()) return;
  if (!app.window_focused || app.window_focused()) return;
  std::set<std::string> held;
  for (auto it = app.held_inputs.begin(); it != app.held_inputs.end();) {
    if (app.hud_held_inputs.count(*it) != 0) {
      ++it;
      continue;
    }
    held.insert(*it);
    // erase returns the following element, so the loop steps forward by hand only for a name it
    // keeps.
    it = app.held_inputs.erase(it);
  }
  for (const std::string& name : held) app.send_gui_command(status, gui::Hold{name, false});
}

void push_hud_view(ControlCenterApp& app, const FrameData& frame) {
  if (!app.hud_visible) return;
  const auto now = app.clock->steady_now();
  // A clock that seems to run backwards counts as no time passed.
  const auto passed = now > app.last_hud_push ? now - app.last_hud_push : platform::Clock::Duration::zero();
  // With a push at 0 ms and a frame each 16 ms, the frames at 16 to 64 ms are skipped and the one
  // at 80 ms pushes, because exactly the interval is enough.
  if (passed < kHudPushInterval) return;
  app.last_hud_push = now;
  overlay::StatusView view =
      overlay::build_status_view(frame.telemetry, *frame.status, app.ui_prefs, frame.display_units,
                                 app.show_route_corridor, app.projection_3d, app.held_inputs);
  if (app.hud) overlay::send_status_view(*app.hud, std::move(view));
}

}  // namespace

std::vector<GuiCommand> chip_click_commands(const config::OverlayActionDef& def) {
  using K = config::OverlayActionKind;
  const auto name = def.target ? std::optional<std::string>(std::string(*def.target)) : std::nullopt;
  switch (def.kind) {
    case K::AutopilotToggle:
      return {gui::ToggleEngage{}};
    // Empty because handle_hud_event catches this kind first; release_all_controls also clears the
    // held sets, which a list of commands cannot express.
    case K::ReleaseAll:
      return {};
    case K::FeatureToggle:
      if (name) return {gui::ToggleFeature{*name}};
      return {};
    case K::ButtonTap:
      if (name) return {gui::Tap{*name, kChipTapSeconds}};
      return {};
    case K::ButtonHold:
      // Hold chips report through their own events; a click only guards against a stuck input.
      if (name) return {gui::Hold{*name, false}};
      return {};
    case K::CameraPreset:
      // A definition without a camera preset toggles the camera instead of setting one.
      if (def.camera) return {gui::SetCamera{*def.camera}};
      return {gui::ToggleCamera{}};
  }
  return {};
}

// The hotkey thread sends id minus one, so hotkey id 1 arrives here as code 0; the cases have to
// stay in the order of HotkeyAction.
void handle_hotkey_code(ControlCenterApp& app, const util::Json& status, std::uint8_t code) {
  switch (code) {
    case 0:
      app.send_gui_command(status, gui::ToggleEngage{});
      break;
    case 1:
      release_all_controls(app, status);
      break;
    case 2:
      app.send_gui_command(status, gui::ToggleFeature{"speed_limiter"});
      break;
    case 3:
      app.send_gui_command(status, gui::ToggleFeature{"curve_speed"});
      break;
    default:
      break;
  }
}

void handle_hud_event(ControlCenterApp& app, const util::Json& status, const overlay::HudEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, overlay::hud_event::ChipClicked>) {
          const config::OverlayActionDef* def = config::store::overlay_action_def(e.id);
          if (def == nullptr) return;
          if (def->kind == config::OverlayActionKind::ReleaseAll) {
            release_all_controls(app, status);
            return;
          }
          for (GuiCommand& command : chip_click_commands(*def)) app.send_gui_command(status, std::move(command));
        } else if constexpr (std::is_same_v<E, overlay::hud_event::ChipHold>) {
          const config::OverlayActionDef* def = config::store::overlay_action_def(e.id);
          if (def == nullptr || !def->target) return;
          const std::string name(*def->target);
          if (e.pressed) {
            // The name goes into both sets: held_inputs makes release_all_controls let go of it,
            // and hud_held_inputs exempts it from the release on focus loss.
            app.held_inputs.insert(name);
            app.hud_held_inputs.insert(name);
          } else {
            app.held_inputs.erase(name);
            app.hud_held_inputs.erase(name);
          }
          app.send_gui_command(status, gui::Hold{name, e.pressed});
        } else if constexpr (std::is_same_v<E, overlay::hud_event::LockChanged>) {
          app.ui_prefs.overlay_locked = e.locked;
          apply_overlay_prefs(app);
        } else if constexpr (std::is_same_v<E, overlay::hud_event::RouteChanged>) {
          app.show_route_corridor = e.show_route;
        } else if constexpr (std::is_same_v<E, overlay::hud_event::PerspectiveChanged>) {
          app.projection_3d = e.perspective_3d;
        } else if constexpr (std::is_same_v<E, overlay::hud_event::Moved>) {
          app.ui_prefs.overlay_x = e.x;
          app.ui_prefs.overlay_y = e.y;
          apply_overlay_prefs(app);
        } else if constexpr (std::is_same_v<E, overlay::hud_event::Hidden>) {
          app.hud_visible = false;
        }
      },
      event);
}

void release_all_controls(ControlCenterApp& app, const util::Json& status) {
  app.hud_held_inputs.clear();
  // The set is emptied before anything is sent, so the names survive only in the local copy that
  // the loop walks.
  const std::set<std::string> held = std::exchange(app.held_inputs, {});
  for (const std::string& name : held) app.send_gui_command(status, gui::Hold{name, false});
  app.send_gui_command(status, gui::ReleaseAll{});
  app.push_event_log("Release All dispatched");
}

void apply_overlay_prefs(ControlCenterApp& app) {
  auto valid = config::ui_preferences::validate_preferences(app.ui_prefs);
  if (!valid) {
    app.push_event_log(fmt::format("Overlay prefs invalid: {}", valid.error().message));
    return;
  }
  // What is saved and sent to the HUD is the validated form. A failed save is only logged, and the
  // HUD still gets the preferences.
  app.ui_prefs = std::move(*valid);
  if (auto saved = config::ui_preferences::save_preferences(app.ui_prefs, app.ui_prefs_path); !saved) {
    app.push_event_log(fmt::format("Overlay prefs save error: {}", config::config_error_text(saved.error())));
  }
  if (app.hud) overlay::send_overlay_prefs(*app.hud, app.ui_prefs);
}

FrameData run_frame_logic(ControlCenterApp& app) {
  PollerSnapshot copied = app.begin_frame();  // steps 1 to 3
  // This reference stays valid after copied.status is moved below: the move hands over the shared
  // ownership, and the Json object itself stays where it is.
  const util::Json& status = *copied.status;
  release_held_on_focus_loss(app, status);
  while (auto code = app.hotkey_events->try_recv()) handle_hotkey_code(app, status, *code);
  while (auto event = app.hud_events->try_recv()) handle_hud_event(app, status, *event);
  FrameData frame;
  frame.display_units = status_display_units(status);
  frame.engaged = frame_engaged(status);
  // Has to run before the telemetry is moved into the frame.
  frame.controls_available = overlay::check_controls_available(copied.telemetry, status);
  frame.telemetry = std::move(copied.telemetry);
  frame.status = std::move(copied.status);
  push_hud_view(app, frame);
  return frame;
}

}  // namespace drovara::app
