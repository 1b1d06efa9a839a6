#pragma once
// Keeping the GPS drive's lane chain on the road while the truck moves from one route step to the
// next: handing the truck over to the next road's lane once it has run past its lane's end,
// building the route step of the road that leads into the route, and joining two roads of
// different looks that meet at a plain node.

#include <cstdint>
#include <optional>
#include <span>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/road_items.hpp"
#include "shm/snapshot.hpp"

namespace drovara::native::itinerary {

struct LaneHandOver {
  LaneCurve lane;
  double along = 0;  // m along `lane`
};

// The margin past a lane's end within which the truck is handed over: a quarter second of its
// speed, 1 m to 3 m.
double hand_over_margin(double speed_ms);

// The next road's lane with the truck's distance along it, once `along` (the lane-position
// record's distance along its lane) has just run past the current lane's end and the truck stands
// on that lane; otherwise the current lane and `along` unchanged. Read errors are returned; NoCurve
// when the new lane cannot be evaluated at the truck.
NativeResult<LaneHandOver> hand_over_to_next_lane(const NativeRead& reader, std::uint64_t module_base,
                                                  const GameBuild& build, std::uint64_t current_game_lane,
                                                  const LaneCurve& current_lane, double along,
                                                  const shm::TelemetrySnapshot& telemetry,
                                                  std::span<const RouteItem> route_steps, RoadInfoCache* cache);

// The route step of the road the current lane covers when the route starts at the node where the
// lane ends and the game's planned lane carries on onto the route; none otherwise.
NativeResult<std::optional<RouteItem>> lead_in_route_step(const NativeRead& reader, const GameBuild& build,
                                                          std::uint64_t module_base, std::uint64_t lane_record,
                                                          std::uint64_t current_game_lane,
                                                          const LaneCurve& current_lane, const RouteItem& first_step,
                                                          RoadInfoCache* cache);

// The next road's centre curve at the current lane's end offset, for two roads of different looks
// whose shared node links exactly the two; none otherwise.
NativeResult<std::optional<LaneCurve>> join_unlike_roads(const NativeRead& reader, const LaneCurve& current_lane,
                                                         const RouteItem& from, const RouteItem& to);

// A map node's world position (i32 in 1/256 m at +0).
NativeResult<WorldPosition> read_node_position(const NativeRead& reader, std::uint64_t node);

}  // namespace drovara::native::itinerary
