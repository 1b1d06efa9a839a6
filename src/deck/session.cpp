/*
 * Runs one conversation with the Stream Deck application, from registration to an orderly
 * shutdown. The calling thread loops over the connection: it writes queued texts, then reads one
 * message and dispatches it. Dispatch updates the context records itself and passes key and dial
 * events, stamped with the context's generation, to worker threads, while a third worker repaints
 * the faces at intervals. Workers never touch the socket; their texts go through the state's sink
 * into the outgoing queue. Where both locks are needed, release_lock is taken before state_lock.
 * Shutdown stops and joins the workers before it releases held buttons and closes the service
 * handle.
 */
#include "deck/session.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/logging.hpp"
#include "deck/deck_seams.hpp"
#include "deck/held_release.hpp"
#include "deck/key_worker.hpp"
#include "deck/websocket_client.hpp"
#include "platform/thread_name.hpp"
#include "util/json_member.hpp"

namespace drovara::deck::plugin {
namespace {

constexpr const char* kSessionTarget = "drovara_backend::plugin";
constexpr const char* kActionsTarget = "drovara_backend::actions";

using actions::BackendState;
using util::Json;

// The outgoing queue outlives neither the session nor its loop: the sink holds it weakly, so a
// text handed in after the session is dropped.
using OutQueue = util::Channel<std::string>;

// Depth of the deepest array or object, counted outside strings; stops counting once past the cap.
bool nested_deeper_than(std::string_view text, int cap) {
  // Brackets inside strings do not count: ["[["] has depth 1. With a cap of 64, the 65th open
  // bracket ends the scan.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > cap) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The result is an object in every case, so a missing or mistyped settings member reads as no
// settings.
Json settings_of(const Json* payload) {
  if (payload == nullptr) return Json::object();
  const Json* settings = util::json_member(*payload, "settings");
  return settings != nullptr && settings->is_object() ? *settings : Json::object();
}

// The signed rotation count: -2 stays -2, while a missing value, 1.5 or anything above the int64
// maximum becomes 0.
std::int64_t ticks_of(const Json* payload) {
  if (payload == nullptr) return 0;
  const Json* ticks = util::json_member(*payload, "ticks");
  if (ticks == nullptr) return 0;
  if (ticks->is_number_unsigned()) {
    const auto value = ticks->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value) : 0;
  }
  if (ticks->is_number_integer()) return ticks->get<std::int64_t>();
  return 0;  // fractions, texts
}

// The name is kept as a bare pointer and must outlive the thread; the callers pass string
// literals. Both handlers are needed because an exception that leaves a thread's function
// terminates the whole process.
template <class Body>
std::thread spawn_named(const char* name, Body body) {
  return std::thread([name, body = std::move(body)]() mutable {
    platform::set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      config::log_error(kSessionTarget, "{} ended abnormally: {}", name, e.what());
    } catch (...) {
      config::log_error(kSessionTarget, "{} ended abnormally", name);
    }
  });
}

// The end of a context's appearance, under release_lock: retry what is pending, take the entry
// out (or put the next appearance in its place, with a new generation), then release what only
// the old appearance held. A removal also closes the context's inspector.
void end_appearance(BackendState& state, const std::string& context, std::optional<actions::ActionContext> next) {
  // Held to the end of the function, across the release calls, while state_lock covers only the
  // record change. Taking the two in the opposite order elsewhere could deadlock.
  std::lock_guard release(state.release_lock);
  actions::retry_held_releases(state);
  std::optional<std::set<std::string>> held;
  {
    std::lock_guard lock(state.state_lock);
    if (!next) state.inspector_contexts.erase(context);
    if (auto it = state.contexts.find(context); it != state.contexts.end()) {
      // Moved out before the erase destroys it; the release below needs the names after the entry
      // is gone.
      held = std::move(it->second.held_buttons);
      state.contexts.erase(it);
    }
    if (next) {
      // A fresh number under the same context id lets workers recognise events and faces that
      // belong to the old appearance.
      next->generation = state.next_generation++;
      state.contexts.emplace(context, std::move(*next));
    }
  }
  // Skipped for a context that had no entry. state_lock is free again by now.
  if (held) actions::release_held_on_removal(state, context, *held);
}

// Writes what is queued, reads one message, until the connection ends or an end is requested;
// the text of a read error.
std::optional<std::string> run_loop(DeckConnection& ws, OutQueue& outgoing, BackendState& state, KeyQueue& keys,
                                    DialQueue& dials, const std::atomic<bool>* end_requested) {
  // Each round drains the queue, checks the end flag and waits for one message for up to
  // kReadTimeout. That 15 ms wait therefore also bounds how long a queued text or an end request
  // goes unnoticed while the socket is quiet.
  for (;;) {
    while (auto text = outgoing.try_recv()) {
      // A failed write counts as the connection's normal end, so nothing is reported to the
      // caller; only a failed read returns a text.
      if (auto written = ws.write_text(*text); !written) {
        config::log_debug(kSessionTarget, "ws send ended: {}", written.error().message);
        return std::nullopt;
      }
    }
    // Checked after the drain, so texts already queued are written before the session ends.
    if (end_requested != nullptr && end_requested->load()) {
      config::log_info(kSessionTarget, "ending the session on request");
      return std::nullopt;
    }
    const WsRead incoming = ws.read(kReadTimeout);
    switch (incoming.kind) {
      case WsRead::Kind::timed_out:
      case WsRead::Kind::ignored:
        break;
      case WsRead::Kind::text:
        dispatch_message(state, incoming.data, keys, dials);
        break;
      case WsRead::Kind::closed:
        return std::nullopt;
      case WsRead::Kind::failed:
        config::log_error(kSessionTarget, "ws error: {}", incoming.data);
        return incoming.data;
    }
  }
}

}  // namespace

