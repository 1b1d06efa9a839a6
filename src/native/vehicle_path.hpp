#pragma once
// What the game knows of an AI vehicle's way ahead: its planned route, the junction its lane
// belongs to, and the path predicted from them for the next 8 seconds. All or nothing: any doubt
// about the game data gives no result and no message.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native/game_build.hpp"
#include "native/junction_lanes.hpp"
#include "native/native_read.hpp"
#include "native/traffic_snapshot.hpp"

namespace drovara::native::awareness {

struct JunctionLaneRef {
  std::uint64_t item = 0;       // the junction item holding the lane
  std::size_t first_curve = 0;  // lane indices within that junction
  std::size_t last_curve = 0;
};

// The bytes of a vehicle record the route walk needs: its current lane at +136, the route's node
// count at +248 and first node at +256.
inline constexpr std::size_t kVehicleRouteRecordBytes = 264;

// The game lanes of the vehicle's route after its current one, at most max_lanes; empty for none
// or when the record changed during the walk.
std::vector<std::uint64_t> read_vehicle_route(const NativeRead& reader, std::uint64_t vehicle_address,
                                              std::span<const std::uint8_t> record, std::size_t max_lanes);

// The junction item and curve range of a junction lane; none for another class, an entry index
// outside the owner's item table, or any failed read.
std::optional<JunctionLaneRef> read_junction_lane_ref(const NativeRead& reader, std::uint64_t module_base,
                                                      const GameBuild& build, std::uint64_t lane);

// Whether the game lists the vehicle among the lane's vehicles (at most 512 read).
bool lane_holds_vehicle(const NativeRead& reader, std::uint64_t lane, std::uint64_t vehicle_address);

// The vehicle's next 8 s through its junction: 2 to 33 points, or none. `junctions` may be null
// (no junction can be read then).
std::optional<std::vector<PredictedPoint>> predict_vehicle_path(const NativeRead& reader, std::uint64_t module_base,
                                                                const GameBuild& build,
                                                                const JunctionLaneSource* junctions,
                                                                std::uint64_t vehicle_address,
                                                                std::span<const std::uint8_t> record, double speed,
                                                                double heading_x, double heading_z);

}  // namespace drovara::native::awareness
