// The control interface on the controller of this process: reads, game and profile choice, the
// set speed, feature and settings changes, the lead report, telemetry and the problem mark.
// Every operation holds the state lock for its whole body unless it says otherwise; the loop is
// started only after that lock is released.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "config/store.hpp"
#include "drive/local_autopilot.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/self_improve.hpp"
#include "drive/shared_status.hpp"
#include "drive/status_snapshot.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

constexpr double kMaxSetSpeedKmh = 200.0;

using autopilot::profile_label;

// The base of a set-speed step outside manual mode: the road limit, else the current speed.
double base_speed_kmh(const shm::TelemetrySnapshot& frame) {
  const double limit_kmh = static_cast<double>(frame.nav_speed_limit_ms) * 3.6;
  if (shm::telemetry_field_available(frame, "nav_speed_limit_ms") && std::isfinite(limit_kmh) && limit_kmh > 1.8) {
    return limit_kmh;
  }
  const double speed_kmh = std::fabs(static_cast<double>(frame.speed_ms) * 3.6);
  return std::isfinite(speed_kmh) && speed_kmh >= 1.0 ? speed_kmh : 0.0;
}

// After a change that is live already, with the state lock released: the save it asked for.
// A failure says "applied but not saved: ...", so the caller does not take it for "nothing
// happened".
util::Status saved_after_change(const std::optional<ConfigSaveTicket>& save) {
  if (!save) return {};
  if (auto saved = wait_for_config_save(*save); !saved) {
    return util::fail(fmt::format("{}{}", kAppliedButNotSaved, saved.error().message));
  }
  return {};
}

}  // namespace

AutopilotStatus LocalAutopilot::status() {
  // A stall the watcher released while a blocked holder keeps the state lock is said by the
  // status it published; every other read is built from the state.
  const double t = now();
  if (auto stalled = lock_unless_stalled(*shared_)) return stalled->json;
  const StateReadLock lock(shared_->state_mu, std::adopt_lock);
  return autopilot::state_status_json(shared_->state, t);
}

config::Features LocalAutopilot::features() {
  return with_state([](const AutopilotState& s) { return s.features; });
}

config::Settings LocalAutopilot::settings() {
  return with_state([](const AutopilotState& s) { return s.settings; });
}

std::uint8_t LocalAutopilot::camera() {
  return with_state([](const AutopilotState& s) { return s.camera_preset; });
}

void LocalAutopilot::disconnect() {
  AutopilotShared& sh = *shared_;
  const double t = sh.now();
  std::lock_guard lock(sh.state_mu);
  sh.state.release_with_state("disconnected", sh.engaged, t);
  sh.state.engagement.red_rearm_required = true;
}

util::Status LocalAutopilot::switch_feature(std::string_view name, std::optional<bool> on, bool* new_value) {
  AutopilotShared& sh = *shared_;
  FeatureSwitch switched;
  {
    const double t = sh.now();
    std::lock_guard lock(sh.state_mu);
    AutopilotState& s = sh.state;
    s.identify_game(s.link_game_text(), sh.engaged, t);
    bool value = false;
    if (on) {
      value = *on;
    } else {
      const std::optional<bool> current = config::feature_value(s.features, name);
      if (!current) return util::fail(fmt::format("unknown feature '{}'", name));
      value = !*current;
    }
    auto result = s.set_feature(name, value, sh.engaged, t);
    if (!result) return util::fail(result.error().message);
    switched = std::move(result).value();
    if (new_value) *new_value = value;
  }
  if (switched.start_loop) start();
  return saved_after_change(switched.config_save);
}

util::Status LocalAutopilot::speed_assist() { return switch_feature("speed_control", true, nullptr); }

util::Status LocalAutopilot::set_feature(const std::string& name, bool on) {
  return switch_feature(name, on, nullptr);
}

