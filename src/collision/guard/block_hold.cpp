#include "collision/guard/block_hold.hpp"

#include <algorithm>
#include <cmath>

#include "collision/guard/guard_step.hpp"

namespace drovara::collision::guard {

namespace {

// Two observations this close in time are the same one.
constexpr double kSameObservationS = 1e-6;

bool observed_after(const CollisionScanRecord& answer, const KeptBlock& kept) {
  return std::isfinite(answer.observed_at) && answer.observed_at > kept.record.observed_at + kSameObservationS;
}

}  // namespace

double distance_driven(const Position& from, const Position& to, double age_s, double speed_ms) {
  const double by_speed = std::max(age_s, 0.0) * std::max(speed_ms, 0.0);
  if (!from || !to) return by_speed;
  const double dx = (*to)[0] - (*from)[0], dy = (*to)[1] - (*from)[1], dz = (*to)[2] - (*from)[2];
  const double chord = std::sqrt(dx * dx + dy * dy + dz * dz);
  // A NaN place says nothing: the speed's figure stands.
  return std::isfinite(chord) ? std::max(chord, by_speed) : by_speed;
}

CollisionScanRecord age_by_distance(CollisionScanRecord record, const RigTelemetryScope& scope, double driven_m) {
  // The same rules as the ageing by time, with the distance driven in place of age times speed.
  RigTelemetryScope at_rest = scope;
  at_rest.speed_ms = 0;
  const double v = std::max(scope.speed_ms, 0.0);
  const double distance = record.distance_m.value_or(0);
  if (record.distance_m) record.distance_m = std::max(distance - std::max(driven_m, 0.0), 0.0);
  // At rest and age 0 the time rule changes no distance; only the cap follows the speed below.
  record = reage_record(std::move(record), at_rest, 0);
  if (record.distance_m) {
    const double cap = std::sqrt(std::max(*record.distance_m - 1 - 0.35 * v, 0.0) * 5);
    record.cap_ms = std::min(cap, record.cap_ms.value_or(cap));
  }
  return record;
}

BlockHold hold_block(const std::optional<KeptBlock>& kept, CollisionScanRecord answer,
                     const RigTelemetryScope& scope, double now) {
  const Position here = position_of(scope);
  if (answer.outcome == ScanOutcome::Blocked) {
    KeptBlock next{answer, here, now};
    return {std::move(answer), std::move(next)};
  }
  if (!kept) return {std::move(answer), std::nullopt};
  const double driven = distance_driven(kept->position, here, now - kept->at, scope.speed_ms);
  CollisionScanRecord block = age_by_distance(clone_scan_record(kept->record), scope, driven);
  if (observed_after(answer, *kept)) {
    if (answer.outcome == ScanOutcome::Clear) return {std::move(answer), std::nullopt};
    if (answer.outcome == ScanOutcome::Limited && answer.distance_m && block.distance_m &&
        *answer.distance_m >= *block.distance_m) {
      return {std::move(answer), std::nullopt};
    }
  }
  KeptBlock next{block, here, now};
  return {std::move(block), std::move(next)};
}

}  // namespace drovara::collision::guard
