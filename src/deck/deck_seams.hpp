#pragma once
// The actions whose behaviour lives in their own files (button and long-press keys, helper
// scripts, dials, property inspectors, held-button releases, the refresh pass). Each is called
// from the session or the key worker with the locks its caller documents.

#include <memory>
#include <string>

#include "deck/backend_state.hpp"
#include "deck/deck_events.hpp"
#include "util/result.hpp"

namespace drovara::deck::actions {

// What the key worker copied from the context before running the action.
struct KeyAction {
  std::string kind;
  util::Json settings;
  std::size_t held_count = 0;  // held_buttons of the entry when the event was taken
};

// The button key, with release_lock held by the caller.
util::Status run_button_key(BackendState& state, const plugin::KeyEvent& event, const KeyAction& action);
// reststop, fuelstop and selfimprove. `show_ok` is set when the key is to answer "showOk".
util::Status run_long_press_key(BackendState& state, const plugin::KeyEvent& event, const KeyAction& action,
                                bool& show_ok);

enum class HelperScript { AiHud, OuterLoop };
enum class ToggleOutcome { started, stopped };
// Stops the script when it runs, starts it otherwise, under tools_lock.
util::Result<ToggleOutcome> toggle_helper_script(BackendState& state, HelperScript script);

// The body of "ets2-sd-dial": returns once the queue is closed and drained.
void dial_worker(plugin::DialQueue& queue, std::shared_ptr<BackendState> state);

// A "sendToPlugin" payload of a property inspector.
void handle_inspector_message(BackendState& state, const std::string& context, const util::Json& payload);
// Pushes the inspector state to one context; no status: it is read here.
void handle_inspector(BackendState& state, const std::string& context, const util::Json* status);

// Both need release_lock held by the caller.
void retry_held_releases(BackendState& state);
void release_held_on_removal(BackendState& state, const std::string& context,
                             const std::set<std::string>& held_buttons);

// One refresh pass over every context.
void refresh_faces(BackendState& state);

}  // namespace drovara::deck::actions
