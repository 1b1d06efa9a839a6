#pragma once
// The collision guard itself: its per-tick step on the loop thread, which never waits for a
// scan; the workers it runs the scans and pre-warms on and joins; and the state the step keeps
// between ticks (the published record, the accepted scan, the last refusal, the statistics).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <limits>

#include "collision/collision_guard.hpp"
#include "collision/guard/block_hold.hpp"
#include "collision/guard/guard_records.hpp"
#include "collision/guard/scan_key.hpp"
#include "collision/guard/scan_trigger.hpp"
#include "collision/guard_tuning.hpp"
#include "util/worker_threads.hpp"

namespace drovara::collision::guard {

// What the guard's threads run: one scan, or one pre-warm. The product's runner reads the game
// (GameScanRunner); tests use runners they hold and release.
class ScanRunner {
 public:
  virtual ~ScanRunner() = default;
  virtual ScanOutput run_scan(GuardShared& shared, const ScanInputs& inputs) = 0;
  virtual void run_prewarm(GuardShared& shared, const RigTelemetryScope& scope, double now) = 0;
};

// Scans the game's memory through `source`, timing the stages on `clock` (both must outlive it).
class GameScanRunner final : public ScanRunner {
 public:
  GameScanRunner(std::shared_ptr<const SceneSource> source, const platform::Clock& clock);
  ScanOutput run_scan(GuardShared& shared, const ScanInputs& inputs) override;
  void run_prewarm(GuardShared& shared, const RigTelemetryScope& scope, double now) override;

 private:
  std::shared_ptr<const SceneSource> source_;
  const platform::Clock& clock_;
};
// The product's runner: the game process opened by pid, the installed build data, the system clock.
std::shared_ptr<ScanRunner> game_scan_runner();

// Where a task's result arrives; the loop reads it once the task has ended.
struct ThreadResultSlot {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;                 // guarded by mutex
  std::optional<ScanOutput> output;   // guarded by mutex; none when the body failed
};

struct ScanJob {
  RigTelemetryScope scope;
  ScanKey key;
  std::shared_ptr<ThreadResultSlot> result;
  double started_at = 0;
  double fraction = 0;
};

struct CompletedScan {
  RigTelemetryScope scope;
  CollisionScanRecord record;
  ScanKey key;
  double observed_at = 0;
  double fraction = 0;
  double started_at = 0;
};

struct ScanRejection {
  ScanKey key;
  std::string reason;
  std::optional<std::string> diagnostic;
  double at = 0;
};

struct StepObservation {
  Position position;
  std::optional<double> heading;
  double time = -std::numeric_limits<double>::infinity();
};

// The guard's memory between steps, touched only by the loop thread.
struct GuardState {
  bool physical = true;
  bool static_mesh = true;
  StepObservation last_step;
  bool reuse = false;
  double reuse_time = 0;
  std::optional<CollisionScanRecord> published;
  std::optional<ScanKey> last_key;
  std::optional<CompletedScan> completed;
  std::optional<capture::RigCapture> last_capture;
  std::optional<ScanRejection> rejection;
  // The block that stands until a newer scan finds the path clear.
  std::optional<KeptBlock> kept_block;
  GuardScanStats stats;
  double next_slow_report = 0;
};

class CollisionGuard final : public collision::CollisionGuard {
 public:
  CollisionGuard(GuardSwitches switches, std::shared_ptr<ScanRunner> runner);
  // Joins a running scan and pre-warm: both are bounded (the scan deadline, the pre-warm budget).
  ~CollisionGuard() override;
  CollisionGuard(const CollisionGuard&) = delete;
  CollisionGuard& operator=(const CollisionGuard&) = delete;

  CollisionScanRecord step(const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes, double fraction,
                           double now, double shift);
  CollisionVerdict physical_scan_step(const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes,
                                      double fraction, double now, double shift) override {
    return step(scope, lanes, fraction, now, shift);
  }
  bool scan_in_flight() const override { return job_.has_value(); }
  bool prewarm_finished() const override;
  void start_prewarm(const RigTelemetryScope& scope, double now) override;
  void reset_drive_scan_state(bool keep_jobs) override;
  util::Json rig_capture_json() const override;
  void share_tuning(std::shared_ptr<GuardTuningSlot> slot) override;

  // Blocks until the pending scan's thread body has ended (not joined: the next step collects
  // it). For tools and tests that drive the guard step by step; the loop never calls it.
  void wait_for_scan_end() const;
  void wait_for_prewarm_end() const;

  const GuardState& state() const { return state_; }
  GuardShared& shared() { return *shared_; }

 private:
  void start_scan(const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes, const ScanKey& key,
                  double fraction, double now, double shift);
  // What decides whether the next scan starts, `applies` telling that this step's answer comes
  // from the finished scan.
  ScanDue next_scan_due(bool applies, const RigTelemetryScope& scope, const Position& position, double now) const;

  GuardState state_;
  std::shared_ptr<GuardShared> shared_;
  std::shared_ptr<ScanRunner> runner_;
  std::optional<ScanJob> job_;
  std::shared_ptr<ThreadResultSlot> prewarm_done_;
  // Last, so it goes first: a scan let go by a reset, or a replaced pre-warm, runs on to its end
  // there, and the workers are joined before the rest of the guard goes.
  util::WorkerThreads workers_;
};

// A record aged by `age_s` at the scope's speed: distance and cap shrink, a rejoin stays capped.
CollisionScanRecord reage_record(CollisionScanRecord record, const RigTelemetryScope& scope, double age_s);
bool is_coach(std::string_view truck_id, bool trailer_connected);

// Evaluates what an ended scan handed back.
void join_scan(GuardState& state, ScanJob job, const ScanKey& key, const RigTelemetryScope& scope,
               std::span<const native::LaneCurve> lanes, double fraction, double now);
// Counts the scan and accepts or refuses it for the current path.
void evaluate_scan(GuardState& state, ScanOutput output, double started_at, const ScanKey& job_key,
                   const RigTelemetryScope& job_scope, double job_fraction, const ScanKey& key,
                   const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes, double fraction,
                   double now);
bool scan_still_applies(const ScanKey& key, const ScanKey& scan_key, const CollisionScanRecord& record,
                        const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes, double fraction,
                        double scan_speed, double scan_fraction, double age_s);

}  // namespace drovara::collision::guard
