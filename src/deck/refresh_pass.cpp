// One pass of "ets2-sd-update": read the status, check it against the game session the
// backend itself sees, push the inspector state when its summary changed, and send each key and
// dial only the face that differs from the one it shows.
#include "deck/refresh_pass.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "deck/deck_seams.hpp"
#include "deck/faces.hpp"
#include "service/remote_autopilot.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::deck::actions {
namespace {

using util::Json;

// Assistance states in which the game's frame says nothing about the controller's session.
constexpr std::array<std::string_view, 4> kUntrustedAssistance = {"stale", "error", "session_changed",
                                                                  "disconnected"};
// A "feature" key set to one of these makes the pass fetch telemetry; see needs_telemetry.
constexpr std::array<std::string_view, 4> kTelemetryFeatureKeys = {"lane_monitor", "route_monitor",
                                                                   "red_light_stop", "traffic_monitor"};

// A null pointer or a value that is not a JSON string gives nothing, so a numeric game_id is
// treated like a missing one.
std::optional<std::string> pass_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// True when arrays and objects nest more than `levels` deep. With levels 1, [1] passes, but [[1]]
// reaches its inner array at level 0 and is too deep, even if that array is empty. The recursion
// stops there, so its own depth is bounded too.
bool deeper_than(const Json& value, std::size_t levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const Json& child : value) {
    if (deeper_than(child, levels - 1)) return true;
  }
  return false;
}

// The backend's own telemetry frame, or nothing when there is no link, no connection or no
// readable frame. In client mode the link is first pointed at the controller's game, and without a
// known game nothing is read.
std::optional<shm::TelemetrySnapshot> read_own_snapshot(BackendState& state, const std::optional<std::string>& game) {
  if (state.client_mode) {
    // Follow the game of the controller this backend is a client of.
    if (!game) return std::nullopt;
    std::lock_guard lock(state.link_lock);
    // Selected again only on a change, so a steady game leaves the link as it is from pass to
    // pass.
    if (state.game_link && state.game_link->selected_game() != game) state.game_link->select_game(game);
  }
  std::lock_guard lock(state.link_lock);
  if (!state.game_link) return std::nullopt;
  // A lost connection is tried once per pass. The result is dropped because the check below
  // decides.
  if (!state.game_link->is_connected()) (void)state.game_link->connect(false, std::nullopt);
  if (!state.game_link->is_connected()) return std::nullopt;
  auto frame = state.game_link->read_telemetry();
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// A missing, negative or fractional session_id leaves the decision to the game alone, and a
// missing game rules nothing out. So id 7 against frame session 7 matches without a game, while id
// -1 with the same game matches whatever the frame's session is.
bool same_session(const Json& session, const std::optional<std::string>& game, const shm::TelemetrySnapshot& frame) {
  const bool game_differs = game && frame.game_id != *game;
  const Json* id = util::json_member(session, "session_id");
  if (id != nullptr && id->is_number_unsigned()) return !game_differs && id->get<std::uint64_t>() == frame.session_id;
  if (id != nullptr && id->is_number_integer() && id->get<std::int64_t>() >= 0) {
    return !game_differs && static_cast<std::uint64_t>(id->get<std::int64_t>()) == frame.session_id;
  }
  return !game_differs;
}

// Overwrites three members and keeps whatever else the assistance object held. The new state is
// also one of kUntrustedAssistance, so untrusted() agrees with it later in the pass.
void mark_session_changed(Json& status) {
  const Json* old = util::json_member(status, "assistance");
  Json assistance = old != nullptr && old->is_object() ? *old : Json::object();
  assistance["state"] = "session_changed";
  assistance["ready"] = false;
  assistance["message"] = "Waiting for matching game session";
  status["assistance"] = std::move(assistance);
}

// A status without a readable assistance state is not distrusted; only the listed states are.
bool untrusted(const Json& status) {
  const Json* assistance = util::json_member(status, "assistance");
  const auto state = pass_text(assistance != nullptr ? util::json_member(*assistance, "state") : nullptr);
  return state && std::find(kUntrustedAssistance.begin(), kUntrustedAssistance.end(), *state) != kUntrustedAssistance.end();
}

// The summary is compared and stored, and the receivers copied, under one lock; sending happens
// after it is let go. The summary is stored even with no inspector open, since an inspector that
// opens later is served by its own appear event.
void push_inspectors(BackendState& state, const Json& status) {
  Json summary = Json::object();
  for (const char* key : {"settings", "vehicle", "assistance"}) {
    const Json* value = util::json_member(status, key);
    summary[key] = value != nullptr ? *value : Json::object();
  }
  std::optional<std::string> text = canonical_json(summary);
  std::vector<std::string> receivers;
  {
    std::lock_guard lock(state.state_lock);
    // A summary too deep for a canonical text never counts as unchanged, so it is pushed on every
    // pass.
    if (text && state.last_inspector_summary == text) return;
    state.last_inspector_summary = std::move(text);
    receivers = list_context_ids(state.inspector_contexts);
  }
  for (const std::string& context : receivers) handle_inspector(state, context, &status);
}

bool needs_telemetry(const ActionContext& context) {
  if (context.action == "signals") return true;
  if (context.action != "feature") return false;
  const auto feature = pass_text(util::json_member(context.settings, "feature"));
  return feature && std::find(kTelemetryFeatureKeys.begin(), kTelemetryFeatureKeys.end(), *feature) !=
                        kTelemetryFeatureKeys.end();
}

}  // namespace

