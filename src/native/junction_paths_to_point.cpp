/*
 * Looks for ways through a junction in two independent ways. The first part collects entry lanes
 * beside the incoming lane's end, sorts them into a side and a far band, and answers with the side
 * lane lying toward a far lane that reaches the target, trying the modes in turn. The second part
 * is a recursion: a step is judged as a road or as a junction, and both kinds call back into the
 * same probe for the next step. The recursion shares one budget and one memo, both passed by
 * reference, so the order in which exits are tried affects what later calls can still decide.
 */
#include "native/junction_paths_to_point.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "native/checked_address.hpp"
#include "native/junction_paths.hpp"
#include "native/junction_reader.hpp"

namespace drovara::native::itinerary {

namespace {

// Rows are indexed by the numeric value of the mode. Between the bands of the first row lies a gap
// (5.1 to 5.4 m) that belongs to neither; in the other two rows the bands overlap, and the test
// order in classify_entry_offset decides there.
constexpr PointSearchBands kPointSearchTable[3] = {
    {0.65, 0.98, 2.7, 5.1, 5.4, 16},
    {1.5, 0.92, 1.8, 6.2, 5.0, 24},
    {2.4, 0.85, 1.6, 6.5, 4.8, 28},
};

// Route steps farther apart than this do not join: the probe cannot tell what lies between.
constexpr double kProbeStepGap = 0.2;  // m
// A junction path entered farther beside the lane's end than this is a lane change, no continuation.
constexpr double kProbeEntryOffset = 0.65;  // m

NativeResult<shm::CurveSample> point_lane_sample(const LaneCurve& lane, double t) {
  const auto p = shm::lane_curve_point(lane.geometry, t, 0.0);
  if (!p) return native_failure(NativeErrorKind::NoCurve);
  return *p;
}

// Lanes that no lane of the junction leads into: where a junction is entered.
std::vector<bool> point_entry_lanes(const JunctionLanes& junction) {
  // Every lane starts as an entry and is struck out once it appears as a successor, so a lane
  // without any predecessor stays true. With successors 0 to 2 and 1 to 2, lanes 0 and 1 remain
  // entries.
  std::vector<bool> entry(junction.lanes.size(), true);
  for (const auto& next : junction.successors)
    for (const std::size_t k : next)
      if (k < entry.size()) entry[k] = false;
  return entry;
}

// A single company lane anywhere on the path is enough; an empty path gives false.
bool path_has_company_lane(const JunctionLanes& junction, const std::vector<std::size_t>& path) {
  for (const std::size_t i : path)
    if (i < junction.lanes.size() && junction.lanes[i].company_lane) return true;
  return false;
}

// One mode's pass of find_junction_paths_to_point.
NativeResult<std::optional<double>> paths_to_point_in_mode(const NativeRead& reader, std::uint64_t junction_item,
                                                          const LaneCurve& incoming, shm::Vec2 target,
                                                          const RouteItem& next, std::uint32_t access_mask,
                                                          JunctionMode mode) {
  using Answer = std::optional<double>;
  const auto junction = read_junction_lanes(reader, junction_item, nullptr);
  if (!junction) return native_failure(junction.error());
  const auto e = point_lane_sample(incoming, 1.0);
  if (!e) return native_failure(e.error());
  const auto direction = get_travel_direction(reader, next);
  if (!direction) return native_failure(direction.error());
  const PointSearchBands& bands = point_search_bands(mode);
  const std::vector<bool> entry = point_entry_lanes(*junction);
  // The exit lane's index is not needed here: an exit counts when its lane leads onto the next
  // route item in this mode.
  const JunctionExitTest onto_next = [&](std::size_t, const LaneCurve& exit) {
    return lane_continues_onto_item(reader, next, exit, access_mask, mode);
  };

  std::vector<double> side, reaching;
  for (std::size_t i = 0; i < junction->lanes.size(); ++i) {
    const LaneCurve& lane = junction->lanes[i];
    if (!lane_passes_access(lane, access_mask)) continue;
    // The start is evaluated before the entry test, so an accessible lane that cannot be evaluated
    // ends the call even if it is no entry lane. Swapping the two would change which junctions
    // fail.
    const auto s = point_lane_sample(lane, 0.0);
    if (!s) return native_failure(s.error());
    if (!entry[i]) continue;
    const double dx = s->x - e->x, dz = s->z - e->z;
    // Projecting the displacement onto the incoming tangent gives how far ahead or behind the lane
    // starts; both directions are limited alike.
    if (std::abs(e->tx * dx + e->tz * dz) > bands.entry_along) continue;
    // For unit tangents the dot product is the cosine of the angle between them, so 0.98 allows
    // about 11 degrees and 0.85 about 32.
    if (s->tx * e->tx + s->tz * e->tz < bands.entry_heading) continue;
    // The cross product leaves the sideways part of the displacement. With tangent (1, 0) and a
    // start 3.5 m away in z, the offset is 3.5, which the first row puts in the side band; 7.0
    // would be far.
    const double offset = e->tx * dz - e->tz * dx;
    switch (classify_entry_offset(offset, mode)) {
      case PointBand::Side: side.push_back(offset); break;
      // Only far lanes pay for a path search. Side lanes are merely noted, since they serve as the
      // first lane change toward a far lane and need not reach the target themselves.
      case PointBand::Far: {
        const auto path = find_exit_path_from_lane(*junction, i, target, *direction, access_mask, mode, onto_next);
        if (!path) return native_failure(path.error());
        if (!path->empty() && !path_has_company_lane(*junction, *path)) reaching.push_back(offset);
        break;
      }
      case PointBand::None: break;
    }
  }
  order_by_magnitude(reaching);
  // The product is positive only when both offsets lie on the same side. With a reaching lane at
  // 7.0 and side lanes at -3.5, 3.4 and 4.0 the answer is 3.4; with only -3.5 the next reaching
  // lane is tried.
  for (const double r : reaching) {
    std::optional<double> best;
    for (const double s : side)
      if (s * r > 0 && (!best || std::abs(s) < std::abs(*best))) best = s;
    if (best) return Answer{*best};
  }
  // An empty answer is a success, not an error, which is what lets the caller go on to the next
  // mode.
  return Answer{};
}

// The answer of one probe step before it is stored; a read failure travels out unchanged.
NativeResult<RouteContinuation> probe_step_answer(const NativeRead& reader, std::span<const RouteItem> steps,
                                                  const LaneCurve& lane, std::size_t step, std::size_t depth,
                                                  double horizon, std::uint32_t access_mask, std::uint32_t& budget,
                                                  ContinuationMemo& memo) {
  const auto road = make_road_lane_curve(reader, steps[step], lane, JunctionMode::Tight);
  if (!road) {
    if (is_memory_failure(road.error())) return native_failure(road.error());
    return RouteContinuation::Undecided;
  }
  if (*road) {
    const LaneCurve& next = **road;
    // Lengths are not added up along the way: with a horizon of 100 m, two roads of 60 m in a row
    // do not give Yes, but one of 120 m after them does.
    if (next.length >= horizon) return RouteContinuation::Yes;
    return probe_route_continuation(reader, steps, next, step + 1, depth + 1, horizon, access_mask, budget, memo);
  }
  const auto type = read_map_item_type(reader, steps[step].item);
  if (!type) return native_failure(type.error());
  // A junction as the last step has no following item to leave onto, and the junction probe reads
  // step + 1 without testing it, so this check has to come first.
  if (*type != kPrefabItemKind || step + 1 >= steps.size()) return RouteContinuation::Undecided;
  const auto through =
      probe_junction_continuation(reader, steps, step, lane, depth, horizon, access_mask, budget, memo);
  if (!through) {
    if (is_memory_failure(through.error())) return native_failure(through.error());
    return RouteContinuation::Undecided;
  }
  return *through;
}

}  // namespace

NativeResult<std::uint8_t> read_map_item_type(const NativeRead& reader, std::uint64_t item) {
  const auto at = checked_add(item, kItemKindOffset);
  if (!at) return native_failure(at.error());
  const auto bytes = reader.read_bytes(*at, 1);
  if (!bytes) return native_failure(bytes.error());
  return (*bytes)[0];
}

const PointSearchBands& point_search_bands(JunctionMode mode) {
  const auto index = static_cast<std::size_t>(mode);
  // A mode value beyond the table falls back to the loosest row.
  return kPointSearchTable[index < 3 ? index : 2];
}

PointBand classify_entry_offset(double offset, JunctionMode mode) {
  const PointSearchBands& bands = point_search_bands(mode);
  const double magnitude = std::abs(offset);
  // The order matters where the bands overlap: 5.5 m in the second row fits both and becomes Side.
  // In the first row 5.2 m fits neither and becomes None.
  if (magnitude > bands.side_low && magnitude < bands.side_high) return PointBand::Side;
  if (magnitude > bands.far_low && magnitude <= bands.far_high) return PointBand::Far;
  return PointBand::None;
}

NativeResult<std::optional<double>> find_junction_paths_to_point(const NativeRead& reader, std::uint64_t junction,
                                                                const LaneCurve& incoming, double target_x,
                                                                double target_z, const RouteItem& next,
                                                                std::uint32_t access_mask) {
  for (const JunctionMode mode : {JunctionMode::Tight, JunctionMode::Loose, JunctionMode::Loosest}) {
    auto found = paths_to_point_in_mode(reader, junction, incoming, {target_x, target_z}, next, access_mask, mode);
    // An error and a found offset both end the loop, so a looser mode runs only after a clean
    // "nothing found".
    if (!found || *found) return found;
  }
  return std::optional<double>{};
}

std::int64_t continuation_key_value(double value, double scale) {
  const double scaled = std::round(value * scale);  // halves away from zero
  // NaN fails both comparisons below and would reach the cast, whose result is undefined for a
  // value outside the integer range.
  if (std::isnan(scaled)) return 0;
  // 2^63 is the first double beyond the range; -2^63 itself converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  if (scaled >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

std::optional<ContinuationKey> make_continuation_key(const LaneCurve& lane, std::size_t step) {
  const auto end = shm::lane_curve_point(lane.geometry, 1.0, 0.0);
  if (!end) return std::nullopt;
  // The height stays absent rather than zero when it cannot be had, so such a lane never shares a
  // key with one ending at height 0. The horizon and the access mask are not part of the key; a
  // memo therefore holds for one pair of them only.
  ContinuationKey key;
  if (const auto height = shm::lane_curve_height(lane.geometry, 1.0))
    key.end_height = continuation_key_value(*height, 1e6);
  key.step = step;
  key.end_x = continuation_key_value(end->x, 1e3);
  key.end_z = continuation_key_value(end->z, 1e3);
  key.tangent_x = continuation_key_value(end->tx, 1e4);
  key.tangent_z = continuation_key_value(end->tz, 1e4);
  return key;
}

NativeResult<RouteContinuation> probe_route_continuation(const NativeRead& reader, std::span<const RouteItem> steps,
                                                         const LaneCurve& lane, std::size_t step, std::size_t depth,
                                                         double horizon, std::uint32_t access_mask,
                                                         std::uint32_t& budget, ContinuationMemo& memo) {
  // Depth 15 is still examined and 16 is not. The budget is tested before the memo, so once it is
  // spent even a state already judged comes back Undecided.
  if (depth > kContinuationMaxDepth || step >= steps.size() || budget == 0) return RouteContinuation::Undecided;
  const auto key = make_continuation_key(lane, step);
  if (!key) return RouteContinuation::Undecided;
  if (const auto known = memo.find(*key); known != memo.end()) return known->second;
  // Taken before the recursion, so the calls below see the reduced budget; a memo hit costs
  // nothing.
  --budget;
  if (step > 0) {
    const shm::Vec2 a = steps[step - 1].end, b = steps[step].start;
    // A gap of 0.3 m between one step's end and the next one's start stops the probe here, before
    // anything is stored in the memo.
    if (std::hypot(b.x - a.x, b.z - a.z) > kProbeStepGap) return RouteContinuation::Undecided;
  }
  const auto answer = probe_step_answer(reader, steps, lane, step, depth, horizon, access_mask, budget, memo);
  if (!answer) return answer;
  memo.insert_or_assign(*key, *answer);
  return *answer;
}

NativeResult<RouteContinuation> probe_junction_continuation(const NativeRead& reader,
                                                            std::span<const RouteItem> steps, std::size_t step,
                                                            const LaneCurve& lane, std::size_t depth, double horizon,
                                                            std::uint32_t access_mask, std::uint32_t& budget,
                                                            ContinuationMemo& memo) {
  const RouteItem& next = steps[step + 1];
  const auto junction = read_junction_lanes(reader, steps[step].item, nullptr);
  if (!junction) return native_failure(junction.error());
  const auto direction = get_travel_direction(reader, next);
  if (!direction) return native_failure(direction.error());
  // Remembers whether an exit was turned down merely for want of a verdict, because the search
  // itself sees only true or false.
  bool met_undecided = false;
  const JunctionExitTest goes_on = [&](std::size_t, const LaneCurve& exit) -> NativeResult<bool> {
    const auto onto = lane_continues_onto_item(reader, next, exit, access_mask, JunctionMode::Tight);
    // A read error and a plain "does not lead on" both pass through unchanged, and the deeper
    // probe is spared.
    if (!onto || !*onto) return onto;
    const auto further =
        probe_route_continuation(reader, steps, exit, step + 1, depth + 1, horizon, access_mask, budget, memo);
    if (!further) return native_failure(further.error());
    if (*further == RouteContinuation::Undecided) met_undecided = true;
    return *further == RouteContinuation::Yes;
  };
  const auto path = find_junction_path(*junction, lane, steps[step].end, *direction, access_mask,
                                       JunctionMode::Tight, goes_on);
  if (!path) {
    if (path.error().kind() != NativeErrorKind::TakeWheel) return native_failure(path.error());
    // No is claimed only if no tested exit was left open.
    return met_undecided ? RouteContinuation::Undecided : RouteContinuation::No;
  }
  if (std::abs(path->entry_offset) <= kProbeEntryOffset && !path_has_company_lane(*junction, path->path))
    return RouteContinuation::Yes;
  return RouteContinuation::No;
}

}  // namespace drovara::native::itinerary
