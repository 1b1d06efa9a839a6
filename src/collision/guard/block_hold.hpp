#pragma once
// Verdicts act on the world as it is now. A verdict was observed some time ago, at another place:
// its distances shrink by what the truck has driven since. And a block the guard has seen stands
// until a newer scan looks at the path again and finds it clear: a scan that runs late, fails or
// is refused is no news about the obstacle, so it never releases the stop.

#include <optional>

#include "collision/guard/guard_records.hpp"
#include "collision/guard/scan_key.hpp"

namespace drovara::collision::guard {

// The distance driven between two observations: at least the straight line between the two
// places (a truck that braked hard covered it all the same) and at least the age at the present
// speed. Either position absent: the age at that speed alone.
double distance_driven(const Position& from, const Position& to, double age_s, double speed_ms);

// The record with its distance shortened by `driven_m` (never below 0) and its cap made again for
// that distance at the scope's speed; the rejoin cap as `reage_record` keeps it.
CollisionScanRecord age_by_distance(CollisionScanRecord record, const RigTelemetryScope& scope, double driven_m);

// The last block the guard published, as it stood where and when it was published.
struct KeptBlock {
  CollisionScanRecord record;  // Blocked, its distance as of `at`
  Position position;           // the truck's place at `at`
  double at = 0;               // loop time, s
};

struct BlockHold {
  CollisionScanRecord answer;     // what the guard publishes
  std::optional<KeptBlock> kept;  // the block that stands after this step
};

// What a step publishes, given its own answer, the block kept from earlier steps and the truck's
// place and speed now:
// - a Blocked answer is published and becomes the kept block;
// - a Clear answer observed after the kept block releases it;
// - a Limited answer observed after the kept block releases it when it saw clear past the
//   block's place; short of it, the block stands;
// - anything else (Unavailable, a refused or expired scan, a verdict observed before the block)
//   publishes the kept block, aged by the distance driven since it was kept.
BlockHold hold_block(const std::optional<KeptBlock>& kept, CollisionScanRecord answer,
                     const RigTelemetryScope& scope, double now);

}  // namespace drovara::collision::guard
