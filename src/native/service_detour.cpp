/*
 * Finds a drivable way off the current GPS route to a fuel or rest place and returns it as route
 * steps with a length and a side offset. plan_service_detour takes one route step as the anchor,
 * sorts the qualifying places by straight distance and runs a fresh DetourSearch for each until
 * one yields steps. The search pops map nodes by estimated total cost, expands them through their
 * two linked items and lets relax record the cheapest arrival, from which the path is walked back.
 * A failed read inside the search drops only the node or item concerned.
 */
#include "native/service_detour.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <deque>
#include <limits>
#include <queue>
#include <unordered_map>

#include "native/checked_address.hpp"
#include "native/junction_paths.hpp"
#include "native/road_items.hpp"
#include "util/plane_math.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kDetourInfinity = std::numeric_limits<double>::infinity();
constexpr double kDetourAnchorHorizon = 250;  // m of route read ahead
constexpr double kDetourAnchorDot = 0.25;     // about 75 degrees off the heading
constexpr double kDetourAnchorNodeGap = 5;    // m between the anchor's end and its node
// Smallest cosine between the arrival direction and the line to the next node; 0.45 allows a bend
// of about 63 degrees.
constexpr double kDetourRoadDot = 0.45;       // a road step may not turn back
// About 69.5 degrees, used both for entering a lane and for matching a lane's end with the road
// after it.
constexpr double kDetourJunctionDot = 0.35;
constexpr double kDetourJunctionRadius = 14;                   // m between a lane's end and a node
constexpr double kDetourMinStep = 0.2, kDetourMaxStep = 2500;  // m
// Bounds for one junction: at most 128 lanes are taken from the queue, and 12 successor links from
// an entry lane make chains of at most 13 lanes.
constexpr std::size_t kDetourJunctionLanes = 128;
constexpr std::size_t kDetourLaneDepth = 12;
constexpr double kDetourDegenerate = 1e-5;

// From (0, 0) to (3, 4) the length is 5 and the result (0.6, 0.8). Points that nearly coincide or
// are not finite have no direction and give none.
std::optional<shm::Vec2> detour_unit(shm::Vec2 from, shm::Vec2 to) {
  const double len = util::planar_distance(from, to);
  if (!std::isfinite(len) || !(len > kDetourDegenerate)) return std::nullopt;
  return shm::Vec2{(to.x - from.x) / len, (to.z - from.z) / len};
}

double detour_dot(shm::Vec2 a, shm::Vec2 b) { return a.x * b.x + a.z * b.z; }

// The callers pass t = 0 for the lane's start and 1 for its end. The tangent is scaled to length 1
// because detour_dot yields a cosine only for unit vectors.
std::optional<shm::Vec2> detour_tangent(const LaneCurve& lane, double t) {
  const auto s = shm::lane_curve_point(lane.geometry, t, 0.0);
  if (!s) return std::nullopt;
  const double len = std::hypot(s->tx, s->tz);
  if (!std::isfinite(len) || !(len > kDetourDegenerate)) return std::nullopt;
  return shm::Vec2{s->tx / len, s->tz / len};
}

// One entry of the open queue. relax pushes a new entry for each improvement and leaves the old
// one in place, so a node can be queued more than once.
struct DetourQueued {
  double priority = 0;
  std::uint64_t node = 0;
};
// Lowest priority first, then the lower node address: the comparison of a max-heap reversed.
struct DetourLater {
  bool operator()(const DetourQueued& a, const DetourQueued& b) const {
    // strong_order ranks NaN as well, so the heap keeps a consistent order whatever the priorities
    // are.
    const auto order = std::strong_order(a.priority, b.priority);
    if (order != 0) return order > 0;
    return a.node > b.node;
  }
};

struct DetourExit {
  shm::Vec2 end;
  shm::Vec2 direction;
};

// The steps begin at the start node, without the anchor. The cost sums straight distances from
// node to node, not curve lengths.
struct DetourPath {
  std::vector<RouteItem> steps;
  double cost = 0;
};

// One best-first search toward one place; the state lives for the search only.
class DetourSearch {
 public:
  // The reader is held by reference and must outlive the search. Use one object per run, since run
  // does not clear the maps, the closed set or the queue.
  DetourSearch(const NativeRead& reader, JunctionLaneCache* cache, std::uint32_t access_mask)
      : reader_(reader), cache_(cache), access_mask_(access_mask) {}

