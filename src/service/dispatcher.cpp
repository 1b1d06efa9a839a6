/*
 * Turns one JSON request of an RPC client into a controller call and a reply. After the word in
 * "cmd" is read and any wait for the game link is over, run takes the dispatch lock, brings the
 * vehicle revision up to date and finds the word's handler in a table. A handler reads its
 * arguments, calls the controller, then updates the hold records, and may ask for a status, which
 * run reads last. dispatch puts that status into the reply as JSON, dispatch_text as ready-made
 * text.
 */
#include "service/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>

#include "drive/local_autopilot.hpp"
#include "drive/shared_status.hpp"
#include "service/arguments.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::service {

namespace refusal {
// read_tap_duration passes a whole refusal text here, not just a number, and the hint is appended
// to it.
std::string tap_duration(std::string_view number_text) { return fmt::format("{}; use hold for longer presses", number_text); }
std::string unknown_command(std::string_view word) { return fmt::format("unknown cmd '{}'", word); }
std::string needs_staging(std::string_view word) {
  return fmt::format("{} requires runtime reload staging configuration", word);
}
}  // namespace refusal

namespace {

using util::Json;
using Reply = util::Result<Json>;
using StatusReader = std::function<std::shared_ptr<const drive::SharedStatus>()>;

constexpr double kDefaultTapSeconds = 0.15;

// One command in progress.
struct Call {
  // The references point into the dispatcher, the request and run's own frame, so a Call must not
  // outlive the run that made it. Handlers are plain function pointers without captures and get
  // all their context from here.
  drive::Autopilot& autopilot;
  HoldController& controller;
  RpcServerState& server;
  const Json& request;
  std::uint64_t client;
  std::string_view word;
  // Holds the dispatch lock; a handler passes a waiting controller call to guard.unlocked and has
  // the lock again when that returns.
  DispatchLock::Guard& guard;
  const StatusReader& read_status;
  bool with_status = false;  // the status read after the command goes into the reply
};

// Has three outcomes: an error for a wrong kind or word, an empty optional for an absent or null
// "game", and otherwise the word itself. The comparison is exact, so "ATS" is refused.
util::Result<std::optional<std::string>> read_game(const Json& request) {
  const Json* v = util::json_member(request, "game");
  if (absent_or_null(v)) return std::optional<std::string>{};
  if (!v->is_string()) return util::fail(refusal::must_be_string("game"));
  std::string game = v->get<std::string>();
  if (game != "eut2" && game != "ets2" && game != "ats") return util::fail(std::string(refusal::kBadGame));
  return std::optional<std::string>{std::move(game)};
}

// The controller's own rule of tap, so a tap reaches a controller of another process exactly as
// it reaches one in this process.
util::Result<double> read_tap_duration(const Json& request) {
  const Json* v = util::json_member(request, "duration");
  if (absent_or_null(v)) return kDefaultTapSeconds;
  if (!v->is_number()) return util::fail(refusal::tap_duration(refusal::must_be_finite("duration")));
  // JSON integers count as numbers, so a duration of 1 reaches the range check as 1.0.
  const double duration = v->get<double>();
  if (!drive::tap_duration_allowed(duration)) return util::fail(std::string(drive::kTapDurationRefusal));
  return duration;
}

// The four analog demands; each absent or null one leaves its control as it is.
util::Result<drive::AnalogControls> read_controls(const Json& request) {
  // All four are read before anything is sent, so a bad clutch value refuses the request with the
  // steering unchanged too.
  drive::AnalogControls controls;
  DROVARA_TRY(steer, read_optional_number(request, "steer"));
  DROVARA_TRY(throttle, read_optional_number(request, "throttle"));
  DROVARA_TRY(brake, read_optional_number(request, "brake"));
  DROVARA_TRY(clutch, read_optional_number(request, "clutch"));
  controls.steer = steer;
  controls.throttle = throttle;
  controls.brake = brake;
  controls.clutch = clutch;
  return controls;
}

// The status replies leave "status" out; the dispatcher adds it once the command is done.
Reply status_reply(Call& c) {
  c.with_status = true;
  return Json{{"ok", true}};
}

Reply value_reply(std::string_view key, Json value) { return Json{{"ok", true}, {std::string(key), std::move(value)}}; }

Reply value_and_status_reply(Call& c, std::string_view key, Json value) {
  c.with_status = true;
  return Json{{"ok", true}, {std::string(key), std::move(value)}};
}

// A controller failure is passed on as the command's own error; a success is wrapped under the key
// without asking for a status.
Reply value_of(std::string_view key, util::Result<Json> result) {
  if (!result) return util::unexpected(result.error());
  return value_reply(key, std::move(*result));
}

Reply value_and_status_of(Call& c, std::string_view key, util::Result<Json> result) {
  if (!result) return util::unexpected(result.error());
  return value_and_status_reply(c, key, std::move(*result));
}

Json member_or(const Json& object, std::string_view key, const Json& fallback) {
  if (object.is_object()) {
    if (const Json* v = util::json_member(object, key)) return *v;
  }
  return fallback;
}

// Both keys are present even when the controller's result lacks them; they then hold null, so the
// reply keeps one shape.
Reply tuning_reply(Call& c, util::Result<Json> result) {
  if (!result) return util::unexpected(result.error());
  c.with_status = true;
  return Json{{"changed", member_or(*result, "changed", nullptr)},
              {"ok", true},
              {"tuning", member_or(*result, "tuning", nullptr)}};
}

Reply capture_reply(util::Result<Json> result) {
  if (!result) return util::unexpected(result.error());
  // The same value goes out under both names, so a client may read either key.
  return Json{{"capture", *result}, {"collision", *result}, {"ok", true}};
}

Reply collision_view(Call& c) {
  const auto shared = c.read_status();
  const Json& status = shared->json;
  // Prefers "collision_diagnostics", then "collision", then an inactive placeholder, so the reply
  // carries a value even when the status has neither member. The local variable shared keeps the
  // snapshot alive while status refers into it.
  Json chosen = member_or(status, "collision_diagnostics", member_or(status, "collision", Json{{"active", false}}));
  return Json{{"collision", chosen}, {"diagnostics", chosen}, {"ok", true}};
}

using Handler = Reply (*)(Call&);

// The operation is a template argument because a table entry is a bare function pointer and cannot
// carry which member to call. A refusal returns before status_reply, so no status is read for it.
template <util::Status (drive::Autopilot::*Op)()>
Reply plain_action(Call& c) {
  DROVARA_CHECK((c.autopilot.*Op)());
  return status_reply(c);
}

// The first two switches stay optional, so the controller can tell "not given" from false; an
// absent snooze simply counts as false. All three are read before the call, so one bad value
// changes nothing.
Reply stop_planner_set(Call& c, bool rest) {
  DROVARA_TRY(auto_enabled, read_optional_boolean(c.request, "auto_enabled"));
  DROVARA_TRY(manual_armed, read_optional_boolean(c.request, "manual_armed"));
  DROVARA_TRY(snooze, read_optional_boolean(c.request, "snooze"));
  auto& ap = c.autopilot;
  const bool snoozing = snooze.value_or(false);
  if (rest) return value_and_status_of(c, "rest_stop", ap.set_rest_stop(auto_enabled, manual_armed, snoozing));
  return value_and_status_of(c, "fuel_stop", ap.set_fuel_stop(auto_enabled, manual_armed, snoozing));
}

// The commands that save config.json (a feature switch, speed assist, a settings update, a
// set-speed step) run with the dispatch lock released, as the tap does for its wait: the
// controller serialises them with its own lock, and a save that waits on a file system that
// stopped answering then holds up only its own client, never another client's status or release.
const std::map<std::string_view, Handler>& commands() {
  // Built once, on the first command, and only read afterwards. The string_view keys point at
  // literals, which live as long as the program.
  static const std::map<std::string_view, Handler> table = {
      {"ping", [](Call& c) -> Reply { return c.server.service_identity(c.client); }},
      {"status", [](Call& c) -> Reply { return status_reply(c); }},
      {"engage",
       [](Call& c) -> Reply {
         DROVARA_CHECK(c.autopilot.engage());
         // From here on the earlier owner no longer answers for the analog controls. Its later
         // disconnect then sends no neutral_controls, even if the autopilot has been disengaged in
         // between.
         c.server.holds().clear_analog_owner();
         return status_reply(c);
       }},
      {"disengage", plain_action<&drive::Autopilot::disengage>},
      {"release",
       [](Call& c) -> Reply {
         DROVARA_CHECK(c.autopilot.release());
         // Reached only when the release succeeded; after a refusal the records remain, so a
         // disconnect can still let go of the buttons.
         c.server.holds().clear_all();
         return status_reply(c);
       }},
      {"speed_assist",
       [](Call& c) -> Reply {
         DROVARA_CHECK(c.guard.unlocked([&] { return c.autopilot.speed_assist(); }));
         return status_reply(c);
       }},
      {"select_game",
       [](Call& c) -> Reply {
         DROVARA_TRY(game, read_game(c.request));
         DROVARA_CHECK(c.autopilot.select_game(game));
         c.server.holds().clear_all();
         return status_reply(c);
       }},
      {"select_vehicle_profile",
       [](Call& c) -> Reply {
         DROVARA_TRY(profile, read_string(c.request, "profile"));
         DROVARA_CHECK(c.autopilot.select_vehicle_profile(profile));
         // Selecting a profile can change the vehicle revision. Refreshing now lets go of holds
         // from the old vehicle at once and before the reply's status is read, instead of at the
         // next command.
         c.server.holds().refresh_vehicle_revision(c.controller, c.read_status()->json);
         return status_reply(c);
       }},
      {"adjust_set_speed",
       [](Call& c) -> Reply {
         DROVARA_TRY(delta, read_bounded(c.request, "delta_kmh", -200, 200));
         DROVARA_CHECK(c.guard.unlocked([&] { return c.autopilot.adjust_set_speed(delta); }));
         return status_reply(c);
       }},
      // Runs the host's own neutralisation, which leaves an engaged autopilot or an independent
      // braking alone and gives control ownership back, rather than forcing zeros on the controls.
      {"neutral_controls", plain_action<&drive::Autopilot::neutral_controls>},
      {"set_feature",
       [](Call& c) -> Reply {
         DROVARA_TRY(name, read_string(c.request, "name"));
         DROVARA_TRY(on, read_boolean(c.request, "on"));
         DROVARA_CHECK(c.guard.unlocked([&] { return c.autopilot.set_feature(name, on); }));
         return status_reply(c);
       }},
      {"toggle_feature",
       [](Call& c) -> Reply {
         DROVARA_TRY(name, read_string(c.request, "name"));
         auto state = c.guard.unlocked([&] { return c.autopilot.toggle_feature(name); });
         if (!state) return util::unexpected(state.error());
         return value_and_status_reply(c, "state", *state);
       }},
      {"mark_problem", plain_action<&drive::Autopilot::mark_problem>},
      {"capture_heading", plain_action<&drive::Autopilot::capture_heading>},
      {"toggle_camera", plain_action<&drive::Autopilot::toggle_camera>},
      {"set_camera",
       [](Call& c) -> Reply {
         DROVARA_TRY(preset, read_integer(c.request, "preset"));
         // Must come before the cast to one byte, where 256 would become preset 0 and -1 would
         // become 255.
         if (preset < 0 || preset > 255) return util::fail(std::string(refusal::kPresetRange));
         DROVARA_CHECK(c.autopilot.set_camera(static_cast<std::uint8_t>(preset)));
         return status_reply(c);
       }},
      {"tap",
       [](Call& c) -> Reply {
         DROVARA_TRY(name, read_string(c.request, "name"));
         DROVARA_TRY(duration, read_tap_duration(c.request));
         // The tap mostly waits with the button down; other clients' commands run meanwhile
         // instead of queueing behind it until their replies time out.
         DROVARA_CHECK(c.guard.unlocked([&] { return c.autopilot.tap(name, duration); }));
         return status_reply(c);
       }},
      {"hold",
       [](Call& c) -> Reply {
         DROVARA_TRY(name, read_string(c.request, "name"));
         DROVARA_TRY(pressed, read_boolean(c.request, "pressed"));
         // Goes through the hold records instead of straight to the controller. A second press by
         // the same client therefore succeeds without a controller call, as the set of holders
         // stays the same.
         DROVARA_CHECK(c.server.holds().apply_client_hold(c.controller, name, pressed, c.client));
         return status_reply(c);
       }},
      {"set_controls",
       [](Call& c) -> Reply {
         DROVARA_TRY(controls, read_controls(c.request));
         DROVARA_CHECK(c.autopilot.client_set_controls(controls));
         // Recorded only once the controller accepted the values, and the last writer wins: if
         // client 4 sets controls after client 2, the disconnect of 2 leaves them alone and that
         // of 4 can neutralise them.
         c.server.holds().set_analog_owner(c.client);
         return status_reply(c);
       }},
      {"update_settings",
       [](Call& c) -> Reply {
         DROVARA_TRY(autosave, read_optional_boolean(c.request, "autosave"));
         // Without a "settings" member an empty object is validated, so the patch names no setting
         // and autosave still goes to the controller.
         const Json* given = util::json_member(c.request, "settings");
         // Only the members given, each checked; the controller applies them over its live
         // settings, so a setting the patch does not name keeps its value.
         DROVARA_TRY(patch, config::validate_settings_object(given != nullptr ? *given : Json::object()));
         DROVARA_CHECK(c.guard.unlocked([&] { return c.autopilot.update_settings(patch, autosave); }));
         return status_reply(c);
       }},
      {"report_lead",
       [](Call& c) -> Reply {
         DROVARA_TRY(distance, read_optional_number(c.request, "distance_m"));
         DROVARA_TRY(speed, read_optional_number(c.request, "lead_speed_ms"));
         DROVARA_CHECK(c.autopilot.report_lead(distance, speed));
         return status_reply(c);
       }},
      {"get_telemetry", [](Call& c) -> Reply { return value_of("telemetry", c.autopilot.telemetry()); }},
      {"collision_reload_capture", [](Call& c) -> Reply { return capture_reply(c.autopilot.collision_reload_capture()); }},
      {"collision_shadow", [](Call& c) -> Reply { return capture_reply(c.autopilot.collision_reload_capture()); }},
      {"collision_status", collision_view},
      {"collision_diagnostics", collision_view},
      {"collision_stage", [](Call& c) -> Reply { return util::fail(refusal::needs_staging(c.word)); }},
      {"collision_activate", [](Call& c) -> Reply { return util::fail(refusal::needs_staging(c.word)); }},
      {"collision_rollback", [](Call& c) -> Reply { return util::fail(refusal::needs_staging(c.word)); }},
      {"get_tuning",
       [](Call& c) -> Reply {
         auto tuning = c.autopilot.get_tuning();
         if (!tuning) return util::unexpected(tuning.error());
         // A result without a "tuning" member is taken to be the tuning itself: {"gain": 1} is
         // sent as the value of "tuning", with "path" null.
         return Json{{"ok", true}, {"path", member_or(*tuning, "path", nullptr)}, {"tuning", member_or(*tuning, "tuning", *tuning)}};
       }},
      {"update_tuning",
       [](Call& c) -> Reply {
         DROVARA_TRY(persist, read_optional_boolean(c.request, "persist"));
         const Json* tuning = util::json_member(c.request, "tuning");
         // Refused here, since the dereference below needs a member that exists.
         if (tuning == nullptr || !tuning->is_object()) return util::fail(std::string(refusal::kTuningNotObject));
         return tuning_reply(c, c.autopilot.update_tuning(*tuning, persist));
       }},
      {"reset_tuning",
       [](Call& c) -> Reply {
         DROVARA_TRY(persist, read_optional_boolean(c.request, "persist"));
         return tuning_reply(c, c.autopilot.reset_tuning(persist));
       }},
      {"get_self_improve", [](Call& c) -> Reply { return value_of("self_improve", c.autopilot.get_self_improve()); }},
      {"set_self_improve",
       [](Call& c) -> Reply {
         DROVARA_TRY(enabled, read_optional_boolean(c.request, "enabled"));
         DROVARA_TRY(reset_history, read_optional_boolean(c.request, "reset_history"));
         return value_and_status_of(c, "self_improve", c.autopilot.set_self_improve(enabled, reset_history.value_or(false)));
       }},
      {"get_rest_stop", [](Call& c) -> Reply { return value_of("rest_stop", c.autopilot.get_rest_stop()); }},
      {"set_rest_stop", [](Call& c) -> Reply { return stop_planner_set(c, true); }},
      {"get_fuel_stop", [](Call& c) -> Reply { return value_of("fuel_stop", c.autopilot.get_fuel_stop()); }},
      {"set_fuel_stop", [](Call& c) -> Reply { return stop_planner_set(c, false); }},
  };
  return table;
}

}  // namespace

