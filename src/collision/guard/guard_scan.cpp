/*
 * Turns one request for a look at the road ahead into a record: the rig and scene come in through
 * a SceneSource, the rig is swept along the lanes, and the sweep is tested against the scene's
 * shapes. A scan leaves a usable fresh scene in the shared handoff slot, where a following scan
 * with a different key may take it in place of its own. The pre-warm fills the same shape cache
 * ahead of time. Handoff and shape cache have separate mutexes, which are not held together here,
 * and separate poisoned flags. A failed capture ends as an unavailable record, not as an
 * exception.
 */
#include "collision/guard/guard_scan.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "collision/capture/rig_bodies.hpp"
#include "collision/guard/scene_assembly.hpp"
#include "collision/obstacles/obstacle_scan.hpp"
#include "native/game_process.hpp"
#include "shm/rig.hpp"

namespace drovara::collision::guard {

namespace {

constexpr std::uint32_t kInvalidParameterCode = 87;

util::Unexpected<util::Error> scan_memory_text(const native::MemoryError& e) {
  return util::fail(native::describe_memory_error(e));
}

// Pid 0 names no process: fail as the system would, without asking it.
native::MemoryResult<std::unique_ptr<native::NativeRead>> open_for_capture(const GameOpener& opener,
                                                                         std::uint32_t pid) {
  if (pid == 0) return native::memory_failure(native::OpenProcess{0, kInvalidParameterCode});
  return opener(pid);
}

// Both capture methods read the scene through here, so a scan and a pre-warm work with the same
// scene cache and the same static mesh switch from the context.
capture::SceneSnapshot read_scene(SceneReaderContext& context, const native::NativeRead& reader,
                                  const native::VerifiedBuild& build, const RigTelemetryScope& scope, double now) {
  native::scene::SceneCaptureScope scene_scope{scope.game_id, scope.game_process_id, scope.session_id,
                                               scope.pos_x, scope.pos_y, scope.pos_z};
  native::scene::SceneCaptureOptions options;
  options.capture_time = now;
  options.include_static_meshes = context.static_mesh;
  return capture::scene_snapshot(
      native::scene::capture_physics_scene(context.scene_cache, reader, build.module_base, *build.build, scene_scope,
                                           options));
}

// Matches by substring, so text before or after a marker does no harm. The markers have to follow
// the wording of the scene's reasons: a reworded reason would no longer lead to a second read.
bool is_race_reason(const std::string& reason) {
  for (const char* marker : {"scene changed during read", "native dependency changed during read",
                             "unknown rigid actor vtable", "dynamic obstacle moved during scan"}) {
    if (reason.find(marker) != std::string::npos) return true;
  }
  return false;
}

// One matching reason is enough. A scene that is available does not count as raced, even if it
// lists reasons.
bool read_raced(const capture::SceneSnapshot& scene) {
  if (scene.status == "available") return false;
  for (const std::string& r : scene.reasons) {
    if (is_race_reason(r)) return true;
  }
  return false;
}

// The reasons "a" and "b" give "a; b". An empty list gives an empty string, which scan takes as
// the sign to use a fallback text.
std::string joined_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

// Decides whether the scene of an earlier scan can stand in for a new one: same game process,
// session and rig metadata, another path, and a truck that has hardly moved or turned since.
bool handoff_fits(const SceneHandoff& h, const ScanInputs& in) {
  const ScanKey& a = h.key;
  const ScanKey& b = in.key;
  if (a.game_id != b.game_id || a.game_process_id != b.game_process_id || a.session_id != b.session_id ||
      a.rig_metadata_seq != b.rig_metadata_seq) {
    return false;
  }
  if (scan_keys_equal(a, b)) return false;  // the very same path is read afresh
  const double age = in.now - h.scene.observed_at;
  // Written as a negated range so that a NaN age is refused along with a negative or too large
  // one.
  if (!(age >= 0 && age <= kHandoffMaxAgeS)) return false;
  // The faster of the two speeds, and at least 0, bounds how far the truck may have come in that
  // time.
  const double speed = std::max(std::max(h.scope.speed_ms, 0.0), in.scope.speed_ms);
  // The allowed turn grows with age: after 0.5 s it is 0.09 * 0.5 + 0.03 = 0.075.
  return moved_within(position_of(h.scope), position_of(in.scope), speed, age) &&
         heading_within(in.scope.heading, h.scope.heading, 0.09 * age + 0.03);
}

// The caller must hold the shapes lock. Both users of the cache call this before their own work,
// so a tuning change takes effect with the next scan or pre-warm.
void store_limits(obstacles::ShapeCache& cache, const GuardTuning& limits) {
  cache.support_slope_cos2 = limits.support_slope_cos2;
  cache.wheel_extension_max_m = limits.wheel_extension_max_m;
  cache.native_support_clearance_m = limits.native_support_clearance_m;
}

double seconds_between(platform::Clock::SteadyTime a, platform::Clock::SteadyTime b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// Moves the opened process into a pointer to NativeRead, so the source depends on the reading
// interface and another opener can be put in its place.
GameOpener game_process_opener() {
  return [](std::uint32_t pid) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    auto opened = native::open_game_process(pid);
    if (!opened) return native::memory_failure(opened.error());
    return std::unique_ptr<native::NativeRead>(std::move(*opened));
  };
}

GameSceneSource::GameSceneSource(GameOpener opener, const native::GameBuilds& builds)
    : opener_(std::move(opener)), builds_(builds) {}

// The handle closes when `game` goes out of scope, whatever the stage that ended the capture.
util::Result<ScanCapture> GameSceneSource::capture_for_scan(SceneReaderContext& context,
                                                            const RigTelemetryScope& scope, double now) const {
  auto game = open_for_capture(opener_, scope.game_process_id);
  if (!game) return scan_memory_text(game.error());
  const shm::TelemetrySnapshot frame = capture::scope_snapshot(scope);
  ScanCapture out;
  auto metadata = shm::rig::load_rig_metadata(frame, context.rig_metadata_path);
  if (!metadata) return util::fail(metadata.error().message);
  // The two memory reads below need the module base and the build data found here, so this check
  // has to come before them.
  const auto build = native::verify_game_build(**game, scope.game_id, builds_);
  if (!build) return scan_memory_text(build.error());
  auto bodies = capture::read_rig_bodies(**game, build->module_base, *build->build, scope);
  if (!bodies) return util::fail(bodies.error().message);
  out.rig_bodies = std::move(*bodies);
  out.metadata = std::move(*metadata);
  // The scene read has no error path of its own: trouble shows in the snapshot's status and
  // reasons, and the capture still succeeds.
  out.scene = read_scene(context, **game, *build, scope, now);
  return out;
}

// Opens and checks the game as a scan does, but skips rig metadata and bodies, so a failure in
// those cannot stop a pre-warm.
util::Result<capture::SceneSnapshot> GameSceneSource::capture_scene_only(SceneReaderContext& context,
                                                                         const RigTelemetryScope& scope,
                                                                         double now) const {
  auto game = open_for_capture(opener_, scope.game_process_id);
  if (!game) return scan_memory_text(game.error());
  const auto build = native::verify_game_build(**game, scope.game_id, builds_);
  if (!build) return scan_memory_text(build.error());
  return read_scene(context, **game, *build, scope, now);
}

path::SweepScope sweep_scope(const RigTelemetryScope& scope) {
  path::SweepScope s;
  s.game_id = scope.game_id;
  s.truck_id = scope.truck_id;
  s.rig_metadata_seq = scope.rig_metadata_seq;
  s.speed_ms = scope.speed_ms;
  s.session_id = scope.session_id;
  s.game_process_id = scope.game_process_id;
  s.trailer_connected = scope.trailer_connected;
  return s;
}

std::vector<CornerBox> trailer_boxes(const path::SweptPath& sweep) {
  std::vector<CornerBox> out;
  const std::size_t n = sweep.steps.size();
  // With 100 steps the stride is 8, and steps 0, 8, up to 96 make 13. With 5 steps the stride is
  // held at 1, since 0 would never advance. The separate count limit is needed because the
  // division rounds down.
  const std::size_t stride = std::max<std::size_t>(n / 12, 1);
  for (std::size_t taken = 0, i = 0; i < n && taken < 13; i += stride, ++taken) {
    const auto& segments = sweep.steps[i].segments;
    // Segment 0 is left out, because the boxes wanted are those of the trailer units behind it.
    for (std::size_t s = 1; s < segments.size(); ++s) {
      const math::SweptBox& b = segments[s].box;
      const shm::Vec2 c{b.c.x, b.c.z};
      const shm::Vec2 a{b.a0.x * b.e0, b.a0.z * b.e0};
      const shm::Vec2 w{b.a2.x * b.e2, b.a2.z * b.e2};
      // The corners run round the box, so neighbours in the list share an edge. With c (10, 20), a
      // (0, 5) and w (1, 0) they are (9, 15), (11, 15), (11, 25) and (9, 25).
      out.push_back({shm::Vec2{c.x - a.x - w.x, c.z - a.z - w.z}, shm::Vec2{c.x - a.x + w.x, c.z - a.z + w.z},
                     shm::Vec2{c.x + a.x + w.x, c.z + a.z + w.z}, shm::Vec2{c.x + a.x - w.x, c.z + a.z - w.z}});
    }
  }
  return out;
}

ScanOutput scan(GuardShared& shared, const SceneSource& source, const ScanInputs& in, const platform::Clock& clock) {
  // Copied once, before any lock: the tuning update writes the slot, never the shape cache.
  const GuardTuning limits = shared.tuning->load();
  ScanOutput out;
  const auto t0 = clock.steady_now();
  auto t1 = t0, t2 = t0, t3 = t0;
  std::uint64_t shape_count = 0, segment_count = 0;

  auto captured = source.capture_for_scan(shared.reader, in.scope, in.now);
  if (!captured) {
    out.record = unavailable_record(captured.error().message, in.now);
  } else {
    t1 = clock.steady_now();
    std::optional<SceneHandoff> handoff;
    {
      std::lock_guard lock(shared.handoff.mutex);
      // Taking the value out under the lock means one scan at most uses it; a handoff that does
      // not fit is dropped as well. A poisoned slot is passed over, since the scan can go on with
      // its own capture.
      if (!shared.handoff.poisoned) handoff = std::exchange(shared.handoff.value, std::nullopt);
    }
    capture::SceneSnapshot scene;
    bool reused = false;
    if (handoff && handoff_fits(*handoff, in)) {
      // This scene was assembled by the scan that left it, so only the mesh filter is applied
      // again. The rig bodies and metadata still come from this scan's own capture.
      scene = drop_static_meshes(std::move(handoff->scene), in.static_mesh);
      reused = true;
    } else {
      scene = assemble_scene(drop_static_meshes(std::move(captured->scene), in.static_mesh));
      // One more read, and only while little time has gone since t0, because the deadline below
      // runs from there too. If the second capture fails, the first scene stays.
      if (read_raced(scene) && seconds_between(t0, clock.steady_now()) <= kRaceRetryWindowS) {
        out.race_retry = true;
        // The rig and its metadata of the first capture stay; only the scene is read again.
        if (auto again = source.capture_for_scan(shared.reader, in.scope, in.now)) {
          scene = assemble_scene(drop_static_meshes(std::move(again->scene), in.static_mesh));
        }
      }
    }
    const bool usable = scene.status == "available" && scene.coverage_verified;
    // A reused scene is not put back, so an old scene cannot be passed from scan to scan. The
    // scene is copied, as the rest of this scan still needs it.
    if (usable && !reused) {
      std::lock_guard lock(shared.handoff.mutex);
      if (!shared.handoff.poisoned) shared.handoff.value = SceneHandoff{in.scope, in.key, scene};
    }
    t2 = clock.steady_now();
    shape_count = scene.obstacles.size();
    if (!usable) {
      const std::string joined = joined_reasons(scene.reasons);
      // The record carries the time the scene was observed, which can lie before in.now when the
      // scene was reused.
      out.record = unavailable_record(joined.empty() ? "scene unavailable or stale" : joined, scene.observed_at);
      if (!joined.empty()) out.record.diagnostic = joined;
    } else {
      const path::SweepScope sweep_for = sweep_scope(in.scope);
      const path::SweptPath sweep = path::sweep_rig_or_message(in.lanes, in.fraction, sweep_for,
                                                               captured->rig_bodies, captured->metadata, in.shift);
      t3 = clock.steady_now();
      segment_count = sweep.steps.size();
      // Filled before the shapes are tested, so the capture is there for an unavailable verdict
      // too.
      out.capture = capture::RigCapture{in.scope, in.lanes, captured->rig_bodies, scene, captured->metadata,
                                        in.fraction, in.shift, in.now};
      CollisionVerdict verdict;
      {
        // Held through the whole of scan_path, so a pre-warm that wants the cache waits until the
        // evaluation is over.
        std::lock_guard lock(shared.shapes.mutex);
        if (shared.shapes.poisoned) throw std::runtime_error(kLimitsPoisoned);
        // Has to stand before the first write to the cache. Once the flag is set, later scans
        // throw and pre-warms return without touching the shapes.
        PoisonOnThrow poison(shared.shapes.poisoned);
        obstacles::ShapeCache& cache = shared.shapes.value;
        store_limits(cache, limits);
        obstacles::ScanOptions options;
        // Counted from t0, not from now: time spent on capture and sweep is taken from what is
        // left for the evaluation.
        options.deadline = t0 + std::chrono::duration_cast<platform::Clock::Duration>(
                                    std::chrono::duration<double>(kScanDeadlineS));
        options.diagnostics = true;
        options.use_scene_bounds = true;
        options.clock = &clock;
        verdict = obstacles::scan_path(cache, scene, sweep, sweep_for, in.now, options);
      }
      CollisionScanRecord& r = out.record;
      // Assigns just the verdict part of the record; the record's own fields are filled in below.
      static_cast<CollisionVerdict&>(r) = std::move(verdict);
      r.observed_at = scene.observed_at;
      if (r.outcome != ScanOutcome::Unavailable) {
        r.diagnostic.reset();
        r.trailer_boxes = trailer_boxes(sweep);
        // A sweep that stopped short of the horizon must not claim coverage, so these fields are
        // set for a full one alone.
        if (!sweep.short_of_horizon) {
          r.curves_covered = sweep.curves_used;
          r.swept_m = sweep.swept_m;
        }
        r.rejoin = sweep.rejoin;
      } else {
        // The reason is picked in a fixed order: the scene's reasons, the sweep's error, the
        // verdict's own text, then a general phrase.
        const std::string joined = joined_reasons(scene.reasons);
        if (!joined.empty()) {
          r.reason = joined;
          r.diagnostic = joined;
        } else if (sweep.error) {
          r.reason = *sweep.error;
        } else if (r.reason.empty()) {
          r.reason = "obstacle observation incomplete";
        }
        // An unavailable result keeps no footprints, coverage or rejoin, so nothing in it can pass
        // for a finished scan.
        r.trailer_boxes.clear();
        r.curves_covered = 0;
        r.swept_m = 0;
        r.rejoin = false;
      }
    }
  }
  const auto t4 = clock.steady_now();
  const double total = seconds_between(t0, t4);
  out.duration_ms = total * 1000.0;
  if (total >= kSlowScanS) {
    SlowScanReport slow;
    slow.total_ms = total * 1000.0;
    slow.rig_ms = seconds_between(t0, t1) * 1000.0;
    slow.scene_ms = seconds_between(t1, t2) * 1000.0;
    slow.sweep_ms = seconds_between(t2, t3) * 1000.0;
    slow.evaluate_ms = seconds_between(t3, t4) * 1000.0;
    // Both counts are still 0 if the scan ended before the stage that sets them.
    slow.shape_count = shape_count;
    slow.segment_count = segment_count;
    slow.frame = in.scope.frame;
    slow.outcome = out.record.outcome;
    if (!out.record.reason.empty()) slow.reason = out.record.reason;
    out.slow_report = std::move(slow);
  }
  return out;
}

void prewarm(GuardShared& shared, const SceneSource& source, const RigTelemetryScope& scope, double now,
             const platform::Clock& clock) {
  const GuardTuning limits = shared.tuning->load();
  auto scene = source.capture_scene_only(shared.reader, scope, now);
  if (!scene) return;
  // Reading and assembling come before the lock, so the cache is held just for preparing the
  // shapes.
  const capture::SceneSnapshot assembled = assemble_scene(std::move(*scene));
  // A position needs all three coordinates; with one missing, the origin takes its place.
  const math::Vec3 position = scope.pos_x && scope.pos_y && scope.pos_z
                                  ? math::Vec3{*scope.pos_x, *scope.pos_y, *scope.pos_z}
                                  : math::Vec3{0, 0, 0};
  std::lock_guard lock(shared.shapes.mutex);
  if (shared.shapes.poisoned) return;
  PoisonOnThrow poison(shared.shapes.poisoned);
  store_limits(shared.shapes.value, limits);
  obstacles::prewarm_shapes(shared.shapes.value, assembled, position,
                            std::chrono::duration_cast<platform::Clock::Duration>(
                                std::chrono::duration<double>(kPrewarmBudgetS)),
                            clock);
}

}  // namespace drovara::collision::guard