  // `anchor_item` counts as the item the start was reached by, so expand does not go back through
  // it. If the start itself stays the best node, the path is returned without steps and the caller
  // moves on to its next place.
  std::optional<DetourPath> run(std::uint64_t start, std::uint64_t anchor_item, shm::Vec2 anchor_end,
                                shm::Vec2 start_direction, shm::Vec2 place, double straight) {
    // Cost beyond which nodes are not expanded: 400 m straight gives 1400, raised to 2500; 1000 m
    // gives 3500; 4000 m gives 14000, cut to 12000.
    const double limit = std::min(12000.0, std::max(2500.0, 3.5 * straight));
    place_ = place;
    start_direction_ = start_direction;
    cost_[start] = 0;
    arrival_item_[start] = anchor_item;
    direction_[start] = start_direction;
    open_.push({util::planar_distance(anchor_end, place), start});

    std::optional<std::uint64_t> best;
    double best_distance = 0;
    std::size_t expansions = 0;
    std::size_t first_reach = 0;
    while (!open_.empty()) {
      const DetourQueued top = open_.top();
      open_.pop();
      // The first pop of a node closes it; entries left over from earlier, dearer arrivals are
      // dropped here and do not count as expansions.
      if (!closed_.insert(top.node).second) continue;
      ++expansions;
      if (expansions > kDetourExpansions) break;
      // Once a node is in reach, the search goes on for a while to find a nearer one: first
      // reached at expansion 100, it stops at 180.
      if (best && expansions >= first_reach + kDetourExpansionsAfterReach) break;
      const auto node = read_map_node(reader_, top.node);
      if (!node) continue;
      const shm::Vec2 here{node->x, node->z};
      const double d = util::planar_distance(here, place);
      if (d <= kDetourReach) {
        if (!best) first_reach = expansions;
        // A later node must be more than 1 m nearer to replace the best: after 60 m, 59.5 m is
        // ignored and 58 m is taken. This favours the node found earlier over a trivial gain.
        if (!best || best_distance > d + 1) {
          best = top.node;
          best_distance = d;
        }
        if (d <= kDetourArrive) break;
      }
      const auto known = cost_.find(top.node);
      const double g = known == cost_.end() ? kDetourInfinity : known->second;
      // Skips the node instead of ending the loop, because the queue is ordered by cost plus
      // remaining distance and a later entry may still have a lower cost. The node was already
      // considered as a goal above.
      if (g > limit) continue;
      expand(top.node, *node, g);
    }
    if (!best) return std::nullopt;

    DetourPath path;
    const auto reached_cost = cost_.find(*best);
    path.cost = reached_cost == cost_.end() ? 0 : reached_cost->second;
    // Every arrival step leads to a node of lower cost, so the walk back ends at the start.
    for (std::uint64_t at = *best; at != start && path.steps.size() <= arrival_.size();) {
      const auto step = arrival_.find(at);
      if (step == arrival_.end()) return std::nullopt;
      path.steps.push_back(step->second.step);
      at = step->second.from;
    }
    std::reverse(path.steps.begin(), path.steps.end());
    return path;
  }

 private:
  struct Arrival {
    std::uint64_t from = 0;
    RouteItem step;
  };

  // Follows both items linked to the node except the one it was reached by, which rules out
  // turning round on the spot. Items of a kind other than road or prefab are ignored.
  void expand(std::uint64_t at, const MapNode& node, double g) {
    const auto item_known = arrival_item_.find(at);
    const std::uint64_t arrived_by = item_known == arrival_item_.end() ? 0 : item_known->second;
    const auto direction_known = direction_.find(at);
    const shm::Vec2 direction = direction_known == direction_.end() ? start_direction_ : direction_known->second;
    for (const std::uint64_t link : {node.first_item, node.second_item}) {
      if (is_absent_address(link) || link == arrived_by) continue;
      const auto nodes = read_item_nodes(reader_, link);
      if (!nodes) continue;
      if (nodes->kind == kRoadItemKind) {
        expand_road(at, node, g, direction, link, *nodes);
      } else if (nodes->kind == kPrefabItemKind) {
        expand_junction(at, node, g, direction, link, *nodes);
      }
    }
  }

