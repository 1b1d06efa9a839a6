/*
 * Answers the loop's tick with a collision record while scans run on worker threads. A step
 * repeats the published record if little has changed; otherwise it collects an ended job, checks
 * whether the accepted scan still applies, starts the next scan when one is due, and passes the
 * answer through the kept block before publishing it. Workers share GuardShared and their result
 * slot with the loop, while state_ and job_ belong to the loop thread and need no lock. A scan's
 * output therefore reaches state_ in a later step, through join_scan.
 */
#include "collision/guard/guard_step.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "collision/guard/guard_scan.hpp"
#include "collision/guard/scan_trigger.hpp"
#include "collision/rig_capture_json.hpp"
#include "config/logging.hpp"
#include "native/game_build.hpp"
#include "platform/thread_name.hpp"
#include "util/json.hpp"

namespace drovara::collision::guard {

namespace {

constexpr char kGuardLogTarget[] = "drovara_collision::guard";
constexpr double kFastReuseStepS = 0.1;
// Bound to the scan lifetime, so that reuse of a record, an accepted scan and a noted rejection
// all expire at the same age.
constexpr double kRepublishS = kScanLifetimeS;
// Dividing by 3.6 turns km/h into m/s: 22 becomes about 6.11, and the 5 below about 1.39.
constexpr double kCoachRejoinCapMs = 22.0 / 3.6;
constexpr double kRigRejoinCapMs = 5.0 / 3.6;
// A mask, not a bit index: 8 is the fourth bit.
constexpr std::uint32_t kRigMetadataBit = 8;

CollisionScanRecord unsupported_record(const char* reason) {
  CollisionScanRecord r;
  r.outcome = ScanOutcome::Unsupported;
  r.reason = reason;
  return r;
}

// Both ends count as inside. A negative age, from a time that ran backwards, is outside.
bool within_age(double age, double limit) { return age >= 0 && age <= limit; }

// Runs a thread body, handing its end to `slot` whatever happens: the thread never ends the
// process, and the loop learns of a failed body as a missing result.
template <class Body>
void run_guarded(const char* name, const std::shared_ptr<ThreadResultSlot>& slot, Body&& body) {
  platform::set_current_thread_name(name);
  std::optional<ScanOutput> output;
  try {
    output = body();
  } catch (const std::exception& e) {
    config::log_error(kGuardLogTarget, "{} ended by an error: {}", name, e.what());
  } catch (...) {
    config::log_error(kGuardLogTarget, "{} ended by an unknown error", name);
  }
  {
    // Output and ended flag change under one lock, so whoever sees the flag set also finds the
    // output.
    std::lock_guard lock(slot->mutex);
    slot->output = std::move(output);
    slot->ended = true;
  }
  slot->ended_cv.notify_all();
}

bool slot_ended(const std::shared_ptr<ThreadResultSlot>& slot) {
  // No slot means nothing is running, so a guard that has not started a pre-warm counts it as
  // finished.
  if (!slot) return true;
  std::lock_guard lock(slot->mutex);
  return slot->ended;
}

void wait_slot(const std::shared_ptr<ThreadResultSlot>& slot) {
  if (!slot) return;
  std::unique_lock lock(slot->mutex);
  // The condition is checked before sleeping, so a body that ended earlier does not leave the
  // caller waiting.
  slot->ended_cv.wait(lock, [&] { return slot->ended; });
}

}  // namespace

CollisionScanRecord unavailable_record(std::string reason, double observed_at) {
  CollisionScanRecord r;
  r.outcome = ScanOutcome::Unavailable;
  // An explicit 0, because an empty cap would be read as no limit in reage_record.
  r.cap_ms = 0.0;
  r.reason = std::move(reason);
  r.observed_at = observed_at;
  return r;
}

bool is_coach(std::string_view truck_id, bool trailer_connected) {
  if (trailer_connected) return false;
  std::string lower(truck_id);
  // Going through unsigned char keeps negative values out of tolower, and bytes from 0x80 up stay
  // as they are, so UTF-8 text is not damaged.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  for (const char* word : {"9700", "coach", "bus", "tourrider", "lion_coach", "irizar", "setra", "travego",
                           "tourismo"}) {
    // The word may stand anywhere in the id: "city_bus_2" matches "bus".
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

CollisionScanRecord reage_record(CollisionScanRecord record, const RigTelemetryScope& scope, double age_s) {
  const double v = std::max(scope.speed_ms, 0.0);
  // The truck has moved on since the scan, so an aged record no longer claims any coverage.
  record.curves_covered = 0;
  record.swept_m = 0;
  if (record.distance_m) {
    const double d = std::max(*record.distance_m - age_s * v, 0.0);
    record.distance_m = d;
    // At 20 m/s, a distance of 50 aged by 0.1 s becomes 48; less 1 and 0.35 * 20 that leaves 40,
    // and the cap is sqrt(200), about 14.1. From 8 m down, the cap is 0 at that speed.
    record.cap_ms = std::sqrt(std::max(d - 1 - 0.35 * v, 0.0) * 5);
  }
  if (record.rejoin) {
    const double limit = is_coach(scope.truck_id, scope.trailer_connected) ? kCoachRejoinCapMs : kRigRejoinCapMs;
    // An absent cap counts as infinity here, so the rejoin limit itself becomes the cap.
    record.cap_ms = std::min(record.cap_ms.value_or(std::numeric_limits<double>::infinity()), limit);
  }
  return record;
}

GameScanRunner::GameScanRunner(std::shared_ptr<const SceneSource> source, const platform::Clock& clock)
    : source_(std::move(source)), clock_(clock) {}

ScanOutput GameScanRunner::run_scan(GuardShared& shared, const ScanInputs& inputs) {
  return scan(shared, *source_, inputs, clock_);
}

void GameScanRunner::run_prewarm(GuardShared& shared, const RigTelemetryScope& scope, double now) {
  prewarm(shared, *source_, scope, now, clock_);
}

std::shared_ptr<ScanRunner> game_scan_runner() {
  auto source = std::make_shared<GameSceneSource>(game_process_opener(), native::installed_game_builds());
  return std::make_shared<GameScanRunner>(std::move(source), platform::system_clock());
}

CollisionGuard::CollisionGuard(GuardSwitches switches, std::shared_ptr<ScanRunner> runner)
    : shared_(std::make_shared<GuardShared>(switches.static_mesh)), runner_(std::move(runner)) {
  state_.physical = switches.physical;
  state_.static_mesh = switches.static_mesh;
}

CollisionGuard::~CollisionGuard() = default;

void CollisionGuard::share_tuning(std::shared_ptr<GuardTuningSlot> slot) {
  // Replaces the pointer without a lock, so it must be called while no worker is running. A null
  // slot leaves the present one in place.
  if (slot) shared_->tuning = std::move(slot);
}

CollisionScanRecord CollisionGuard::step(const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes,
                                         double fraction, double now, double shift) {
  // These three refusals return before any state changes, so the kept block and the last step stay
  // as they were.
  if (!state_.physical) return unsupported_record("live static mesh scan disabled");
  if (scope.game_id != "eut2") return unsupported_record("native scene layout unavailable for this game");
  if ((scope.capabilities & kRigMetadataBit) == 0) return unsupported_record("native rig metadata upgrade required");

  const ScanKey key = scan_key(scope, lanes, shift);
  // The last time starts at minus infinity, so the first step gets an infinite age and cannot take
  // the quick way out below.
  const double a = now - state_.last_step.time;
  const Position position = position_of(scope);
  const bool moved_ok =
      !state_.last_step.position || moved_within(position, state_.last_step.position, std::max(scope.speed_ms, 0.0), a);
  const bool heading_ok = heading_within(scope.heading, state_.last_step.heading, 0.09 * std::max(a, 0.0) + 0.03);

  // Leaves state_ untouched, so the age keeps counting from the last full step and a full one
  // follows within 0.1 s of it. Pending records are excluded, so an ended scan is collected
  // without delay.
  if (state_.published && state_.published->reason != kPendingReason &&
      (!state_.reuse || within_age(now - state_.reuse_time, kRepublishS)) && moved_ok && heading_ok &&
      state_.last_key && scan_keys_equal(*state_.last_key, key) && a >= 0 && a < kFastReuseStepS) {
    return reage_record(clone_scan_record(*state_.published), scope, a);
  }

  if (job_ && slot_ended(job_->result)) {
    // Moved out and cleared first, so that this same step can already start the next scan. The
    // current key goes along because the path may have changed while the scan ran.
    ScanJob job = std::move(*job_);
    job_.reset();
    join_scan(state_, std::move(job), key, scope, lanes, fraction, now);
  }
  std::optional<CollisionScanRecord> answer;
  if (state_.completed) {
    const CompletedScan& c = *state_.completed;
    const double g = now - c.observed_at;
    const double speed = std::max(std::max(c.scope.speed_ms, 0.0), scope.speed_ms);
    if (scan_still_applies(key, c.key, c.record, scope, lanes, fraction, c.scope.speed_ms, c.fraction,
                           now - c.started_at) &&
        within_age(g, kRepublishS) && moved_within(position_of(c.scope), position, speed, g) &&
        heading_within(scope.heading, c.scope.heading, 0.09 * std::max(g, 0.0) + 0.03)) {
      state_.reuse = true;
      // Set to the time of observation, not of this step, so that repeating the record cannot
      // stretch its life.
      state_.reuse_time = c.observed_at;
      // From where the scan began: the truck was there or behind the place the sweep starts at.
      answer = age_by_distance(clone_scan_record(c.record), scope,
                               distance_driven(position_of(c.scope), position, g, scope.speed_ms));
    }
  }
  // One job at a time, and none while a watched pre-warm is running. The answer for this tick is
  // already settled and does not wait for the new scan.
  if (!job_ && prewarm_finished() && scan_due(next_scan_due(answer.has_value(), scope, position, now))) {
    start_scan(scope, lanes, key, fraction, now, shift);
  }
  if (!answer) {
    state_.reuse = false;
    answer = unavailable_record(kPendingReason, now);
    const auto& r = state_.rejection;
    // The last refusal explains the pending answer only if it concerned this very path and is
    // recent.
    if (r && scan_keys_equal(r->key, key) && within_age(now - r->at, kRepublishS)) {
      answer->last_rejection = r->reason;
      if (r->diagnostic) answer->scan_diagnostic = r->diagnostic;
    }
  }
  // Comes after both kinds of answer, so a kept block can outlast a pending scan. What is
  // published is the held result, which the quick way out then repeats.
  BlockHold held = hold_block(state_.kept_block, std::move(*answer), scope, now);
  answer = std::move(held.answer);
  state_.kept_block = std::move(held.kept);
  state_.last_key = clone_scan_key(key);
  state_.published = clone_scan_record(*answer);
  state_.last_step = {position, scope.heading, now};
  return *answer;
}

ScanDue CollisionGuard::next_scan_due(bool applies, const RigTelemetryScope& scope, const Position& position,
                                      double now) const {
  // A missing position or heading counts as an infinite change, not as standing still.
  constexpr double kUnknown = std::numeric_limits<double>::infinity();
  ScanDue due;
  due.applies = applies && state_.completed.has_value();
  due.speed_ms = scope.speed_ms;
  due.last_scan_s = state_.stats.last_scan_ms / 1000.0;
  if (!due.applies) return due;
  const CompletedScan& c = *state_.completed;
  due.age_s = now - c.observed_at;
  const Position taken = position_of(c.scope);
  // Measured on x and z alone, leaving height out: 3 along one and 4 along the other make 5.
  due.moved_m = taken && position ? std::hypot((*position)[0] - (*taken)[0], (*position)[2] - (*taken)[2]) : kUnknown;
  due.turned = scope.heading && c.scope.heading ? heading_difference(*scope.heading, *c.scope.heading) : kUnknown;
  return due;
}

void CollisionGuard::start_scan(const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes,
                                const ScanKey& key, double fraction, double now, double shift) {
  // The lanes are copied because the span belongs to the caller, while the worker runs on after
  // this call returns.
  ScanInputs inputs{scope, {lanes.begin(), lanes.end()}, clone_scan_key(key), fraction, now, shift,
                    state_.static_mesh};
  auto slot = std::make_shared<ThreadResultSlot>();
  // A failure to make a worker propagates: the loop treats it as fatal to the tick.
  workers_.run([shared = shared_, runner = runner_, slot, inputs = std::move(inputs)]() {
    run_guarded("collision-scan", slot, [&] { return runner->run_scan(*shared, inputs); });
  });
  // Set after the worker was made, so a failure there leaves no job that could never end.
  job_ = ScanJob{scope, clone_scan_key(key), std::move(slot), now, fraction};
}

bool CollisionGuard::prewarm_finished() const { return slot_ended(prewarm_done_); }

void CollisionGuard::start_prewarm(const RigTelemetryScope& scope, double now) {
  // A pre-warm still running is replaced: it runs on to its end, unwatched.
  auto slot = std::make_shared<ThreadResultSlot>();
  workers_.run([shared = shared_, runner = runner_, slot, scope, now]() {
    run_guarded("collision-prewarm", slot, [&]() -> std::optional<ScanOutput> {
      runner->run_prewarm(*shared, scope, now);
      // An empty output just marks a normal end; of this slot the guard reads the ended flag
      // alone.
      return ScanOutput{};
    });
  });
  prewarm_done_ = std::move(slot);
}

void CollisionGuard::reset_drive_scan_state(bool keep_jobs) {
  // A running scan is let go (its result is no longer wanted); it runs on to its end.
  job_.reset();
  // keep_jobs spares the pre-warm only; a running scan is let go either way.
  if (!keep_jobs) prewarm_done_.reset();
  state_.last_step = {};
  state_.reuse = false;
  state_.reuse_time = 0;
  state_.published.reset();
  state_.last_key.reset();
  state_.completed.reset();
  state_.rejection.reset();
  // The switches, the statistics and the last capture survive a reset, so rig_capture_json can
  // still show them.
  state_.kept_block.reset();
}

util::Json CollisionGuard::rig_capture_json() const {
  return capture::rig_capture_json(state_.last_capture ? &*state_.last_capture : nullptr, state_.stats);
}

void CollisionGuard::wait_for_scan_end() const {
  // Returns at once if no job is pending.
  if (job_) wait_slot(job_->result);
}

void CollisionGuard::wait_for_prewarm_end() const { wait_slot(prewarm_done_); }

}  // namespace drovara::collision::guard
