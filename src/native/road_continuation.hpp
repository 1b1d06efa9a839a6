#pragma once
// Two joins the GPS drive's lane path falls back on where the route's own joins give nothing:
// carrying the truck onto the road whose step leads into the route when the truck's road is not
// among the route's steps, and a straight lane over a road that splits into separate
// carriageways, whose centre line starts off to the side of the lane that ends there.

#include <cstdint>
#include <optional>
#include <span>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/road_items.hpp"

namespace drovara::native::itinerary {

struct RoadContinuation {
  RouteItem item;  // the step of the truck's road, to be put ahead of the route
  LaneCurve lane;  // the truck's lane on it
};

// The truck's place on the game's map, as the continuation reads it.
struct TruckLaneRecord {
  std::uint64_t lane_record = 0;  // the player's lane-position record
  std::uint64_t game_lane = 0;    // the game lane object it stands on
};

// The step of the road the truck's lane covers when the route starts where that lane ends and the
// game's planned lane carries on onto the route's first step; none for an empty route or when no
// such road is found. Read errors are returned.
NativeResult<std::optional<RoadContinuation>> continue_onto_next_road(const NativeRead& reader, const GameBuild& build,
                                                                      std::uint64_t module_base,
                                                                      const TruckLaneRecord& truck,
                                                                      const LaneCurve& truck_lane,
                                                                      std::span<const RouteItem> route,
                                                                      RoadInfoCache* cache);

// Limits of the split-road join: how far the lane's end may lie beside and along the next step's
// start, and how well its end tangent must line up with the step.
inline constexpr double kSplitRoadSideReach = 8.0;    // m
inline constexpr double kSplitRoadAlongReach = 1.5;   // m
inline constexpr double kSplitRoadHeadingDot = 0.98;  // unit tangents
inline constexpr double kSplitRoadMinLength = 1.0;    // m

// A straight lane along step `to`, kept at the lateral place where `last` ends (its driving line,
// offset included): for `to` a step that starts where `from` ends (0.2 m), with `last` ending
// beside `to`'s start and heading along it. None otherwise or when `last` cannot be evaluated.
std::optional<LaneCurve> join_split_road_lane(const LaneCurve& last, const RouteItem& from, const RouteItem& to);

}  // namespace drovara::native::itinerary
