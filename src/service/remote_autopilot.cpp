/*
 * Turns calls on the Autopilot interface into JSON requests, an object with "cmd" and the call's
 * arguments, and picks the answer out of the reply. Reads go through request_value or
 * shared_status, and both rest on exchange_read; changes go through request_ok, often by way of
 * action. Those two readers and request_ok lock mu_ for the whole exchange, and the helpers below
 * them expect it held. A std::mutex cannot be locked twice by one thread, so code that already
 * holds mu_ must call exchange_read and not request_value.
 */
#include "service/remote_autopilot.hpp"

#include <fmt/format.h>

#include <cmath>

#include "service/decoders.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::service {
namespace {

using util::Json;

// The single pair makes an object, such as {"cmd": "engage"}, so a caller can add further members
// by key.
Json command(std::string_view word) { return Json{{"cmd", word}}; }

// A number goes out as null when it is not finite (JSON has no such numbers).
Json number(double value) { return util::json_number(value); }
// An unset value and one that is not finite both go out as null, so the host cannot tell them
// apart.
Json optional_number(const std::optional<double>& value) { return value ? number(*value) : Json(nullptr); }

// An unset value leaves the key out altogether, where optional_number sends null. Unset and false
// therefore stay different in the request.
void put_optional(Json& request, std::string_view key, const std::optional<bool>& value) {
  if (value) request[std::string(key)] = *value;
}

// The member `key` of the reply, or the whole reply when it has no such member.
Json member_else_reply(const Json& reply, std::string_view key) {
  // The fallback hands back whatever came, also a reply that is no object. With key "rest_stop",
  // {"rest_stop": {"a": 1}} gives {"a": 1}, while {"a": 1} comes back whole.
  if (reply.is_object()) {
    const auto it = reply.find(key);
    if (it != reply.end()) return *it;
  }
  return reply;
}

// Unlike member_else_reply, an absent member becomes null, so a result built from several members
// has the same keys whatever the host left out.
Json member_or_null(const Json& reply, std::string_view key) {
  if (reply.is_object()) {
    const auto it = reply.find(key);
    if (it != reply.end()) return *it;
  }
  return nullptr;
}

// Takes the result of a request as it is, so that a getter can wrap its request in one expression:
// a failure passes through with its error unchanged.
util::Result<Json> member_of(util::Result<Json> reply, std::string_view key) {
  if (!reply) return util::unexpected(reply.error());
  return member_else_reply(*reply, key);
}

// Shared by update_tuning and reset_tuning, so both answer with the same two keys. Other members
// of the reply are dropped.
util::Result<Json> tuning_result(util::Result<Json> reply) {
  if (!reply) return util::unexpected(reply.error());
  return Json{{"changed", member_or_null(*reply, "changed")}, {"tuning", member_or_null(*reply, "tuning")}};
}

// The two switches are sent only when set, but snooze is in the request even when false.
Json stop_planner_request(std::string_view word, const std::optional<bool>& auto_enabled,
                          const std::optional<bool>& manual_armed, bool snooze) {
  Json request = command(word);
  put_optional(request, "auto_enabled", auto_enabled);
  put_optional(request, "manual_armed", manual_armed);
  request["snooze"] = snooze;
  return request;
}

}  // namespace

// The connection may also be null: ensure_connection then joins at the first request. The clock is
// kept by reference and must outlive this object.
RemoteAutopilot::RemoteAutopilot(std::unique_ptr<RpcClient> connection, ServiceAddress address, RpcKey key,
                                 RpcClientOptions options, platform::Clock& clock)
    : connection_(std::move(connection)), address_(address), key_(std::move(key)), options_(options), clock_(clock) {}

// The lock waits for a request still running on another thread, but it does not protect calls that
// begin after destruction has started.
RemoteAutopilot::~RemoteAutopilot() {
  std::lock_guard lock(mu_);
  drop_connection();
}

bool RemoteAutopilot::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// True means that a connection object is held, not that the host still answers: a break is noticed
// only when a request fails.
bool RemoteAutopilot::connected() {
  std::lock_guard lock(mu_);
  return connection_ != nullptr;
}

// ---- request routines ----

util::Status RemoteAutopilot::ensure_connection() {
  // The closed test comes first and is what makes stop final: without it, the join below would
  // open a new connection after stop had dropped the old one.
  if (closed_) return util::fail(std::string(kRemoteClosedText));
  if (connection_) return {};
  // Joined rather than connected once: a host busy with a flood, or this process slow to speak on
  // a loaded machine, may drop a try, and the next one gets in.
  auto connected = RpcClient::join(address_, key_, options_);
  if (!connected) return util::fail(std::move(connected).error().message);
  connection_ = std::move(*connected);
  return {};
}

