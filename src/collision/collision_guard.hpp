#pragma once
// The collision guard as the controller reaches it: the per-tick physical scan of the selected
// lane path, the static-shape preparation around a standing truck, and the rig capture. The
// stand-in scans nothing, so a controller runs without the guard; the real one is
// collision::guard::CollisionGuard.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "collision/guard_tuning.hpp"
#include "collision/telemetry_scope.hpp"
#include "collision/verdict.hpp"
#include "native/lane_record.hpp"
#include "util/json_fwd.hpp"

namespace drovara::collision {

// The slow scan the guard keeps on record.
struct SlowScanRecord {
  double total_ms = 0;
  double rig_ms = 0;
  double scene_ms = 0;
  double sweep_ms = 0;
  double evaluate_ms = 0;
  std::uint64_t shape_count = 0;
  std::uint64_t segment_count = 0;
  std::uint32_t frame = 0;
  ScanOutcome outcome = ScanOutcome::Clear;
  std::optional<std::string> reason;
};

// The guard's scan counters.
struct GuardScanStats {
  std::uint64_t total_scans = 0;
  std::uint64_t slow_scans = 0;
  std::uint64_t race_retries = 0;
  double last_scan_ms = 0;
  std::optional<SlowScanRecord> last_slow_scan;
};

// Runs on the loop thread under the controller state's lock; the scans themselves run on the
// guard's own threads, which the loop never waits for and the guard joins when destroyed.
class CollisionGuard {
 public:
  virtual ~CollisionGuard() = default;
  // The tick's verdict on the path `lanes` (the truck at parameter `t` of the first, the path
  // moved sideways by `shift` m) at loop time `now`. Always a verdict: failures come as
  // Unavailable or Unsupported verdicts with their reason.
  virtual CollisionVerdict physical_scan_step(const RigTelemetryScope& scope,
                                              std::span<const native::LaneCurve> lanes, double t, double now,
                                              double shift) = 0;
  virtual bool scan_in_flight() const = 0;
  // Whether the previous static-shape preparation has ended (true when there was none).
  virtual bool prewarm_finished() const = 0;
  // Starts preparing the static shapes around the scope's position on a thread of its own; the
  // previous one is let go without waiting (and joined once it has ended).
  virtual void start_prewarm(const RigTelemetryScope& scope, double t) = 0;
  // Empties the per-drive scan state; without keep_jobs also drops the pending preparation.
  virtual void reset_drive_scan_state(bool keep_jobs) = 0;
  // The last rig capture with the scan statistics under "diagnostics"; a guard that has made
  // no capture reports "available" false.
  virtual util::Json rig_capture_json() const;
  // The live tuning's support limits, which scans copy at their start.
  virtual void share_tuning(std::shared_ptr<GuardTuningSlot> /*slot*/) {}
};

// Scans nothing: every verdict is the switched-off guard's Unsupported verdict, without a cap.
class NoCollisionGuard final : public CollisionGuard {
 public:
  CollisionVerdict physical_scan_step(const RigTelemetryScope& scope, std::span<const native::LaneCurve> lanes,
                                      double t, double now, double shift) override;
  bool scan_in_flight() const override { return false; }
  bool prewarm_finished() const override { return true; }
  void start_prewarm(const RigTelemetryScope&, double) override {}
  void reset_drive_scan_state(bool) override {}
};

}  // namespace drovara::collision
