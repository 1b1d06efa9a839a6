#pragma once
// When the guard starts its next scan. A finished scan keeps speaking for the path while it still
// applies, aged by the distance driven since (so a standing obstacle's distance stays right), for
// at most half a second. A new scan is started only when its inputs have changed enough to
// matter:
// - there is no finished scan, or the one there is no longer applies (the path changed, it is too
//   old, or the truck left its tolerance);
// - the truck has moved kRescanMovedM or turned kRescanTurns since that scan was taken;
// - it is kRescanAfterS old while moving, kRescanStandingS while standing: what changes in the
//   scene without the truck moving (a vehicle coming, an object placed) is seen that much later
//   at the most;
// - in any case early enough that a scan taking twice as long as the last one still ends before
//   the finished one expires; on a machine so loaded that this leaves no time, the guard scans
//   back to back, as it always did.
// At 90 km/h that is a scan every 5 m (0.2 s) instead of every step that finds the last one
// ended, and 4 a second at town speeds.

namespace drovara::collision::guard {

inline constexpr double kRescanAfterS = 0.25;
inline constexpr double kRescanStandingS = 0.4;
inline constexpr double kRescanMovedM = 5.0;
inline constexpr double kRescanTurns = 0.01;       // of a full turn: 3.6 degrees
inline constexpr double kStandingSpeedMs = 0.5;
inline constexpr double kScanLifetimeS = 0.5;      // how long a finished scan is republished
inline constexpr double kScanTimeCover = 2.0;      // the next scan may take this many times the last

struct ScanDue {
  bool applies = false;     // a finished scan is kept and this step's answer comes from it
  double age_s = 0;         // since that scan observed the scene
  double moved_m = 0;       // planar distance from where it was taken; infinite when unknown
  double turned = 0;        // heading change since, in turns; infinite when unknown
  double speed_ms = 0;      // the truck's speed now
  double last_scan_s = 0;   // how long the last scan took
};

// Whether the next scan starts now.
bool scan_due(const ScanDue& in);

}  // namespace drovara::collision::guard
