#pragma once
// The two filters between a captured scene and the obstacle scan: static triangle meshes out
// when the static-mesh switch is off, and only the entries the physics scene's filter data lets
// collide with the player's own rig shapes kept.

#include <cstdint>

#include "collision/capture/scene_snapshot.hpp"

namespace drovara::collision::guard {

// The class tag of a scene record whose pair table the filter understands: the game's filter
// function, relative to the module base.
inline constexpr std::uint64_t kKnownFilterClass = 0x1664c40;

// Without the switch, entries of actor kind 7 with shape kind "triangles" are removed.
capture::SceneSnapshot drop_static_meshes(capture::SceneSnapshot scene, bool static_mesh);

// Keeps the entries related to an own rig shape; undecided ones stay, never to serve as road
// support. A scene without own shapes becomes unavailable.
capture::SceneSnapshot assemble_scene(capture::SceneSnapshot scene);

}  // namespace drovara::collision::guard