// Splices the already serialised status into the reply, so the large object is not dumped again
// for each client. It relies on the members coming in ascending key order: "ok" and "tuning" give
// "ok", "status", "tuning". The reply must not hold a "status" of its own, or the key would appear
// twice.
std::string reply_text_with_status(const Json& reply, const std::string& status_text) {
  std::string out = "{";
  bool placed = false;
  const auto put = [&](const std::string& key, const std::string& value) {
    // The text starts with the opening brace, so a size above 1 means a member is already there
    // and a comma is due.
    if (out.size() > 1) out += ',';
    out += util::dump_compact(Json(key));
    out += ':';
    out += value;
  };
  const std::string status_key = "status";
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (!placed && it.key() > status_key) {
      put(status_key, status_text);
      placed = true;
    }
    put(it.key(), util::dump_compact(it.value()));
  }
  // Needed when no key sorts after "status", as in the toggle_feature reply with "ok" and "state",
  // and also for an empty reply.
  if (!placed) put(status_key, status_text);
  out += '}';
  return out;
}

// These words work with an outdated revision: a client needs "status" to learn the current one,
// and must be able to let go or disengage whatever vehicle it last saw. Any other word in the
// table is subject to the check.
bool exempt_from_revision_check(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kExempt = {
      "ping",          "status",           "release",          "disengage",        "get_tuning",
      "select_game",   "get_telemetry",    "get_self_improve", "collision_status", "collision_diagnostics"};
  for (std::string_view w : kExempt) {
    if (w == word) return true;
  }
  return false;
}

