/*
 * Works out the lanes the truck will drive through a junction, from the game lane it is on to the
 * lane by which the route leaves. walk_lanes_ahead runs a strict pass and, for some of its
 * failures, a tolerant one. Both passes read the junction and the truck's route step into an
 * AheadSetup, choose start lanes, search a path to the exit and place the truck on the resulting
 * chain. Paths are lists of indices into that setup's junction lanes, so they mean nothing with
 * another junction. The answer is cut so that its first lane is the one the truck was placed on,
 * if it was placed.
 */
#include "native/lookahead_walk.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numbers>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "native/checked_address.hpp"
#include "native/item_table.hpp"
#include "native/junction_paths.hpp"
#include "native/junction_paths_to_point.hpp"
#include "native/junction_plans.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_geometry.hpp"
#include "native/road_items.hpp"
#include "native/route_connect.hpp"
#include "util/plane_math.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kAheadSameLane = 0.6;        // m, ends and middles of one lane
constexpr double kAheadNearStart = 1.4;       // m, the tolerant match's start test
constexpr double kAheadStubLength = 1.5;      // m
constexpr double kAheadStubSpan = 1.0;        // m, start to end
constexpr double kAheadRelabelMove = 0.001;   // curve parameter: the current lane starts past f's start
constexpr double kAheadClearNearest = 0.85;   // m
constexpr double kAheadClearMargin = 1.25;    // m
constexpr double kAheadReversing = -0.2;      // m/s: slower reversing still counts as standing
constexpr double kAheadSiblingStart = 0.15;   // m
constexpr double kAheadSiblingHeading = 0.97;
constexpr double kAheadRescueDistance = 2.6;  // m
constexpr double kAheadRescueHeading = 0.88;

// Gives the ground-plane point and leaves out the height; none means the curve could not be
// evaluated.
std::optional<shm::Vec2> ahead_point(const LaneCurve& lane, double t) {
  const auto p = shm::lane_curve_point(lane.geometry, t, 0);
  if (!p) return std::nullopt;
  return shm::Vec2{p->x, p->z};
}

// The heading is a fraction of a full turn: 0 gives (0, -1) in x and z, and 0.25 gives (-1, 0).
shm::Vec2 ahead_forward(const TruckMotion& truck) {
  const double theta = static_cast<double>(truck.heading) * 2 * std::numbers::pi;
  return {-std::sin(theta), -std::cos(theta)};
}

// What the walk works with once the junction is read: the junction, the truck's step and the
// exit search's fixed arguments.
struct AheadSetup {
  std::uint64_t junction_item = 0;
  // An index into the route's items. Unless route_ends is set, step + 1 is also a valid index,
  // because route_items_on_item leaves out the last item.
  std::size_t step = 0;
  JunctionLanes junction;
  shm::Vec2 target;     // where the route leaves the junction: step i's end
  shm::Vec2 direction;  // travel direction of step i + 1, or of step i where the route ends
  double horizon = 0;
  bool route_ends = false;  // step i is the route's last: no step follows the junction
};

// The truck's step: as `pick_truck_step`, or the route's last step when the route ends in this
// junction and no earlier step holds it.
NativeResult<std::pair<std::size_t, bool>> ahead_truck_step(const GpsRoute& route, std::uint64_t item) {
  const auto step = pick_truck_step(route, item);
  if (step) return std::pair{*step, false};
  // pick_truck_step answers OffRoute both when no step lies on the item and when several do and
  // none can be chosen. The emptiness test lets only the first case count as the route's end; the
  // second stays an error.
  if (step.error().kind() == NativeErrorKind::OffRoute && route_items_on_item(route, item).empty() &&
      route_ends_in_item(route, item))
    return std::pair{route.items.size() - 1, true};
  return native_failure(step.error());
}

