#pragma once
// One physical observation of the road ahead on the scan thread: capture the rig and the scene,
// filter the scene, sweep the rig along the path and scan the sweep within the deadline. And the
// scene-only read of the static pre-warm.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "collision/guard/guard_records.hpp"
#include "native/game_build.hpp"
#include "native/memory_error.hpp"
#include "native/native_read.hpp"

namespace drovara::collision::guard {

// Opens the game process by id for reading.
using GameOpener = std::function<native::MemoryResult<std::unique_ptr<native::NativeRead>>(std::uint32_t pid)>;
GameOpener game_process_opener();

// The rig and scene from the game's memory: open, rig metadata, build check, rig bodies, scene.
class GameSceneSource final : public SceneSource {
 public:
  // `builds` must outlive the source.
  GameSceneSource(GameOpener opener, const native::GameBuilds& builds);
  util::Result<ScanCapture> capture_for_scan(SceneReaderContext& context, const RigTelemetryScope& scope,
                                             double now) const override;
  util::Result<capture::SceneSnapshot> capture_scene_only(SceneReaderContext& context,
                                                          const RigTelemetryScope& scope,
                                                          double now) const override;

 private:
  GameOpener opener_;
  const native::GameBuilds& builds_;
};

path::SweepScope sweep_scope(const RigTelemetryScope& scope);

// Footprints (x, z) of the trailer units at up to 13 evenly taken sweep steps.
std::vector<CornerBox> trailer_boxes(const path::SweptPath& sweep);

inline capture::SceneSnapshot clone_scene_snapshot(const capture::SceneSnapshot& scene) { return scene; }

// One scan. Throws (a fatal error of the scan thread) only when the shape cache's lock is
// poisoned. `clock` gives t0 .. t4 and the deadline.
ScanOutput scan(GuardShared& shared, const SceneSource& source, const ScanInputs& in, const platform::Clock& clock);

// The pre-warm's work: read the scene around the standing truck and prepare its nearest static
// shapes for 0.25 s. Every failure is silent.
void prewarm(GuardShared& shared, const SceneSource& source, const RigTelemetryScope& scope, double now,
             const platform::Clock& clock);

}  // namespace drovara::collision::guard