std::optional<std::string> canonical_json(const Json& value) {
  if (deeper_than(value, kCanonicalJsonMaxDepth)) return std::nullopt;
  // util::Json keeps object members in a std::map, ordered by the bytes of their names: its
  // compact text is already the canonical one.
  return util::dump_compact(value);
}

std::vector<std::string> list_context_ids(const std::set<std::string>& inspector_contexts) {
  return {inspector_contexts.begin(), inspector_contexts.end()};
}

// Built on the first call and shared from then on; tests of the pass can bypass it through
// refresh_faces_with.
const FacePainter& deck_faces() {
  static const FacePainter faces{&dial_face, &key_face};
  return faces;
}

void refresh_faces(BackendState& state) { refresh_faces_with(state, deck_faces()); }

void refresh_faces_with(BackendState& state, const FacePainter& faces) {
  // checked_status: a client's plain status() turns a failure into an {"error"} object.
  auto read = service::checked_status(*state.autopilot);
  // A failed read still paints: the faces get an object that says the controller is not available.
  Json status = read && read->is_object() ? std::move(*read) : Json{{"controller_available", false}};

  std::optional<shm::TelemetrySnapshot> snapshot;
  if (read) {
    const Json* session = util::json_member(status, "session");
    const auto game = pass_text(session != nullptr ? util::json_member(*session, "game_id") : nullptr);
    snapshot = read_own_snapshot(state, game);
    // The mismatch is written into the status before push_inspectors runs, so inspectors and faces
    // see the same state in this pass.
    if (snapshot && !same_session(session != nullptr ? *session : Json(), game, *snapshot)) {
      snapshot.reset();
      mark_session_changed(status);
    }
  }
  if (untrusted(status)) snapshot.reset();

  push_inspectors(state, status);

  std::vector<std::pair<std::string, ActionContext>> contexts;
  {
    std::lock_guard lock(state.state_lock);
    // Painting and sending work on this copy without state_lock. Each entry's generation is
    // compared with the live one before its face is recorded.
    contexts.assign(state.contexts.begin(), state.contexts.end());
  }

  std::optional<Json> telemetry;
  // At most one telemetry request per pass, shared by every face, and none when no visible context
  // needs it. A failed request leaves telemetry empty.
  if (std::any_of(contexts.begin(), contexts.end(), [](const auto& entry) { return needs_telemetry(entry.second); })) {
    if (auto read_telemetry = state.autopilot->telemetry()) telemetry = std::move(*read_telemetry);
  }

  const PassInputs inputs{status, snapshot, telemetry};
  for (const auto& [id, context] : contexts) {
    const bool dial = is_dial_action(context.action);
    Face face = dial ? Face(faces.dial(state, context, inputs)) : Face(faces.key(state, context, inputs));
    {
      std::lock_guard lock(state.state_lock);
      const auto live = state.contexts.find(id);
      // Gone, or removed and added again meanwhile: this face is for an appearance that ended.
      if (live == state.contexts.end() || live->second.generation != context.generation) continue;
      // An unchanged face sends nothing. New settings, a new title or a key release clear the
      // cache, which forces the face out again even if it looks the same.
      if (live->second.face_cache == face) continue;
      live->second.face_cache = face;
    }
    if (dial) {
      // Sent after the lock is released. `dial` also chose the painter, so it names the
      // alternative that the variant holds.
      send_dial_face(state, id, std::get<DialFace>(face));
    } else {
      send_key_face(state, id, context, std::get<KeyFace>(face), inputs);
    }
  }
}

}  // namespace drovara::deck::actions
