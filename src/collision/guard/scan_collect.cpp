// Collecting a finished scan and deciding whether it may stand for the path the truck is on now.

#include <cmath>
#include <numbers>

#include "collision/guard/guard_step.hpp"
#include "collision/guard/scan_trigger.hpp"

namespace drovara::collision::guard {

namespace {

// Seconds that must pass between two stored slow-scan reports; a slow scan inside that time is
// still counted.
constexpr double kSlowReportIntervalS = 2.0;

// An open junction lane: navigation rule 0, navigation class 0, 10, 11 or 12, flag clear.
bool collect_open_junction_lane(const native::LaneCurve& lane) {
  // An absent nav_id or nav_class fails here, so a lane without navigation data does not pass as
  // open.
  if (lane.nav_id != std::optional<std::uint32_t>{0} || lane.nav_bit15 || !lane.nav_class) return false;
  const std::uint32_t c = *lane.nav_class;
  return c == 0 || c == 10 || c == 11 || c == 12;
}

// Two absent rig_metadata_seq values match, while an absent and a present one do not.
bool same_rig_session(const ScanKey& a, const ScanKey& b) {
  return a.game_id == b.game_id && a.game_process_id == b.game_process_id && a.session_id == b.session_id &&
         a.rig_metadata_seq == b.rig_metadata_seq;
}

// Compares only the first n curves, so the paths may differ beyond the part the scan covered. The
// size test keeps both indexes in range.
bool same_path_start(const ScanKey& key, const ScanKey& scanned, std::uint64_t n) {
  if (key.curves.size() < n || scanned.curves.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!curve_geometry_close(key.curves[i], scanned.curves[i])) return false;
  }
  return true;
}

// NaN fails both comparisons and so counts as outside.
bool within_unit(double v) { return v >= 0 && v <= 1; }

}  // namespace

// Tries three tests from strict to loose: identical keys, the same covered curves under the same
// shift, then a truck that has advanced one or two curves. The last one has to prove from speed,
// distance and pose that the advance is plausible.
bool scan_still_applies(const ScanKey& key, const ScanKey& scan_key, const CollisionScanRecord& record,
                        const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes, double fraction,
                        double scan_speed, double scan_fraction, double age_s) {
  if (scan_keys_equal(key, scan_key)) return true;
  const std::uint64_t n = record.curves_covered;
  if (n == 0) return false;
  if (!same_rig_session(key, scan_key) || key.shift_key != scan_key.shift_key) return false;
  if (same_path_start(key, scan_key, n)) return true;

  // The truck has moved on to a following curve: only a Clear sweep of a plain road survives it.
  if (!(key.shift == 0) || record.outcome != ScanOutcome::Clear || record.rejoin) return false;
  // Fractions and age feed the distance sums below, so a NaN or out-of-range value has to stop
  // here.
  if (!within_unit(scan_fraction) || !within_unit(fraction) || !(age_s >= 0 && age_s <= kScanLifetimeS)) return false;
  if (!(scope.speed_ms > 0) || lanes.empty() || !(scan_speed > 0)) return false;
  const native::LaneCurve& c0 = lanes.front();
  if (c0.company_entry || c0.junction_run) return false;
  if (!c0.tag.empty() && !collect_open_junction_lane(c0)) return false;
  if (!scope.pos_x || !scope.pos_z || !scope.heading) return false;
  // A result k guarantees k < n and at least n scanned curves, which keeps the indexes below in
  // range.
  const auto k = find_path_advance(key.curves, scan_key.curves, n);
  if (!k) return false;

  // Distance driven since the scan: the rest of the scanned first curve, the whole curves between,
  // and the part done of the current one. With 4 m left of the old curve and a tenth of a 50 m
  // curve done, k = 1 gives 9 m.
  double driven = c0.length * fraction + (1 - scan_fraction) * scan_key.curves[0].length;
  for (std::size_t i = 1; i < *k; ++i) driven += scan_key.curves[i].length;
  const double u = std::max(scope.speed_ms, scan_speed);
  // At 20 m/s and an age of 0.4 s up to 9.35 m is plausible, so the 9 m above pass. A larger
  // figure means the path was matched to the wrong place.
  if (driven > age_s * u + 1.35) return false;
  // The swept length still ahead must cover a speed-dependent reserve. At 20 m/s that is 1 + 7 +
  // 80 = 88 m, so after 9 m driven the scan must have swept at least 97 m.
  if (1 + 0.35 * u + u * u / 5 > record.swept_m - driven) return false;
  const auto at = shm::lane_curve_point(c0.geometry, fraction, 0);
  if (!at) return false;
  if (!(std::hypot(at->x - *scope.pos_x, at->z - *scope.pos_z) <= 0.85)) return false;
  // Heading is in turns: 0 points along -z and 0.25 along -x. The dot product with a unit tangent
  // must reach 0.95, about 18 degrees.
  const double a = 2 * std::numbers::pi * *scope.heading;
  return -std::sin(a) * at->tx - std::cos(a) * at->tz >= 0.95;
}

