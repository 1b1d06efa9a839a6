/*
 * Turns driving ticks into a window of penalty counters, picks a tuning field to nudge when a
 * window shows a symptom, then judges that trial over a fresh window and keeps or reverts it.
 * observe_tick drives the cycle through observe and dispatch, which leads to detect_symptoms while
 * no trial runs and to evaluate_canary during one. These only return an action; the caller must
 * pass it to apply_action before the next tick, because observe_tick voids a trial whose value is
 * not live. Symptoms that tuning cannot cure are escalated to a queue file. window_ holds the
 * current evidence, canary_ the running trial, and persisted_ the counters and switch that go into
 * the state file.
 */
#include "drive/self_improve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "config/logging.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

namespace fs = std::filesystem;
using util::Json;
using Kind = SelfImproveAction::Kind;
using Step = SelfImproveAction::Step;

// Finite magnitude; a non-finite reading counts as 0.
double magnitude(double value) { return std::isfinite(value) ? std::abs(value) : 0.0; }

// Drops the binary residue that repeated steps would pile up: 0.95 - 0.05 gives 0.8999999999999999
// in doubles and is stored as 0.9.
double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

// Share of driving time spent in curves. The one-second floor on the divisor keeps an empty window
// at 0 instead of dividing by zero.
double curve_ratio(const SessionMetrics& w) { return std::clamp(w.curve_s / std::max(w.driving_s, 1.0), 0.0, 1.0); }

// Looks a field up by its key in the table of double fields. An unknown key gives nullopt, which
// callers treat as "no such value" rather than as an error.
std::optional<double> tuning_value(const config::TuningConfig& tuning, std::string_view key) {
  for (const config::TuningDoubleField& field : config::kTuningDoubleFields) {
    if (field.key == key) return tuning.*field.member;
  }
  return std::nullopt;
}

// Peak roll alone is enough only when the window is mostly truck time; a coach window needs a
// counted event.
bool rollover_trigger(const SessionMetrics& w) {
  return w.rollover_events > 0 || (!w.is_coach_window && w.max_roll_rad >= 0.075);
}

// The evidence classes that have tuning rows below. The no-lane disconnect is absent on purpose of
// the table: no row answers it, so primary_symptom names it and it can only be escalated.
enum class Trigger { coach_red, rollover, seam, stall, recenter, jitter, wait_route };

// These thresholds must stay equal to those in primary_symptom. If a trigger held here but
// primary_symptom returned an empty string, detect_symptoms would clear the window before reaching
// the candidate rows.
bool trigger_holds(Trigger trigger, const SessionMetrics& w) {
  switch (trigger) {
    case Trigger::coach_red: return w.coach_red_events > 0;
    case Trigger::rollover: return rollover_trigger(w);
    case Trigger::seam: return w.seam_hard_brakes >= 2;
    case Trigger::stall: return w.check_lane_stall_s >= 5.0;
    case Trigger::recenter: return w.recenter_turns >= 4;
    case Trigger::jitter: return w.steer_micro_reversals >= 8;
    case Trigger::wait_route: return w.wait_route_s >= 3.0;
  }
  return false;
}

std::string reason_text(Trigger trigger, const SessionMetrics& w) {
  switch (trigger) {
    case Trigger::coach_red:
      return fmt::format("Coach G-meter hit red (red={}, peak_load={:.2f})", w.coach_red_events, w.max_coach_gmeter_load);
    case Trigger::rollover:
      return fmt::format("Detected {} rollover-guard events (max_roll={:.3f} rad)", w.rollover_events, w.max_roll_rad);
    case Trigger::seam: return fmt::format("Detected {} seam hard-brake spikes", w.seam_hard_brakes);
    case Trigger::stall: return fmt::format("CHECK LANE stalled {:.1f}s", w.check_lane_stall_s);
    case Trigger::recenter: return fmt::format("Detected {} high-speed RECENTER TURN events", w.recenter_turns);
    case Trigger::jitter: return fmt::format("Detected {} straight-line micro-reversals", w.steer_micro_reversals);
    case Trigger::wait_route: return fmt::format("WAIT ROUTE/MATCH lasted {:.1f}s mid-route", w.wait_route_s);
  }
  return {};
}

// One candidate step: raising rows move up towards the bound, the others down.
struct Candidate {
  Trigger trigger;
  std::string_view symptom;
  std::string_view param;
  bool raise;
  double bound;
  double step;
};

// Row order is priority. detect_symptoms takes the first row whose trigger holds, whose field is
// off cooldown and whose value has not reached the bound, so later rows of a trigger are
// fallbacks: with merge_relax_wait_s cooling down, a stall moves on to unconfirmed_merge_wait_s.
// Two triggers share curve_brake_gain and therefore its cooldown, which is keyed by field.
constexpr std::array<Candidate, 14> kCandidates = {{
    {Trigger::coach_red, "coach_gmeter_red", "curve_brake_gain", true, 0.32, 0.03},
    {Trigger::rollover, "rollover_guard", "curve_brake_gain", true, 0.32, 0.03},
    {Trigger::seam, "seam_hard_brake", "horizon_seam_max_brake", false, 0.06, 0.03},
    {Trigger::seam, "seam_hard_brake", "horizon_seam_speed_floor_ratio", true, 0.94, 0.03},
    {Trigger::stall, "check_lane_stall", "merge_relax_wait_s", false, 0.35, 0.25},
    {Trigger::stall, "check_lane_stall", "unconfirmed_merge_wait_s", false, 0.3, 0.2},
    {Trigger::stall, "check_lane_stall", "signal_hold_normal_s", false, 0.6, 0.3},
    {Trigger::stall, "check_lane_stall", "merge_relax_room_m", true, 150.0, 15.0},
    {Trigger::recenter, "recenter_turns", "feedback_gain_scale", true, 1.18, 0.04},
    {Trigger::recenter, "recenter_turns", "lookahead_scale", false, 0.8, 0.05},
    {Trigger::jitter, "steer_micro_jitter", "steer_deadband", true, 0.024, 0.002},
    {Trigger::jitter, "steer_micro_jitter", "steer_tau_s", true, 0.2, 0.015},
    {Trigger::wait_route, "wait_route_delay", "open_road_wait_floor_min_ms", true, 10.0, 0.75},
    {Trigger::wait_route, "wait_route_delay", "transient_gap_hold_s", true, 0.85, 0.1},
}};