void dispatch_message(BackendState& state, std::string_view text, KeyQueue& keys, DialQueue& dials) {
  // The depth is checked on the raw text, before the parser sees it. Both refusals take the same
  // path below: a warning, and the message is dropped while the session goes on.
  util::Result<Json> parsed = nested_deeper_than(text, kMaxJsonDepth)
                                  ? util::Result<Json>(util::fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth)))
                                  : util::parse_json(text);
  if (!parsed) {
    config::log_warn(kActionsTarget, "ignoring malformed WS message: {}", parsed.error().message);
    return;
  }
  // Taken here and carried in the event, so the time an event waits in a worker's queue does not
  // lengthen a press. Down at 0 ms and up at 300 ms stays a short press even if the worker gets to
  // it a second later.
  const auto received_at = state.clock.steady_now();
  const Json& message = *parsed;
  if (!message.is_object()) return;
  const Json* event_member = util::json_member(message, "event");
  if (event_member == nullptr || !event_member->is_string()) return;
  const Json* context_member = util::json_member(message, "context");
  if (context_member == nullptr || !context_member->is_string()) return;
  // These references point into `parsed`, which lives until the function returns.
  const std::string& event = event_member->get_ref<const std::string&>();
  const std::string& context = context_member->get_ref<const std::string&>();
  const Json* action_member = util::json_member(message, "action");
  const std::string action = action_member != nullptr && action_member->is_string() ? action_member->get<std::string>() : "";
  const Json* payload = util::json_member(message, "payload");
  // From here on a payload is either an object or null, which the helpers take as absent.
  if (payload != nullptr && !payload->is_object()) payload = nullptr;

  if (event == "keyDown" || event == "keyUp") {
    std::optional<std::uint64_t> generation;
    {
      std::lock_guard lock(state.state_lock);
      // The generation is read on receipt, not when the worker runs, which ties the event to the
      // appearance it was meant for. A context with no record gets no event.
      if (auto it = state.contexts.find(context); it != state.contexts.end()) generation = it->second.generation;
    }
    if (generation) (void)keys.send(KeyEvent{context, *generation, event == "keyDown", received_at});
  } else if (event == "dialDown" || event == "dialUp" || event == "dialRotate" || event == "touchTap") {
    const std::int64_t ticks = ticks_of(payload);
    std::optional<std::uint64_t> generation;
    {
      std::lock_guard lock(state.state_lock);
      if (auto it = state.contexts.find(context); it != state.contexts.end()) generation = it->second.generation;
    }
    if (generation) (void)dials.send(DialEvent{context, event, received_at, *generation, ticks});
  } else if (event == "willAppear") {
    actions::ActionContext entry;
    entry.action = actions::action_kind(action);
    entry.settings = settings_of(payload);
    {
      std::lock_guard lock(state.state_lock);
      // A first appearance needs only state_lock. A known context falls through to end_appearance,
      // which also waits for release_lock and may make release calls on this thread.
      if (!state.contexts.contains(context)) {
        entry.generation = state.next_generation++;
        state.contexts.emplace(context, std::move(entry));
        return;
      }
    }
    // A new appearance of a known context ends the old one first, so what the old one held is
    // released instead of staying pressed with nobody left to let go of it.
    end_appearance(state, context, std::move(entry));
  } else if (event == "willDisappear") {
    // Without a next appearance the record goes away for good, and the context's inspector is
    // forgotten even if no record existed.
    end_appearance(state, context, std::nullopt);
  } else if (event == "didReceiveSettings") {
    Json settings = settings_of(payload);
    std::lock_guard lock(state.state_lock);
    if (auto it = state.contexts.find(context); it != state.contexts.end()) {
      it->second.settings = std::move(settings);
      // Clearing the cache makes the next refresh pass send the face, whether or not the new
      // settings alter it.
      it->second.face_cache.reset();
    }
  } else if (event == "titleParametersDidChange") {
    const Json* title = payload != nullptr ? util::json_member(*payload, "title") : nullptr;
    // A missing title becomes the empty text and replaces the earlier one.
    std::string text_title = title != nullptr && title->is_string() ? title->get<std::string>() : "";
    std::lock_guard lock(state.state_lock);
    if (auto it = state.contexts.find(context); it != state.contexts.end()) {
      it->second.title = std::move(text_title);
      it->second.face_cache.reset();
    }
  } else if (event == "sendToPlugin") {
    actions::handle_inspector_message(state, context, payload != nullptr ? *payload : Json::object());
  } else if (event == "propertyInspectorDidAppear") {
    {
      std::lock_guard lock(state.state_lock);
      // The lock ends with this block, before the inspector is answered. The answer is needed here
      // because a refresh pass pushes only when the summary changes, which may not happen for a
      // long time.
      state.inspector_contexts.insert(context);
    }
    actions::handle_inspector(state, context, nullptr);
  } else if (event == "propertyInspectorDidDisappear") {
    std::lock_guard lock(state.state_lock);
    state.inspector_contexts.erase(context);
  }
}