NativeResult<AheadSetup> ahead_setup(const NativeRead& reader, std::uint64_t game_lane, const GpsRoute& route,
                                   const TruckMotion& truck, std::optional<double> horizon) {
  AheadSetup s;
  const auto item = read_lane_junction_item(reader, game_lane);
  if (!item) return native_failure(item.error());
  s.junction_item = *item;
  // The step is settled before the junction's lanes are read, so a truck off the route ends the
  // pass without that work.
  const auto step = ahead_truck_step(route, s.junction_item);
  if (!step) return native_failure(step.error());
  std::tie(s.step, s.route_ends) = *step;
  auto lanes = read_junction_lanes(reader, s.junction_item, nullptr);
  if (!lanes) return native_failure(lanes.error());
  s.junction = std::move(*lanes);
  const auto direction = get_travel_direction(reader, route.items[s.route_ends ? s.step : s.step + 1]);
  if (!direction) return native_failure(direction.error());
  s.direction = *direction;
  s.target = route.items[s.step].end;
  // Without a horizon from the caller it grows with speed: 20 m/s gives 70 + 15 = 85 m, while a
  // standing truck gets 15 + 15 = 30 m. Speed takes effect above about 4.3 m/s.
  s.horizon = horizon ? *horizon : std::max(3.5 * truck.speed, 15.0) + 15.0;
  return s;
}

// Returns indices into s.junction.lanes, and an empty path is the callers' sign that no exit was
// found. The exit test holds references to the route and the setup, so it must not outlive this
// call.
NativeResult<std::vector<std::size_t>> ahead_exit_path(const NativeRead& reader, const GpsRoute& route,
                                                      const AheadSetup& s, std::size_t start, JunctionMode mode,
                                                      std::uint32_t access_mask) {
  const JunctionExitTest exit_test = [&](std::size_t index, const LaneCurve& lane) {
    // Has to come first: when the route ends here, step + 1 lies past the last item.
    if (s.route_ends) return exit_at_route_end(index, lane);
    return lane_continues_along_route(reader, route, s.step + 1, lane, s.horizon, access_mask, false, mode);
  };
  return find_exit_path_from_lane(s.junction, start, s.target, s.direction, access_mask, mode, exit_test);
}

LanesAhead ahead_answer(std::vector<LaneCurve> lanes, std::optional<double> t, const AheadSetup& s,
                       const GpsRoute& route, bool stub = false) {
  std::optional<RouteItem> next;
  // Left empty when the route ends in this junction, since there is no following item to copy.
  if (!s.route_ends) next = route.items[s.step + 1];
  return LanesAhead{std::move(lanes), t, std::move(next), stub};
}

// Cuts off the lanes before the truck's own, so that a curve parameter found on lane `from`
// belongs to the first lane of the result. From a chain of four, 2 keeps the last two.
std::vector<LaneCurve> ahead_tail(const std::vector<LaneCurve>& chain, std::size_t from) {
  return {chain.begin() + static_cast<std::ptrdiff_t>(from), chain.end()};
}

// Reads both u32 values at once; the tolerant pass uses only the first of them.
MemoryResult<Bytes> read_own_index_bytes(const NativeRead& reader, std::uint64_t game_lane) {
  const auto at = checked_add(game_lane, kGameLaneOwnIndexOffset);
  if (!at) return memory_failure(at.error());
  return reader.read_bytes(*at, 8);
}

// The two u32 at the game lane + 128: its own index and a second lane index.
NativeResult<std::pair<std::uint32_t, std::uint32_t>> read_own_indices(const NativeRead& reader,
                                                                       std::uint64_t game_lane) {
  const auto bytes = read_own_index_bytes(reader, game_lane);
  if (!bytes) return native_failure(bytes.error());
  const auto a = field_u32(*bytes, 0);
  if (!a) return native_failure(a.error());
  const auto b = field_u32(*bytes, 4);
  if (!b) return native_failure(b.error());
  return std::pair{*a, *b};
}

