// One guard scan with a scripted rig and scene source: the capture failures, the usable-scene
// rule, the race retry, the scene handed to the next scan, the verdict, the timing report and
// the trailer footprints.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "collision/guard/guard_scan.hpp"
#include "guard_fixture.hpp"
#include "native/memory_error.hpp"

namespace drovara::collision::guard {
namespace {

using fixture::guard_road;
using fixture::guard_scope;
using fixture::paired_scene;

// Loop time at which the default scan runs and at which the default barrier scene was observed, so
// that scene has no age unless a test gives it one.
constexpr double kScanNow = 100.2;

// Each capture answers the next scripted scene (the last one repeats) with the tractor's rig.
class ScriptedSource final : public SceneSource {
 public:
  // The list must hold at least one scene, because next_scene() indexes its last element once the
  // script has run out.
  explicit ScriptedSource(std::vector<capture::SceneSnapshot> scenes) : scenes_(std::move(scenes)) {}
  // The rig is the same solo tractor at every capture, so differences between two scans come from
  // the scripted scene, the inputs or the shared state.
  util::Result<ScanCapture> capture_for_scan(SceneReaderContext&, const RigTelemetryScope&, double) const override {
    const path::fixture::Rig rig = path::fixture::tractor(10, false);
    ScanCapture c;
    c.rig_bodies = rig.bodies;
    c.metadata = rig.metadata;
    c.scene = next_scene();
    return c;
  }
  util::Result<capture::SceneSnapshot> capture_scene_only(SceneReaderContext&, const RigTelemetryScope&,
                                                          double) const override {
    return next_scene();
  }
  int calls() const { return calls_; }