void refresh_worker(std::shared_ptr<RefreshSignal> signal, std::shared_ptr<BackendState> state,
                    std::chrono::milliseconds interval, const RefreshPass& pass) {
  std::unique_lock lock(signal->mu);
  while (!signal->stop) {
    // Counted from the end of the previous pass, so passes never pile up: with a 400 ms interval
    // and a pass of 150 ms, starts are 550 ms apart. The first pass also comes one interval after
    // the start.
    const auto deadline = state->clock.steady_now() + interval;
    // The predicate keeps a spurious wake-up from starting a pass early.
    state->clock.wait_until(lock, signal->cv, deadline, [&] { return signal->stop; });
    if (signal->stop) break;
    // The pass runs without the mutex, so shutdown can set the flag meanwhile; it is seen once the
    // lock is taken again.
    lock.unlock();
    pass(*state);
    lock.lock();
  }
}

void release_all_held(BackendState& state) {
  std::lock_guard release(state.release_lock);
  // A set, so a name that is both held and pending is released once.
  std::set<std::string> names;
  {
    std::lock_guard lock(state.state_lock);
    for (const auto& [name, holders] : state.held) names.insert(name);
    names.insert(state.pending_releases.begin(), state.pending_releases.end());
  }
  for (const std::string& name : names) {
    // Called without state_lock, so a slow controller does not block other users of the records.
    // The outcome is recorded under the lock afterwards.
    const util::Status released = state.autopilot->hold(name, false);
    std::lock_guard lock(state.state_lock);
    if (released) {
      actions::forget_held_button(state, name);
    } else {
      state.pending_releases.insert(name);
      config::log_warn(kActionsTarget, "could not release held {} on shutdown: {}", name, released.error().message);
    }
  }
}

