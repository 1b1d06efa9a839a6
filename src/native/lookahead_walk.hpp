#pragma once
// The junction lanes ahead of a truck that is inside a junction: the lane it is on, the chain
// from there to a lane that leaves where the route leaves, and the truck's place on the first
// lane. A main match with fallbacks of growing breadth, then a more tolerant second match; every
// call reads the game afresh and keeps nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "native/gps_route.hpp"
#include "native/junction_lanes.hpp"
#include "native/lane_departure.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"

namespace drovara::native::itinerary {

// A game lane object's fields read here.
inline constexpr std::uint64_t kGameLaneItemSlotOffset = 119;  // u8: the lane's slot in its group's item table
inline constexpr std::uint64_t kGameLaneOwnIndexOffset = 128;  // two u32: own index, a second lane index

struct LanesAhead {
  std::vector<LaneCurve> lanes;  // the truck's lane first
  std::optional<double> param;   // the truck's curve parameter on the first lane, when located
  // The route step after the junction; none when the route ends in it (`route_ends_in_item`),
  // where the lanes run to the exit ending nearest the route's end.
  std::optional<RouteItem> next_item;
  bool after_stub_lane = false;  // the main path's start lane follows a stub lane
};

// The lanes ahead of the truck standing on `game_lane` with `current` as its lane. In the
// junction the route ends in, where no step follows, they lead to the exit ending nearest the
// route's end; a route cut short by its read's horizon stays OffRoute there. The horizon
// defaults to max(3.5 speed, 15) + 15 m. NoMatch, OffRoute and TakeWheel of the main match give
// way to the tolerant match, whose failures leave the main match's error, except a read failure
// of game memory, which is returned.
NativeResult<LanesAhead> walk_lanes_ahead(const NativeRead& reader, std::uint64_t game_lane, const LaneCurve& current,
                                          const GpsRoute& route, const TruckMotion& truck,
                                          std::optional<double> horizon, std::uint32_t access_mask);

// The map item holding `game_lane`: the entry at its slot in its group's item table. The table's
// header is checked as a game array (InvalidArray) and a slot not below its count is NoJunction.
NativeResult<std::uint64_t> read_lane_junction_item(const NativeRead& reader, std::uint64_t game_lane);

// The route's steps but the last whose map item is `item`, in index order.
std::vector<std::size_t> route_items_on_item(const GpsRoute& route, std::uint64_t item);
// The step of the truck among them: the only one, or the route's own place when it is one of
// several; none is OffRoute.
NativeResult<std::size_t> pick_truck_step(const GpsRoute& route, std::uint64_t item);

// Starts, ends and middles each strictly within 0.6 m; false when one cannot be evaluated.
bool is_same_lane(const LaneCurve& a, const LaneCurve& b);
std::vector<std::size_t> lanes_matching_current(const JunctionLanes& junction, const LaneCurve& current);
// The lanes on whose final part the current lane lies.
std::vector<std::size_t> lanes_continuing_current(const JunctionLanes& junction, const LaneCurve& current);
// Ends each strictly within 1.4 m of the current lane's, or continued by it.
std::vector<std::size_t> lanes_near_or_continuing(const JunctionLanes& junction, const LaneCurve& current);
// Some lane shorter than 1.5 m with ends less than 1 m apart lists `lane` as a successor.
bool follows_stub_lane(const JunctionLanes& junction, std::size_t lane);
// The other members of every successor list that holds `lane`, in ascending index order.
std::vector<std::size_t> sibling_lanes(const JunctionLanes& junction, std::size_t lane);

struct LaneCandidate {
  std::vector<LaneCurve> chain;  // from the located lane on
  double t = 0;
  double distance = 0;  // m from the truck to its place on the located lane
};
// Keyed by the path from the located lane on; a key put twice keeps the later value.
using CandidateMap = std::map<std::vector<std::size_t>, LaneCandidate>;

struct ChainPlace {
  std::vector<LaneCurve> chain;
  double t = 0;
};
// The one candidate, or the nearest when it is within 0.85 m and the next is more than 1.25 m
// farther; NoMatch when neither; none for an empty map.
NativeResult<std::optional<ChainPlace>> pick_nearest_candidate(const CandidateMap& candidates);

struct SiblingRematch {
  std::vector<std::size_t> suffix;
  std::vector<LaneCurve> chain;
  double t = 0;
};
// The truck on the path from a later lane that branches off the same lane as `start` does.
std::optional<SiblingRematch> rematch_on_sibling_lane(const JunctionLanes& junction, std::size_t start,
                                                      const std::vector<std::size_t>& path, const TruckMotion& truck);

// The current lane named as the path's first lane: its geometry and own flags kept, the junction
// marks taken from `first`, `cross_check` set when it begins part-way along `first`.
NativeResult<LaneCurve> relabel_current_lane(const LaneCurve& current, const LaneCurve& first);

}  // namespace drovara::native::itinerary