  void expand_road(std::uint64_t at, const MapNode& node, double g, shm::Vec2 direction, std::uint64_t road,
                   const ItemNodes& nodes) {
    if (read_road_flag_bit25(reader_, road)) return;
    for (const std::uint64_t next : nodes.nodes) {
      if (next == at || closed_.count(next) != 0) continue;
      const auto other = read_map_node(reader_, next);
      if (!other) continue;
      const double s = util::planar_distance(shm::Vec2{other->x, other->z}, shm::Vec2{node.x, node.z});
      // The range is tested in negated form so that a NaN distance is refused too.
      if (!(s >= kDetourMinStep && s <= kDetourMaxStep)) continue;
      const auto u = detour_unit({node.x, node.z}, {other->x, other->z});
      if (!u || !(detour_dot(*u, direction) >= kDetourRoadDot)) continue;
      // The direction handed on is the straight line between the two nodes, so the next bend is
      // measured against that and not against the road's curve.
      relax(at, node, next, *other, road, g + s, *u);
    }
  }

  // The ends of the junction's lanes reachable from the lanes that start at the node.
  std::vector<DetourExit> junction_exits(const JunctionLanes& junction, const MapNode& node, shm::Vec2 direction) {
    const std::size_t count = junction.lanes.size();
    std::vector<bool> marked(count, false);
    std::deque<std::pair<std::size_t, std::size_t>> queue;  // lane, depth
    // Entry lanes are those open to the mask that start near the node and point along the arrival
    // direction. All of them are queued at depth 0.
    for (std::size_t i = 0; i < count; ++i) {
      const LaneCurve& lane = junction.lanes[i];
      if (!lane_passes_access(lane, access_mask_)) continue;
      if (!(util::planar_distance(lane.geometry.start, shm::Vec2{node.x, node.z}) <= kDetourJunctionRadius)) continue;
      const auto tangent = detour_tangent(lane, 0.0);
      if (!tangent || !(detour_dot(*tangent, direction) >= kDetourJunctionDot)) continue;
      marked[i] = true;
      queue.emplace_back(i, 0);
    }
    std::vector<DetourExit> exits;
    // Breadth first over the successors. Every lane taken adds its end as an exit, not just the
    // last of a chain. Lanes are marked when queued, so a ring of successors cannot repeat.
    for (std::size_t taken = 0; !queue.empty() && taken < kDetourJunctionLanes; ++taken) {
      const auto [lane, depth] = queue.front();
      queue.pop_front();
      exits.push_back(
          {junction.lanes[lane].geometry.end, detour_tangent(junction.lanes[lane], 1.0).value_or(direction)});
      if (depth >= kDetourLaneDepth || lane >= junction.successors.size()) continue;
      for (const std::size_t next : junction.successors[lane]) {
        if (next >= count || marked[next] || !lane_passes_access(junction.lanes[next], access_mask_)) continue;
        marked[next] = true;
        queue.emplace_back(next, depth + 1);
      }
    }
    return exits;
  }

  // The direction away from `node` of the road beyond it, when that road is readable.
  std::optional<shm::Vec2> road_beyond_direction(std::uint64_t road, std::uint64_t node, shm::Vec2 at) {
    const auto nodes = read_item_nodes(reader_, road);
    if (!nodes || nodes->kind != kRoadItemKind) return std::nullopt;
    for (const std::uint64_t other : nodes->nodes) {
      if (other == node) continue;
      const auto far = read_map_node(reader_, other);
      if (!far) continue;
      if (const auto u = detour_unit(at, {far->x, far->z})) return u;
    }
    return std::nullopt;
  }