util::Status run_session(BackendArgs args, std::unique_ptr<service::ServiceHandle> handle,
                         const std::atomic<bool>* end_requested) {
  const std::string address = fmt::format("ws://127.0.0.1:{}", args.port);
  auto connected = WebSocketClient::connect(args.port);
  if (!connected) {
    // run_connected_session closes the handle on its own paths; this one never reaches it.
    handle->close();
    return util::fail(fmt::format("failed to connect to Stream Deck WebSocket at {}: {}", address,
                                  connected.error().message));
  }
  return run_connected_session(std::move(*connected), args, std::move(handle), end_requested);
}

util::Status run_connected_session(std::unique_ptr<DeckConnection> ws, const BackendArgs& args,
                                   std::unique_ptr<service::ServiceHandle> handle,
                                   const std::atomic<bool>* end_requested) {
  auto outgoing = std::make_shared<OutQueue>();
  auto keys = std::make_shared<KeyQueue>();
  auto dials = std::make_shared<DialQueue>();
  std::weak_ptr<OutQueue> weak_out = outgoing;
  actions::Sink sink = [weak_out](std::string text) {
    if (auto queue = weak_out.lock()) (void)queue->send(std::move(text));
  };
  // A handle with a server means that this process hosts the controller; otherwise the state is
  // set up as a client of another one.
  const bool hosting = handle->server() != nullptr;
  auto state = std::make_shared<BackendState>(handle->autopilot(), std::move(sink), !hosting);
  // Without a link game_link stays null, and refresh passes go on without a snapshot of their own.
  if (auto link = shm::ShmLink::create(std::nullopt)) state->game_link = std::make_unique<shm::ShmGameLink>(std::move(*link));

  Json registration = Json::object();
  registration["event"] = args.register_event;
  registration["uuid"] = args.plugin_uuid;
  // This only queues the text; run_loop writes it on its first round. It is queued before any
  // worker starts, so no face or inspector message can precede the registration.
  state->sink(util::dump_compact(registration));
  config::log_info(kSessionTarget, "registered with Stream Deck app (owner={})", hosting);

  auto signal = std::make_shared<RefreshSignal>();
  std::vector<std::thread> workers;
  // The bodies hold shared pointers, so the queues and the state outlive this function for any
  // worker that is detached.
  const struct {
    const char* name;
    const char* role;
    std::function<void()> body;
  } starts[] = {
      {"ets2-sd-key", "key worker", [keys, state] { actions::key_worker(*keys, state); }},
      {"ets2-sd-dial", "dial worker", [dials, state] { actions::dial_worker(*dials, state); }},
      {"ets2-sd-update", "refresh worker",
       [signal, state] { refresh_worker(signal, state, kRefreshInterval, actions::refresh_faces); }},
  };
  for (const auto& start : starts) {
    try {
      workers.push_back(spawn_named(start.name, start.body));
    } catch (const std::system_error& e) {
      // The workers that started end by themselves once their queue is closed; nobody waits.
      keys->close();
      // Closing the queues is enough to end the workers already running. The refresh worker, which
      // waits on the signal instead, is last in the table and so is never running here; a worker
      // added after it would need the stop flag set too.
      dials->close();
      // Destroying a thread object that is still joinable would terminate the process.
      for (auto& worker : workers) worker.detach();
      handle->close();
      return util::fail(fmt::format("failed to spawn {}: {}", start.role, e.what()));
    }
  }

  std::optional<std::string> read_error;
  // Nothing may leave the loop but its end: the shutdown below must still join the workers.
  try {
    read_error = run_loop(*ws, *outgoing, *state, *keys, *dials, end_requested);
  } catch (const std::exception& e) {
    config::log_error(kSessionTarget, "ws error: {}", e.what());
    read_error = e.what();
  }

  {
    // Set under the mutex: otherwise the flag could change between the refresh worker's check and
    // its wait, and the notification would be lost.
    std::lock_guard lock(signal->mu);
    signal->stop = true;
  }
  signal->cv.notify_all();
  keys->close();
  dials->close();
  // Joined before the release below, so no worker can press a button after the held ones have been
  // let go.
  for (auto& worker : workers) worker.join();
  release_all_held(*state);
  // Closed after the release, which still calls the autopilot taken from this handle.
  handle->close();
  state.reset();
  outgoing.reset();
  ws.reset();
  // Reported last, so a read error goes through the same full shutdown as a normal end.
  if (read_error) return util::fail(*read_error);
  return {};
}

}  // namespace drovara::deck::plugin