// Updates the statistics for every output, then either stores the record as the completed scan and
// clears the rejection, or stores a rejection with its reason. A rejection leaves the earlier
// completed scan in place.
void evaluate_scan(GuardState& state, ScanOutput output, double started_at, const ScanKey& job_key,
                   const RigTelemetryScope& job_scope, double job_fraction, const ScanKey& key,
                   const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes, double fraction,
                   double now) {
  GuardScanStats& stats = state.stats;
  stats.total_scans += 1;
  stats.last_scan_ms = output.duration_ms;
  if (output.race_retry) stats.race_retries += 1;
  if (output.slow_report) {
    stats.slow_scans += 1;
    if (now >= state.next_slow_report) {
      state.next_slow_report = now + kSlowReportIntervalS;
      stats.last_slow_scan = std::move(output.slow_report);
    }
  }
  if (output.capture) state.last_capture = std::move(output.capture);

  CollisionScanRecord& record = output.record;
  // Freshness counts from the observation, or from the scan's start when no finite observation
  // time exists; the path and pose tests count from the start.
  const double observed = std::isfinite(record.observed_at) ? record.observed_at : started_at;
  const double age = now - started_at;
  const bool applies = scan_still_applies(key, job_key, record, scope, lanes, fraction, job_scope.speed_ms,
                                          job_fraction, age);
  const double w = std::max(age, 0.0);
  const double speed = std::max(std::max(job_scope.speed_ms, 0.0), scope.speed_ms);
  // Tolerances grow with age: after 0.2 s at 20 m/s the truck may have moved 6.75 m and turned
  // 0.048 of a turn.
  const bool pose_ok = moved_within(position_of(job_scope), position_of(scope), speed, w) &&
                       heading_within(scope.heading, job_scope.heading, 0.09 * w + 0.03);
  const double since = now - observed;
  const bool fresh = since >= 0 && since <= kScanLifetimeS;

  std::string reason;
  if (record.outcome != ScanOutcome::Unavailable) {
    if (applies && fresh && pose_ok) {
      state.completed = CompletedScan{job_scope, std::move(record), job_key, observed, job_fraction, started_at};
      state.rejection.reset();
      return;
    }
    reason = !applies ? "selected path changed during scan"
             : !fresh ? "completed scan expired"
                      : "vehicle moved outside scan tolerance";
  } else {
    reason = record.reason.empty() ? "scan unavailable" : record.reason;
  }
  state.rejection = ScanRejection{clone_scan_key(key), std::move(reason), record.diagnostic, now};
}

void join_scan(GuardState& state, ScanJob job, const ScanKey& key, const RigTelemetryScope& scope,
               std::span<const native::LaneCurve> lanes, double fraction, double now) {
  std::optional<ScanOutput> output;
  {
    // Only the move happens under the job's lock; the evaluation then works on its own copy of the
    // output.
    std::lock_guard lock(job.result->mutex);
    output = std::move(job.result->output);
  }
  // A worker that left no output still yields a record, so the failure goes through evaluate_scan
  // like any other result.
  if (!output) {
    output.emplace();
    output->record = unavailable_record(kWorkerPanicked, job.started_at);
  }
  evaluate_scan(state, std::move(*output), job.started_at, job.key, job.scope, job.fraction, key, scope, lanes,
                fraction, now);
}

}  // namespace drovara::collision::guard