util::Result<Json> AutopilotHoldController::status() { return autopilot_.status(); }

util::Status AutopilotHoldController::client_hold(const std::string& name, bool pressed) {
  return autopilot_.client_hold(name, pressed);
}

namespace {

// Picks the way to read the status once, by the controller's actual type. A local one hands out
// its shared snapshot with the text included; any other is asked anew on each call and the result
// serialised here. Both lambdas keep only a pointer or reference, so the controller must outlive
// them.
StatusReader status_reader(drive::Autopilot& autopilot) {
  if (const auto* local = dynamic_cast<const drive::LocalAutopilot*>(&autopilot)) {
    return [local] { return local->shared_status(); };
  }
  return [&autopilot] {
    auto fresh = std::make_shared<drive::SharedStatus>();
    fresh->json = autopilot.status();
    fresh->text = util::dump_compact(fresh->json);
    return std::shared_ptr<const drive::SharedStatus>(std::move(fresh));
  };
}

}  // namespace

// A null status means the handler asked for none, and the reply then goes out as it is.
struct CommandDispatcher::Outcome {
  Json reply;
  std::shared_ptr<const drive::SharedStatus> status;
};

namespace {

// Gives an empty function for a controller that is not local, which makes run skip the wait. The
// result of the wait is dropped on purpose: if no link comes up in that time, the command still
// runs and the controller itself answers for the missing game.
std::function<void()> first_attach_wait(drive::Autopilot& autopilot) {
  const auto* local = dynamic_cast<const drive::LocalAutopilot*>(&autopilot);
  if (local == nullptr) return {};
  return [local] { (void)local->wait_for_game_link(kGameLinkAttachWait); };
}

}  // namespace

