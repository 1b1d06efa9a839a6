// The guard's own threads: a tuning update never waits for the shape cache a scan holds, the
// threads are joined when the guard goes, a let-go scan is still joined, the step never waits
// for a thread's teardown, and the real scan thread reaches a verdict on a scripted scene within
// a few steps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "collision/guard/guard_scan.hpp"
#include "guard_fixture.hpp"
#include "native/memory_error.hpp"
#include "support/latch.hpp"
#include "util/json.hpp"

namespace drovara::collision::guard {
namespace {

using fixture::GatedRunner;
using fixture::guard_road;
using fixture::guard_scope;

TEST(GuardThreads, ATuningUpdateNeverWaitsForTheShapeCacheAScanHolds) {
  auto runner = std::make_shared<GatedRunner>();
  auto slot = std::make_shared<GuardTuningSlot>();
  CollisionGuard guard(GuardSwitches{}, runner);
  guard.share_tuning(slot);
  const auto road = guard_road();
  runner->hold_shapes(true);
  runner->set_open(false);
  guard.step(guard_scope(0), road, 0, 100, 0);
  runner->wait_scans_started(1);
  ASSERT_FALSE(guard.shared().shapes.mutex.try_lock());  // the scan holds it

  GuardTuning live;
  live.support_slope_cos2 = 0.7;
  slot->store(live);  // returns at once: it takes only the slot's own lock
  EXPECT_EQ(slot->load(), live);

  runner->hold_shapes(false);
  runner->set_open(true);
  guard.wait_for_scan_end();
  guard.step(guard_scope(0), road, 0, 100.2, 0);  // collects the scan
  guard.step(guard_scope(0), road, 0, 100.6, 0);  // starts the next, the last being 0.4 s old
  runner->wait_scans_started(2);
  guard.wait_for_scan_end();
  EXPECT_EQ(runner->limits[0], GuardTuning{});
  EXPECT_EQ(runner->limits[1], live);
}

TEST(GuardThreads, DestroyingTheGuardJoinsABlockedScanAndPrewarmOnceReleased) {
  auto runner = std::make_shared<GatedRunner>();
  auto guard = std::make_unique<CollisionGuard>(GuardSwitches{}, runner);
  const auto road = guard_road();
  runner->set_open(false);
  guard->step(guard_scope(0), road, 0, 100, 0);
  guard->start_prewarm(guard_scope(0), 100);
  runner->wait_scans_started(1);
  runner->wait_prewarms_started(1);
  EXPECT_TRUE(guard->scan_in_flight());
  EXPECT_FALSE(guard->prewarm_finished());

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    guard.reset();
    destroyed = true;
  });
  EXPECT_FALSE(destroyed.load());  // both bodies are still held
  runner->set_open(true);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(runner->prewarms_ended(), 1);
}

TEST(GuardThreads, AScanLetGoByAResetIsStillJoinedAndItsResultDropped) {
  auto runner = std::make_shared<GatedRunner>();
  CollisionGuard guard(GuardSwitches{}, runner);
  const auto road = guard_road();
  runner->set_open(false);
  runner->answer_record(fixture::limited_record(30, 100));
  guard.step(guard_scope(0), road, 0, 100, 0);
  runner->wait_scans_started(1);
  guard.reset_drive_scan_state(false);
  EXPECT_FALSE(guard.scan_in_flight());

  // The next step starts a scan of its own; the let-go one never becomes a result.
  guard.step(guard_scope(0), road, 0, 100.2, 0);
  runner->wait_scans_started(2);
  runner->set_open(true);
  guard.wait_for_scan_end();
  guard.step(guard_scope(0), road, 0, 100.3, 0);
  EXPECT_EQ(guard.state().stats.total_scans, 1u);
}

TEST(GuardThreads, NoScanStartsWhileAPrewarmRuns) {
  auto runner = std::make_shared<GatedRunner>();
  CollisionGuard guard(GuardSwitches{}, runner);
  const auto road = guard_road();
  runner->set_open(false);
  guard.start_prewarm(guard_scope(0), 100);
  runner->wait_prewarms_started(1);
  guard.step(guard_scope(0), road, 0, 100, 0);
  EXPECT_FALSE(guard.scan_in_flight());
  runner->set_open(true);
  guard.wait_for_prewarm_end();
  EXPECT_TRUE(guard.prewarm_finished());
  guard.step(guard_scope(0), road, 0, 100.2, 0);
  EXPECT_TRUE(guard.scan_in_flight());
}

// Held at the end of a thread that ran a scan, in its teardown, as a sanitized build or a busy
// machine holds an ending thread.
struct HeldTeardown {
  static inline testing::Latch* release = nullptr;
  ~HeldTeardown() {
    if (release != nullptr) release->wait();
  }
};
thread_local HeldTeardown t_held_teardown;

