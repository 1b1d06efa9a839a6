/*
 * Holds the parts of the guard that run no scan: reading the on/off switches from the environment,
 * the answers of a guard that is off or has no capture, and the JSON form of the scan counters.
 * The statistics writer serves both the unavailable answer here and the full rig capture, so the
 * diagnostics look the same in each.
 */
#include "collision/collision_guard.hpp"

#include "collision/guard_tuning.hpp"
#include "collision/rig_capture_json.hpp"
#include "platform/env.hpp"
#include "util/json.hpp"

namespace drovara::collision {

std::string_view scan_outcome_name(ScanOutcome outcome) {
  switch (outcome) {
    case ScanOutcome::Clear: return "clear";
    case ScanOutcome::Blocked: return "blocked";
    case ScanOutcome::Limited: return "limited";
    case ScanOutcome::Unavailable: return "unavailable";
    case ScanOutcome::Unsupported: return "unsupported";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new outcome lacks a name.
  return "unavailable";
}

GuardSwitches guard_switches_from_env() {
  const auto off = [](const char* name) {
    const auto value = platform::env_var(name);
    // Only the exact text "0" switches a part off; unset, empty or "false" leaves it on.
    return value.has_value() && *value == "0";
  };
  GuardSwitches s;
  s.physical = !off("DROVARA_PHYSICAL_GUARD");
  // The mesh part depends on the physical part: with DROVARA_PHYSICAL_GUARD at "0" both are off,
  // whatever the second variable says.
  s.static_mesh = s.physical && !off("DROVARA_STATIC_MESH_GUARD");
  return s;
}

util::Json CollisionGuard::rig_capture_json() const { return capture::unavailable_capture_json(GuardScanStats{}); }

CollisionVerdict NoCollisionGuard::physical_scan_step(const RigTelemetryScope&, std::span<const native::LaneCurve>,
                                                      double, double, double) {
  // The answer of a guard whose physical part is off: no cap, so the path is not held for it.
  CollisionVerdict v;
  v.outcome = ScanOutcome::Unsupported;
  v.reason = "live static mesh scan disabled";
  return v;
}

namespace capture {

util::Json scan_stats_json(const GuardScanStats& stats) {
  util::Json j = util::Json::object();
  j["total_scans"] = stats.total_scans;
  j["slow_scans"] = stats.slow_scans;
  j["race_retries"] = stats.race_retries;
  j["last_scan_ms"] = util::json_number(stats.last_scan_ms);
  // The key is written in both branches, as null while no slow scan is on record, so readers can
  // rely on its presence.
  if (stats.last_slow_scan) {
    const SlowScanRecord& s = *stats.last_slow_scan;
    util::Json slow = util::Json::object();
    slow["total_ms"] = util::json_number(s.total_ms);
    slow["rig_ms"] = util::json_number(s.rig_ms);
    slow["scene_ms"] = util::json_number(s.scene_ms);
    slow["sweep_ms"] = util::json_number(s.sweep_ms);
    slow["evaluate_ms"] = util::json_number(s.evaluate_ms);
    slow["shape_count"] = s.shape_count;
    slow["segment_count"] = s.segment_count;
    slow["frame"] = s.frame;
    slow["status"] = std::string(scan_outcome_name(s.outcome));
    slow["reason"] = s.reason ? util::Json(*s.reason) : util::Json(nullptr);
    j["last_slow_scan"] = std::move(slow);
  } else {
    j["last_slow_scan"] = nullptr;
  }
  return j;
}

util::Json unavailable_capture_json(const GuardScanStats& stats) {
  util::Json j = util::Json::object();
  j["available"] = false;
  j["diagnostics"] = scan_stats_json(stats);
  return j;
}

}  // namespace capture
}  // namespace drovara::collision