  // Reaches another node of the junction only if some exit ends near it and, where the road beyond
  // is readable, points along that road.
  void expand_junction(std::uint64_t at, const MapNode& node, double g, shm::Vec2 direction, std::uint64_t junction,
                       const ItemNodes& nodes) {
    const auto lanes = read_junction_lanes(reader_, junction, cache_);
    if (!lanes) return;
    const std::vector<DetourExit> exits = junction_exits(*lanes, node, direction);
    for (const std::uint64_t next : nodes.nodes) {
      if (next == at || closed_.count(next) != 0) continue;
      const auto other = read_map_node(reader_, next);
      if (!other) continue;
      const shm::Vec2 there{other->x, other->z};
      // The item on the far side of the next node, which is whichever of its two links is not this
      // junction. It stays 0 if neither link is the junction.
      std::uint64_t beyond = 0;
      if (other->first_item == junction) {
        beyond = other->second_item;
      } else if (other->second_item == junction) {
        beyond = other->first_item;
      }
      if (!is_absent_address(beyond) && read_road_flag_bit25(reader_, beyond)) continue;
      // With no direction for the road beyond, the nearness of the exit alone decides.
      const auto road_direction = is_absent_address(beyond) ? std::nullopt : road_beyond_direction(beyond, next, there);
      const DetourExit* chosen = nullptr;
      double chosen_distance = 0;
      for (const DetourExit& exit : exits) {
        const double d = util::planar_distance(exit.end, there);
        if (!(d <= kDetourJunctionRadius)) continue;
        if (road_direction && !(detour_dot(exit.direction, *road_direction) >= kDetourJunctionDot)) continue;
        if (!chosen || std::strong_order(d, chosen_distance) < 0) {
          chosen = &exit;
          chosen_distance = d;
        }
      }
      if (!chosen) continue;
      const double s = util::planar_distance(there, shm::Vec2{node.x, node.z});
      if (!(s >= kDetourMinStep && s <= kDetourMaxStep)) continue;
      // The arrival direction is the lane's tangent at its end. In a right-angle turn the straight
      // line between the nodes would be well off the way the truck leaves.
      relax(at, node, next, *other, junction, g + s, chosen->direction);
    }
  }

  void relax(std::uint64_t from, const MapNode& from_node, std::uint64_t to, const MapNode& to_node, std::uint64_t item,
             double cost, shm::Vec2 direction) {
    const auto known = cost_.find(to);
    // Only a strictly lower cost counts, so an equal one keeps the first arrival. The start has
    // cost 0 and so never gets an arrival, which is where the walk back ends.
    if (!(cost < (known == cost_.end() ? kDetourInfinity : known->second))) return;
    cost_[to] = cost;
    arrival_[to] =
        Arrival{from, RouteItem{{from_node.x, from_node.z}, {to_node.x, to_node.z}, item, from_node.y, to_node.y}};
    arrival_item_[to] = item;
    direction_[to] = direction;
    // Cost so far plus the straight distance left: 300 m driven with 450 m to go queues at 750.
    open_.push({cost + util::planar_distance(shm::Vec2{to_node.x, to_node.z}, place_), to});
  }

  const NativeRead& reader_;
  JunctionLaneCache* cache_;
  std::uint32_t access_mask_;
  shm::Vec2 place_;
  shm::Vec2 start_direction_;
  // These maps are keyed by node address, and relax updates all four together so that they
  // describe the same arrival. The start is entered in the other three but not in arrival_.
  std::unordered_map<std::uint64_t, double> cost_;
  std::unordered_map<std::uint64_t, Arrival> arrival_;
  std::unordered_map<std::uint64_t, std::uint64_t> arrival_item_;
  std::unordered_map<std::uint64_t, shm::Vec2> direction_;
  std::unordered_set<std::uint64_t> closed_;
  std::priority_queue<DetourQueued, std::vector<DetourQueued>, DetourLater> open_;
};

// The route step the truck is on: the nearest step pointing within about 75 degrees of the
// heading, else the route's first step.
std::optional<RouteItem> detour_anchor(const GpsRoute& route, shm::Vec2 position, shm::Vec2 heading) {
  if (route.items.empty()) return std::nullopt;
  const RouteItem* best = nullptr;
  double best_distance = 0;
  for (const RouteItem& step : route.items) {
    if (is_absent_address(step.item)) continue;
    const auto u = detour_unit(step.start, step.end);
    if (!u || !(detour_dot(*u, heading) >= kDetourAnchorDot)) continue;
    const shm::Vec2 middle{(step.start.x + step.end.x) / 2, (step.start.z + step.end.z) / 2};
    // Distance to a step is sampled at its start, middle and end: beside the 25 m mark of a
    // straight 100 m step it comes out as about 25 m, not 0.
    const double d = std::min({util::planar_distance(position, step.start), util::planar_distance(position, step.end),
                               util::planar_distance(position, middle)});
    if (!best || std::strong_order(d, best_distance) < 0) {
      best = &step;
      best_distance = d;
    }
  }
  return best ? *best : route.items.front();
}

}  // namespace