// Does nothing without a connection, so stop, disconnect and the destructor can follow one another
// in any order.
void RemoteAutopilot::drop_connection() {
  if (!connection_) return;
  connection_->shutdown();
  connection_.reset();
}

// Resets only this object's share of the status. A caller that got the pointer from shared_status
// keeps its value alive.
void RemoteAutopilot::clear_cache() {
  cached_at_.reset();
  cached_status_.reset();
}

void RemoteAutopilot::store_status(const Json& reply, bool clear_when_absent) {
  if (const Json* status = util::json_member(reply, "status")) {
    // A new object replaces the old one rather than changing it, so a reader still holding the
    // earlier status sees no change under its hands. The reply is copied from, not moved, because
    // the caller still returns it whole.
    cached_status_ = std::make_shared<const Json>(*status);
    cached_at_ = clock_.steady_now();
  } else if (clear_when_absent) {
    clear_cache();
  }
}

util::Result<Json> RemoteAutopilot::request_value(const Json& request) {
  std::lock_guard lock(mu_);
  auto reply = exchange_read(request);
  // A reply without a status leaves the cache alone, since a read gives no reason to think the
  // cached status is outdated.
  if (reply) store_status(*reply, false);
  return reply;
}

util::Result<Json> RemoteAutopilot::exchange_read(const Json& request) {
  if (auto ready = ensure_connection(); !ready) return util::unexpected(ready.error());
  auto reply = connection_->request(request);
  // A remote error is the host's own answer, so the connection still works and is kept; asking
  // again is for failures of the connection.
  if (!reply && reply.error().remote) {
    clear_cache();
    return util::fail(std::move(reply).error().message);
  }
  if (!reply) {
    // A read may safely be asked again: once, on a new connection. Whatever goes wrong with
    // that, the caller hears of the first failure.
    const std::string first = reply.error().message;
    // Dropped before the join, so connection_ is null if the retry fails and the next request
    // starts with a fresh join.
    drop_connection();
    auto again = RpcClient::join(address_, key_, options_);
    if (!again) {
      clear_cache();
      return util::fail(first);
    }
    reply = (*again)->request(request);
    if (!reply) {
      (*again)->shutdown();
      clear_cache();
      return util::fail(first);
    }
    // The new connection is kept only after it has carried a reply; until then it lives in `again`
    // and is shut down on failure.
    connection_ = std::move(*again);
  }
  return std::move(*reply);
}

util::Result<Json> RemoteAutopilot::request_ok(const Json& request, Millis work) {
  std::lock_guard lock(mu_);
  if (auto ready = ensure_connection(); !ready) return util::unexpected(ready.error());
  auto reply = connection_->request(request, work);
  if (!reply) {
    // A lost action is never sent again: it may have taken effect before the connection broke.
    if (!reply.error().remote) drop_connection();
    // Cleared for both kinds of failure: the action may have changed something before it failed,
    // and the cached status would then show the state before it.
    clear_cache();
    return util::fail(std::move(reply).error().message);
  }
  // An action's reply without a status clears the cache, so the next status read asks the host
  // instead of showing the state from before the action.
  store_status(*reply, true);
  return std::move(*reply);
}

// The reply's body is dropped here, but request_ok has already taken any status in it into the
// cache.
util::Status RemoteAutopilot::action(const Json& request, Millis work) {
  auto reply = request_ok(request, work);
  if (!reply) return util::unexpected(reply.error());
  return {};
}

// ---- reads ----

// The status of the cache while it is fresh, else of a new request (then cached).
util::Result<std::shared_ptr<const Json>> RemoteAutopilot::shared_status() {
  std::lock_guard lock(mu_);
  if (closed_) return util::fail(std::string(kRemoteClosedText));
  if (cached_at_ && cached_status_) {
    const auto now = clock_.steady_now();
    // The age runs from the arrival of the reply. At 199 ms the cached status is returned, at 200
    // ms a new one is requested. A stored time ahead of the clock counts as fresh.
    if (*cached_at_ > now || now - *cached_at_ < kStatusCacheTtl) return cached_status_;
  }
  // exchange_read and not request_value, which would lock mu_ a second time.
  auto reply = exchange_read(command("status"));
  if (!reply) return util::unexpected(reply.error());
  // A status of several kilobytes: moved out of the reply into the cache, never copied on the way.
  if (const auto status = reply->find("status"); reply->is_object() && status != reply->end()) {
    cached_status_ = std::make_shared<const Json>(std::move(*status));
    cached_at_ = clock_.steady_now();
    return cached_status_;
  }
  // A reply without a "status" member is taken as the status itself, but it is not cached, so the
  // next read asks again.
  return std::make_shared<const Json>(std::move(*reply));
}