// The sibling and all-starts searches: each start's exit path located on in the lenient mode.
NativeResult<std::optional<ChainPlace>> ahead_search_starts(const NativeRead& reader, const GpsRoute& route,
                                                           const AheadSetup& s, std::span<const std::size_t> starts,
                                                           const TruckMotion& truck, std::uint32_t access_mask) {
  // The key is the path from the truck's lane onward, so starts that merge before the truck count
  // once. Paths {4, 7, 9} and {5, 7, 9} with the truck on 7 both become {7, 9}, which is not an
  // ambiguity.
  CandidateMap candidates;
  for (const std::size_t r : starts) {
    const auto path = ahead_exit_path(reader, route, s, r, JunctionMode::Tight, access_mask);
    if (!path) return native_failure(path.error());
    if (path->empty()) continue;
    const auto chain = collect_path_lanes(s.junction, *path);
    if (!check_chain_connected(chain)) continue;
    const auto place = locate_on_lane_chain(chain, truck, false);
    // Failing to place the truck only rules out this start, whereas a failed exit search above
    // ends the whole search.
    if (!place) continue;
    // If the point cannot be evaluated, the candidate gets the largest distance. It then loses to
    // nearer ones, but is still taken when it is the only candidate.
    const auto at = ahead_point(chain[place->lane], place->t);
    const double distance =
        at ? util::planar_distance(*at, shm::Vec2{truck.x, truck.z}) : std::numeric_limits<double>::max();
    // The chain holds the path's lanes in the same order, so one index cuts both.
    std::vector<std::size_t> key(path->begin() + static_cast<std::ptrdiff_t>(place->lane), path->end());
    candidates[std::move(key)] = LaneCandidate{ahead_tail(chain, place->lane), place->t, distance};
  }
  return pick_nearest_candidate(candidates);
}

// A path found from the own index: its chain, located on in the tolerant mode.
NativeResult<LanesAhead> ahead_locate_own_path(const AheadSetup& s, const GpsRoute& route,
                                              const std::vector<std::size_t>& path, const TruckMotion& truck) {
  const auto chain = collect_path_lanes(s.junction, path);
  // A gap between two lanes is reported as NoMatch, which lets walk_lanes_ahead go on to the
  // tolerant pass.
  if (!check_chain_connected(chain)) return native_failure(NativeErrorKind::NoMatch);
  const auto place = locate_on_lane_chain(chain, truck, true);
  if (!place) return native_failure(place.error());
  return ahead_answer(ahead_tail(chain, place->lane), place->t, s, route);
}

// Starts from the index the game lane holds for itself. It serves when the geometry names no
// single start lane, or when the start has no exit and its siblings yield no candidate.
NativeResult<LanesAhead> ahead_own_index(const NativeRead& reader, std::uint64_t game_lane, const GpsRoute& route,
                                        const AheadSetup& s, const TruckMotion& truck, std::uint32_t access_mask) {
  const auto own = read_own_indices(reader, game_lane);
  if (!own) return native_failure(own.error());
  const std::size_t count = s.junction.lanes.size();
  // Both indices must name lanes of this junction, though only the first is used as a start.
  if (own->first >= count || own->second >= count) return native_failure(NativeErrorKind::NoMatch);
  const std::size_t a = own->first;
  const auto path = ahead_exit_path(reader, route, s, a, JunctionMode::Tight, access_mask);
  if (!path) return native_failure(path.error());
  // An empty path may come in here, since the rematch answers none for fewer than three lanes. A
  // non-empty path is tried here first, because the truck may already be on a later lane of it.
  if (auto rematch = rematch_on_sibling_lane(s.junction, a, *path, truck))
    return ahead_answer(std::move(rematch->chain), rematch->t, s, route);
  if (!path->empty()) return ahead_locate_own_path(s, route, *path, truck);

  // No exit from the own lane: a sibling that starts with it and points the same way may stand
  // in, when it is the only one with an exit.
  const auto p0 = shm::lane_curve_point(s.junction.lanes[a].geometry, 0, 0);
  if (!p0) return native_failure(NativeErrorKind::NoCurve);
  std::vector<std::vector<std::size_t>> collected;
  for (const std::size_t r : sibling_lanes(s.junction, a)) {
    const auto pr = shm::lane_curve_point(s.junction.lanes[r].geometry, 0, 0);
    if (!pr) return native_failure(NativeErrorKind::NoCurve);
    if (!(util::planar_distance(shm::Vec2{pr->x, pr->z}, shm::Vec2{p0->x, p0->z}) <= kAheadSiblingStart)) continue;
    // The dot product of the two start directions; for unit vectors, 0.97 allows about 14 degrees
    // between them.
    if (!(pr->tx * p0->tx + pr->tz * p0->tz >= kAheadSiblingHeading)) continue;
    auto sibling_path = ahead_exit_path(reader, route, s, r, JunctionMode::Tight, access_mask);
    if (!sibling_path) return native_failure(sibling_path.error());
    if (!sibling_path->empty()) collected.push_back(std::move(*sibling_path));
  }
  // Two siblings with an exit are as useless as none: nothing here tells which one the truck is
  // on.
  if (collected.size() != 1) return native_failure(NativeErrorKind::NoMatch);
  return ahead_locate_own_path(s, route, collected.front(), truck);
}