util::Result<bool> LocalAutopilot::toggle_feature(const std::string& name) {
  bool value = false;
  if (auto switched = switch_feature(name, std::nullopt, &value); !switched) {
    return util::fail(switched.error().message);
  }
  return value;
}

util::Status LocalAutopilot::update_settings(const util::Json& settings, std::optional<bool> autosave) {
  AutopilotShared& sh = *shared_;
  std::optional<ConfigSaveTicket> save;
  {
    const double t = sh.now();
    std::lock_guard lock(sh.state_mu);
    AutopilotState& s = sh.state;
    s.identify_game(s.link_game_text(), sh.engaged, t);
    if (auto applied = s.apply_settings_update(settings); !applied) return applied;
    if (autosave.value_or(true)) save = s.ask_config_save_now();
  }
  return saved_after_change(save);
}

util::Status LocalAutopilot::save_config() {
  ConfigSaveTicket save;
  {
    std::lock_guard lock(shared_->state_mu);
    save = shared_->state.ask_config_save_now();
  }
  return wait_for_config_save(save);
}

util::Status LocalAutopilot::select_game(const std::optional<std::string>& game) {
  // A game the link cannot take would leave the controller without a game and the caller told
  // it worked; such a text is refused before anything changes.
  if (game) {
    if (auto parsed = config::parse_game_id(std::string_view(*game)); !parsed) {
      return util::fail(parsed.error().message);
    }
  }
  AutopilotShared& sh = *shared_;
  const double t = sh.now();
  std::lock_guard lock(sh.state_mu);
  AutopilotState& s = sh.state;
  s.cache_profile();
  s.release_with_state("disconnected", sh.engaged, t);
  s.engagement.red_rearm_required = true;
  s.link->select_game(game);
  s.tick_state.session.reset();
  s.tick_state.last_frame_counter.reset();
  s.tick_state.plugin_info = std::make_shared<const util::Json>(util::Json::object());
  s.tick_state.plugin_info_source.reset();
  s.identification.game.reset();
  // With the automatic choice the tick identifies the game from the telemetry later.
  s.identify_game(s.link->selected_game(), sh.engaged, t);
  return {};
}

util::Status LocalAutopilot::select_vehicle_profile(const std::string& profile) {
  if (profile != "truck" && profile != "car") return util::fail("vehicle_profile must be truck or car");
  const config::VehicleProfile requested = profile == "car" ? config::VehicleProfile::car : config::VehicleProfile::truck;

  AutopilotShared& sh = *shared_;
  const double t = sh.now();
  std::lock_guard lock(sh.state_mu);
  AutopilotState& s = sh.state;
  if (!s.link->is_connected()) return util::fail("Load a vehicle before selecting its profile");
  auto frame = s.link->read_telemetry();
  if (!frame) return util::fail(shm::display_error(frame.error()));

  const std::optional<std::string> game_text = frame->game_id.empty() ? s.link->live_game_id() : frame->game_id;
  std::optional<config::GameId> game;
  if (game_text) {
    if (auto parsed = config::parse_game_id(std::string_view(*game_text)); parsed) game = parsed.value();
  }
  if (!game) return util::fail("Select ETS2 or ATS before selecting a vehicle profile");

  s.identify_game(config::game_key(*game), sh.engaged, t);
  s.identify_vehicle(*frame, sh.engaged, t);
  if (requested == s.identification.vehicle_profile) return {};

  const std::string vehicle_id = s.identification.vehicle_identity ? s.identification.vehicle_identity->vehicle_id : std::string();
  s.save_config();
  if (!vehicle_id.empty()) {
    if (auto stored = config::save_vehicle_assignment(*game, vehicle_id, requested); !stored) {
      return util::fail(config::config_error_text(stored.error()));
    }
  }
  s.note_cruise_latched(frame->cruise_control_ms);
  s.release_all(sh.engaged, t);
  s.load_profile_config(requested);
  // Without a vehicle id the choice cannot be stored and holds for this session only.
  s.identification.profile_source = vehicle_id.empty() ? "session" : "manual";
  ++s.identification.vehicle_revision;
  autopilot::push_event(s.event_log,
                        fmt::format("{} profile selected — controls released; engage again", profile_label(requested)));
  return {};
}

