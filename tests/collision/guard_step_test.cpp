// The guard step on the loop thread: placeholder, fast reuse, republishing and re-ageing, and
// what a finished scan is accepted or refused for.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "guard_fixture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::collision::guard {
namespace {

using fixture::GatedRunner;
using fixture::guard_road;
using fixture::guard_scope;
using fixture::limited_record;

// A guard on a gated runner, with the road that its steps use. The runner is declared before the
// guard because members are initialised in declaration order and the guard's initialiser takes it.
// Both hold the runner, so a test can change its answer or close its gate while the guard is using
// it.
struct StepRig {
  std::shared_ptr<GatedRunner> runner = std::make_shared<GatedRunner>();
  CollisionGuard guard{GuardSwitches{}, runner};
  std::vector<native::LaneCurve> road = guard_road();
  // Held scans are let go before the guard joins them.
  ~StepRig() { runner->set_open(true); }

  // Time, truck and shift come from the test, so ages and distances are exact and do not depend on
  // how fast the test runs.
  CollisionScanRecord step(double now, const RigTelemetryScope& scope, double shift = 0) {
    return guard.step(scope, road, 0.0, now, shift);
  }
  // The step after the pending scan's body has ended: it collects it.
  CollisionScanRecord step_after_scan(double now, const RigTelemetryScope& scope, double shift = 0) {
    // The gate must be open by now. The test's own thread is the one that opens it, so waiting
    // here for a held scan would not return.
    guard.wait_for_scan_end();
    return step(now, scope, shift);
  }
};

TEST(GuardStep, UnsupportedTextsInOrderAndTheGuardUntouched) {
  struct Case {
    const char* name;
    bool physical;
    const char* game;
    std::uint32_t capabilities;
    const char* reason;
  };
  // Each case repairs only the fault that the case before it reported. The first one also has the
  // wrong game and no capabilities, yet must report the switch, and this fixes the order of the
  // checks.
  const std::vector<Case> cases = {
      {"switched off", false, "ats", 0, "live static mesh scan disabled"},
      {"other game", true, "ats", 0, "native scene layout unavailable for this game"},
      {"no rig metadata", true, "eut2", 0, "native rig metadata upgrade required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<GatedRunner>();
    CollisionGuard guard(GuardSwitches{c.physical, c.physical}, runner);
    RigTelemetryScope scope = guard_scope();
    scope.game_id = c.game;
    scope.capabilities = c.capabilities;
    const auto road = guard_road();
    const CollisionScanRecord r = guard.step(scope, road, 0, 100, 0);
    EXPECT_EQ(r.outcome, ScanOutcome::Unsupported);
    EXPECT_EQ(r.reason, c.reason);
    // Unsupported sets no cap at all, unlike the placeholder, whose cap of 0 holds the truck.
    EXPECT_FALSE(r.cap_ms);
    // Minus infinity makes the record older than any age limit, so it cannot pass for a recent
    // observation.
    EXPECT_EQ(r.observed_at, -test::kInf);
    EXPECT_FALSE(guard.scan_in_flight());
    EXPECT_FALSE(guard.state().published);
  }
}

// The scan runs on another thread and its result is taken only by a later step, so the first step
// has nothing but the placeholder to return, even with the gate open and the answer ready.
TEST(GuardStep, FirstStepHoldsWithThePlaceholderAndStartsAScan) {
  StepRig rig;
  rig.runner->answer_record(limited_record(30, 100));
  const CollisionScanRecord r = rig.step(100, guard_scope());
  EXPECT_EQ(r.outcome, ScanOutcome::Unavailable);
  EXPECT_EQ(r.reason, kPendingReason);
  EXPECT_EQ(r.cap_ms, 0.0);
  EXPECT_EQ(r.observed_at, 100);
  EXPECT_TRUE(rig.guard.scan_in_flight());
  // The runner stores the inputs before it counts the scan as started, both under its mutex.
  // Waiting for the count makes it valid to read inputs[0] from this thread.
  rig.runner->wait_scans_started(1);
  EXPECT_EQ(rig.runner->inputs[0].now, 100);
  EXPECT_EQ(rig.runner->inputs[0].lanes.size(), rig.road.size());

  // 0.05 s later the placeholder is not reused: a full step, which collects the ended scan.
  const CollisionScanRecord second = rig.step_after_scan(100.05, guard_scope());
  EXPECT_EQ(rig.guard.state().stats.total_scans, 1u);
  EXPECT_EQ(second.outcome, ScanOutcome::Limited);
}

TEST(GuardStep, AcceptedScanIsRepublishedAgedThenFastReusedWithoutNewScan) {
  StepRig rig;
  rig.runner->answer_record(limited_record(30, 100));
  rig.step(100, guard_scope(10));
  const CollisionScanRecord republished = rig.step_after_scan(100.05, guard_scope(10));
  ASSERT_EQ(republished.outcome, ScanOutcome::Limited);
  // The truck's z stays at 0 in this test, so the distance is aged by time and speed: 0.05 s at 10
  // m/s takes 0.5 m off and leaves 29.5 m.
  EXPECT_NEAR(*republished.distance_m, 30 - 0.05 * 10, 1e-9);
  EXPECT_EQ(republished.curves_covered, 0u);  // re-aged: no path-advance test on it
  ASSERT_TRUE(rig.guard.state().completed);

  // The accepted scan is 0.05 s old and the truck has moved 0.5 m: no new scan yet.
  EXPECT_FALSE(rig.guard.scan_in_flight());
  // 0.05 s after that full step: the published record aged by the step age, nothing collected.
  const CollisionScanRecord reused = rig.step(100.1, guard_scope(10));
  // The reuse starts from the published 29.5 m and takes off another 0.5 m for the 0.05 s since
  // that step, which leaves 29 m. The unchanged counters show that no scan was collected or
  // started on the way.
  EXPECT_NEAR(*reused.distance_m, 30 - 0.05 * 10 - 0.05 * 10, 1e-9);
  EXPECT_EQ(rig.guard.state().stats.total_scans, 1u);
  EXPECT_EQ(rig.runner->scans_started(), 1);
}

// The next scan starts once the accepted one is old enough or the truck has moved far enough
// from where it was taken; until then the steps republish it, aged by the distance driven.
TEST(GuardStep, TheNextScanStartsWhenTheLastOneIsOldOrTheTruckHasMovedOn) {
  struct Case {
    const char* name;
    double now;
    double speed;
    double z;  // the truck's place; the scan was taken at 0, the path runs toward -z
    bool scans;  // a new scan is started
  };
  // The cases close in on each limit while the other stays unmet: an age of 0.2 s is too young and
  // 0.25 s is enough at only 2.5 m, and 4.5 m is too short and 5 m is enough at only 0.15 s.
  const std::vector<Case> cases = {
      {"0.2 s later, 2 m on", 100.2, 10, -2, false},
      {"0.25 s later", 100.25, 10, -2.5, true},
      {"0.15 s later but 4.5 m on", 100.15, 30, -4.5, false},
      {"0.15 s later but 5 m on", 100.15, 30, -5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRig rig;
    rig.runner->answer_record(limited_record(60, 100));
    rig.step(100, guard_scope(c.speed));
    // Collecting at 100.01 leaves at least 0.14 s before the next step. A step only 0.05 s after a
    // full one may just reuse the published record, and would then start no scan whatever the age
    // or the distance.
    ASSERT_EQ(rig.step_after_scan(100.01, guard_scope(c.speed)).outcome, ScanOutcome::Limited);
    EXPECT_FALSE(rig.guard.scan_in_flight());
    const CollisionScanRecord r = rig.step(c.now, guard_scope(c.speed, c.z));
    // Starting a scan does not interrupt the answer: the step that starts it still returns the
    // accepted record, aged.
    EXPECT_EQ(r.outcome, ScanOutcome::Limited);
    EXPECT_EQ(rig.guard.scan_in_flight(), c.scans);
  }
}

// The truck stands still, so neither distance driven nor tolerance can play a part. At 100.6 the
// scan observed at 100 is 0.6 s old, and its age alone brings the placeholder back.
TEST(GuardStep, CompletedScanOlderThanHalfASecondGivesThePlaceholder) {
  StepRig rig;
  rig.runner->answer_record(limited_record(30, 100));
  rig.step(100, guard_scope(0));
  ASSERT_EQ(rig.step_after_scan(100.05, guard_scope(0)).outcome, ScanOutcome::Limited);
  rig.guard.wait_for_scan_end();
  // The gate is closed only after the earlier scan has been collected. Closed sooner, it could
  // have held that scan as well, and there would be no completed record left to expire.
  rig.runner->set_open(false);  // the next scans stay pending
  const CollisionScanRecord late = rig.step(100.6, guard_scope(0));
  EXPECT_EQ(late.reason, kPendingReason);
  EXPECT_EQ(late.cap_ms, 0.0);
  rig.runner->set_open(true);
}

TEST(GuardStep, ABlockOutlivesItsScanUntilANewerScanFindsThePathClear) {
  StepRig rig;
  CollisionScanRecord blocked;
  blocked.outcome = ScanOutcome::Blocked;
  blocked.distance_m = 40;
  blocked.cap_ms = 0;
  blocked.object_id = "box";
  blocked.observed_at = 100;
  rig.runner->answer_record(blocked);
  // The first scan is taken with the truck at z = 0. By the collecting step it has driven 0.5 m,
  // which agrees with 0.05 s at 10 m/s, and the block is published at 39.5 m.
  rig.step(100, guard_scope(10));
  ASSERT_EQ(rig.step_after_scan(100.05, guard_scope(10, -0.5)).outcome, ScanOutcome::Blocked);
  rig.guard.wait_for_scan_end();
  rig.runner->set_open(false);  // the scans run late from here on
  // 1 s and 8 m later the scan is long expired and no newer one has come: the block stands,
  // 8 m nearer, where the time-limited republishing would have let the truck go.
  const CollisionScanRecord late = rig.step(101.05, guard_scope(6, -8));
  EXPECT_EQ(late.outcome, ScanOutcome::Blocked);
  EXPECT_EQ(late.object_id, "box");
  ASSERT_TRUE(late.distance_m);
  // The last 7.5 m are the way from z = -0.5 to z = -8. One second at 6 m/s would give only 6 m,
  // so the kept block follows the truck's positions and not its speed, and ends at 32 m.
  EXPECT_NEAR(*late.distance_m, 40 - 0.5 - 7.5, 1e-9);
  // The scan started at 101.05 looks again and finds the box gone.
  CollisionScanRecord clear;
  clear.observed_at = 101.2;
  // The answer is set before the gate opens. The runner reads it only after its wait, so the scan
  // that has been held since 101.05 returns this clear record and no further scan is needed.
  rig.runner->answer_record(clear);
  rig.runner->set_open(true);
  const CollisionScanRecord after = rig.step_after_scan(101.25, guard_scope(5, -8.5));
  EXPECT_EQ(after.outcome, ScanOutcome::Clear);
  // The kept block has to go together with the clear result, or a later step without a fresh scan
  // could bring the vanished box back.
  EXPECT_FALSE(rig.guard.state().kept_block);
}

TEST(GuardStep, PlaceholderCarriesTheRejectionOnlyForTheSameKeyWithinHalfASecond) {
  StepRig rig;
  CollisionScanRecord refused = unavailable_record("scene unavailable or stale", 100);
  refused.diagnostic = "scene changed during read";
  rig.runner->answer_record(refused);
  rig.step(100, guard_scope(0));
  // The first scan must end before the gate closes, because the step at 100.2 has to collect its
  // refusal and at the same time start the scan that stays pending.
  rig.guard.wait_for_scan_end();
  rig.runner->set_open(false);  // the scan started at 100.2 stays pending
  const CollisionScanRecord at_refusal = rig.step(100.2, guard_scope(0));
  // The refusal is collected at 100.2, and that is the time its half second counts from, not the
  // 100 at which the scene was observed.
  EXPECT_EQ(at_refusal.last_rejection, "scene unavailable or stale");
  EXPECT_EQ(at_refusal.scan_diagnostic, "scene changed during read");

  struct Case {
    const char* name;
    double now;
    double shift;
    bool carries;
  };
  // The cases share one guard and run in time order. The held scan cannot deliver a newer refusal,
  // so the one from 100.2 is 0.3 s old in the first case and 0.55 s old in the last. The middle
  // case is still within the half second and fails on its key alone.
  const std::vector<Case> cases = {
      {"same key 0.3 s later", 100.5, 0, true},
      {"another shift", 100.6, 1.0, false},
      {"same key 0.55 s later", 100.75, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CollisionScanRecord r = rig.step(c.now, guard_scope(0), c.shift);
    EXPECT_EQ(r.reason, kPendingReason);
    EXPECT_EQ(r.last_rejection.has_value(), c.carries);
    EXPECT_EQ(r.scan_diagnostic.has_value(), c.carries);
  }
  rig.runner->set_open(true);
}

TEST(GuardStep, AScanBodyThatFailsIsReportedAsPanickedAndTheGuardGoesOn) {
  StepRig rig;
  // The runner looks at this flag after passing its gate, so it is set before the step that starts
  // the scan and cleared only once the body has ended.
  rig.runner->fail(true);
  rig.step(100, guard_scope(0));
  rig.guard.wait_for_scan_end();
  rig.runner->fail(false);
  rig.runner->answer_record(limited_record(30, 100.2));
  // This step does two things: it collects the failed scan, which counts in the statistics like
  // any other, and it starts the next one, whose answer was prepared just before.
  const CollisionScanRecord r = rig.step(100.2, guard_scope(0));
  EXPECT_EQ(r.last_rejection, kWorkerPanicked);
  EXPECT_EQ(rig.guard.state().stats.total_scans, 1u);
  // The record observed at 100.2 is accepted, so a failed body leaves the guard able to start and
  // collect scans.
  EXPECT_EQ(rig.step_after_scan(100.25, guard_scope(0)).outcome, ScanOutcome::Limited);
}

TEST(ReageRecord, DistanceCapAndRejoinLimits) {
  struct Case {
    const char* name;
    std::optional<double> distance;
    bool rejoin;
    const char* truck;
    bool trailer;
    std::optional<double> distance_after;
    std::optional<double> cap_after;
  };
  // After 0.2 s at 10 m/s, 18 m of the 20 m remain. Less 1 and 3.5 that is 13.5, times 5 is 67.5,
  // and the root is about 8.22 m/s.
  const double reaged_cap = std::sqrt((18 - 1 - 3.5) * 5);
  // Where both a distance and a rejoin limit the speed, the lower cap wins: 5 / 3.6 is about 1.39
  // m/s against 8.22. In the last case 1 m less the 2 m driven would be negative, so the distance
  // stops at 0 and the cap with it.
  const std::vector<Case> cases = {
      {"20 m at 10 m/s aged 0.2 s", 20.0, false, "vehicle.test", false, 18.0, reaged_cap},
      {"coach rejoining", std::nullopt, true, "vehicle.setra.s516", false, std::nullopt, 22 / 3.6},
      {"coach with a trailer", std::nullopt, true, "vehicle.setra.s516", true, std::nullopt, 5 / 3.6},
      {"truck rejoining", std::nullopt, true, "vehicle.volvo.fh", false, std::nullopt, 5 / 3.6},
      {"rejoin below the distance cap", 20.0, true, "vehicle.volvo.fh", false, 18.0, 5 / 3.6},
      {"past the contact", 1.0, false, "vehicle.test", false, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollisionScanRecord r;
    r.distance_m = c.distance;
    r.rejoin = c.rejoin;
    // Both fields start above zero, so the zeros checked below can only come from the ageing. With
    // no curves covered, the aged record offers nothing that a path advance could rest on.
    r.curves_covered = 3;
    r.swept_m = 90;
    RigTelemetryScope scope = guard_scope(10);
    scope.truck_id = c.truck;
    scope.trailer_connected = c.trailer;
    const CollisionScanRecord aged = reage_record(r, scope, 0.2);
    ASSERT_EQ(aged.distance_m.has_value(), c.distance_after.has_value());
    if (c.distance_after) {
      EXPECT_DOUBLE_EQ(*aged.distance_m, *c.distance_after);
    }
    ASSERT_TRUE(aged.cap_ms);
    EXPECT_NEAR(*aged.cap_ms, *c.cap_after, 1e-12);
    EXPECT_EQ(aged.curves_covered, 0u);
    EXPECT_EQ(aged.swept_m, 0);
  }
  // Pins the value itself, because the table computes its expectation from a formula and an error
  // in that formula would otherwise go unnoticed.
  EXPECT_NEAR(reaged_cap, 8.22, 0.005);
}

// A token may stand anywhere in the truck id and in any letter case, but a connected trailer
// overrides it. The maker's name alone is not enough: the ReageRecord cases give another model of
// one of these makers the lower truck limit.
TEST(IsCoach, TokensCaseFoldedAndNeverWithATrailer) {
  EXPECT_TRUE(is_coach("vehicle.Irizar.I6", false));
  EXPECT_TRUE(is_coach("vehicle.volvo.9700", false));
  EXPECT_TRUE(is_coach("vehicle.mb.TOURISMO", false));
  EXPECT_FALSE(is_coach("vehicle.mb.tourismo", true));
  EXPECT_FALSE(is_coach("vehicle.scania.r", false));
}

TEST(ScanKey, SignedZeroShiftsAreOneKeyAndANanNeverMatches) {
  const auto road = guard_road();
  const RigTelemetryScope s = guard_scope();
  // The two zeros differ in their bits but compare equal as numbers. A key compared by its bytes
  // would treat an unshifted path as two different paths.
  EXPECT_TRUE(scan_keys_equal(scan_key(s, road, -0.0), scan_key(s, road, 0.0)));
  EXPECT_FALSE(scan_keys_equal(scan_key(s, road, 0.0), scan_key(s, road, 0.5)));
  const double nan = test::kNaN;
  // NaN is unequal even to itself, so a scan with an undefined shift is not taken for a match, not
  // even with its own key.
  EXPECT_FALSE(scan_keys_equal(scan_key(s, road, nan), scan_key(s, road, nan)));
  RigTelemetryScope other = s;
  // A missing sequence must differ from a present one, here 9, rather than match it as an unknown
  // value.
  other.rig_metadata_seq.reset();
  EXPECT_FALSE(scan_keys_equal(scan_key(s, road, 0), scan_key(other, road, 0)));
}

// ---- evaluation of a collected scan -------------------------------------------------------

struct EvaluateCase {
  const char* name;
  CollisionScanRecord record;
  // Loop time at which the scan began. It stands in for the observation time when the record has
  // no finite one.
  double started_at;
  double scope_z;  // the current truck's z; the scan's was 0
  double shift;    // the current path's
  bool accepted;
  // The expected refusal text, null where the scan is accepted and no rejection may be stored.
  const char* reason;
};

TEST(EvaluateScan, AcceptanceAndEachRefusalReason) {
  const auto road = guard_road();
  const RigTelemetryScope job_scope = guard_scope(10);
  const ScanKey job_key = scan_key(job_scope, road, 0);
  CollisionScanRecord no_observation = limited_record(30, test::kNaN);
  CollisionScanRecord unavailable = unavailable_record("scene unavailable or stale", 100);
  CollisionScanRecord unavailable_silent = unavailable_record("", 100);
  // Evaluation happens at 100.2. A record from 100 is 0.2 s old and passes, while one from 99.3
  // (0.9 s) or a start at 99.4 (0.8 s) has expired. The truck covers about 2 m in 0.2 s at 10 m/s,
  // so being 1 m on is plausible and 20 m is not.
  const std::vector<EvaluateCase> cases = {
      {"accepted", limited_record(30, 100), 100, -1, 0, true, nullptr},
      {"moved beyond tolerance", limited_record(30, 100), 100, -20, 0, false, "vehicle moved outside scan tolerance"},
      {"expired", limited_record(30, 99.3), 100, -1, 0, false, "completed scan expired"},
      {"path changed", limited_record(30, 100), 100, -1, 1.0, false, "selected path changed during scan"},
      {"unavailable", unavailable, 100, -1, 0, false, "scene unavailable or stale"},
      {"unavailable without reason", unavailable_silent, 100, -1, 0, false, "scan unavailable"},
      {"no observation, aged from a recent start", no_observation, 100, -1, 0, true, nullptr},
      {"no observation, aged from an old start", no_observation, 99.4, -1, 0, false, "completed scan expired"},
  };
  for (const EvaluateCase& c : cases) {
    SCOPED_TRACE(c.name);
    GuardState state;
    const RigTelemetryScope scope = guard_scope(10, c.scope_z);
    const ScanKey key = scan_key(scope, road, c.shift);
    ScanOutput out;
    out.record = c.record;
    const double now = 100.2;
    evaluate_scan(state, out, c.started_at, job_key, job_scope, 0, key, scope, road, 0, now);
    EXPECT_EQ(state.stats.total_scans, 1u);
    EXPECT_EQ(state.completed.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_FALSE(state.rejection);
      // Acceptance replaces a missing observation time with the start time, so later ageing has a
      // finite number to work from.
      EXPECT_EQ(state.completed->observed_at, std::isfinite(c.record.observed_at) ? c.record.observed_at : c.started_at);
    } else {
      ASSERT_TRUE(state.rejection);
      EXPECT_EQ(state.rejection->reason, c.reason);
      EXPECT_EQ(state.rejection->at, now);
      // The refusal is stored under the key of the current path, not that of the scan. Only the
      // case with the changed path can tell the two apart, as its shifts are 1 and 0.
      EXPECT_TRUE(scan_keys_equal(state.rejection->key, key));
    }
  }
}

TEST(EvaluateScan, SlowReportKeptAtMostEveryTwoSecondsWhileEverySlowScanCounts) {
  GuardState state;
  const auto road = guard_road();
  const RigTelemetryScope scope = guard_scope(0);
  const ScanKey key = scan_key(scope, road, 0);
  const std::vector<std::pair<double, std::uint32_t>> scans = {{10, 1}, {11, 2}, {12, 3}};
  // Frame 1 is kept at 10 s. The report at 11 s comes only 1 s later and is dropped, and the one
  // at 12 s comes a full 2 s after the kept one and replaces it.
  const std::vector<std::uint32_t> kept = {1, 1, 3};
  for (std::size_t i = 0; i < scans.size(); ++i) {
    ScanOutput out;
    out.record = limited_record(30, scans[i].first);
    out.duration_ms = 300;
    out.race_retry = i == 1;
    out.slow_report = SlowScanReport{};
    out.slow_report->frame = scans[i].second;
    evaluate_scan(state, out, scans[i].first, key, scope, 0, key, scope, road, 0, scans[i].first);
    EXPECT_EQ(state.stats.slow_scans, i + 1);
    ASSERT_TRUE(state.stats.last_slow_scan);
    EXPECT_EQ(state.stats.last_slow_scan->frame, kept[i]);
  }
  // The only retry belongs to the second scan, whose report was dropped, so the counters do not
  // depend on which reports are kept.
  EXPECT_EQ(state.stats.race_retries, 1u);
  EXPECT_EQ(state.stats.last_scan_ms, 300);
}

// ---- a scan made for an earlier path -------------------------------------------------------

// Three 40 m curves A, B, C straight along -z, and D after them.
std::vector<native::LaneCurve> abcd(std::size_t first, std::size_t count) {
  std::vector<native::LaneCurve> out;
  for (std::size_t i = first; i < first + count; ++i) {
    // Curve i runs from z = -40 i to -40 (i + 1), so neighbours join end to end. The position
    // depends on i alone, which gives a curve the same geometry in each list that holds it, and
    // the path comparison needs that.
    const double z0 = -40.0 * static_cast<double>(i);
    out.push_back(path::fixture::straight_lane({0, z0}, {0, z0 - 40}));
  }
  return out;
}

TEST(ScanStillApplies, APathAdvanceKeepsOnlyAClearScan) {
  const auto scanned = abcd(0, 3);  // A, B, C
  const auto current = abcd(1, 3);  // B, C, D
  const RigTelemetryScope scan_scope = guard_scope(25, -36);  // 0.9 of the way along A
  const ScanKey j = scan_key(scan_scope, scanned, 0);
  // The truck 0.2 of the way along B: 40 + 8 m down the road.
  const RigTelemetryScope now_scope = guard_scope(25, -48);
  CollisionScanRecord clear;
  clear.outcome = ScanOutcome::Clear;
  clear.curves_covered = 3;
  clear.swept_m = 160;
  struct Case {
    const char* name;
    ScanOutcome outcome;
    double shift;
    double fraction;
    double scan_fraction;
    double age;
    bool applies;
  };
  // From 0.9 of A to 0.2 of B the truck drives 4 + 8 = 12 m. At 25 m/s, 0.5 s allows 12.5 m and
  // 0.1 s only 2.5 m. At 0.6 s the distance would fit, so the age itself refuses the scan. At 0.6
  // of B the way would be 4 + 24 = 28 m, too far for 0.5 s.
  const std::vector<Case> cases = {
      {"clear, truck at 0.2 of B", ScanOutcome::Clear, 0.0, 0.2, 0.9, 0.5, true},
      {"negative zero shift", ScanOutcome::Clear, -0.0, 0.2, 0.9, 0.5, true},
      {"limited", ScanOutcome::Limited, 0.0, 0.2, 0.9, 0.5, false},
      {"blocked", ScanOutcome::Blocked, 0.0, 0.2, 0.9, 0.5, false},
      {"shifted path", ScanOutcome::Clear, 0.5, 0.2, 0.9, 0.5, false},
      {"further than age and speed allow", ScanOutcome::Clear, 0.0, 0.2, 0.9, 0.1, false},
      {"too old", ScanOutcome::Clear, 0.0, 0.2, 0.9, 0.6, false},
      {"truck further along B than driven", ScanOutcome::Clear, 0.0, 0.6, 0.9, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollisionScanRecord r = clear;
    r.outcome = c.outcome;
    RigTelemetryScope s = now_scope;
    const ScanKey k = scan_key(s, current, c.shift);
    ScanKey jk = j;
    // The scan's key gets the same shift as the current one, so the shifted case is refused for
    // being shifted and not for a mismatch. Negative zero does not enter this branch, and is
    // therefore compared with the scan's positive zero.
    if (c.shift != 0) jk = scan_key(scan_scope, scanned, c.shift);
    EXPECT_EQ(scan_still_applies(k, jk, r, s, current, c.fraction, 25, c.scan_fraction, c.age), c.applies);
  }
}

TEST(FindPathAdvance, AdvancesOneOrTwoCurvesByTolerantEquality) {
  const auto geometry = [](const std::vector<native::LaneCurve>& lanes) {
    std::vector<CurveGeometry> g;
    for (const auto& l : lanes) g.push_back(curve_geometry(l));
    return g;
  };
  // The scanned path is A, B, C, D. A current path that starts at B has advanced by one curve and
  // one that starts at C by two, while a start at D would be an advance of three and gives no
  // result.
  const auto scanned = geometry(abcd(0, 4));
  EXPECT_EQ(find_path_advance(geometry(abcd(1, 3)), scanned, 3), 1u);
  EXPECT_EQ(find_path_advance(geometry(abcd(2, 2)), scanned, 4), 2u);
  EXPECT_EQ(find_path_advance(geometry(abcd(3, 1)), scanned, 3), std::nullopt);

  struct Case {
    double handle_moved;
    bool close;
  };
  // Only one coordinate of one handle moves, so the tolerance alone decides: it lies between 0.04,
  // which still counts as the same curve, and 0.06, which does not.
  for (const Case c : {Case{0.04, true}, Case{0.06, false}}) {
    SCOPED_TRACE(c.handle_moved);
    CurveGeometry moved = scanned[1];
    moved.start_handle.x += c.handle_moved;
    EXPECT_EQ(curve_geometry_close(moved, scanned[1]), c.close);
  }
}

}  // namespace
}  // namespace drovara::collision::guard