util::Result<Json> RemoteAutopilot::try_status() {
  auto status = shared_status();
  if (!status) return util::unexpected(status.error());
  // Copies the value out of the shared pointer, so the caller may change the result without
  // touching the cache.
  return **status;
}

util::Result<bool> RemoteAutopilot::try_engaged() {
  auto reply = request_value(command("engagement"));
  if (!reply) return util::unexpected(reply.error());
  const Json* engaged = util::json_member(*reply, "engaged");
  // Only a JSON boolean is accepted: 1 or "true" is an error, which engaged() then turns into
  // true.
  if (engaged == nullptr || !engaged->is_boolean()) return util::fail("missing boolean 'engaged' in response");
  return engaged->get<bool>();
}

// One record decoded from its status member; a success is remembered in `last` (under mu_) for
// the infallible reads.
template <class Record>
util::Result<Record> RemoteAutopilot::decode_status_member(std::string_view key,
                                                           util::Result<Record> (*decode)(const Json&),
                                                           std::optional<Record>& last) {
  // shared_status releases mu_ before it returns, so the decoding runs without the lock; the
  // shared pointer keeps the status alive even if the cache is replaced meanwhile.
  auto status = shared_status();
  if (!status) return util::unexpected(status.error());
  const Json* member = util::json_member(**status, key);
  if (member == nullptr) return util::fail(fmt::format("status has no {}", key));
  auto record = decode(*member);
  if (!record) return util::fail(fmt::format("invalid {} in status: {}", key, record.error().message));
  std::lock_guard lock(mu_);
  // Reached only after a successful decode, so a malformed record leaves the last good one in
  // place.
  last = *record;
  return record;
}

util::Result<config::Settings> RemoteAutopilot::try_settings() {
  return decode_status_member<config::Settings>("settings", &deserialize_settings, last_settings_);
}

util::Result<config::Features> RemoteAutopilot::try_features() {
  return decode_status_member<config::Features>("features", &deserialize_features, last_features_);
}

drive::AutopilotStatus RemoteAutopilot::status() {
  auto status = try_status();
  if (!status) return Json{{"error", status.error().message}};
  return std::move(*status);
}

bool RemoteAutopilot::engaged() {
  // Unknown counts as engaged: whoever acts on the answer then lets go instead of taking over.
  return try_engaged().value_or(true);
}

config::Settings RemoteAutopilot::settings() {
  if (auto settings = try_settings()) return std::move(*settings);
  // Locked only now, because try_settings takes mu_ itself. The fallback also covers a status that
  // came but did not decode.
  std::lock_guard lock(mu_);
  return last_settings_.value_or(config::default_settings());
}

config::Features RemoteAutopilot::features() {
  if (auto features = try_features()) return *features;
  std::lock_guard lock(mu_);
  return last_features_.value_or(config::truck_default_features());
}

std::vector<std::string> RemoteAutopilot::log() {
  std::vector<std::string> lines;
  auto status = shared_status();
  if (!status) return lines;
  const Json* log = util::json_member(**status, "log");
  if (log == nullptr || !log->is_array()) return lines;
  for (const Json& line : *log) {
    // Entries that are not strings are skipped, so the result can be shorter than the host's list.
    if (line.is_string()) lines.push_back(line.get<std::string>());
  }
  return lines;
}

std::uint8_t RemoteAutopilot::camera() {
  constexpr std::uint8_t kInterior = 1;
  auto status = shared_status();
  if (!status) return kInterior;
  const Json* camera = util::json_member(**status, "camera");
  if (camera == nullptr || !camera->is_number_integer()) return kInterior;
  // Signed and unsigned numbers are each read in their own type, so the range test sees the true
  // value. 255 is returned as it is, while 256 and -1 give 1.
  if (camera->is_number_unsigned()) {
    const auto value = camera->get<std::uint64_t>();
    return value <= 255 ? static_cast<std::uint8_t>(value) : kInterior;
  }
  const auto value = camera->get<std::int64_t>();
  return value >= 0 && value <= 255 ? static_cast<std::uint8_t>(value) : kInterior;
}

