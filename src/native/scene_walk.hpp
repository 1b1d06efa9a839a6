#pragma once
// The scene walk: every scene of the list, every rigid actor of each scene and every collision
// shape of each actor, to obstacles. Other vehicles, the own rig and what the game marks as not
// colliding are left out. Afterwards the own rig's shapes and the dynamic actors that moved.

#include <cstdint>
#include <set>
#include <vector>

#include "native/native_mesh.hpp"
#include "native/native_read.hpp"
#include "native/physics_capture.hpp"
#include "native/physics_scene.hpp"
#include "native/recorded_read.hpp"
#include "util/result.hpp"

namespace drovara::native::scene {

// Appends to the result's obstacles (reasons of rejected shapes to its messages).
util::Result<SceneWalk> walk_physics_scenes(const NativeRead& reader, std::uint64_t module_base,
                                            const std::vector<PhysicsSceneEntry>& scenes,
                                            const std::set<std::uint64_t>& excluded, bool include_static_meshes,
                                            NativeMeshCache& meshes, WorldTriangleCache& world_triangles,
                                            GeometryBudget& budget, DependencyList* dependencies,
                                            PhysicsSceneCapture& result);

// The own actors' shapes, stamped with the scene each actor was met in and type 6.
util::Status append_own_shapes(const NativeRead& reader, std::uint64_t module_base,
                               const std::vector<std::uint64_t>& own_ids, const SceneWalk& walk,
                               DependencyList* dependencies, PhysicsSceneCapture& result);

// Reads each dynamic body pose again: moved within the tolerances gives its obstacles a motion,
// farther refuses the capture.
util::Status check_dynamic_motion(const NativeRead& reader, const SceneWalk& walk, PhysicsSceneCapture& result);

}  // namespace drovara::native::scene