// The strict pass. It wants exactly one start lane from the geometry and falls back to siblings,
// then to the game lane's own index; only an answer built on the current lane itself can carry the
// stub flag or come without a curve parameter.
NativeResult<LanesAhead> ahead_first_pass(const NativeRead& reader, std::uint64_t game_lane, const LaneCurve& current,
                                         const GpsRoute& route, const TruckMotion& truck,
                                         std::optional<double> horizon, std::uint32_t access_mask) {
  const auto setup = ahead_setup(reader, game_lane, route, truck, horizon);
  if (!setup) return native_failure(setup.error());
  const AheadSetup& s = *setup;
  auto starts = lanes_matching_current(s.junction, current);
  // Lanes that merely continue the current one are considered only when none coincides with it.
  if (starts.empty()) starts = lanes_continuing_current(s.junction, current);
  // No start and several starts are treated alike: the geometry has not decided, so the game
  // lane's own index must.
  if (starts.size() != 1) return ahead_own_index(reader, game_lane, route, s, truck, access_mask);

  const std::size_t start = starts.front();
  const auto path = ahead_exit_path(reader, route, s, start, JunctionMode::Tight, access_mask);
  if (!path) return native_failure(path.error());
  if (path->empty()) {
    const auto siblings = sibling_lanes(s.junction, start);
    const auto found = ahead_search_starts(reader, route, s, siblings, truck, access_mask);
    // Siblings that cannot be told apart come back as NoMatch and end this pass here. The own
    // index is tried only when the search found no candidate at all.
    if (!found) return native_failure(found.error());
    if (*found) return ahead_answer(std::move((*found)->chain), (*found)->t, s, route);
    return ahead_own_index(reader, game_lane, route, s, truck, access_mask);
  }
  // Comes before the list is built, because that list begins with the current lane, while a
  // rematch places the truck on a later lane of the path.
  if (auto rematch = rematch_on_sibling_lane(s.junction, start, *path, truck))
    return ahead_answer(std::move(rematch->chain), rematch->t, s, route);

  const bool stub = follows_stub_lane(s.junction, start);
  const auto relabelled = relabel_current_lane(current, s.junction.lanes[path->front()]);
  if (!relabelled) return native_failure(relabelled.error());
  // The list opens with the current lane's own geometry under the junction lane's labels, so the
  // loop starts at 1 and skips the path's first lane, which it replaces.
  std::vector<LaneCurve> list{*relabelled};
  for (std::size_t k = 1; k < path->size(); ++k) list.push_back(s.junction.lanes[(*path)[k]]);
  // Placing the truck needs a known yaw, a connected list and no real reversing. At -0.1 m/s it is
  // still placed; at -0.5 m/s the whole list is returned without a curve parameter.
  if (!(truck.speed >= kAheadReversing && truck.yaw_known && check_chain_connected(list)))
    return ahead_answer(std::move(list), std::nullopt, s, route, stub);
  const auto place = locate_on_lane_chain(list, truck, true);
  if (place) return ahead_answer(ahead_tail(list, place->lane), place->t, s, route, stub);
  // Only NoMatch says that the truck is not on these lanes; another failure leaves that open, so
  // it is returned instead of widening the search.
  if (place.error().kind() != NativeErrorKind::NoMatch) return native_failure(place.error());

  // The truck is on none of the main list's lanes: every lane of the junction is a start.
  std::vector<std::size_t> all(s.junction.lanes.size());
  for (std::size_t r = 0; r < all.size(); ++r) all[r] = r;
  TruckMotion known = truck;
  known.yaw_known = true;
  // Candidates too close to call give NoMatch, as does an empty result below, so the tolerant pass
  // can still follow.
  const auto found = ahead_search_starts(reader, route, s, all, known, access_mask);
  if (!found) return native_failure(found.error());
  if (!*found) return native_failure(NativeErrorKind::NoMatch);
  return ahead_answer(std::move((*found)->chain), (*found)->t, s, route);
}