// ---- lifecycle ----

void RemoteAutopilot::stop() {
  // Waits for a request in progress, which holds mu_ to its end. After that closed_ is set, and a
  // thread waiting for the lock fails instead of reconnecting.
  std::lock_guard lock(mu_);
  closed_ = true;
  clear_cache();
  drop_connection();
}

// Only this client's own connection ends. The host lets go of what this client held when the
// connection closes; a release here would disengage the autopilot that another interface is
// driving. Unlike stop, a later request connects again.
void RemoteAutopilot::disconnect() {
  std::lock_guard lock(mu_);
  clear_cache();
  drop_connection();
}

// ---- actions ----

util::Status RemoteAutopilot::engage() { return action(command("engage")); }
util::Status RemoteAutopilot::disengage() { return action(command("disengage")); }
util::Status RemoteAutopilot::speed_assist() { return action(command("speed_assist")); }

util::Status RemoteAutopilot::select_game(const std::optional<std::string>& game) {
  Json request = command("select_game");
  // No game is sent as an explicit null, not as a missing member.
  request["game"] = game ? Json(*game) : Json(nullptr);
  return action(request);
}

util::Status RemoteAutopilot::select_vehicle_profile(const std::string& profile) {
  Json request = command("select_vehicle_profile");
  request["profile"] = profile;
  return action(request);
}

util::Status RemoteAutopilot::adjust_set_speed(double delta_kmh) {
  Json request = command("adjust_set_speed");
  request["delta_kmh"] = number(delta_kmh);
  return action(request);
}

util::Status RemoteAutopilot::release() { return action(command("release")); }

// The host's own neutralisation: it leaves an engaged autopilot and an independent braking
// alone and gives control ownership back.
util::Status RemoteAutopilot::neutral_controls() { return action(command("neutral_controls")); }

util::Status RemoteAutopilot::set_feature(const std::string& name, bool on) {
  Json request = command("set_feature");
  request["name"] = name;
  request["on"] = on;
  return action(request);
}

util::Result<bool> RemoteAutopilot::toggle_feature(const std::string& name) {
  Json request = command("toggle_feature");
  request["name"] = name;
  // Goes through request_ok, so a lost reply cannot lead to a second toggle. An error from the
  // check below comes after the host has answered, so it does not mean that the feature is
  // unchanged.
  auto reply = request_ok(request);
  if (!reply) return util::unexpected(reply.error());
  const Json* state = util::json_member(*reply, "state");
  if (state == nullptr || !state->is_boolean()) return util::fail("missing boolean 'state' in response");
  return state->get<bool>();
}

util::Status RemoteAutopilot::mark_problem() { return action(command("mark_problem")); }
util::Status RemoteAutopilot::capture_heading() { return action(command("capture_heading")); }
util::Status RemoteAutopilot::toggle_camera() { return action(command("toggle_camera")); }

util::Status RemoteAutopilot::set_camera(std::uint8_t preset) {
  Json request = command("set_camera");
  request["preset"] = static_cast<unsigned>(preset);
  return action(request);
}

util::Status RemoteAutopilot::tap(const std::string& name, double duration_s) {
  // The controller's rule, checked here too: a duration JSON cannot carry must not turn into the
  // service's default tap.
  if (!drive::tap_duration_allowed(duration_s)) return util::fail(std::string(drive::kTapDurationRefusal));
  Json request = command("tap");
  request["name"] = name;
  request["duration"] = duration_s;
  // The host answers once the button is up again.
  const auto press = std::chrono::duration_cast<Millis>(std::chrono::duration<double>(duration_s));
  // The cast cuts off a part of a millisecond, and the added one makes up for it: 0.0505 s is 50.5
  // ms, cut to 50, then 51. mu_ stays locked for the whole press, so other requests on this client
  // wait that long.
  return action(request, press + Millis(1));
}

util::Status RemoteAutopilot::hold(const std::string& name, bool pressed) {
  Json request = command("hold");
  request["name"] = name;
  request["pressed"] = pressed;
  return action(request);
}

// All four members are in the request, with null for each one the caller left unset.
util::Status RemoteAutopilot::set_controls(const drive::AnalogControls& controls) {
  Json request = command("set_controls");
  request["steer"] = optional_number(controls.steer);
  request["throttle"] = optional_number(controls.throttle);
  request["brake"] = optional_number(controls.brake);
  request["clutch"] = optional_number(controls.clutch);
  return action(request);
}

