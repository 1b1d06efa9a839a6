#pragma once
// The game's physics scenes with their origins and filter blocks, and the physics actors that
// belong to other vehicles (traffic vehicles with their trailers, and vehicle proxies other than
// the player's own). Every object followed is checked by its class and every list is capped.

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "native/game_build.hpp"
#include "native/native_read.hpp"
#include "native/physics_capture.hpp"
#include "native/physics_scene.hpp"
#include "native/recorded_read.hpp"
#include "util/result.hpp"

namespace drovara::native::scene {

// The scenes in the game's order. Read twice per capture: with the dependency list, then without.
util::Result<std::vector<PhysicsSceneEntry>> read_scene_list(const NativeRead& reader, std::uint64_t module_base,
                                                             bool code_window_verified, DependencyList* dependencies);

// Actors owned by other vehicles; broken chains only clear the complete flag.
util::Result<SceneOwnership> read_scene_ownership(const NativeRead& reader, std::uint64_t module_base,
                                                  const GameBuild& build, const SceneCaptureScope& scope,
                                                  const std::set<std::uint64_t>& known_scenes,
                                                  DependencyList* dependencies);

// Whether the body's dynamic actor is accounted for: no actor, a scene link state that is not
// in a scene, or in a known scene (then it joins `owned`). False for an unexpected object.
util::Result<bool> body_in_known_scene(const NativeRead& reader, std::uint64_t module_base, std::uint64_t body,
                                       const std::set<std::uint64_t>& known_scenes, DependencyList* dependencies,
                                       std::set<std::uint64_t>& owned, bool read_owner_link);

// The first little-endian u32 of every whole stride-sized chunk.
MemoryResult<std::vector<std::uint32_t>> collect_u32_per_stride(std::span<const std::uint8_t> bytes,
                                                                std::uint64_t stride);

}  // namespace drovara::native::scene
