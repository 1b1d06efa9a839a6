#pragma once
// Two searches over the junction exit search. Which way to change lanes, one lane at a time,
// toward a junction entry lane that leads to the route's exit when none starts from the truck's
// own lane; and whether the route can be followed lane by lane from a given lane, over roads and
// through junctions, until a road lane at least a horizon long: a depth-first probe kept bounded
// by a depth limit, a budget of memo misses and a memo of the states already judged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/road_items.hpp"

namespace drovara::native::itinerary {

// The lateral bands of the entry search toward a point, per junction mode (metres, or dot
// products of unit vectors).
struct PointSearchBands {
  double entry_along = 0;    // |start along the incoming tangent| at most
  double entry_heading = 0;  // start tangent . incoming tangent at least
  double side_low = 0, side_high = 0;  // side band: strictly inside both bounds
  double far_low = 0, far_high = 0;    // far band: strictly above the lower, at most the upper
};
const PointSearchBands& point_search_bands(JunctionMode mode);

enum class PointBand : std::uint8_t { None, Side, Far };
// The band of an entry offset (m); the side band is tested first.
PointBand classify_entry_offset(double offset, JunctionMode mode);

// The entry offset (m, positive to the right of the incoming lane's end) of the neighbouring
// entry lane toward which the truck has to move to reach an entry lane beyond it that leads to
// the target; none when no mode finds one. Errors of reading the junction, of the travel
// direction and of the exit test end the call; an unevaluable lane is NoCurve.
NativeResult<std::optional<double>> find_junction_paths_to_point(const NativeRead& reader, std::uint64_t junction,
                                                                const LaneCurve& incoming, double target_x,
                                                                double target_z, const RouteItem& next,
                                                                std::uint32_t access_mask);

enum class RouteContinuation : std::uint8_t { No = 0, Yes = 1, Undecided = 2 };

// A lane end's state, rounded: the height to the micrometre, the point to the millimetre and the
// unit tangent to 1/10000.
struct ContinuationKey {
  std::optional<std::int64_t> end_height;  // m * 1e6, absent without a height profile
  std::size_t step = 0;
  std::int64_t end_x = 0, end_z = 0;  // m * 1000
  std::int64_t tangent_x = 0, tangent_z = 0;  // * 10000
  friend auto operator<=>(const ContinuationKey&, const ContinuationKey&) = default;
};

// value * scale rounded half away from zero, saturated at the 64-bit limits; NaN is 0.
std::int64_t continuation_key_value(double value, double scale);
// None when the lane's end cannot be evaluated.
std::optional<ContinuationKey> make_continuation_key(const LaneCurve& lane, std::size_t step);

using ContinuationMemo = std::map<ContinuationKey, RouteContinuation>;

// What the continuation probe starts from; the budget and memo belong to one top-level probe and
// are shared by every call under it.
inline constexpr std::uint32_t kContinuationBudget = 96;
inline constexpr std::size_t kContinuationMaxDepth = 15;

// Whether the route can be followed from `lane` at route step `step` until a road lane of at
// least `horizon` metres. Every failure is Undecided except a read failure of game memory, which
// ends the probe and is returned: a route that could not be read is no route that goes on.
NativeResult<RouteContinuation> probe_route_continuation(const NativeRead& reader, std::span<const RouteItem> steps,
                                                         const LaneCurve& lane, std::size_t step, std::size_t depth,
                                                         double horizon, std::uint32_t access_mask,
                                                         std::uint32_t& budget, ContinuationMemo& memo);

// The probe's junction step at `step` (which has a step after it).
NativeResult<RouteContinuation> probe_junction_continuation(const NativeRead& reader,
                                                            std::span<const RouteItem> steps, std::size_t step,
                                                            const LaneCurve& lane, std::size_t depth, double horizon,
                                                            std::uint32_t access_mask, std::uint32_t& budget,
                                                            ContinuationMemo& memo);

// The type byte of a map item (3 road, 4 junction), read as a one-byte block.
NativeResult<std::uint8_t> read_map_item_type(const NativeRead& reader, std::uint64_t item);

// A read failure of game memory (the error kinds 0 to 9): it ends the route searches and reaches
// their callers, never read as "no lane".
inline bool is_memory_failure(const NativeError& error) { return error.memory() != nullptr; }

}  // namespace drovara::native::itinerary
