#pragma once
// The live traffic on and beside one lane, from the game's traffic registry: whether a vehicle
// drives on the lane a sideways shift away (so the shifted place is a lane in use), and whether
// every traffic object near the truck is shown to stand on a lane of the same road well beyond the
// lane on the side away from the shift. What cannot be shown counts against clear.

#include <cstdint>

#include "native/game_build.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/lane_curve.hpp"
#include "shm/snapshot.hpp"

namespace drovara::native::itinerary {

// The registry's further lists: any entry in them means traffic the lists below do not place.
inline constexpr std::uint64_t kRegistryPendingOffset = 280;
inline constexpr std::uint64_t kRegistryParkingOffset = 320;
inline constexpr std::uint64_t kRegistryVehiclesOffset = 528;  // 8-byte vehicle addresses
inline constexpr std::uint64_t kMaxRegistryVehicles = 512;

// True when a lane-position record of the registry lies on `lane` moved sideways by `shift` m
// (signed as the lane's offset). Read and decoding failures are returned.
NativeResult<bool> find_vehicle_on_lane(const NativeRead& reader, std::uint64_t registry, std::uint64_t module_base,
                                        const GameBuild& build, const LaneCurve& lane, double shift);

// True when nothing near the truck stands in the way of moving by `shift` off `lane`.
NativeResult<bool> is_traffic_clear(const NativeRead& reader, std::uint64_t registry, std::uint64_t module_base,
                                    const GameBuild& build, const shm::TelemetrySnapshot& telemetry,
                                    const LaneCurve& lane, double shift);

// Whether one record (`is_vehicle` false) or vehicle counts against clear. A record's read and
// decoding failures are returned; a vehicle that cannot be read blocks.
NativeResult<bool> traffic_object_blocks(const NativeRead& reader, std::uint64_t object, std::uint64_t expected_class,
                                         bool is_vehicle, std::uint64_t module_base, const GameBuild& build,
                                         const shm::TelemetrySnapshot& telemetry, const LaneCurve& lane, double shift);

// Whether the object at world `position` stands on a lane of the same road as `lane`, more than
// 4 m from it on the side away from `shift`.
NativeResult<bool> on_far_parallel_lane(const NativeRead& reader, std::uint64_t object, shm::Vec2 position,
                                        const LaneCurve& lane, double shift, std::uint64_t module_base,
                                        const GameBuild& build);

}  // namespace drovara::native::itinerary
