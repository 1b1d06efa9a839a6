#pragma once
// The player's own rig in the physics scene: the player's vehicle proxy (by class and by distance
// to the telemetry position), its trailer proxies, and through each one's vehicle adapter and
// physics unit the bodies' dynamic actors.

#include <cstdint>
#include <span>

#include "native/game_build.hpp"
#include "native/native_read.hpp"
#include "native/physics_capture.hpp"
#include "native/physics_scene.hpp"
#include "native/recorded_read.hpp"
#include "native/scene_shapes.hpp"
#include "util/result.hpp"

namespace drovara::native::scene {

inline constexpr const char* kOwnRigUnavailable = "own rig unavailable: ";
inline constexpr double kOwnProxyReach = 3.0;  // m

struct PlayerProxySearch {
  bool found = false;
  std::uint64_t proxy = 0;      // the nearest proxy of the class within reach
  bool any_of_class = false;    // whether any listed proxy had the class
};

// Raw reads; an unreadable proxy is passed over. On equal distance the earlier proxy stays.
PlayerProxySearch find_player_proxy(const NativeRead& reader, std::uint64_t module_base,
                                    std::uint64_t proxy_class_offset, std::span<const std::uint64_t> proxies,
                                    const Vec3& reference);

// The own rig's dynamic actors, or "own rig unavailable: " and the reason. Without a dependency
// list the reader proves its own reads unchanged before it returns.
util::Result<OwnRigIdentity> read_own_rig(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                          const SceneCaptureScope& scope, DependencyList* dependencies);

}  // namespace drovara::native::scene
