#pragma once
// SelfImprove: the online tuner. While the autopilot steers along the GPS route it measures a
// window of driving (SessionMetrics), scores it in penalty points per km, and at the end of a
// 180 s window picks the first fault it can address and tries one bounded step of one tuning
// parameter as a canary trial. After 150 s of canary driving (or at once on a safety event) the
// trial is kept and written to tuning.json, or reverted. What it cannot fix it escalates as an
// episode in self-improve-queue.jsonl for the outer loop.
//
// A trial value is never made permanent untested: while a trial runs, the live tuning holds the
// trial parameter back from tuning.json (LiveTuning::unpersisted), switching the tuner off or
// resetting it puts the previous value back, and a trial whose live value was replaced from
// outside ends void without a write.
//
// No thread and no lock of its own: the owner (the controller state) calls everything with its
// state lock held. Times named t are loop time in seconds.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tuning.hpp"
#include "config/tuning_file.hpp"
#include "drive/self_improve_files.hpp"
#include "platform/clock.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::drive {

// The measurements of one observation or canary window; all zero when cleared.
struct SessionMetrics {
  double driving_s = 0.0;
  double distance_m = 0.0;
  std::uint32_t steer_micro_reversals = 0;
  std::uint32_t recenter_turns = 0;
  double check_lane_stall_s = 0.0;
  double wait_route_s = 0.0;
  std::uint32_t seam_hard_brakes = 0;
  std::uint32_t rollover_events = 0;
  std::uint32_t no_lane_events = 0;
  double max_roll_rad = 0.0;
  double max_speed_ms = 0.0;
  bool is_coach_window = false;
  double coach_s = 0.0;
  double truck_s = 0.0;
  double curve_s = 0.0;
  double curve_limited_s = 0.0;
  double max_lat_accel_mps2 = 0.0;
  std::uint32_t coach_red_events = 0;
  double coach_near_red_s = 0.0;
  double max_coach_gmeter_load = 0.0;

  friend bool operator==(const SessionMetrics&, const SessionMetrics&) = default;
};

// The twenty fields by name.
util::Json metrics_json(const SessionMetrics& window);
// Penalty points per km, rounded to two decimals; distances under 250 m count as 250 m.
double window_score(const SessionMetrics& window);

struct CanaryTrial {
  std::string param;
  std::string symptom;
  std::string vehicle_id;
  double prev_value = 0.0;
  double new_value = 0.0;
  double baseline_score = 0.0;
  double started_at_s = 0.0;
  double baseline_curve_ratio = 0.0;
};

// What the control step hands over once per tick, after it has sent its commands.
struct SelfImproveTick {
  std::optional<double> coach_load;  // G-meter load ratio, 1.0 at the red limit
  std::string status_word;           // GPS drive status word ("GPS STEER", "CHECK LANE", ...)
  std::string vehicle_id;            // the frame's truck_id
  double t = 0.0;
  double dt = 0.05;  // already limited to 0.01..0.25 s
  double speed_ms = 0.0;
  double nav_speed_limit_ms = 0.0;
  double nav_distance_m = 0.0;
  double steering = 0.0;  // -1..1
  double brake = 0.0;     // 0..1
  double roll = 0.0;      // rad
  double lateral_accel = 0.0;  // absolute, m/s^2
  std::optional<std::string> target_reason;
  std::optional<std::uint8_t> coach_zone;  // 2 = red
  bool engaged = false;
  bool gps_drive = false;
  bool paused = false;
  bool is_coach = false;
  bool curve_limited = false;
};

struct SelfImproveAction {
  enum class Kind { none, apply, notice };
  // Which step of a trial an apply belongs to.
  enum class Step { trial_start, trial_end };

  Kind kind = Kind::none;
  std::string message;
  // For apply: the one field and its new value, and whether tuning.json is written.
  std::string param;
  double value = 0.0;
  bool persist = false;
  Step step = Step::trial_start;

  // {param: value}.
  util::Json patch() const;
};

// An apply action whose tuning.json write the loop serves with the state lock released; its
// reply goes back through apply_action under the lock.
struct TuningWriteRequest {
  SelfImproveAction action;
  config::TuningConfig record;  // what goes to the file
  std::filesystem::path path;
};
struct TuningWriteReply {
  SelfImproveAction action;
  config::TuningConfig record;  // what was written
  config::TuningWrite written;
};

class SelfImprove {
 public:
  static constexpr std::size_t kHistoryRing = 24;
  static constexpr std::size_t kQueueLogLines = 20;
  static constexpr double kWindowTargetS = 180.0;
  static constexpr double kCanaryTargetS = 150.0;
  static constexpr double kCooldownS = 600.0;
  static constexpr double kEscalationThrottleS = 120.0;

  // The folder of tuning.json ("." when that path names none); `clock` gives wall time for the
  // records and must outlive the tuner.
  explicit SelfImprove(platform::Clock& clock);
  // An explicit folder, or none: then nothing is read or written.
  SelfImprove(std::optional<std::filesystem::path> folder, platform::Clock& clock);

  // The folder of tuning.json as the tuner uses it.
  static std::filesystem::path default_folder();

  // The event log's lines, asked for only by an escalation, which records them: a copy of the
  // log every tick cost a hundredth of the cycle.
  using EventLines = std::function<std::vector<std::string>()>;

  // The whole per-tick step. The result of an apply goes through apply_action.
  SelfImproveAction observe_tick(const SelfImproveTick& tick, config::LiveTuning& live, const EventLines& event_lines);