// The tolerant match. None when it finds nothing, whatever the reason; a read failure of game
// memory is the one error it returns.
NativeResult<std::optional<LanesAhead>> ahead_second_pass(const NativeRead& reader, std::uint64_t game_lane,
                                                         const LaneCurve& current, const GpsRoute& route,
                                                         const TruckMotion& truck, std::optional<double> horizon,
                                                         std::uint32_t access_mask) {
  using Answer = std::optional<LanesAhead>;
  const auto dropped = [](const NativeError& error) -> NativeResult<Answer> {
    if (is_memory_failure(error)) return native_failure(error);
    return Answer{};
  };
  const auto setup = ahead_setup(reader, game_lane, route, truck, horizon);
  // The setup is read afresh for this pass. If it fails for a reason other than memory, the answer
  // is none and the caller keeps the strict pass's error.
  if (!setup) return dropped(setup.error());
  const AheadSetup& s = *setup;

  // Accepts lanes by looser end distances than the strict pass and may give several starts, which
  // the loop below tries one by one.
  auto starts = lanes_near_or_continuing(s.junction, current);
  if (starts.empty()) {
    const auto bytes = read_own_index_bytes(reader, game_lane);
    if (!bytes) return native_failure(bytes.error());
    const auto own = field_u32(*bytes, 0);
    // An index outside the junction adds no start, so the path stays empty and the pass answers
    // none.
    if (own && *own < s.junction.lanes.size()) starts.push_back(*own);
  }
  std::vector<std::size_t> path;
  // The first start with an exit wins. The geometric starts come in ascending lane index, so this
  // is index order, not nearness to the truck.
  for (const std::size_t c : starts) {
    auto found = ahead_exit_path(reader, route, s, c, JunctionMode::Loose, access_mask);
    if (!found) return dropped(found.error());
    if (found->empty()) continue;
    path = std::move(*found);
    break;
  }
  if (path.empty()) return Answer{};

  const auto chain = collect_path_lanes(s.junction, path);
  if (!check_chain_connected(chain)) return Answer{};
  // Whatever the reason for not placing the truck, control falls through to the nearest-lane test
  // below.
  if (const auto place = locate_on_lane_chain(chain, truck, true))
    return Answer{ahead_answer(ahead_tail(chain, place->lane), place->t, s, route)};

  // Not located: the nearest lane of the chain the truck stands on and heads along.
  const shm::Vec2 forward = ahead_forward(truck);
  std::optional<std::pair<std::size_t, double>> kept;
  double kept_distance = 0;
  for (std::size_t n = 0; n < chain.size(); ++n) {
    // One lane whose curve cannot be evaluated ends the rescue with none, even if an earlier lane
    // was already kept.
    const auto u = shm::lane_curve_nearest_param(chain[n].geometry, truck.x, truck.z);
    if (!u) return Answer{};
    const auto p = shm::lane_curve_point(chain[n].geometry, *u, 0);
    if (!p) return Answer{};
    const double distance = util::planar_distance(shm::Vec2{p->x, p->z}, shm::Vec2{truck.x, truck.z});
    // Both conditions must hold: less than 2.6 m away, and a direction within about 28 degrees of
    // the truck's (0.88 for unit vectors). This keeps out a nearby lane that crosses or runs the
    // other way. The negated form also skips NaN values.
    if (!(distance < kAheadRescueDistance && p->tx * forward.x + p->tz * forward.z > kAheadRescueHeading)) continue;
    // The strict comparison keeps the earlier lane of the chain when two are equally near.
    if (!kept || distance < kept_distance) {
      kept = std::pair{n, *u};
      kept_distance = distance;
    }
  }
  if (!kept) return Answer{};
  return Answer{ahead_answer(ahead_tail(chain, kept->first), kept->second, s, route)};
}