TEST(GuardThreads, TheStepNeverWaitsForTheTeardownOfAThreadThatRanAScan) {
  auto runner = std::make_shared<GatedRunner>();
  auto guard = std::make_unique<CollisionGuard>(GuardSwitches{}, runner);
  const auto road = guard_road();
  testing::Latch release(1);
  HeldTeardown::release = &release;
  std::vector<std::thread::id> ran_on;
  runner->answer([&ran_on](GuardShared&, const ScanInputs&) {
    (void)&t_held_teardown;  // this thread's teardown now waits for the release
    ran_on.push_back(std::this_thread::get_id());
    return ScanOutput{};
  });
  guard->step(guard_scope(0), road, 0, 100, 0);
  guard->wait_for_scan_end();

  // Should the step wait for the ended thread, the teardown is let go after a while and the
  // step comes back late.
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::atomic<bool> let_go_late{false};
  std::thread rescue([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return returned; })) {
      let_go_late = true;
      release.count_down();
    }
  });
  guard->step(guard_scope(0), road, 0, 100.2, 0);  // collects the scan
  guard->step(guard_scope(0), road, 0, 100.45, 0);  // starts the next, the last being 0.45 s old
  {
    std::lock_guard lock(mu);
    returned = true;
  }
  cv.notify_all();
  rescue.join();
  EXPECT_FALSE(let_go_late.load());
  EXPECT_EQ(guard->state().stats.total_scans, 1u);
  guard->wait_for_scan_end();
  ASSERT_EQ(ran_on.size(), 2u);
  EXPECT_EQ(ran_on[0], ran_on[1]);  // the next scan ran on the same worker

  release.count_down();
  guard.reset();
  HeldTeardown::release = nullptr;
}

// The tractor's rig and a barrier 30 m ahead, the scene stamped with the scan's time; a closed
// gate holds the capture until the test opens it.
class BarrierSource final : public SceneSource {
 public:
  util::Result<ScanCapture> capture_for_scan(SceneReaderContext&, const RigTelemetryScope&,
                                             double now) const override {
    {
      std::unique_lock lock(mu_);
      ++captures_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    const path::fixture::Rig rig = path::fixture::tractor(10, false);
    ScanCapture c;
    c.rig_bodies = rig.bodies;
    c.metadata = rig.metadata;
    c.scene = fixture::paired_scene({scenes::box_entry("barrier", {0, 1.0, -30}, {2.0, 1.0, 0.3})}, now);
    return c;
  }
  util::Result<capture::SceneSnapshot> capture_scene_only(SceneReaderContext&, const RigTelemetryScope&,
                                                          double) const override {
    return util::fail("no scene");
  }
  void set_open(bool open) const {
    {
      std::lock_guard lock(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }
  void wait_captures(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return captures_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool open_ = true;
  mutable int captures_ = 0;
};

struct ThreadRig {
  std::shared_ptr<BarrierSource> source = std::make_shared<BarrierSource>();
  CollisionGuard guard{GuardSwitches{}, std::make_shared<GameScanRunner>(source, platform::system_clock())};
  ~ThreadRig() { source->set_open(true); }
  CollisionScanRecord step_after_scan(double now, const std::vector<native::LaneCurve>& road) {
    guard.wait_for_scan_end();
    return guard.step(guard_scope(10), road, 0, now, 0);
  }
};

TEST(GuardThreads, TheScanThreadFindsTheBarrierWithinAFewSteps) {
  ThreadRig rig;
  const auto road = guard_road();
  std::vector<ScanOutcome> outcomes;
  for (int i = 0; i < 3; ++i) outcomes.push_back(rig.step_after_scan(100 + 0.1 * i, road).outcome);
  EXPECT_EQ(outcomes.front(), ScanOutcome::Unavailable);  // the placeholder
  EXPECT_EQ(outcomes.back(), ScanOutcome::Blocked);
  const CollisionScanRecord r = rig.step_after_scan(100.3, road);
  ASSERT_EQ(r.outcome, ScanOutcome::Blocked);
  EXPECT_GT(*r.distance_m, 20);
  EXPECT_LT(*r.distance_m, 30);
  EXPECT_EQ(rig.guard.rig_capture_json()["available"], true);
}

TEST(GuardThreads, APathChangeWhileTheScanRunsRefusesItsResult) {
  ThreadRig rig;
  const auto road = guard_road();
  auto moved_road = road;
  for (auto& lane : moved_road) {
    lane.geometry.start.x += 0.5;
    lane.geometry.end.x += 0.5;
  }
  rig.source->set_open(false);
  rig.guard.step(guard_scope(10), road, 0, 100, 0);
  rig.source->wait_captures(1);
  rig.guard.step(guard_scope(10), moved_road, 0, 100.1, 0);  // the scan still runs
  rig.source->set_open(true);
  const CollisionScanRecord r = rig.step_after_scan(100.2, moved_road);
  EXPECT_EQ(r.reason, kPendingReason);
  EXPECT_EQ(r.last_rejection, "selected path changed during scan");
}

TEST(GuardThreads, ProcessZeroThroughTheScanThread) {
  const native::GameBuilds builds = native::compiled_game_builds();
  auto source = std::make_shared<GameSceneSource>(game_process_opener(), builds);
  CollisionGuard guard(GuardSwitches{}, std::make_shared<GameScanRunner>(source, platform::system_clock()));
  RigTelemetryScope scope = guard_scope(0);
  scope.game_process_id = 0;
  const auto road = guard_road();
  guard.step(scope, road, 0, 100, 0);
  guard.wait_for_scan_end();
  const CollisionScanRecord r = guard.step(scope, road, 0, 100.2, 0);
  EXPECT_EQ(r.last_rejection, native::describe_memory_error(native::OpenProcess{0, 87}));
}

}  // namespace
}  // namespace drovara::collision::guard
