#pragma once
// The records the guard, its scan thread and its pre-warm thread pass between them, and the
// three slots they share (each behind its own lock).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collision/capture/rig_capture.hpp"
#include "collision/capture/scene_snapshot.hpp"
#include "collision/collision_guard.hpp"
#include "collision/guard/scan_key.hpp"
#include "collision/guard_tuning.hpp"
#include "collision/obstacles/obstacle_shapes.hpp"
#include "collision/path/rig_sweep.hpp"
#include "collision/telemetry_scope.hpp"
#include "collision/verdict.hpp"
#include "native/lane_record.hpp"
#include "native/physics_capture.hpp"
#include "platform/clock.hpp"

namespace drovara::collision::guard {

inline constexpr char kPendingReason[] = "fresh physical observation pending";
inline constexpr char kWorkerPanicked[] = "collision worker panicked";
inline constexpr char kLimitsPoisoned[] = "limits mutex poisoned";
inline constexpr double kScanDeadlineS = path::kLongestScanS;
inline constexpr double kSlowScanS = 0.22;
inline constexpr double kRaceRetryWindowS = 0.13;
inline constexpr double kHandoffMaxAgeS = 0.2;
inline constexpr double kPrewarmBudgetS = 0.25;

// The published answer: the verdict with what the path-advance test needs.
struct CollisionScanRecord : CollisionVerdict {
  std::uint64_t curves_covered = 0;  // path curves the sweep covered; 0 unknown
  double swept_m = 0;                // m the sweep covered; 0 unknown
};
inline CollisionScanRecord clone_scan_record(const CollisionScanRecord& r) { return r; }

using SlowScanReport = SlowScanRecord;

// A record with a cap of 0, that reason, outcome Unavailable and nothing else.
CollisionScanRecord unavailable_record(std::string reason, double observed_at);

// What the capture of one scan read: the rig and the scene around it.
struct ScanCapture {
  std::vector<path::RigBody> rig_bodies;
  capture::SceneSnapshot scene;
  path::RigMetadataInput metadata = util::fail("rig metadata unavailable");
};

struct ScanOutput {
  CollisionScanRecord record;
  std::optional<capture::RigCapture> capture;
  std::optional<SlowScanReport> slow_report;
  double duration_ms = 0;
  bool race_retry = false;
};

struct SceneHandoff {
  RigTelemetryScope scope;
  ScanKey key;
  capture::SceneSnapshot scene;
};

// A lock that a thread ended by an exception while holding counts as poisoned.
template <class T>
struct PoisonableSlot {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  T value;                // guarded by mutex
};

// Marks the slot poisoned when the holder leaves by an exception.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

struct SceneReaderContext {
  explicit SceneReaderContext(bool static_mesh) : scene_cache(static_mesh), static_mesh(static_mesh) {}
  std::optional<std::filesystem::path> rig_metadata_path;  // none: the default lookup
  native::scene::SceneCache scene_cache;                     // its own lock
  bool static_mesh = true;
};

using ShapeCacheSlot = PoisonableSlot<obstacles::ShapeCache>;
using HandoffSlot = PoisonableSlot<std::optional<SceneHandoff>>;

// The guard's slots every scan and pre-warm thread holds a share of.
struct GuardShared {
  explicit GuardShared(bool static_mesh) : reader(static_mesh) {}
  SceneReaderContext reader;
  ShapeCacheSlot shapes;
  HandoffSlot handoff;
  // The live tuning's support limits; a scan and a pre-warm copy them once at their start, so a
  // tuning update never waits for the shape cache a scan holds.
  std::shared_ptr<GuardTuningSlot> tuning = std::make_shared<GuardTuningSlot>();
};

// Copies of everything one scan needs.
struct ScanInputs {
  RigTelemetryScope scope;
  std::vector<native::LaneCurve> lanes;
  ScanKey key;
  double fraction = 0;
  double now = 0;
  double shift = 0;
  bool static_mesh = true;
};

// Where a scan gets its rig and scene from: the game's memory in the product.
class SceneSource {
 public:
  virtual ~SceneSource() = default;
  // The rig bodies, the metadata read and the scene, or the text of the failing stage.
  virtual util::Result<ScanCapture> capture_for_scan(SceneReaderContext& context, const RigTelemetryScope& scope,
                                                     double now) const = 0;
  // The scene alone, for the pre-warm.
  virtual util::Result<capture::SceneSnapshot> capture_scene_only(SceneReaderContext& context,
                                                                  const RigTelemetryScope& scope,
                                                                  double now) const = 0;
};

}  // namespace drovara::collision::guard