// These kinds mean that the truck could not be matched to the junction or the route, which looser
// limits may cure. Other kinds, memory failures among them, go back to the caller without a second
// pass.
bool ahead_tries_tolerant(const NativeError& error) {
  const auto kind = error.kind();
  return kind == NativeErrorKind::NoMatch || kind == NativeErrorKind::OffRoute || kind == NativeErrorKind::TakeWheel;
}

}  // namespace

// Follows the game's pointers: the lane names its group and holds a one-byte slot, the group holds
// an item table, and the table entry at that slot holds the junction item's address.
NativeResult<std::uint64_t> read_lane_junction_item(const NativeRead& reader, std::uint64_t game_lane) {
  const auto group = read_u64_at(reader, game_lane, kGameLaneGroupOffset);
  if (!group) return native_failure(group.error());
  const auto slot_at = checked_add(game_lane, kGameLaneItemSlotOffset);
  if (!slot_at) return native_failure(slot_at.error());
  const auto slot = reader.read_u8(*slot_at);
  if (!slot) return native_failure(slot.error());
  // The slot is a game byte: it indexes the table only below the table's own count, so a stale
  // or torn slot cannot name a neighbouring item that might lie on the route.
  const auto array = checked_add(*group, kItemTableArrayOffset);
  if (!array) return native_failure(array.error());
  const auto header_at = checked_add(*group, kItemTableOffset);
  if (!header_at) return native_failure(header_at.error());
  const auto header = reader.read_bytes(*header_at, 24);
  if (!header) return native_failure(header.error());
  // The 24 bytes just read hold exactly these three u64 values at 0, 8 and 16, which is why the
  // fields are taken without a check of their own.
  const std::uint64_t data = *field_u64(*header, 0);
  const std::uint64_t count = *field_u64(*header, 8);
  const std::uint64_t capacity = *field_u64(*header, 16);
  // A count above the capacity or the limit means the header is not a usable table, so it is
  // refused before the slot is compared with that count.
  if (count > capacity || count > kMaxLaneGroupItems)
    return native_failure(MemoryError{InvalidArray{*array, count, capacity, kMaxLaneGroupItems}});
  // With a count of 3, slots 0 to 2 are valid and 3 gives NoJunction, an error that does not lead
  // to the tolerant pass.
  if (*slot >= count) return native_failure(NativeErrorKind::NoJunction);
  const auto entry = checked_element(data, *slot, kItemTableEntryBytes);
  if (!entry) return native_failure(entry.error());
  const auto item = reader.read_address(*entry);
  if (!item) return native_failure(item.error());
  return *item;
}

std::vector<std::size_t> route_items_on_item(const GpsRoute& route, std::uint64_t item) {
  std::vector<std::size_t> out;
  // The last item is left out so that each index returned has a following step, which ahead_setup
  // relies on. Writing i + 1 < size also copes with an empty route, where size - 1 would wrap.
  for (std::size_t i = 0; i + 1 < route.items.size(); ++i) {
    if (route.items[i].item == item) out.push_back(i);
  }
  return out;
}

// A single candidate wins even if route.place names another step. With several, the place decides
// only when it is one of them: for steps 2 and 6, place 6 gives 6, while place 4 or no place gives
// OffRoute.
NativeResult<std::size_t> pick_truck_step(const GpsRoute& route, std::uint64_t item) {
  const auto candidates = route_items_on_item(route, item);
  if (candidates.size() == 1) return candidates.front();
  if (route.place && std::find(candidates.begin(), candidates.end(), *route.place) != candidates.end())
    return *route.place;
  return native_failure(NativeErrorKind::OffRoute);
}

// The middles are compared as well because two lanes can share both ends and bend differently
// between them. A middle that cannot be evaluated counts as not the same.
bool is_same_lane(const LaneCurve& a, const LaneCurve& b) {
  const auto am = ahead_point(a, 0.5);
  const auto bm = ahead_point(b, 0.5);
  if (!am || !bm) return false;
  return util::planar_distance(a.geometry.start, b.geometry.start) < kAheadSameLane &&
         util::planar_distance(a.geometry.end, b.geometry.end) < kAheadSameLane && util::planar_distance(*am, *bm) < kAheadSameLane;
}

