#pragma once
// Scene obstacles as collision shapes: their conversion, their prepared meshes kept across scans
// in a least-recently-used cache, the preparation ahead of time around a standing truck, and the
// category of an obstacle that blocks the path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collision/capture/scene_snapshot.hpp"
#include "collision/math/geometry.hpp"
#include "collision/math/prepared_mesh.hpp"
#include "collision/verdict.hpp"
#include "platform/clock.hpp"
#include "util/result.hpp"

namespace drovara::collision::obstacles {

using capture::SceneObstacleEntry;
using capture::SceneSnapshot;

enum class ScanErrorKind : std::uint8_t {
  Geometry,
  StaleScene,
  UnverifiedSweep,
  Budget,
  SweptDistance,
  RigGeometry,
  UnverifiedShape,
  Uncertainty,
  RoadSupport,
  FreeText,
  // A preparation stopped at the scan's deadline; the scan reports its time-out, never this.
  Interrupted,
};

struct CollisionScanError {
  ScanErrorKind kind = ScanErrorKind::FreeText;
  math::GeometryError geometry;  // Geometry only
  std::string text;              // FreeText only
};
std::string describe_scan_error(const CollisionScanError& error);
inline CollisionScanError scan_error(ScanErrorKind kind) { return {kind, {}, {}}; }

template <class T>
using ScanResult = util::Result<T, CollisionScanError>;

using SharedMesh = std::shared_ptr<const math::PreparedMesh>;

inline constexpr std::size_t kShapeCacheEntries = 64;
inline constexpr std::uint64_t kShapeCacheTriangles = 150000;
// A mesh above the cache's total is kept alone in its own slot, up to the scene read's allowance.
// Returned uncached, such a mesh (a terrain tile of 200000 triangles) would be prepared anew by
// every scan, and at up to a second a preparation on a busy machine no scan would ever get past
// it to a verdict: the truck could not drive there at all. The slot bounds what it costs: one
// mesh, at most 250000 triangles (about 70 MB), dropped with the scene like the other entries.
inline constexpr std::uint64_t kOversizedShapeTriangles = 250000;
// Preparations stopped at a deadline, kept for the next scan to finish.
inline constexpr std::size_t kPendingPreparations = 2;

// The lists of meshes the cache has let go of, for later preparations to fill again: a cold scan
// (after a scene change, or once the cache has evicted) writes its meshes into pages the process
// already has instead of mapping tens of megabytes afresh, and handing them back, every time.
// The deleters of the meshes the cache hands out give their lists back here, on whichever thread
// the last holder lets go, so it has a lock of its own.
class MeshRecycler {
 public:
  // Emptied lists able to hold `triangles` without growing, of at most twice that, so a small
  // mesh does not take what a large one needs; else none.
  math::PreparedMesh take(std::size_t triangles);
  // Kept when large enough to be worth it and within the bound, dropping the smallest first.
  void keep(math::PreparedMesh mesh) noexcept;
  // The triangles the kept lists can hold, all together.
  std::uint64_t kept_triangles() const;

 private:
  mutable std::mutex mu_;
  std::vector<math::PreparedMesh> kept_;
  std::uint64_t kept_triangles_ = 0;
};

// Smaller lists come as cheaply from the allocator's own free lists.
inline constexpr std::size_t kRecycledMinTriangles = 4096;
// A whole scene's triangle allowance: what one cold scan may need to prepare.
inline constexpr std::uint64_t kRecycledTriangles = 250000;

struct SceneKey {
  std::string game_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  friend bool operator==(const SceneKey&, const SceneKey&) = default;
};

struct ShapeCacheEntry {
  std::string identity;
  std::string fingerprint;
  SharedMesh mesh;
};

struct PendingPreparation {
  std::string identity;
  std::string fingerprint;
  math::MeshPreparation preparation;
};

// One per controller; every user holds the owner's lock over it for the whole operation.
struct ShapeCache {
  std::vector<ShapeCacheEntry> entries;  // least recently used first
  std::optional<ShapeCacheEntry> oversized;
  // Cut short by a deadline, oldest first; the next request for the same shape goes on with it.
  std::vector<PendingPreparation> pending;
  // The preparations' working memory, lent to each in turn, and the lists of meshes let go of.
  math::MeshScratch scratch;
  std::shared_ptr<MeshRecycler> recycler = std::make_shared<MeshRecycler>();
  std::optional<SceneKey> scene_key;
  std::uint64_t triangle_total = 0;  // of `entries`; the oversized slot is outside it
  double support_slope_cos2 = 0.82;
  double wheel_extension_max_m = 0.26;
  double native_support_clearance_m = 0.12;
  // Meshes built (cache hits not counted) and their triangles, since the cache was made.
  std::uint64_t prepared_meshes = 0;
  std::uint64_t prepared_triangles = 0;

  void reset_for_scene(const SceneKey& key);
};

ScanResult<math::CollisionShape> shape_from_record(const SceneObstacleEntry& entry);
// `stop` is asked between pieces of the work: a preparation it stops fails as Interrupted and,
// for a shape the cache can keep, waits in the cache for the next request to finish it.
ScanResult<SharedMesh> prepare_shape(ShapeCache& cache, const SceneObstacleEntry& entry,
                                     const math::StopCheck& stop = nullptr);
ScanResult<math::Aabb> world_bounds(const SceneObstacleEntry& entry);
ObstacleCategory classify_obstacle(const SceneObstacleEntry& entry, math::Vec3 up);

inline SceneKey scene_key_of(const SceneSnapshot& scene) {
  return {scene.game_id, scene.game_process_id, scene.session_id};
}

// Prepares the nearest verified, participating shapes of an available scene until `budget` has
// passed on `clock`; errors are dropped.
void prewarm_shapes(ShapeCache& cache, const SceneSnapshot& scene, math::Vec3 position,
                    platform::Clock::Duration budget, const platform::Clock& clock = platform::system_clock());

}  // namespace drovara::collision::obstacles
