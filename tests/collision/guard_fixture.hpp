#pragma once
// The guard's tests drive its step with explicit loop times and a scan runner they control: each
// scan answers what the test queued, and a held scan waits at a gate until the test opens it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "collision/guard/guard_step.hpp"
#include "collision/capture/scene_snapshot.hpp"
#include "collision/guard/scene_assembly.hpp"
#include "rig_fixture.hpp"
#include "scan_scenes.hpp"

namespace drovara::collision::guard::fixture {

class GatedRunner final : public ScanRunner {
 public:
  using Answer = std::function<ScanOutput(GuardShared&, const ScanInputs&)>;

  ScanOutput run_scan(GuardShared& shared, const ScanInputs& in) override {
    std::unique_lock lock(mu_);
    inputs.push_back(in);
    limits.push_back(shared.tuning->load());
    // Like a scan in its obstacle stage: the shape cache is held for the whole wait.
    std::unique_lock<std::mutex> shapes;
    if (hold_shapes_) shapes = std::unique_lock(shared.shapes.mutex);
    ++scans_started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    shapes = {};
    if (fail_) throw std::runtime_error("scan body failed");
    const Answer a = answer_;
    lock.unlock();
    return a ? a(shared, in) : ScanOutput{};
  }
  void run_prewarm(GuardShared&, const RigTelemetryScope&, double) override {
    std::unique_lock lock(mu_);
    ++prewarms_started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    ++prewarms_ended_;
  }

  void answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void answer_record(const CollisionScanRecord& r) {
    answer([r](GuardShared&, const ScanInputs&) {
      ScanOutput o;
      o.record = r;
      return o;
    });
  }
  void set_open(bool open) {
    {
      std::lock_guard lock(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }
  void hold_shapes(bool hold) {
    std::lock_guard lock(mu_);
    hold_shapes_ = hold;
  }
  void fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  void wait_scans_started(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return scans_started_ >= n; });
  }
  void wait_prewarms_started(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return prewarms_started_ >= n; });
  }
  int scans_started() {
    std::lock_guard lock(mu_);
    return scans_started_;
  }
  int prewarms_ended() {
    std::lock_guard lock(mu_);
    return prewarms_ended_;
  }

  std::vector<ScanInputs> inputs;   // under mu_ while scans run
  std::vector<GuardTuning> limits;  // the limits each scan saw at its start

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  bool open_ = true;
  bool hold_shapes_ = false;
  bool fail_ = false;
  int scans_started_ = 0;
  int prewarms_started_ = 0;
  int prewarms_ended_ = 0;
};

inline constexpr std::uint32_t kGuardPid = 4242;
inline constexpr std::uint64_t kGuardSession = 77;

// A truck at the origin heading along -z (heading 0) on the straight road of the rig fixture.
inline RigTelemetryScope guard_scope(double speed_ms = 10, double z = 0) {
  RigTelemetryScope s;
  s.game_id = "eut2";
  s.truck_id = "vehicle.test";
  s.game_process_id = kGuardPid;
  s.session_id = kGuardSession;
  s.capabilities = 8;
  s.rig_metadata_seq = 9;
  s.pos_x = 0;
  s.pos_y = 0;
  s.pos_z = z;
  s.heading = 0;
  s.speed_ms = speed_ms;
  s.nav_distance_m = 5000;
  return s;
}

inline std::vector<native::LaneCurve> guard_road() { return path::fixture::straight_road(300); }

inline CollisionScanRecord limited_record(double distance_m, double observed_at) {
  CollisionScanRecord r;
  r.outcome = ScanOutcome::Limited;
  r.distance_m = distance_m;
  r.cap_ms = 10.0;
  r.reason = "clear up to the horizon";
  r.observed_at = observed_at;
  r.curves_covered = 1;
  r.swept_m = 80;
  return r;
}

// ---- scenes the assembly keeps entries of -----------------------------------------------

inline constexpr std::uint64_t kSceneRef = 0x5000;

// An entry in scene kSceneRef that pairs with own_pair_shape(): group 3 (w0), filter word 0x1,
// no group overlap.
inline capture::SceneObstacleEntry pairing(capture::SceneObstacleEntry e) {
  e.scene_reference = kSceneRef;
  e.simulation_flags = 1;
  e.shape_flags = 0;
  e.filter_words = std::array<std::uint32_t, 4>{3, 0x1, 0, 0};
  return e;
}

// Pair index 0, filter word 0x1, group mask 0xFFFF, in scene kSceneRef, pairing.
inline capture::OwnShapeRecord own_pair_shape() {
  capture::OwnShapeRecord m;
  m.filter_1 = {0, 0x1, 0xFFFF, 0};
  m.scene_reference = kSceneRef;
  m.actor_kind = 6;
  m.actor_flags = 1;
  m.shape_flags = 0;
  return m;
}

// The scene's pair table: group 0 collides with group 3.
inline capture::SupportItem pair_table_item() { return {kSceneRef, kKnownFilterClass, 1, {1u << 3}}; }

// An available scene of the guard's game session with the own rig's shape and its pair table.
inline capture::SceneSnapshot paired_scene(std::vector<capture::SceneObstacleEntry> entries, double observed_at) {
  capture::SceneSnapshot s = scenes::scan_scene({}, observed_at);
  for (auto& e : entries) s.obstacles.push_back(pairing(std::move(e)));
  s.own_shapes = {own_pair_shape()};
  s.support_items = {pair_table_item()};
  return s;
}

}  // namespace drovara::collision::guard::fixture