 private:
  capture::SceneSnapshot next_scene() const {
    // With two scenes, calls 0, 1 and 2 give indexes 0, 1 and 1. An empty list would make size() -
    // 1 wrap round to a huge value, and the index would point at nothing.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(calls_), scenes_.size() - 1);
    ++calls_;
    return scenes_[i];
  }
  std::vector<capture::SceneSnapshot> scenes_;
  // Mutable because the capture overrides are const. Both overrides advance it, so calls() counts
  // a re-read whichever of the two a scan uses for it.
  mutable int calls_ = 0;
};

// A barrier across the lane 30 m ahead of the truck's origin.
capture::SceneSnapshot barrier_scene(double observed_at = kScanNow) {
  // paired_scene() gives the box group 3, which the pair table lets collide with the own shape's
  // group 0. Without that pairing the box would not stand for something the truck can hit.
  return paired_scene({scenes::box_entry("barrier", {0, 1.0, -30}, {2.0, 1.0, 0.3})}, observed_at);
}

// The key is built from the same scope, lanes and shift that go into the inputs, so the two agree.
// Passing another shift is how a test asks for another path.
ScanInputs scan_inputs(double now = kScanNow, double shift = 0) {
  ScanInputs in;
  in.scope = guard_scope(10);
  in.lanes = guard_road();
  in.key = scan_key(in.scope, in.lanes, shift);
  in.now = now;
  in.shift = shift;
  return in;
}

// One guard's shared state with a clock that moves 1 ms per reading, so a scan here looks fast.
// The shared state outlives each run, which lets a second run find the scene that the first one
// left.
struct ScanRig {
  GuardShared shared{true};
  scenes::TickingClock clock{std::chrono::milliseconds(1)};
  ScanOutput run(const SceneSource& source, const ScanInputs& in = scan_inputs()) {
    return scan(shared, source, in, clock);
  }
};

// The barrier stands 30 m from the truck's origin, and the truck's front gets there before its
// origin does. The test therefore asks for a distance below 30 m without fixing the exact number.
TEST(GuardScan, ABarrierOnThePathBlocksAtItsDistance) {
  ScanRig rig;
  const ScriptedSource source({barrier_scene()});
  const ScanOutput out = rig.run(source);
  ASSERT_EQ(out.record.outcome, ScanOutcome::Blocked) << out.record.reason;
  ASSERT_TRUE(out.record.distance_m);
  EXPECT_GT(*out.record.distance_m, 20);
  EXPECT_LT(*out.record.distance_m, 30);
  EXPECT_EQ(out.record.object_id, "barrier");
  EXPECT_EQ(out.record.observed_at, kScanNow);
  EXPECT_TRUE(out.record.trailer_boxes.empty());  // a solo truck
  ASSERT_TRUE(out.capture);
  EXPECT_EQ(out.capture->rig_bodies.size(), 1u);
  EXPECT_FALSE(out.race_retry);
  // The usable scene waits for the next scan.
  std::lock_guard lock(rig.shared.handoff.mutex);
  ASSERT_TRUE(rig.shared.handoff.value);
  EXPECT_EQ(rig.shared.handoff.value->scene.obstacles.size(), 1u);
}

TEST(GuardScan, TheScanTakesTheLimitsOfTheTuningAtItsStart) {
  ScanRig rig;
  GuardTuning live;
  live.support_slope_cos2 = 0.9;
  live.wheel_extension_max_m = 0.3;
  live.native_support_clearance_m = 0.2;
  // The tuning has to be stored before the run, since the scan loads it at its start. The shape
  // cache keeps the limits that the scan worked with, so reading them back shows that the stored
  // values arrived.
  rig.shared.tuning->store(live);
  const ScriptedSource source({barrier_scene()});
  ASSERT_EQ(rig.run(source).record.outcome, ScanOutcome::Blocked);
  const obstacles::ShapeCache& cache = rig.shared.shapes.value;
  EXPECT_EQ(cache.support_slope_cos2, 0.9);
  EXPECT_EQ(cache.wheel_extension_max_m, 0.3);
  EXPECT_EQ(cache.native_support_clearance_m, 0.2);
}

// The opener would report process 1 with code 5. Getting process 0 with code 87 instead, and no
// call to the opener, shows that the pid is checked before anything is opened.
TEST(GuardScan, ProcessZeroFailsAsInvalidParameterWithoutOpening) {
  int opened = 0;
  const native::GameBuilds builds = native::compiled_game_builds();
  const GameSceneSource source(
      [&](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
        ++opened;
        return native::memory_failure(native::OpenProcess{1, 5});
      },
      builds);
  ScanRig rig;
  ScanInputs in = scan_inputs();
  in.scope.game_process_id = 0;
  const ScanOutput out = rig.run(source, in);
  EXPECT_EQ(out.record.reason, native::describe_memory_error(native::OpenProcess{0, 87}));
  EXPECT_EQ(out.record.outcome, ScanOutcome::Unavailable);
  EXPECT_EQ(out.record.cap_ms, 0.0);
  EXPECT_EQ(out.record.observed_at, kScanNow);
  EXPECT_FALSE(out.capture);
  EXPECT_EQ(opened, 0);
  // Another pid is opened, and its failure is the system's.
  in.scope.game_process_id = 1;
  // The same source and rig are used again with pid 1, so the counter going from 0 to 1 belongs to
  // this run alone.
  EXPECT_EQ(rig.run(source, in).record.reason, native::describe_memory_error(native::OpenProcess{1, 5}));
  EXPECT_EQ(opened, 1);
}

TEST(GuardScan, AnUnusableSceneGivesItsReasonsOrTheStaleText) {
  struct Case {
    const char* name;
    std::vector<std::string> reasons;
    bool verified;
    const char* reason;
    std::optional<std::string> diagnostic;
  };
  // Reasons given by the scene are joined with "; " and also become the diagnostic. Without any,
  // the fixed text is the reason and the diagnostic stays unset.
  const std::vector<Case> cases = {
      {"no reasons", {}, true, "scene unavailable or stale", std::nullopt},
      {"two reasons", {"first", "second"}, true, "first; second", "first; second"},
      {"coverage unverified", {}, false, "scene unavailable or stale", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture::SceneSnapshot scene = barrier_scene();
    // Each case breaks one condition only: either the status is unavailable while the coverage is
    // verified, or the reverse. Either one alone must make the scene unusable.
    scene.status = c.verified ? "unavailable" : "available";
    scene.coverage_verified = c.verified;
    scene.reasons = c.reasons;
    ScanRig rig;
    const ScanOutput out = rig.run(ScriptedSource({scene}));
    EXPECT_EQ(out.record.outcome, ScanOutcome::Unavailable);
    EXPECT_EQ(out.record.reason, c.reason);
    EXPECT_EQ(out.record.diagnostic, c.diagnostic);
    EXPECT_EQ(out.record.cap_ms, 0.0);
    EXPECT_FALSE(out.capture);
    std::lock_guard lock(rig.shared.handoff.mutex);
    // An unusable scene must not be left for the next scan, which could otherwise judge another
    // path by it.
    EXPECT_FALSE(rig.shared.handoff.value);
  }
}

// Both scenes are unusable but carry different reasons, so the reason in the record tells which
// capture the scan ended with. The script would repeat the second scene for ever, so two calls
// also prove that there is no third read.
TEST(GuardScan, AReadRaceIsReadAgainOnceOnlyWithinTheRetryWindow) {
  capture::SceneSnapshot raced = barrier_scene();
  raced.status = "partial";
  raced.reasons = {"physics: scene changed during read"};
  capture::SceneSnapshot second = barrier_scene();
  second.status = "partial";
  second.reasons = {"dynamic obstacle moved during scan"};
  struct Case {
    const char* name;
    std::chrono::milliseconds tick;  // per clock reading; the race is seen at the third
    bool retried;
    const char* reason;
  };
  // The third reading comes two ticks after the first: 2 x 10 ms = 20 ms is inside the retry
  // window, 2 x 100 ms = 200 ms is outside it.
  const std::vector<Case> cases = {
      {"seen after 20 ms", std::chrono::milliseconds(10), true, "dynamic obstacle moved during scan"},
      {"seen after 200 ms", std::chrono::milliseconds(100), false, "physics: scene changed during read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardShared shared(true);
    const scenes::TickingClock clock(c.tick);
    const ScriptedSource source({raced, second});
    const ScanOutput out = scan(shared, source, scan_inputs(), clock);
    EXPECT_EQ(out.race_retry, c.retried);
    EXPECT_EQ(source.calls(), c.retried ? 2 : 1);
    EXPECT_EQ(out.record.reason, c.reason);
  }
}

// The first scan sees the barrier and the source then offers an empty scene. Blocked in the second
// scan therefore means that the handed-over scene was used, and Clear means that a new one was
// captured.
TEST(GuardScan, ASceneJustReadServesTheNextScanOfAnotherPathOnly) {
  const capture::SceneSnapshot empty = paired_scene({}, kScanNow + 0.1);
  struct Case {
    const char* name;
    double shift;
    double now;
    ScanOutcome outcome;  // Blocked: the first scan's scene was used
  };
  const std::vector<Case> cases = {
      {"another path 0.1 s later", 1.0, kScanNow + 0.1, ScanOutcome::Blocked},
      {"the same path", 0.0, kScanNow + 0.1, ScanOutcome::Clear},
      {"another path 0.25 s later", 1.0, kScanNow + 0.25, ScanOutcome::Clear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRig rig;
    capture::SceneSnapshot later = empty;
    // The new scene is stamped with the second scan's own time, so its age cannot make it unusable
    // and Clear remains reachable in each case.
    later.observed_at = c.now;
    const ScriptedSource source({barrier_scene(), later});
    ASSERT_EQ(rig.run(source).record.outcome, ScanOutcome::Blocked);
    const ScanOutput out = rig.run(source, scan_inputs(c.now, c.shift));
    EXPECT_EQ(out.record.outcome, c.outcome) << out.record.reason;
  }
}

// Opening the process fails, so the scan ends early with a single 250 ms tick between its first
// and last clock reading. The rig, scene and sweep stages were not reached and report 0, and the
// whole tick is booked on the evaluate stage.
TEST(GuardScan, ASlowScanReportsItsStagesWithSkippedOnesInTheNext) {
  GuardShared shared(true);
  const scenes::TickingClock clock(std::chrono::milliseconds(250));
  int opened = 0;
  const native::GameBuilds builds = native::compiled_game_builds();
  const GameSceneSource source(
      [&](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
        ++opened;
        return native::memory_failure(native::OpenProcess{4242, 5});
      },
      builds);
  ScanInputs in = scan_inputs();
  in.scope.frame = 31;
  const ScanOutput out = scan(shared, source, in, clock);
  ASSERT_TRUE(out.slow_report);
  EXPECT_NEAR(out.slow_report->total_ms, 250, 1e-9);
  EXPECT_EQ(out.slow_report->rig_ms, 0);
  EXPECT_EQ(out.slow_report->scene_ms, 0);
  EXPECT_EQ(out.slow_report->sweep_ms, 0);
  EXPECT_NEAR(out.slow_report->evaluate_ms, 250, 1e-9);
  EXPECT_EQ(out.slow_report->frame, 31u);
  EXPECT_EQ(out.slow_report->outcome, ScanOutcome::Unavailable);
  EXPECT_EQ(out.slow_report->reason, out.record.reason);
  EXPECT_NEAR(out.duration_ms, 250, 1e-9);

  // The same failing scan at 1 ms per reading gives no report, so the report depends on the time
  // taken and not on the outcome.
  const scenes::TickingClock quick(std::chrono::milliseconds(1));
  EXPECT_FALSE(scan(shared, source, in, quick).slow_report);
}

TEST(TrailerBoxes, EveryTrailerAtUpToThirteenEvenlyTakenSteps) {
  struct Case {
    std::size_t units;
    double length;
    std::vector<double> centre_z;  // of the boxes, in order
  };
  // Expected centres for the long sweep: every second 2 m step is taken, so the boxes are 4 m
  // apart, and the thirteenth lies 48 m along, short of the 60 m. The unit spacing is added
  // because the trailer follows at larger z while the rig drives toward -z.
  std::vector<double> thirty;
  for (int k = 0; k <= 12; ++k) thirty.push_back(-4.0 * k + scenes::kStraightUnitSpacing);
  std::vector<double> five;
  for (int k = 0; k < 5; ++k) five.push_back(-2.0 * k + scenes::kStraightUnitSpacing);
  // The 10 m sweep has few enough steps to keep each one, 2 m apart. A rig of one unit has no
  // trailer and gives no boxes.
  const std::vector<Case> cases = {{2, 60, thirty}, {2, 10, five}, {1, 60, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto boxes = trailer_boxes(scenes::straight_sweep(c.units, c.length, 2));
    ASSERT_EQ(boxes.size(), c.centre_z.size());
    // The corner order is part of the result: 0 and 1 go from the front edge to the rear edge,
    // starting on the -x side, then 2 is on the +x side and 3 is back at the front edge.
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const double hx = scenes::kStraightUnitHalf.x, hz = scenes::kStraightUnitHalf.z, z = c.centre_z[i];
      EXPECT_DOUBLE_EQ(boxes[i][0].x, -hx);
      EXPECT_DOUBLE_EQ(boxes[i][0].z, z - hz);
      EXPECT_DOUBLE_EQ(boxes[i][1].z, z + hz);
      EXPECT_DOUBLE_EQ(boxes[i][2].x, hx);
      EXPECT_DOUBLE_EQ(boxes[i][3].z, z - hz);
    }
  }
}

}  // namespace
}  // namespace drovara::collision::guard
