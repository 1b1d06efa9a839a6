// A verdict acts on the world as it is now: its distance shrinks by the way driven since it was
// seen, and a block stands until a newer scan finds the path clear.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "collision/guard/block_hold.hpp"
#include "guard_fixture.hpp"

namespace drovara::collision::guard {
namespace {

using fixture::guard_scope;

// Each row compares two estimates and expects the larger. In the braked row the places are 5 m
// apart (3 and 4 on the axes) while 1 s at speed 0 gives nothing, so 5 m counts. Without a usable
// place only age times speed is left.
TEST(DistanceDriven, TheLongerOfTheLineBetweenThePlacesAndTheAgeAtTheSpeedNow) {
  struct Case {
    const char* name;
    Position from;
    Position to;
    double age_s;
    double speed_ms;
    double driven_m;
  };
  const double nan = std::nan("");
  // The last row guards the signs: -1 s times -3 m/s would multiply to 3 m, yet 0 is expected, so
  // negative values must not cancel each other out.
  const std::vector<Case> cases = {
      {"cruising: both agree", std::array{0.0, 0.0, 0.0}, std::array{0.0, 0.0, -5.0}, 0.5, 10, 5},
      {"braked to a stop: the places count", std::array{0.0, 0.0, 0.0}, std::array{3.0, 0.0, -4.0}, 1.0, 0, 5},
      {"places unknown: the speed counts", std::nullopt, std::array{0.0, 0.0, -1.0}, 0.5, 10, 5},
      {"a NaN place: the speed counts", std::array{nan, 0.0, 0.0}, std::array{0.0, 0.0, -1.0}, 0.2, 10, 2},
      {"negative age and speed drive nothing", std::array{0.0, 0.0, 0.0}, std::array{0.0, 0.0, 0.0}, -1, -3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(distance_driven(c.from, c.to, c.age_s, c.speed_ms), c.driven_m, 1e-12) << c.name;
  }
}

CollisionScanRecord blocked_at(double distance_m, double observed_at) {
  CollisionScanRecord r;
  r.outcome = ScanOutcome::Blocked;
  r.distance_m = distance_m;
  // The cap for a truck at 10 m/s: 30 m gives sqrt((30 - 4.5) * 5), about 11.3 m/s. At 4.5 m or
  // less the maximum keeps the root from going negative and the cap is 0.
  r.cap_ms = std::sqrt(std::max(distance_m - 1 - 3.5, 0.0) * 5);
  r.object_id = "box";
  r.observed_at = observed_at;
  r.curves_covered = 2;
  // Not zero on purpose of the ageing test below, which expects this to become 0 once the record
  // is aged.
  r.swept_m = 150;
  return r;
}

// Only the time is set: the outcome stays at the record's default, which the table below counts as
// clear, and there is no distance.
CollisionScanRecord clear_at(double observed_at) {
  CollisionScanRecord r;
  r.observed_at = observed_at;
  return r;
}

CollisionScanRecord limited_at(double distance_m, double observed_at) {
  CollisionScanRecord r = fixture::limited_record(distance_m, observed_at);
  r.reason = "collision scan reached its time budget";
  return r;
}

TEST(HoldBlock, ABlockStandsUntilANewerScanSeesClearPastIt) {
  // Kept at 100 s with 30 m to the box, the truck at z = 0 then; now it is at z = -10, 1 s later,
  // at 10 m/s: 10 m driven, 20 m left.
  const KeptBlock kept{blocked_at(30, 99.8), std::array{0.0, 0.0, 0.0}, 100};
  const RigTelemetryScope scope = guard_scope(10, -10);
  struct Case {
    const char* name;
    CollisionScanRecord answer;
    ScanOutcome published;
    std::optional<double> distance_m;
    bool still_kept;
  };
  // Newer means seen after 99.8, when the kept block was seen; a scan of that same moment does not
  // release it. A limited scan is measured against the 20 m left: clear for 12 m leaves the box
  // unseen, clear for 25 m reaches past it. A newer block replaces the old one with its own 18 m,
  // not aged.
  const std::vector<Case> cases = {
      {"the scan is late: placeholder", unavailable_record(kPendingReason, 101), ScanOutcome::Blocked, 20, true},
      {"the scan failed", unavailable_record("scene unavailable or stale", 100.9), ScanOutcome::Blocked, 20, true},
      {"a clear scan seen before the block", clear_at(99.5), ScanOutcome::Blocked, 20, true},
      {"a clear scan of the same observation", clear_at(99.8), ScanOutcome::Blocked, 20, true},
      {"a newer clear scan", clear_at(100.5), ScanOutcome::Clear, std::nullopt, false},
      {"a newer scan clear short of the box", limited_at(12, 100.5), ScanOutcome::Blocked, 20, true},
      {"a newer scan clear past the box", limited_at(25, 100.5), ScanOutcome::Limited, 25, false},
      {"a newer block", blocked_at(18, 100.7), ScanOutcome::Blocked, 18, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockHold h = hold_block(kept, c.answer, scope, 101);
    EXPECT_EQ(h.answer.outcome, c.published);
    EXPECT_EQ(h.answer.distance_m.has_value(), c.distance_m.has_value());
    if (c.distance_m && h.answer.distance_m) {
      EXPECT_NEAR(*h.answer.distance_m, *c.distance_m, 1e-9);
    }
    // This must stop the test on a mismatch: the row for a newer clear scan has no expected
    // distance, and a block wrongly kept there would lead to reading that empty value below.
    ASSERT_EQ(h.kept.has_value(), c.still_kept);
    if (h.kept) {
      // Kept as published, from here and now: the next step ages it from this place.
      EXPECT_NEAR(*h.kept->record.distance_m, *c.distance_m, 1e-9);
      // Were time and place left at 100 s and z = 0, the next step would take the same 10 m off
      // the remaining 20 again.
      EXPECT_EQ(h.kept->at, 101);
      EXPECT_EQ((*h.kept->position)[2], -10);
    }
  }
}

// The cap is worked out anew from the distance left and the speed now, not carried over: the kept
// one is sqrt(1.5 * 5), about 2.7, and at rest 4 m short it becomes sqrt(15), about 3.9. At z = -9
// the way driven exceeds the 6 m, and the distance stops at 0 instead of -3.
TEST(HoldBlock, AKeptBlockIsAgedToAStopAndNeverPastIt) {
  const KeptBlock kept{blocked_at(6, 99.8), std::array{0.0, 0.0, 0.0}, 100};
  struct Case {
    const char* name;
    double z;
    double speed_ms;
    double distance_m;
    double cap_ms;
  };
  const std::vector<Case> cases = {
      // 6 - 2 = 4 m left at rest: sqrt((4 - 1) * 5).
      {"stopped 4 m short", -2, 0, 4, std::sqrt(15.0)},
      {"rolling 2 m/s, 4 m left", -2, 2, 4, std::sqrt((4 - 1 - 0.7) * 5)},
      {"at the box", -6, 0, 0, 0},
      {"past the box", -9, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockHold h = hold_block(kept, unavailable_record(kPendingReason, 100.5), guard_scope(c.speed_ms, c.z), 100.5);
    EXPECT_EQ(h.answer.outcome, ScanOutcome::Blocked);
    EXPECT_NEAR(*h.answer.distance_m, c.distance_m, 1e-9);
    EXPECT_NEAR(*h.answer.cap_ms, c.cap_ms, 1e-9);
    EXPECT_EQ(h.answer.object_id, "box");
    // An aged record serves no path-advance test.
    EXPECT_EQ(h.answer.swept_m, 0);
  }
}

// With nothing kept, a missing answer creates no block. A fresh block is published at its own 40
// m, although it was seen 0.1 s earlier, and is kept with the truck's present place, z = -3, to
// age from.
TEST(HoldBlock, WithoutAKeptBlockTheAnswerPassesAndABlockIsKept) {
  const RigTelemetryScope scope = guard_scope(10, -3);
  const BlockHold pending = hold_block(std::nullopt, unavailable_record(kPendingReason, 100), scope, 100);
  EXPECT_EQ(pending.answer.reason, kPendingReason);
  EXPECT_FALSE(pending.kept);
  const BlockHold blocked = hold_block(std::nullopt, blocked_at(40, 99.9), scope, 100);
  EXPECT_EQ(*blocked.answer.distance_m, 40);
  ASSERT_TRUE(blocked.kept);
  EXPECT_EQ((*blocked.kept->position)[2], -3);
}

}  // namespace
}  // namespace drovara::collision::guard