std::vector<std::size_t> lanes_matching_current(const JunctionLanes& junction, const LaneCurve& current) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < junction.lanes.size(); ++j) {
    if (is_same_lane(junction.lanes[j], current)) out.push_back(j);
  }
  return out;
}

std::vector<std::size_t> lanes_continuing_current(const JunctionLanes& junction, const LaneCurve& current) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < junction.lanes.size(); ++j) {
    if (check_curve_on_tail(current, junction.lanes[j])) out.push_back(j);
  }
  return out;
}

// Compares only the ends, at 1.4 m, and not the middles, so it can also return lanes that
// is_same_lane would reject.
std::vector<std::size_t> lanes_near_or_continuing(const JunctionLanes& junction, const LaneCurve& current) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < junction.lanes.size(); ++j) {
    const LaneCurve& lane = junction.lanes[j];
    const bool near = util::planar_distance(lane.geometry.start, current.geometry.start) < kAheadNearStart &&
                      util::planar_distance(lane.geometry.end, current.geometry.end) < kAheadNearStart;
    if (near || check_curve_on_tail(current, lane)) out.push_back(j);
  }
  return out;
}

bool follows_stub_lane(const JunctionLanes& junction, std::size_t lane) {
  // The successor table may be shorter than the lane list, so only indices present in both are
  // visited.
  const std::size_t n = std::min(junction.lanes.size(), junction.successors.size());
  for (std::size_t i = 0; i < n; ++i) {
    const LaneCurve& stub = junction.lanes[i];
    // Both limits are needed: a lane that curls back towards its start has a short span but not a
    // short length.
    if (!(stub.length < kAheadStubLength && util::planar_distance(stub.geometry.start, stub.geometry.end) < kAheadStubSpan))
      continue;
    const auto& next = junction.successors[i];
    if (std::find(next.begin(), next.end(), lane) != next.end()) return true;
  }
  return false;
}

// Siblings are the other lanes that some common predecessor leads to. With successors {3, 5} and
// {5, 8}, lane 5 has siblings 3 and 8. The set drops duplicates and gives ascending order, which
// the binary search in rematch_on_sibling_lane depends on.
std::vector<std::size_t> sibling_lanes(const JunctionLanes& junction, std::size_t lane) {
  std::set<std::size_t> siblings;
  for (const auto& next : junction.successors) {
    if (std::find(next.begin(), next.end(), lane) == next.end()) continue;
    for (const std::size_t r : next) {
      if (r != lane) siblings.insert(r);
    }
  }
  return {siblings.begin(), siblings.end()};
}

NativeResult<std::optional<ChainPlace>> pick_nearest_candidate(const CandidateMap& candidates) {
  using Answer = std::optional<ChainPlace>;
  if (candidates.empty()) return Answer{};
  // A lone candidate is taken whatever its distance; the limits below only settle a choice between
  // several.
  if (candidates.size() == 1) {
    const LaneCandidate& only = candidates.begin()->second;
    return Answer{ChainPlace{only.chain, only.t}};
  }
  std::vector<const LaneCandidate*> order;
  for (const auto& [key, candidate] : candidates) order.push_back(&candidate);
  // strong_order ranks NaN too, where a plain < would give the sort an inconsistent order. Equal
  // distances keep the order of their keys.
  std::stable_sort(order.begin(), order.end(), [](const LaneCandidate* a, const LaneCandidate* b) {
    return std::strong_order(a->distance, b->distance) < 0;
  });
  const double d1 = order[0]->distance, d2 = order[1]->distance;
  // The nearest must be close and clearly ahead of the second. Distances 0.5 and 2.0 pass with a
  // gap of 1.5; 0.5 and 1.6 fail on the gap, and 0.9 and 5.0 fail because the nearest is too far.
  if (d1 < kAheadClearNearest && d2 - d1 > kAheadClearMargin) return Answer{ChainPlace{order[0]->chain, order[0]->t}};
  return native_failure(NativeErrorKind::NoMatch);
}