  // Puts an apply action live (and on disk when it says so) and keeps the trial's hold on
  // tuning.json right. A refused start ends the trial unevaluated, a refused end is recorded; both
  // are logged as warnings and the error is returned. The caller makes a returned tuning its
  // copy, shares the guard's part, logs the message and pushes it to the event log.
  // With `served`, tuning.json was written already (outside the state lock) with the record
  // record_to_write gave, and `served` is that write's result.
  util::Result<config::TuningChange> apply_action(config::LiveTuning& live, const SelfImproveAction& action,
                                                  const config::TuningWrite* served = nullptr);
  // The record an apply action that persists would write to tuning.json, or its refusal (which
  // apply_action then meets before any write). Nothing changes.
  util::Result<config::TuningConfig> record_to_write(const config::LiveTuning& live,
                                                     const SelfImproveAction& action) const;

  // The trial and escalation steps; normally reached through observe_tick.
  SelfImproveAction detect_symptoms(double t, std::string_view vehicle_id, const config::LiveTuning& live,
                                    const EventLines& event_lines);
  SelfImproveAction evaluate_canary(double t, const config::LiveTuning& live, const EventLines& event_lines,
                                    bool safety);
  bool escalate(std::string_view symptom, std::string_view severity, std::string_view vehicle_id,
                const config::TuningConfig& tuning, const EventLines& event_lines, std::string_view note, double t);
  // Queues an episode unconditionally (also when disabled, as a user-marked problem is).
  void enqueue(std::string_view symptom, std::string_view severity, std::string_view vehicle_id,
               const config::TuningConfig& tuning, const std::vector<std::string>& event_lines,
               std::string_view note);

  // Switches the tuner; true when `enabled` changed (the state file is then saved). Switching off
  // during a trial puts the previous value back live; the returned change, when present, is the
  // new live tuning for the caller to take over.
  struct Switch {
    bool changed = false;
    std::optional<config::TuningChange> restored;
  };
  Switch set_enabled(bool enabled, config::LiveTuning& live);
  // Counters, texts, window, trial, maps and ring back to their start; `enabled` kept; a running
  // trial's previous value put back live as with switching off. The state file is saved.
  std::optional<config::TuningChange> reset(config::LiveTuning& live);

  // Ask for the state file's rewrite and a history line; written at once unless a tick's
  // writes are deferred (below).
  void save_state();
  void append_history(SelfImproveHistoryEntry entry);

  // With `defer`, the writes observe_tick and apply_action ask for (the loop's) wait in files()
  // for the owner to serve with its lock released; every other write still happens at once, and
  // writes all that was asked before it, in order.
  void defer_tick_writes(bool defer) { defer_tick_writes_ = defer; }
  // The writer of the three files; none without a folder.
  const std::shared_ptr<SelfImproveFiles>& files() const { return files_; }

  util::Json status_json() const;

  bool enabled() const { return persisted_.enabled; }
  const PersistedState& persisted() const { return persisted_; }
  const std::optional<CanaryTrial>& canary() const { return canary_; }
  const SessionMetrics& window() const { return window_; }
  const std::deque<SelfImproveHistoryEntry>& recent_history() const { return recent_history_; }
  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  const std::string& vehicle_id() const { return vehicle_id_; }

 private:
  void observe(const SelfImproveTick& tick, double v, double dt);
  SelfImproveAction dispatch(const SelfImproveTick& tick, const config::LiveTuning& live,
                             const EventLines& event_lines);
  // Ends a trial whose value is no longer the live one, without a write.
  SelfImproveAction void_trial(double t, double live_value);
  // Drops the trial and, when its value is still live, puts the previous value back (not written:
  // the file kept it all along).
  std::optional<config::TuningChange> drop_trial(config::LiveTuning& live);
  void clear_window() { window_ = SessionMetrics{}; }
  std::int64_t utc_now() const;
  SelfImproveHistoryEntry entry(std::string outcome, std::string symptom) const;

  // Marks the span of a tick's call in which writes wait for the owner.
  class TickWrites {
   public:
    explicit TickWrites(SelfImprove& si) : si_(si), was_(si.deferring_) { si.deferring_ = was_ || si.defer_tick_writes_; }
    ~TickWrites() { si_.deferring_ = was_; }
    TickWrites(const TickWrites&) = delete;
    TickWrites& operator=(const TickWrites&) = delete;

   private:
    SelfImprove& si_;
    bool was_;
  };
  void write_unless_deferred();

  platform::Clock* clock_;
  std::optional<std::filesystem::path> folder_;
  std::shared_ptr<SelfImproveFiles> files_;
  bool defer_tick_writes_ = false;
  bool deferring_ = false;
  PersistedState persisted_;
  std::optional<double> prev_steer_;
  std::deque<SelfImproveHistoryEntry> recent_history_;
  std::string last_status_word_;
  std::string vehicle_id_;
  std::optional<CanaryTrial> canary_;
  SessionMetrics window_;
  std::map<std::string, double, std::less<>> param_cooldown_;
  std::map<std::string, std::uint32_t, std::less<>> rollback_counts_;
  std::map<std::string, double, std::less<>> escalation_throttle_;
  double window_target_s_ = kWindowTargetS;
  double canary_target_s_ = kCanaryTargetS;
  double coach_red_hold_s_ = 0.0;
  bool seam_latch_ = false;
  bool rollover_latch_ = false;
  bool coach_red_latch_ = false;
  std::int8_t last_reversal_dir_ = 0;
};

}  // namespace drovara::drive