// Picks a single name for the window, worst first, and follows the order of the candidate rows
// after the no-lane case. An empty result means the window had no symptom.
std::string primary_symptom(const SessionMetrics& w) {
  if (w.no_lane_events > 0) return "no_lane_disconnect";
  if (w.coach_red_events > 0) return "coach_gmeter_red";
  if (rollover_trigger(w)) return "rollover_guard";
  if (w.seam_hard_brakes >= 2) return "seam_hard_brake";
  if (w.check_lane_stall_s >= 5.0) return "check_lane_stall";
  if (w.recenter_turns >= 4) return "recenter_turns";
  if (w.steer_micro_reversals >= 8) return "steer_micro_jitter";
  if (w.wait_route_s >= 3.0) return "wait_route_delay";
  return {};
}

SelfImproveAction notice(std::string message) {
  SelfImproveAction action;
  action.kind = Kind::notice;
  action.message = std::move(message);
  return action;
}

// Builds the action only; nothing changes until apply_action receives it. The step tells that
// method whether a value is being tried or a trial is being closed, which decides how the hold on
// the file value is treated.
SelfImproveAction apply(std::string message, std::string param, double value, bool persist, Step step) {
  SelfImproveAction action;
  action.kind = Kind::apply;
  action.message = std::move(message);
  action.param = std::move(param);
  action.value = value;
  action.persist = persist;
  action.step = step;
  return action;
}

// The tuner holds back at most one field, its trial's.
void release_hold(config::LiveTuning& live) { live.unpersisted.reset(); }

// An absent text matches nothing, so a tick without a target reason cannot raise the seam or
// rollover latch by name.
bool is_one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> names) {
  return text && std::find(names.begin(), names.end(), *text) != names.end();
}

}  // namespace

Json metrics_json(const SessionMetrics& w) {
  Json object = Json::object();
  object["driving_s"] = util::json_number(w.driving_s);
  object["distance_m"] = util::json_number(w.distance_m);
  object["steer_micro_reversals"] = w.steer_micro_reversals;
  object["recenter_turns"] = w.recenter_turns;
  object["check_lane_stall_s"] = util::json_number(w.check_lane_stall_s);
  object["wait_route_s"] = util::json_number(w.wait_route_s);
  object["seam_hard_brakes"] = w.seam_hard_brakes;
  object["rollover_events"] = w.rollover_events;
  object["no_lane_events"] = w.no_lane_events;
  object["max_roll_rad"] = util::json_number(w.max_roll_rad);
  object["max_speed_ms"] = util::json_number(w.max_speed_ms);
  object["is_coach_window"] = w.is_coach_window;
  object["coach_s"] = util::json_number(w.coach_s);
  object["truck_s"] = util::json_number(w.truck_s);
  object["curve_s"] = util::json_number(w.curve_s);
  object["curve_limited_s"] = util::json_number(w.curve_limited_s);
  object["max_lat_accel_mps2"] = util::json_number(w.max_lat_accel_mps2);
  object["coach_red_events"] = w.coach_red_events;
  object["coach_near_red_s"] = util::json_number(w.coach_near_red_s);
  object["max_coach_gmeter_load"] = util::json_number(w.max_coach_gmeter_load);
  return object;
}

// Weighted penalty points per kilometre, so lower is better and windows of different length
// compare. Two seam hard brakes are 16 points: over 2 km that scores 8.00. Distance is floored at
// 0.25 km, so the same 16 points over 100 m score 64.00 instead of 160, and a window without
// distance does not divide by zero.
double window_score(const SessionMetrics& w) {
  const double points = 25.0 * w.no_lane_events + 18.0 * w.coach_red_events + 3.0 * w.coach_near_red_s +
                        6.0 * w.rollover_events + 8.0 * w.seam_hard_brakes + 5.0 * w.recenter_turns +
                        1.2 * w.check_lane_stall_s + 1.5 * w.wait_route_s + 0.4 * w.steer_micro_reversals;
  return std::round(100.0 * points / std::max(w.distance_m / 1000.0, 0.25)) / 100.0;
}

Json SelfImproveAction::patch() const {
  Json object = Json::object();
  object[param] = value;
  return object;
}