// Looks for a later point in the path where one lane leads both to the start lane and to the
// path's next lane. For start 4 and path {4, 6, 5, 9}, with lane 6 leading to 4 and 5, the rest
// {5, 9} is tried, and it is the answer if the truck can be placed on it.
std::optional<SiblingRematch> rematch_on_sibling_lane(const JunctionLanes& junction, std::size_t start,
                                                      const std::vector<std::size_t>& path, const TruckMotion& truck) {
  if (path.size() < 3) return std::nullopt;
  const auto siblings = sibling_lanes(junction, start);
  for (std::size_t k = 1; k < path.size(); ++k) {
    if (!std::binary_search(siblings.begin(), siblings.end(), path[k])) continue;
    const std::size_t p = path[k - 1];
    if (p >= junction.successors.size()) continue;
    const auto& next = junction.successors[p];
    // Being a sibling is not enough, as the shared predecessor may be some other lane; it must be
    // the one just before path[k] in this path.
    if (std::find(next.begin(), next.end(), start) == next.end()) continue;
    const std::span<const std::size_t> suffix(path.begin() + static_cast<std::ptrdiff_t>(k), path.end());
    const auto chain = collect_path_lanes(junction, suffix);
    if (!check_chain_connected(chain)) continue;
    const auto place = locate_on_lane_chain(chain, truck, false);
    if (!place) continue;
    // Indices and lanes are cut at the same place, so the parameter refers to the first entry of
    // both.
    return SiblingRematch{{suffix.begin() + static_cast<std::ptrdiff_t>(place->lane), suffix.end()},
                          ahead_tail(chain, place->lane),
                          place->t};
  }
  return std::nullopt;
}

// Keeps the current lane's shape, length, access mask and remaining flags, and takes over what the
// junction lane knows: tag, navigation values and junction flags.
NativeResult<LaneCurve> relabel_current_lane(const LaneCurve& current, const LaneCurve& first) {
  const shm::Vec2 p0 = current.geometry.start;
  const auto u = shm::lane_curve_nearest_param(first.geometry, p0.x, p0.z);
  if (!u) return native_failure(NativeErrorKind::NoCurve);
  bool on = false;
  // True only when the current lane begins partway along `first`: more than 0.6 m from its start,
  // yet within 0.6 m of its curve. A start 5 m along and 0.2 m beside it sets the flag; one at the
  // very start does not.
  if (*u > kAheadRelabelMove && util::planar_distance(p0, first.geometry.start) > kAheadSameLane) {
    const auto at = ahead_point(first, *u);
    if (!at) return native_failure(NativeErrorKind::NoCurve);
    on = util::planar_distance(*at, p0) < kAheadSameLane;
  }
  LaneCurve out = current;
  out.tag = first.tag;
  out.nav_id = first.nav_id;
  out.nav_class = first.nav_class;
  out.nav_bit15 = first.nav_bit15;
  out.junction_run = first.junction_run;
  out.run_stop = first.run_stop;
  out.junction = first.junction;
  out.prefab_lane = first.prefab_lane;
  // Overwrites the flag in both directions, so a value already set on the current lane does not
  // survive.
  out.cross_check = on;
  return out;
}

NativeResult<LanesAhead> walk_lanes_ahead(const NativeRead& reader, std::uint64_t game_lane, const LaneCurve& current,
                                          const GpsRoute& route, const TruckMotion& truck,
                                          std::optional<double> horizon, std::uint32_t access_mask) {
  auto first = ahead_first_pass(reader, game_lane, current, route, truck, horizon, access_mask);
  // A success is returned as it is, even without a curve parameter; the second pass is not used to
  // improve it.
  if (first || !ahead_tries_tolerant(first.error())) return first;
  const auto second = ahead_second_pass(reader, game_lane, current, route, truck, horizon, access_mask);
  if (!second) return native_failure(second.error());
  if (*second) return std::move(**second);
  // When the tolerant pass finds nothing, the caller gets the strict pass's error, which names the
  // original reason. A memory failure in the second pass takes its place above.
  return first;
}

}  // namespace drovara::native::itinerary