util::Status RemoteAutopilot::update_settings(const Json& settings, std::optional<bool> autosave) {
  Json request = command("update_settings");
  request["settings"] = settings;
  put_optional(request, "autosave", autosave);
  return action(request);
}

util::Status RemoteAutopilot::report_lead(std::optional<double> distance_m, std::optional<double> lead_speed_ms) {
  Json request = command("report_lead");
  request["distance_m"] = optional_number(distance_m);
  request["lead_speed_ms"] = optional_number(lead_speed_ms);
  return action(request);
}

util::Result<Json> RemoteAutopilot::telemetry() { return member_of(request_value(command("get_telemetry")), "telemetry"); }

util::Result<Json> RemoteAutopilot::collision_reload_capture() {
  auto reply = request_ok(command("collision_reload_capture"));
  if (!reply) return util::unexpected(reply.error());
  // "capture" is preferred, then "collision", then the whole reply.
  if (reply->contains("capture")) return (*reply)["capture"];
  return member_else_reply(*reply, "collision");
}

util::Result<Json> RemoteAutopilot::get_tuning() {
  auto reply = request_value(command("get_tuning"));
  if (!reply) return util::unexpected(reply.error());
  return Json{{"path", member_or_null(*reply, "path")}, {"tuning", member_or_null(*reply, "tuning")}};
}

util::Result<Json> RemoteAutopilot::update_tuning(const Json& tuning, std::optional<bool> persist) {
  Json request = command("update_tuning");
  request["tuning"] = tuning;
  put_optional(request, "persist", persist);
  // tuning_result keeps only "changed" and "tuning"; a status in the reply has gone into the cache
  // before that.
  return tuning_result(request_ok(request));
}

util::Result<Json> RemoteAutopilot::reset_tuning(std::optional<bool> persist) {
  Json request = command("reset_tuning");
  put_optional(request, "persist", persist);
  return tuning_result(request_ok(request));
}

util::Result<Json> RemoteAutopilot::get_self_improve() {
  return member_of(request_value(command("get_self_improve")), "self_improve");
}

util::Result<Json> RemoteAutopilot::set_self_improve(std::optional<bool> enabled, bool reset_history) {
  Json request = command("set_self_improve");
  put_optional(request, "enabled", enabled);
  request["reset_history"] = reset_history;
  return member_of(request_ok(request), "self_improve");
}

util::Result<Json> RemoteAutopilot::get_rest_stop() { return member_of(request_value(command("get_rest_stop")), "rest_stop"); }

util::Result<Json> RemoteAutopilot::set_rest_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                                  bool snooze) {
  return member_of(request_ok(stop_planner_request("set_rest_stop", auto_enabled, manual_armed, snooze)), "rest_stop");
}

util::Result<Json> RemoteAutopilot::get_fuel_stop() { return member_of(request_value(command("get_fuel_stop")), "fuel_stop"); }

util::Result<Json> RemoteAutopilot::set_fuel_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                                  bool snooze) {
  return member_of(request_ok(stop_planner_request("set_fuel_stop", auto_enabled, manual_armed, snooze)), "fuel_stop");
}

// ---- callers that act on what they read ----

util::Result<Json> checked_status(drive::Autopilot& autopilot) {
  // The cast picks the read that can fail. Through the interface alone, a failed remote read would
  // look like a status holding "error".
  if (auto* remote = dynamic_cast<RemoteAutopilot*>(&autopilot)) return remote->try_status();
  return autopilot.status();
}

util::Result<std::shared_ptr<const Json>> checked_shared_status(drive::Autopilot& autopilot) {
  if (auto* remote = dynamic_cast<RemoteAutopilot*>(&autopilot)) return remote->shared_status();
  // An in-process status is wrapped in a new object at each call, so it is shared with no cache.
  return std::make_shared<const Json>(autopilot.status());
}

util::Result<bool> checked_engaged(drive::Autopilot& autopilot) {
  if (auto* remote = dynamic_cast<RemoteAutopilot*>(&autopilot)) return remote->try_engaged();
  return autopilot.engaged();
}

util::Result<config::Settings> checked_settings(drive::Autopilot& autopilot) {
  // A failure stays a failure here. Through settings() it would become the last known or default
  // settings, and a caller that edits and writes them back would overwrite the host's real ones.
  if (auto* remote = dynamic_cast<RemoteAutopilot*>(&autopilot)) return remote->try_settings();
  return autopilot.settings();
}

}  // namespace drovara::service
