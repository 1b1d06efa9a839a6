#pragma once
// The player's rig as the game's physics proxies hold it: the truck proxy nearest the telemetry
// position and the trailer proxies chained behind it, read twice so a rig the game changed while
// it was read is refused. The minimal telemetry frame the rig metadata and scene reads need.

#include <cstdint>
#include <vector>

#include "collision/path/rig_sweep.hpp"
#include "collision/telemetry_scope.hpp"
#include "native/game_build.hpp"
#include "native/native_read.hpp"
#include "shm/snapshot.hpp"
#include "util/result.hpp"

namespace drovara::collision::capture {

using path::RigBody;

inline constexpr std::uint64_t kRigProxyRegistryOffset = 0x218;
inline constexpr std::uint64_t kMaxRigProxies = 512;
inline constexpr double kRigScopeReachM = 3.0;

// 1 to 5 bodies, truck first, or the reason as text.
util::Result<std::vector<RigBody>> read_rig_bodies(const native::NativeRead& reader, std::uint64_t module_base,
                                                   const native::GameBuild& build, const RigTelemetryScope& scope);

// A frame holding only the scope's values.
shm::TelemetrySnapshot scope_snapshot(const RigTelemetryScope& scope);

}  // namespace drovara::collision::capture