// A bare file name has an empty parent path, so the current directory stands in for it.
fs::path SelfImprove::default_folder() {
  const fs::path parent = config::tuning_path().parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

SelfImprove::SelfImprove(platform::Clock& clock) : SelfImprove(default_folder(), clock) {}

// Without a folder the tuner works in memory only: files_ stays null, and the save and append
// methods skip their writes. The target floors of 2 seconds keep a window from being judged on a
// handful of ticks.
SelfImprove::SelfImprove(std::optional<fs::path> folder, platform::Clock& clock)
    : clock_(&clock), folder_(std::move(folder)) {
  window_target_s_ = std::max(kWindowTargetS, 2.0);
  canary_target_s_ = std::max(kCanaryTargetS, 2.0);
  if (!folder_) return;
  files_ = std::make_shared<SelfImproveFiles>(*folder_);
  LoadedState loaded = read_state_file(state_file_path(*folder_));
  if (loaded.read == StateFileRead::rejected) {
    // A file that is there but unusable was written by someone who may have switched the tuner
    // off; turning it back on by ourselves would overrule that choice.
    // The status says why the tuner is off; the log alone is not where a user looks.
    persisted_ = PersistedState{};
    persisted_.enabled = false;
    persisted_.last_reason = fmt::format("Ignoring unreadable {} ({}); self-improvement stays off until switched on",
                                         kStateFileName, loaded.problem);
    config::log_warn(kSelfImproveTarget, *persisted_.last_reason);
    return;
  }
  persisted_ = loaded.state;
}

// Entry point for each tick. The order matters: the switch is checked first, then the trial's
// value, and only then whether the tick counts as driving, so an outside edit ends a trial even
// while the vehicle stands still.
SelfImproveAction SelfImprove::observe_tick(const SelfImproveTick& tick, config::LiveTuning& live,
                                            const EventLines& event_lines) {
  // A named local, so it lives until the call returns, whichever path it takes.
  const TickWrites writes(*this);
  if (!persisted_.enabled) return {};
  // Remembered before the driving checks, so an id seen while parked is still there as the
  // fallback in enqueue.
  if (!tick.vehicle_id.empty()) vehicle_id_ = tick.vehicle_id;

  if (canary_) {
    const auto live_value = tuning_value(live.active, canary_->param);
    // The exact comparison of doubles works because apply_action copies the value read back from
    // the live tuning into new_value. A difference therefore means that something else changed the
    // field, or that the trial was not applied. Judging would then credit the wrong value.
    if (!live_value || *live_value != canary_->new_value) {
      release_hold(live);
      return void_trial(tick.t, live_value.value_or(std::numeric_limits<double>::quiet_NaN()));
    }
  }

  // A non-finite or negative speed counts as standing still, which keeps distance_m finite and
  // from shrinking.
  const double v = std::isfinite(tick.speed_ms) ? std::max(tick.speed_ms, 0.0) : 0.0;
  // Standing still normally pauses the window, but a CHECK LANE wait on a road with a known limit
  // is exactly what the stall counter measures, so it counts as driving even at zero speed.
  const bool moving = v >= 1.0 || (tick.status_word == "CHECK LANE" && tick.nav_speed_limit_ms > 0.5);
  // Writing the test as !(dt > 0.0) also turns away a NaN, which dt <= 0.0 would let through. The
  // steering and red-hold memory is wiped because the next counted tick does not follow directly
  // on the last one, and a jump across the gap would look like a reversal.
  if (!tick.engaged || !tick.gps_drive || tick.paused || !(tick.dt > 0.0) || !moving) {
    prev_steer_.reset();
    last_reversal_dir_ = 0;
    coach_red_hold_s_ = 0.0;
    return {};
  }
  // A late tick adds at most a quarter second: after a 3 s gap the window grows by 0.25 s, so a
  // stall in the caller cannot fill the window by itself.
  observe(tick, v, std::clamp(tick.dt, 0.01, 0.25));
  return dispatch(tick, live, event_lines);
}

// Adds one tick to the window. Conditions that last are either summed in seconds or counted once
// on their rising edge through a latch, so a condition that holds for fifty ticks is one event and
// not fifty.
void SelfImprove::observe(const SelfImproveTick& tick, double v, double dt) {
  SessionMetrics& w = window_;
  w.driving_s += dt;
  w.distance_m += dt * v;
  w.max_speed_ms = std::max(w.max_speed_ms, v);
  const double roll = magnitude(tick.roll);
  w.max_roll_rad = std::max(w.max_roll_rad, roll);
  (tick.is_coach ? w.coach_s : w.truck_s) += dt;
  // The window belongs to whichever vehicle type has more time in it; a tie counts as truck.
  w.is_coach_window = w.truck_s < w.coach_s;
  const double lateral = magnitude(tick.lateral_accel);
  w.max_lat_accel_mps2 = std::max(w.max_lat_accel_mps2, lateral);
  const double steer = magnitude(tick.steering);
  // A curve-limited tick is curve time at any speed. Otherwise it takes at least 7 m/s and
  // noticeable steering or lateral acceleration, so parking manoeuvres do not raise the curve
  // ratio that evaluate_canary compares.
  if (tick.curve_limited) {
    w.curve_s += dt;
    w.curve_limited_s += dt;
  } else if (v >= 7.0 && (steer >= 0.045 || lateral >= 0.85)) {
    w.curve_s += dt;
  }

  if (tick.is_coach) {
    const bool load_known = tick.coach_load && std::isfinite(*tick.coach_load) && *tick.coach_load >= 0.0;
    if (load_known) {
      w.max_coach_gmeter_load = std::max(w.max_coach_gmeter_load, *tick.coach_load);
      if (*tick.coach_load >= 0.88) w.coach_near_red_s += dt;
    }
    // A reported zone decides alone, even when the load disagrees. Only without one does the load
    // stand in, and then the window must already hold 0.2 s near red, so a lone spike early in the
    // window does not count.
    const bool red = tick.coach_zone ? *tick.coach_zone >= 2
                                     : load_known && *tick.coach_load >= 0.96 && w.coach_near_red_s >= 0.2;
    // Red has to last 0.25 s without a break before it is an event. With ticks of 0.1 s the third
    // red tick counts it; a single clear tick sets the hold back to zero and releases the latch.
    coach_red_hold_s_ = red ? coach_red_hold_s_ + dt : 0.0;
    const bool held = red && coach_red_hold_s_ >= 0.25;
    if (held && !coach_red_latch_) ++w.coach_red_events;
    coach_red_latch_ = held;
  } else {
    coach_red_latch_ = false;
    coach_red_hold_s_ = 0.0;
  }

  // Judged only at speed and near straight ahead, where steering should be steady. A NaN steering
  // value fails the comparison and lands in the reset branch, so it is not stored as the previous
  // value.
  if (tick.status_word == "GPS STEER" && v > 11.0 && std::abs(tick.steering) < 0.08) {
    // Changes under 0.008 between two ticks are ignored as noise and leave the last direction
    // standing. Steering of 0.000, 0.010, 0.000 gives one reversal: the first change sets the
    // direction, the second flips it.
    if (prev_steer_ && std::abs(tick.steering - *prev_steer_) >= 0.008) {
      const std::int8_t direction = tick.steering - *prev_steer_ > 0.0 ? 1 : -1;
      if (last_reversal_dir_ != 0 && direction != last_reversal_dir_) ++w.steer_micro_reversals;
      last_reversal_dir_ = direction;
    }
    prev_steer_ = tick.steering;
  } else {
    prev_steer_.reset();
    last_reversal_dir_ = 0;
  }

  // Counts the moment a word appears, not its duration. The word is stored even when the speed
  // test fails, so NO LANE entered at 4 m/s does not become an event if the vehicle speeds up
  // while the word stays.
  if (tick.status_word != last_status_word_) {
    const std::string& word = tick.status_word;
    if ((word == "NO LANE" || word == "OFF ROUTE" || word == "TAKE WHEEL") && v > 5.0) ++w.no_lane_events;
    if (word == "RECENTER TURN" && v > 8.0) ++w.recenter_turns;
    last_status_word_ = word;
  }

  if (tick.status_word == "CHECK LANE" && tick.nav_speed_limit_ms > 0.5) w.check_lane_stall_s += dt;
  // The remaining distance must exceed 100 m, so waiting near the end of a route is not held
  // against the tuning.
  if ((tick.status_word == "WAIT ROUTE" || tick.status_word == "WAIT MATCH") && tick.nav_distance_m > 100.0) {
    w.wait_route_s += dt;
  }

  const bool seam = tick.brake >= 0.3 && is_one_of(tick.target_reason, {"lane_rejoin", "horizon_seam", "obstacle_scan"});
  if (seam && !seam_latch_) ++w.seam_hard_brakes;
  seam_latch_ = seam;

  // The guard's own reason or the measured roll raises the same latch, so both together in one
  // stretch count once.
  const bool rollover = is_one_of(tick.target_reason, {"rollover_guard"}) || roll >= 0.075;
  if (rollover && !rollover_latch_) ++w.rollover_events;
  rollover_latch_ = rollover;
}

// Decides whether the window is ripe. Without a trial it waits for window_target_s_; with one it
// waits for canary_target_s_, unless a safety event cuts the trial short.
SelfImproveAction SelfImprove::dispatch(const SelfImproveTick& tick, const config::LiveTuning& live,
                                        const EventLines& event_lines) {
  const SessionMetrics& w = window_;
  if (!canary_) {
    if (w.no_lane_events > 0) {
      // Reported at once instead of at the end of the window. The window is not cleared, so this
      // branch runs again on the following ticks; the throttle in escalate keeps that from
      // queueing an entry per tick.
      escalate("no_lane_disconnect", "critical", tick.vehicle_id, live.active, event_lines,
               "High-speed NO LANE / OFF ROUTE / TAKE WHEEL disconnect detected", tick.t);
    }
    if (w.driving_s >= window_target_s_) return detect_symptoms(tick.t, tick.vehicle_id, live, event_lines);
    return {};
  }
  // Any of these ends the trial on the same tick. A red coach meter counts only if coach time
  // dominates the window.
  const bool safety = w.no_lane_events > 0 || w.rollover_events > 0 || (w.is_coach_window && w.coach_red_events > 0);
  if (safety) return evaluate_canary(tick.t, live, event_lines, true);
  if (w.driving_s >= canary_target_s_) return evaluate_canary(tick.t, live, event_lines, false);
  return {};
}

// Closes an ordinary window, with three outcomes: nothing found, a trial started from the first
// usable candidate row, or an escalation when no row is usable. All three clear the window and
// save the state.
SelfImproveAction SelfImprove::detect_symptoms(double t, std::string_view vehicle_id, const config::LiveTuning& live,
                                               const EventLines& event_lines) {
  const SessionMetrics w = window_;
  const double score = window_score(w);
  if (!persisted_.best_score || *persisted_.best_score > score) persisted_.best_score = score;

  const std::string primary = primary_symptom(w);
  if (primary.empty()) {
    clear_window();
    save_state();
    return {};
  }

  // The rows are tried even when the primary symptom is the no-lane disconnect, so a window that
  // also had a stall can still start a trial for the stall.
  for (const Candidate& row : kCandidates) {
    if (!trigger_holds(row.trigger, w)) continue;
    const auto cooldown = param_cooldown_.find(row.param);
    if (cooldown != param_cooldown_.end() && t < cooldown->second) continue;
    const auto current = tuning_value(live.active, row.param);
    if (!current) continue;
    const double v = *current;
    // A value beyond its bound (set by hand) is left alone like one at the bound.
    if (row.raise ? !(v < row.bound) : !(v > row.bound)) continue;
    // The last step is cut at the bound: curve_brake_gain at 0.30 goes to min(0.33, 0.32) = 0.32,
    // and the test above skips the row from then on.
    const double next = round4(row.raise ? std::min(v + row.step, row.bound) : std::max(v - row.step, row.bound));
    const std::string reason = reason_text(row.trigger, w);

    // Must come before entry(), which stamps the history item with the current generation; the
    // later outcome of the trial then carries the same number.
    persisted_.generation += 1;
    const std::string message = fmt::format("self-improve gen #{}: canary {} {:.4f} -> {:.4f} ({}, score {:.2f})",
                                            persisted_.generation, row.param, v, next, row.symptom, score);
    persisted_.last_action = message;
    persisted_.last_reason = reason;
    SelfImproveHistoryEntry started = entry("STARTED", std::string(row.symptom));
    started.param = std::string(row.param);
    started.prev_value = v;
    started.new_value = next;
    started.baseline_score = score;
    started.vehicle_id = std::string(vehicle_id);
    started.note = reason;
    append_history(std::move(started));
    // Arms the trial before its value is live. The score and curve ratio are taken from the window
    // that showed the symptom, since evaluate_canary needs them as the baseline.
    canary_ = CanaryTrial{std::string(row.param), std::string(row.symptom), std::string(vehicle_id), v, next, score, t,
                          curve_ratio(w)};
    // The trial is scored on its own driving only; leftover events would count against the new
    // value, and a leftover safety event would abort it on the next counted tick.
    clear_window();
    save_state();
    // Live only: the file keeps the previous value until the trial is judged.
    return apply(message, std::string(row.param), next, false, Step::trial_start);
  }

  const std::string severity = primary == "no_lane_disconnect" || w.rollover_events >= 2 ? "high" : "medium";
  const std::string note =
      fmt::format("Inner auto-tuner exhausted bounds/cooldowns for '{}' (score={:.2f})", primary, score);
  // Has to run before clear_window, because enqueue scores and stores window_ itself. False means
  // the symptom is still throttled, and then no notice is returned.
  const bool queued = escalate(primary, severity, vehicle_id, live.active, event_lines, note, t);
  clear_window();
  save_state();
  if (!queued) return {};
  return notice(fmt::format("self-improve: escalated '{}' (score {:.2f}) to outer LLM loop", primary, score));
}

// Closes the running trial as inconclusive, kept or rolled back, tested in that order. The method
// only decides and records; the returned action carries the final value, marked for the file, and
// apply_action puts it in place.
SelfImproveAction SelfImprove::evaluate_canary(double t, const config::LiveTuning& live,
                                               const EventLines& event_lines, bool safety) {
  if (!canary_) return {};
  const CanaryTrial trial = std::move(*canary_);
  // Moving out of an optional leaves it engaged, so the reset is what really ends the trial.
  canary_.reset();
  const SessionMetrics& w = window_;
  const double eval = window_score(w);
  const double base = trial.baseline_score;
  const double ratio = curve_ratio(w);

  SelfImproveHistoryEntry ended = entry("ROLLED_BACK", trial.symptom);
  ended.param = trial.param;
  ended.prev_value = trial.prev_value;
  ended.new_value = trial.new_value;
  ended.baseline_score = base;
  ended.eval_score = eval;
  ended.vehicle_id = trial.vehicle_id;
  // Every outcome starts the cooldown, a kept value included, so the next window moves a different
  // field or waits.
  param_cooldown_[trial.param] = t + kCooldownS;

  const bool curve_symptom =
      trial.symptom == "coach_gmeter_red" || trial.symptom == "recenter_turns" || trial.symptom == "rollover_guard";
  SelfImproveAction result;
  // A curve symptom cannot show up on a straight road, so a good score there proves little. With a
  // baseline curve share of 0.30 the limit is 0.12, and a trial at 0.10 is reverted without
  // judgement. Baselines under 0.15 had too few curves for this comparison and go on to the score.
  // This outcome leaves the symptom's rollback count as it was.
  if (curve_symptom && !safety && w.no_lane_events == 0 && trial.baseline_curve_ratio >= 0.15 &&
      ratio < 0.4 * trial.baseline_curve_ratio) {
    persisted_.rolled_back_count += 1;
    persisted_.last_action =
        fmt::format("self-improve gen #{}: INCONCLUSIVE {} reverted to {:.4f} (road curves {:.0f}% -> {:.0f}%)",
                    persisted_.generation, trial.param, trial.prev_value, 100.0 * trial.baseline_curve_ratio,
                    100.0 * ratio);
    persisted_.last_reason = "Inconclusive canary: road geometry not comparable (straight after curves)";
    ended.note = *persisted_.last_reason;
    append_history(std::move(ended));
    result = apply(*persisted_.last_action, trial.param, trial.prev_value, true, Step::trial_end);
  } else if (!safety && w.no_lane_events == 0 && eval <= std::max(1.15 * base, base + 1.5)) {
    // Kept if the score is no worse than the larger of 15 percent or 1.5 points above the
    // baseline. A baseline of 4 allows up to 5.5, since 4.6 is lower; a baseline of 20 allows up
    // to 23. The fixed margin keeps a near-zero baseline from failing on a single small penalty.
    persisted_.kept_count += 1;
    if (!persisted_.best_score || *persisted_.best_score > eval) persisted_.best_score = eval;
    rollback_counts_.erase(trial.symptom);
    persisted_.last_action = fmt::format("self-improve gen #{}: KEPT {} = {:.4f} (score {:.2f} -> {:.2f})",
                                         persisted_.generation, trial.param, trial.new_value, base, eval);
    persisted_.last_reason = fmt::format("Improved/held driving quality for '{}'", trial.symptom);
    ended.outcome = "KEPT";
    ended.note = "Canary verified; persisted to tuning.json";
    append_history(std::move(ended));
    result = apply(*persisted_.last_action, trial.param, trial.new_value, true, Step::trial_end);
  } else {
    persisted_.rolled_back_count += 1;
    // Counted per symptom, not per field, and erased when a trial for that symptom is kept. The
    // second rollback therefore escalates even if the two trials moved different fields.
    const std::uint32_t rollbacks = ++rollback_counts_[trial.symptom];
    persisted_.last_action = fmt::format("self-improve gen #{}: ROLLBACK {} {:.4f} -> {:.4f} (score {:.2f} -> {:.2f})",
                                         persisted_.generation, trial.param, trial.new_value, trial.prev_value, base,
                                         eval);
    persisted_.last_reason = fmt::format("Regressed during canary ({})", safety ? "safety abort" : "higher penalty");
    ended.note = safety ? "Immediate safety rollback on NO LANE disconnect" : "Canary penalty exceeded baseline; rolled back";
    append_history(std::move(ended));
    if (safety || rollbacks >= 2) {
      // The trial value is still live here, so the queued entry records the tuning that produced
      // the bad window, not the value about to be restored.
      escalate(trial.symptom, "high", trial.vehicle_id, live.active, event_lines,
               fmt::format("Symptom '{}' rolled back {} time(s) (baseline={:.2f}, eval={:.2f})", trial.symptom,
                           rollbacks, base, eval),
               t);
    }
    result = apply(*persisted_.last_action, trial.param, trial.prev_value, true, Step::trial_end);
  }
  clear_window();
  save_state();
  return result;
}

// Ends a trial whose value was replaced from outside. The replacement stays as it is, and neither
// the kept nor the rolled-back counter moves. Requires a running trial, and the caller has already
// released the hold.
SelfImproveAction SelfImprove::void_trial(double t, double live_value) {
  const CanaryTrial trial = std::move(*canary_);
  canary_.reset();
  param_cooldown_[trial.param] = t + kCooldownS;
  persisted_.last_action = fmt::format("self-improve gen #{}: VOID {} trial ({:.4f} tried, {:.4f} live)",
                                       persisted_.generation, trial.param, trial.new_value, live_value);
  persisted_.last_reason = "Trial value replaced outside the tuner; not judged, nothing written";
  clear_window();
  save_state();
  return notice(*persisted_.last_action);
}

namespace {

// True when closing a trial with the very value that is being held off the file, which is the kept
// case. A revert carries the previous value and so does not match.
bool keeps_the_trial_value(const config::LiveTuning& live, const SelfImproveAction& action) {
  return action.step != SelfImproveAction::Step::trial_start && live.unpersisted &&
         live.unpersisted->key == action.param && live.unpersisted->live_value == action.value;
}

}  // namespace

// Works out the file record for an action without changing anything. For a kept value it drops the
// hold on a copy, as apply_action does on the real tuning; with the hold in place the record would
// be built as if the value were still on trial.
util::Result<config::TuningConfig> SelfImprove::record_to_write(const config::LiveTuning& live,
                                                                const SelfImproveAction& action) const {
  if (action.kind != Kind::apply) return util::fail("self-improve action carries no tuning change");
  if (!keeps_the_trial_value(live, action)) return config::patch_file_record(live, action.patch());
  config::LiveTuning released = live;
  released.unpersisted.reset();
  return config::patch_file_record(released, action.patch());
}

// Carries out an action from the tuner. A trial start goes live and sets the hold; closing a trial
// writes the value and clears the hold. A notice is refused because it has no field to change.
util::Result<config::TuningChange> SelfImprove::apply_action(config::LiveTuning& live, const SelfImproveAction& action,
                                                             const config::TuningWrite* served) {
  if (action.kind != Kind::apply) return util::fail("self-improve action carries no tuning change");
  const TickWrites writes(*this);
  const bool trial_start = action.step == Step::trial_start;
  const bool keeps_trial_value = keeps_the_trial_value(live, action);
  // A kept value goes to the file now, so the hold ends before the write.
  if (keeps_trial_value) live.unpersisted.reset();

  // A supplied write is used only for an action that is meant for the file; a live-only trial
  // start ignores it.
  auto applied = served && action.persist ? config::apply_patch(live, action.patch(), *served)
                                          : config::apply_patch(live, action.patch(), action.persist);
  if (!applied && !trial_start && !keeps_trial_value && action.persist) {
    // A revert that cannot be written still has to go live; the file kept the previous value.
    config::log_warn(kSelfImproveTarget, "self-improve: could not write reverted {} to tuning.json: {}", action.param,
                     applied.error().message);
    applied = config::apply_patch(live, action.patch(), false);
  }

  if (!applied) {
    config::log_warn(kSelfImproveTarget, "self-improve: tuning refused {} = {}: {}", action.param,
                     util::format_shortest(action.value), applied.error().message);
    // The trial was armed in detect_symptoms before its value could be tested, so it is taken back
    // here. The cooldown runs from the start of the trial, the only tick time this method has, and
    // keeps the same refused step from being picked in the next window.
    if (trial_start && canary_ && canary_->param == action.param) {
      // Never live, so there is nothing to judge.
      const CanaryTrial trial = std::move(*canary_);
      canary_.reset();
      param_cooldown_[trial.param] = trial.started_at_s + kCooldownS;
      persisted_.last_action = fmt::format("self-improve gen #{}: canary {} not applied ({})", persisted_.generation,
                                           trial.param, applied.error().message);
      persisted_.last_reason = "Tuning refused the trial value; trial not evaluated";
      save_state();
    } else if (!trial_start) {
      persisted_.last_reason = fmt::format("Tuning refused {} = {:.4f}: {}", action.param, action.value,
                                           applied.error().message);
      save_state();
    }
    return util::unexpected(std::move(applied).error());
  }

  // Read back rather than assumed, because the tuning may hold something other than what was asked
  // for. observe_tick compares new_value exactly, so storing the requested number could void the
  // trial on its first tick.
  const double live_value = tuning_value(live.active, action.param).value_or(action.value);
  if (trial_start) {
    if (canary_ && canary_->param == action.param) {
      canary_->new_value = live_value;
      // Records which value the file should keep while the trial value is live.
      live.unpersisted = config::UnpersistedValue{action.param, live_value, canary_->prev_value};
    }
  } else if (live.unpersisted && live.unpersisted->key == action.param) {
    live.unpersisted.reset();
  }
  return applied;
}

// Switching off ends a running trial and puts the old value back, so an unjudged value does not
// stay live with nobody watching it. The restored change is handed to the caller; setting the same
// state again does nothing.
SelfImprove::Switch SelfImprove::set_enabled(bool enabled, config::LiveTuning& live) {
  Switch result;
  if (enabled == persisted_.enabled) return result;
  result.changed = true;
  persisted_.enabled = enabled;
  if (!enabled) {
    result.restored = drop_trial(live);
    clear_window();
  }
  save_state();
  return result;
}

// Forgets counters, cooldowns, throttles and recent history but keeps the on/off choice. The trial
// is dropped first, while canary_ still knows the value to restore. Only the state file is
// rewritten; lines already in the history and queue files are left alone.
std::optional<config::TuningChange> SelfImprove::reset(config::LiveTuning& live) {
  auto restored = drop_trial(live);
  const bool enabled = persisted_.enabled;
  persisted_ = PersistedState{};
  persisted_.enabled = enabled;
  clear_window();
  param_cooldown_.clear();
  rollback_counts_.clear();
  escalation_throttle_.clear();
  recent_history_.clear();
  save_state();
  return restored;
}

std::optional<config::TuningChange> SelfImprove::drop_trial(config::LiveTuning& live) {
  if (!canary_) return std::nullopt;
  const CanaryTrial trial = std::move(*canary_);
  canary_.reset();
  std::optional<config::TuningChange> restored;
  // Restores only if the trial value is still live. If someone has set another value since, that
  // choice stands and just the hold is released.
  if (tuning_value(live.active, trial.param) == trial.new_value) {
    // Live only: the file has held the previous value throughout the trial.
    auto applied = config::apply_patch(live, Json{{trial.param, trial.prev_value}}, false);
    if (applied) {
      restored = std::move(*applied);
      config::log_info(kSelfImproveTarget, "self-improve: trial of {} stopped; {} restored", trial.param,
                       util::format_shortest(trial.prev_value));
    } else {
      config::log_warn(kSelfImproveTarget, "self-improve: could not restore {}: {}", trial.param,
                       applied.error().message);
      return std::nullopt;  // keeps the hold, so the untested value still stays off the file
    }
  }
  release_hold(live);
  return restored;
}

// Lets a symptom through once per throttle period and returns whether it was queued. The period
// runs on tick time and is kept in memory only. The event lines are fetched after this check, so a
// throttled call does not pay for collecting them.
bool SelfImprove::escalate(std::string_view symptom, std::string_view severity, std::string_view vehicle_id,
                           const config::TuningConfig& tuning, const EventLines& event_lines,
                           std::string_view note, double t) {
  const auto it = escalation_throttle_.find(symptom);
  if (it != escalation_throttle_.end() && t < it->second) return false;
  escalation_throttle_[std::string(symptom)] = t + kEscalationThrottleS;
  enqueue(symptom, severity, vehicle_id, tuning, event_lines ? event_lines() : std::vector<std::string>{}, note);
  return true;
}

// Writes one self-contained line about the current window to the queue. Callers must not have
// cleared window_ yet, since both the score and the stored metrics come from it.
void SelfImprove::enqueue(std::string_view symptom, std::string_view severity, std::string_view vehicle_id,
                          const config::TuningConfig& tuning, const std::vector<std::string>& event_lines,
                          std::string_view note) {
  persisted_.escalated_count += 1;
  const std::int64_t utc = utc_now();
  // The running count keeps ids apart when two escalations fall in the same second.
  const std::string episode_id = fmt::format("ep-{}-{}", utc, persisted_.escalated_count);
  const double score = window_score(window_);

  SelfImproveHistoryEntry escalated = entry("ESCALATED", std::string(symptom));
  escalated.utc_epoch_s = utc;
  escalated.baseline_score = score;
  escalated.vehicle_id = std::string(vehicle_id);
  escalated.note = std::string(note);
  // Added before the queue line is built, so the history inside that line already ends with this
  // escalation.
  append_history(std::move(escalated));

  if (folder_) {
    Json history = Json::array();
    for (const SelfImproveHistoryEntry& item : recent_history_) history.push_back(history_json(item));
    Json log = Json::array();
    // Keeps the newest lines. Comparing the sizes before subtracting avoids the wrap-around of
    // unsigned numbers when there are fewer lines than the limit.
    const std::size_t first = event_lines.size() > kQueueLogLines ? event_lines.size() - kQueueLogLines : 0;
    for (std::size_t i = first; i < event_lines.size(); ++i) log.push_back(event_lines[i]);
    Json line = Json::object();
    line["episode_id"] = episode_id;
    line["note"] = std::string(note);
    line["recent_history"] = std::move(history);
    line["recent_log"] = std::move(log);
    line["score_per_km"] = util::json_number(score);
    line["severity"] = std::string(severity);
    line["symptom"] = std::string(symptom);
    line["tuning"] = config::params_to_json(tuning);
    line["utc_epoch_s"] = utc;
    line["vehicle_id"] = vehicle_id.empty() ? vehicle_id_ : std::string(vehicle_id);
    line["window"] = metrics_json(window_);
    files_->ask_line(SelfImproveFiles::File::queue, util::dump_compact(line) + "\n");
  }
  save_state();
}

// Requests pile up in files_ and are served here, unless deferring_ is set, in which case they
// stay queued.
void SelfImprove::write_unless_deferred() {
  if (files_ && !deferring_) files_->serve();
}

void SelfImprove::save_state() {
  if (!files_) return;
  files_->ask_state(persisted_);
  write_unless_deferred();
}

// The file line is formatted before the item is moved into the ring. The ring is filled even
// without a folder, so status_json can still show recent entries; when it is full the oldest entry
// drops out.
void SelfImprove::append_history(SelfImproveHistoryEntry item) {
  if (files_) {
    files_->ask_line(SelfImproveFiles::File::history, history_line(item));
    write_unless_deferred();
  }
  if (recent_history_.size() >= kHistoryRing) recent_history_.pop_front();
  recent_history_.push_back(std::move(item));
}

SelfImproveHistoryEntry SelfImprove::entry(std::string outcome, std::string symptom) const {
  SelfImproveHistoryEntry item;
  item.utc_epoch_s = utc_now();
  item.generation = persisted_.generation;
  item.outcome = std::move(outcome);
  item.symptom = std::move(symptom);
  return item;
}

// Wall-clock seconds for records, unlike the tick time used for cooldowns. A clock set before 1970
// gives 0 instead of a negative stamp.
std::int64_t SelfImprove::utc_now() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

// A snapshot for display that changes nothing. Values that do not exist, such as a best score
// before the first window or paths without a folder, appear as null, so the keys are the same in
// every state.
Json SelfImprove::status_json() const {
  Json status = Json::object();
  status["enabled"] = persisted_.enabled;
  status["mode"] = !persisted_.enabled ? "disabled" : canary_ ? "canary_eval" : "observing";
  status["generation"] = persisted_.generation;
  status["kept_count"] = persisted_.kept_count;
  status["rolled_back_count"] = persisted_.rolled_back_count;
  status["escalated_count"] = persisted_.escalated_count;
  status["best_score"] = persisted_.best_score ? util::json_number(*persisted_.best_score) : Json(nullptr);
  status["current_score"] = util::json_number(window_score(window_));
  status["window_target_s"] = util::json_number(window_target_s_);
  status["canary_target_s"] = util::json_number(canary_target_s_);
  status["window"] = metrics_json(window_);
  if (canary_) {
    status["active_canary"] = Json{
        {"param", canary_->param},
        {"symptom", canary_->symptom},
        {"prev_value", util::json_number(canary_->prev_value)},
        {"new_value", util::json_number(canary_->new_value)},
        {"baseline_score", util::json_number(canary_->baseline_score)},
        {"started_at_s", util::json_number(canary_->started_at_s)},
        {"vehicle_id", canary_->vehicle_id},
        {"baseline_curve_ratio", util::json_number(canary_->baseline_curve_ratio)},
    };
  } else {
    status["active_canary"] = nullptr;
  }
  status["last_action"] = persisted_.last_action ? Json(*persisted_.last_action) : Json(nullptr);
  status["last_reason"] = persisted_.last_reason ? Json(*persisted_.last_reason) : Json(nullptr);
  Json history = Json::array();
  for (const SelfImproveHistoryEntry& item : recent_history_) history.push_back(history_json(item));
  status["recent_history"] = std::move(history);
  Json paths = Json::object();
  paths["state"] = folder_ ? Json(state_file_path(*folder_).string()) : Json(nullptr);
  paths["history"] = folder_ ? Json(history_file_path(*folder_).string()) : Json(nullptr);
  paths["queue"] = folder_ ? Json(queue_file_path(*folder_).string()) : Json(nullptr);
  status["paths"] = std::move(paths);
  return status;
}

}  // namespace drovara::drive