// The other three members are built from *autopilot_, so autopilot_ must be declared before them
// in the class; members are initialised in declaration order, whatever the order written here.
CommandDispatcher::CommandDispatcher(drive::AutopilotHandle autopilot)
    : autopilot_(std::move(autopilot)),
      controller_(*autopilot_),
      read_status_(status_reader(*autopilot_)),
      await_first_attach_(first_attach_wait(*autopilot_)) {}

util::Result<CommandDispatcher::Outcome> CommandDispatcher::run(RpcServerState& server, const Json& request,
                                                                 std::uint64_t client_id) {
  // Refuses early, before any wait; the same test is repeated under the lock.
  if (server.shutting_down()) return util::fail(std::string(refusal::kShuttingDown));
  // A request that is not an object, such as [] or 5, gets the same refusal as one without "cmd".
  const Json* cmd = request.is_object() ? util::json_member(request, "cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_string()) return util::fail(refusal::must_be_string("cmd"));
  const std::string word = cmd->get<std::string>();

  // Answered from the lock-free engagement flag, so it never waits behind another command.
  if (word == "engagement") return Outcome{Json{{"engaged", autopilot_->engaged()}, {"ok", true}}, nullptr};
  // Status and ping only look: they answer at once, saying the controller waits for the game.
  if (word != "status" && word != "ping" && await_first_attach_) std::call_once(first_attach_, await_first_attach_);

  // Taken after the wait for the first attach, so that wait does not keep status and ping from
  // getting the lock.
  auto guard = server.dispatch_lock().lock();
  // Shutdown may have begun while this thread waited for the game link or the lock, so the first
  // answer no longer counts.
  if (server.shutting_down()) return util::fail(std::string(refusal::kShuttingDown));
  // Done for every word that gets here, and before the revision check, which compares with the
  // stored value. If 7 is stored and the status says 8, the old holds are released, 8 is stored,
  // and a request that still names 7 is refused below.
  server.holds().refresh_vehicle_revision(controller_, read_status_()->json);

  if (!exempt_from_revision_check(word)) {
    const Json* revision = util::json_member(request, "vehicle_revision");
    // The revision is voluntary: a request without one, or with null, is not checked. One that
    // cannot be read as a 64-bit integer is refused just like a wrong one.
    if (!absent_or_null(revision)) {
      const auto given = as_int64(*revision);
      if (!given || *given != server.holds().vehicle_revision()) {
        return util::fail(std::string(refusal::kVehicleContextChanged));
      }
    }
  }

  const auto& table = commands();
  const auto handler = table.find(word);
  // An unknown word is a finished reply with "ok" false, not a failed Result, so both dispatch
  // forms return it as a normal value.
  if (handler == table.end()) return Outcome{Json{{"error", refusal::unknown_command(word)}, {"ok", false}}, nullptr};
  Call call{*autopilot_, controller_, server, request, client_id, word, guard, read_status_};
  // The handler may give the lock up and take it back inside, so other commands can have changed
  // the holds or the revision by the time it returns.
  auto reply = handler->second(call);
  if (!reply) return util::unexpected(std::move(reply).error());
  // Read after the command's bookkeeping, still under the dispatch lock.
  return Outcome{std::move(*reply), call.with_status ? read_status_() : nullptr};
}

util::Result<Json> CommandDispatcher::dispatch(RpcServerState& server, const Json& request, std::uint64_t client_id) {
  auto outcome = run(server, request, client_id);
  if (!outcome) return util::unexpected(std::move(outcome).error());
  // Copies the JSON tree, as the snapshot is const and may be shared with other readers.
  if (outcome->status) outcome->reply["status"] = outcome->status->json;
  return std::move(outcome->reply);
}

util::Result<std::string> CommandDispatcher::dispatch_text(RpcServerState& server, const Json& request,
                                                           std::uint64_t client_id) {
  auto outcome = run(server, request, client_id);
  if (!outcome) return util::unexpected(std::move(outcome).error());
  // Commands that answer with their own value alone take this path and are serialised whole.
  if (!outcome->status) return util::dump_compact(outcome->reply);
  return reply_text_with_status(outcome->reply, outcome->status->text);
}

// The caller must not hold the dispatch lock: release_on_disconnect takes it, and the mutex is not
// recursive. The lambda is asked afresh before and after the client is forgotten, so a shutdown
// that starts in between still stops the releases.
void CommandDispatcher::client_disconnected(RpcServerState& server, std::uint64_t client_id) {
  server.holds().release_on_disconnect(server.dispatch_lock(), controller_, client_id,
                                       [&] { return server.shutting_down(); });
}

// Asks the controller directly, without the dispatch lock and without refreshing the hold records.
util::Result<Json> CommandDispatcher::status() { return autopilot_->status(); }

// Returns a copy of the status's "session" member, or an empty object when the status is not an
// object or has no such member. It takes no dispatch lock, so it can run beside a command.
util::Json CommandDispatcher::session() {
  const auto shared = read_status_();
  if (shared->json.is_object()) {
    if (const auto it = shared->json.find("session"); it != shared->json.end()) return *it;
  }
  return Json::object();
}

}  // namespace drovara::service