util::Status LocalAutopilot::adjust_set_speed(double delta_kmh) {
  if (!std::isfinite(delta_kmh) || std::fabs(delta_kmh) > kMaxSetSpeedKmh) {
    return util::fail("speed adjustment must be a finite number within 200 km/h");
  }
  if (delta_kmh == 0.0) return {};

  AutopilotShared& sh = *shared_;
  FeatureSwitch switched;
  {
    const double t = sh.now();
    std::lock_guard lock(sh.state_mu);
    AutopilotState& s = sh.state;
    double base = 0.0;
    if (s.settings.speed_mode == "manual" && s.settings.manual_speed_kmh > 0) {
      base = s.settings.manual_speed_kmh;
    } else {
      auto frame = s.link->read_telemetry();
      if (!frame) return util::fail(shm::display_error(frame.error()));
      base = base_speed_kmh(*frame);
    }
    const double sum = base + delta_kmh;
    const double set_speed = std::isfinite(sum) ? std::clamp(sum, 1.0, kMaxSetSpeedKmh) : 1.0;
    util::Json update = util::Json::object();
    update["speed_mode"] = "manual";
    update["manual_speed_kmh"] = set_speed;
    // The feature switch below writes the pair, the new set speed included.
    if (auto applied = s.apply_settings_update(update); !applied) return applied;
    auto result = s.set_feature("speed_control", true, sh.engaged, t);
    if (!result) return util::fail(result.error().message);
    switched = std::move(result).value();
  }
  if (switched.start_loop) start();
  return saved_after_change(switched.config_save);
}

util::Status LocalAutopilot::capture_heading() {
  std::lock_guard lock(shared_->state_mu);
  shared_->state.step.heading_hold.captured_heading.reset();
  return {};
}

util::Status LocalAutopilot::report_lead(std::optional<double> distance_m, std::optional<double> lead_speed_ms) {
  const double t = now();
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  if (!distance_m) {
    s.lead_feed.reset();  // withdrawn; a speed alone means nothing
    return {};
  }
  const bool distance_ok = std::isfinite(*distance_m) && *distance_m >= 0;
  const bool speed_ok = !lead_speed_ms || (std::isfinite(*lead_speed_ms) && *lead_speed_ms >= 0);
  if (!distance_ok || !speed_ok) return util::fail("lead distance and speed must be finite nonnegative numbers");
  s.lead_feed = LeadFeed{*distance_m, lead_speed_ms, t};
  return {};
}

util::Result<util::Json> LocalAutopilot::telemetry() {
  std::shared_ptr<shm::GameLink> link;
  {
    std::lock_guard lock(shared_->state_mu);
    link = shared_->state.link;
  }
  if (!link->is_connected()) (void)link->connect(false, std::nullopt);
  if (!link->is_connected()) return util::fail("game telemetry unavailable (not attached)");
  auto frame = link->read_telemetry();
  if (!frame) return util::fail(shm::display_error(frame.error()));
  return shm::telemetry_to_json(*frame, true);
}

util::Status LocalAutopilot::mark_problem() {
  const double t = now();
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  if (!s.tick_state.incidents || !s.tick_state.incidents->mark_incident(t)) {
    return util::fail("No telemetry to record or a capture is already running");
  }
  const std::string vehicle_id = s.tick_state.last_frame ? s.tick_state.last_frame->truck_id : std::string();
  if (s.neighbours.self_improve) {
    s.neighbours.self_improve->enqueue("user_marked_problem", "high", vehicle_id, s.tuning, s.event_log->lines(),
                            "User triggered Mark Problem during drive");
  }
  autopilot::push_event(s.event_log, "Problem marked. Saving telemetry and queuing self-improve episode.");
  return {};
}

}  // namespace drovara::drive
