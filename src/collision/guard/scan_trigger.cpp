/*
 * Decides whether to scan again from the kept scan's fit, the movement since and its age; the
 * negated comparisons make NaN start a scan.
 */
#include "collision/guard/scan_trigger.hpp"

#include <algorithm>
#include <cmath>

namespace drovara::collision::guard {

bool scan_due(const ScanDue& in) {
  if (!in.applies) return true;
  if (!(in.moved_m < kRescanMovedM) || !(std::abs(in.turned) < kRescanTurns)) return true;
  const double after = in.speed_ms > kStandingSpeedMs ? kRescanAfterS : kRescanStandingS;
  const double last = std::isfinite(in.last_scan_s) ? std::max(in.last_scan_s, 0.0) : kScanLifetimeS;
  // After a 0.1 s scan this is 0.3 s; above 0.25 s it turns negative and a scan is due at once.
  const double in_time = kScanLifetimeS - kScanTimeCover * last;
  return !(in.age_s < std::min(after, in_time));
}

}  // namespace drovara::collision::guard
