#pragma once
// The physics scene capture: the one entry to the game's physics scene (Euro Truck Simulator 2,
// one exact build). It pins the build by its image identity, by the game's code at the getter
// sites and by a digest of one code window before reading anything of the scene, records every
// read its result relies on and reads them again at the end. It never fails to its caller: a
// failure is status "unavailable" with the failure's text as the last message.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/game_build.hpp"
#include "native/native_mesh.hpp"
#include "native/native_read.hpp"
#include "native/physics_scene.hpp"
#include "native/recorded_read.hpp"
#include "util/result.hpp"

namespace drovara::native::scene {

// What the capture takes from the collision side's rig capture in progress.
struct SceneCaptureScope {
  std::string game_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::optional<double> pos_x, pos_y, pos_z;  // the truck's world position
};

struct SceneCaptureOptions {
  std::optional<double> capture_time;
  std::vector<std::uint64_t> own_body_ids;  // the own rig's actors when the caller knows them
  bool own_ids_verified = false;
  std::optional<bool> include_static_meshes;  // absent: the cache's default
};

struct PhysicsSceneCapture {
  std::string game_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::string status = "unavailable";  // "available", "partial"
  std::vector<SceneObstacle> obstacles;
  std::vector<OwnRigShape> own_shapes;
  std::vector<PhysicsSceneEntry> scenes;
  std::string verification = "unverified";  // "verified_absent", "verified_present"
  std::vector<std::string> messages;
  double capture_time = 0;
  std::uint64_t scene_count = 0;
  bool complete = false;
  friend bool operator==(const PhysicsSceneCapture&, const PhysicsSceneCapture&) = default;
};

struct SceneCacheKey {
  std::string game_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  bool include_static_meshes = false;
  friend bool operator==(const SceneCacheKey&, const SceneCacheKey&) = default;
};

// What survives from capture to capture; used only under SceneCache::mutex.
struct SceneCacheState {
  std::optional<SceneCacheKey> key;
  NativeMeshCache meshes;
  WorldTriangleCache world_triangles;
  bool code_window_verified = false;
  bool default_include_static_meshes = true;
};

// Owned by the collision guard. The mutex is the innermost lock of a capture: nothing else is
// taken while it is held, so scans and static-shape preparation simply queue on it.
struct SceneCache {
  explicit SceneCache(bool default_include_static_meshes) {
    state.default_include_static_meshes = default_include_static_meshes;
  }
  std::mutex mutex;
  SceneCacheState state;  // guarded by mutex
};

struct GetterFingerprint {
  std::uint64_t relative_address = 0;
  std::string expected_code;  // hex, two digits a byte
};

inline constexpr const char* kGetterMismatch = "physics getter fingerprint mismatch";
inline constexpr const char* kUnverifiedBuild = "unverified physics build";

// The fingerprint table of these sites with the build's codes; none when the build data does not
// hold one code of the site's length for every site (then nothing can be checked).
std::optional<std::vector<GetterFingerprint>> getter_fingerprints(std::span<const CodeSite> sites,
                                                                   const std::vector<std::string>& codes);

// Compares the game's code at each entry's address with its expected bytes, in table order.
util::Status check_getter_fingerprints(const NativeRead& reader, std::uint64_t module_base,
                                       std::span<const GetterFingerprint> table, DependencyList* dependencies,
                                       std::string_view mismatch);

// The scene readers the capture calls between its own steps: the scene list, ownership, own rig,
// the walk with the own shapes, and the motion check.
class PhysicsSceneSteps {
 public:
  virtual ~PhysicsSceneSteps() = default;
  virtual util::Result<std::vector<PhysicsSceneEntry>> read_scene_list(const NativeRead& reader,
                                                                       std::uint64_t module_base,
                                                                       bool code_window_verified,
                                                                       DependencyList* dependencies) const = 0;
  virtual util::Result<SceneOwnership> read_scene_ownership(const NativeRead& reader, std::uint64_t module_base,
                                                            const GameBuild& build, const SceneCaptureScope& scope,
                                                            const std::set<std::uint64_t>& known_scenes,
                                                            DependencyList* dependencies) const = 0;
  virtual util::Result<OwnRigIdentity> read_own_rig(const NativeRead& reader, std::uint64_t module_base,
                                                    const GameBuild& build, const SceneCaptureScope& scope,
                                                    DependencyList* dependencies) const = 0;
  // Appends to the result's obstacles and messages.
  virtual util::Result<SceneWalk> walk_scenes(const NativeRead& reader, std::uint64_t module_base,
                                              const std::vector<PhysicsSceneEntry>& scenes,
                                              const std::set<std::uint64_t>& excluded, bool include_static_meshes,
                                              NativeMeshCache& meshes, WorldTriangleCache& world_triangles,
                                              GeometryBudget& budget, DependencyList* dependencies,
                                              PhysicsSceneCapture& result) const = 0;
  // Appends the own actors' shapes, stamped with their scene and type 6, to the result.
  virtual util::Status read_own_shapes(const NativeRead& reader, std::uint64_t module_base,
                                       const std::vector<std::uint64_t>& own_ids, const SceneWalk& walk,
                                       DependencyList* dependencies, PhysicsSceneCapture& result) const = 0;
  // Re-reads the dynamic actors' poses and gives moved obstacles their motion.
  virtual util::Status check_motion(const NativeRead& reader, const SceneWalk& walk,
                                    PhysicsSceneCapture& result) const = 0;
};

// The scene readers built into this program (scene_walk.cpp).
const PhysicsSceneSteps& builtin_scene_steps();

// Takes the cache's lock for the whole capture.
PhysicsSceneCapture capture_physics_scene(SceneCache& cache, const NativeRead& reader, std::uint64_t module_base,
                                          const GameBuild& build, const SceneCaptureScope& scope,
                                          const SceneCaptureOptions& options,
                                          const PhysicsSceneSteps& steps = builtin_scene_steps());

// The read itself, with the cache locked by the caller; fills `result` as far as it gets.
util::Status read_physics_scene(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                const SceneCaptureScope& scope, const SceneCaptureOptions& options,
                                bool include_static_meshes, SceneCacheState& cache, const PhysicsSceneSteps& steps,
                                PhysicsSceneCapture& result);

}  // namespace drovara::native::scene