std::optional<DetourCandidate> next_detour_candidate(std::span<const ServiceStop> stops, DetourCandidateCursor& cursor,
                                                     bool want_rest, const std::unordered_set<std::uint64_t>* left_out,
                                                     shm::Vec2 position, double search_radius) {
  while (cursor.next < stops.size()) {
    // The cursor moves on before the tests, so a rejected entry is not looked at again and the
    // next call resumes after the one returned.
    const std::size_t i = cursor.next++;
    const ServiceStop& stop = stops[i];
    if (!(want_rest ? stop.rest : stop.fuel)) continue;
    if (left_out && !left_out->empty() && left_out->count(stop.item) != 0) continue;
    const double d = std::hypot(position.x - stop.x, position.z - stop.z);
    if (d >= kDetourMinDistance && d <= search_radius) return DetourCandidate{i, d};
  }
  return std::nullopt;
}

std::optional<ServiceDetour> plan_service_detour(const NativeRead& reader, std::uint64_t module_base,
                                                 const GameBuild& build, double navigation_distance, shm::Vec2 position,
                                                 shm::Vec2 heading, std::span<const ServiceStop> stops, bool want_rest,
                                                 double search_radius,
                                                 const std::unordered_set<std::uint64_t>* left_out,
                                                 RouteCache* route_cache, JunctionLaneCache* junction_cache,
                                                 std::uint32_t access_mask) {
  if (!(search_radius >= kDetourMinRadius) || stops.empty()) return std::nullopt;
  const auto route =
      read_gps_route(reader, module_base, build, navigation_distance, kDetourAnchorHorizon, position, route_cache);
  if (!route) return std::nullopt;
  const auto anchor = detour_anchor(*route, position, heading);
  if (!anchor) return std::nullopt;

  const auto anchor_nodes = read_item_nodes(reader, anchor->item);
  if (!anchor_nodes) return std::nullopt;
  std::optional<std::uint64_t> start;
  double start_gap = 0;
  // The search starts at the anchor item's node nearest to the anchor's end, since that is the end
  // the truck drives toward.
  for (const std::uint64_t address : anchor_nodes->nodes) {
    const auto node = read_map_node(reader, address);
    if (!node) continue;
    const double d = util::planar_distance(shm::Vec2{node->x, node->z}, anchor->end);
    if (!start || std::strong_order(d, start_gap) < 0) {
      start = address;
      start_gap = d;
    }
  }
  if (!start || !(start_gap <= kDetourAnchorNodeGap)) return std::nullopt;
  const shm::Vec2 start_direction = detour_unit(anchor->start, anchor->end).value_or(heading);

  std::vector<DetourCandidate> candidates;
  DetourCandidateCursor cursor;
  while (auto c = next_detour_candidate(stops, cursor, want_rest, left_out, position, search_radius))
    candidates.push_back(*c);
  // Places at equal distance keep their list order. The sort must come before the cut, or the
  // nearest places could be lost.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.distance, b.distance) < 0; });
  if (candidates.size() > kDetourCandidates) candidates.resize(kDetourCandidates);

  // The first place with a usable path wins, even if a farther one would have a shorter drive.
  // Five places at 1200 expansions each bound the work of one call.
  for (const DetourCandidate& c : candidates) {
    const ServiceStop& stop = stops[c.index];
    DetourSearch search(reader, junction_cache, access_mask);
    const auto path = search.run(*start, anchor->item, anchor->end, start_direction, {stop.x, stop.z}, c.distance);
    if (!path || path->steps.empty()) continue;

    ServiceDetour detour;
    detour.lanes.reserve(path->steps.size() + 1);
    detour.lanes.push_back(*anchor);
    detour.lanes.insert(detour.lanes.end(), path->steps.begin(), path->steps.end());
    const RouteItem& last = detour.lanes.back();
    const shm::Vec2 d = detour_unit(last.start, last.end).value_or(start_direction);
    // Counts the whole anchor step, including any part the truck has already passed.
    const double length = util::planar_distance(anchor->end, anchor->start) + path->cost;
    // Signed offset of the place from the line of the last step. Driving along +x, a place 10 m
    // toward +z gives 10 and one toward -z gives -10.
    const double lateral = (stop.z - last.end.z) * d.x - (stop.x - last.end.x) * d.z;
    detour.candidate =
        ServiceStopCandidate{std::string(stop.kind), stop.item, stop.x, stop.z, length, lateral, stop.trigger, true};
    detour.detour_length = length;
    return detour;
  }
  return std::nullopt;
}

}  // namespace drovara::native::itinerary
