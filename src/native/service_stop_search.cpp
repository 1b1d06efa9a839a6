#include "native/service_stop_search.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_set>

#include "native/checked_address.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kSearchNodeUnit = 1.0 / 256.0;  // map node positions are i32 in 1/256 m
constexpr std::uint64_t kSearchNodeBytes = 48;
constexpr double kSearchIndexOnlyDistance = 80000;  // m walked on for the index's polyline
constexpr double kSearchBoxMargin = 130;            // m around the polyline's box
constexpr double kSearchItemReach = 180;            // m: a point's distance from its node counts up to this
constexpr double kSearchMinAlong = 5;               // m past the place entry, for a truck not found on the route
// m behind the truck a place may lie and still be the one it stands at: a stop pulled into ends
// within 24 m of the place, which may then lie a little behind the truck along the route.
constexpr double kSearchPassedBehind = 25;

struct SearchSegment {
  shm::Vec2 from, to;
  double length = 0;
  double travelled = 0;  // at `from`
};

struct SearchBox {
  double min_x = std::numeric_limits<double>::infinity(), min_z = min_x;
  double max_x = -std::numeric_limits<double>::infinity(), max_z = max_x;
  void widen(shm::Vec2 p) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_z = std::min(min_z, p.z), max_z = std::max(max_z, p.z);
  }
};

double search_sort_key(const ServiceStopCandidate& c) {
  return c.lateral_m < -12 ? c.route_dist_m + kServiceLeftPenalty : c.route_dist_m;
}

// The node address of route entry i: from the copy (past its end: none) or read from the game.
std::optional<std::uint64_t> search_route_node(const NativeRead& reader, std::uint64_t entries, const Bytes* copy,
                                               std::uint64_t i) {
  const auto at = copy ? checked_mul(i, kRouteEntrySize) : checked_element(entries, i, kRouteEntrySize);
  if (!at) return std::nullopt;
  const auto node = copy ? field_u64(*copy, *at) : reader.read_u64(*at);
  if (!node) return std::nullopt;
  return *node;
}

// Where the truck is along the walked route: m from the place entry's node (negative before it),
// from the segment nearest the truck; none without a segment within the index band of it.
struct TruckOnRoute {
  double best = kServiceIndexBand;
  std::optional<double> along;
  void consider(shm::Vec2 probe, const SearchSegment& s) {
    const double dx = s.to.x - s.from.x, dz = s.to.z - s.from.z;
    const double t = std::clamp(((probe.x - s.from.x) * dx + (probe.z - s.from.z) * dz) / (s.length * s.length), 0.0, 1.0);
    const double d = std::hypot(probe.x - (s.from.x + t * dx), probe.z - (s.from.z + t * dz));
    if (along ? d < best : d <= best) {
      best = d;
      along = s.travelled + t * s.length;
    }
  }
};

// A place's distance along the route from the truck, when it is still ahead of it (or within the
// stop radius behind it: then 0). A truck not found on the route measures from the place entry,
// where a place less than 5 m along is passed.
std::optional<double> distance_from_truck(double along, std::optional<double> truck_along) {
  if (!truck_along) return along >= kSearchMinAlong ? std::optional(along) : std::nullopt;
  const double ahead = along - *truck_along;
  if (ahead < -kSearchPassedBehind) return std::nullopt;
  return std::max(ahead, 0.0);
}

// The index's places near the stored polyline, added where their item is not yet listed.
void add_indexed_places(const ServiceStopIndex& index, const std::vector<SearchSegment>& segments, SearchBox box,
                        double search_distance, std::optional<double> truck_along,
                        std::unordered_set<std::uint64_t>& listed_rest,
                        std::unordered_set<std::uint64_t>& listed_fuel, ServiceStopCandidates& out) {
  box.min_x -= kSearchBoxMargin, box.min_z -= kSearchBoxMargin;
  box.max_x += kSearchBoxMargin, box.max_z += kSearchBoxMargin;
  for (const ServiceStop& e : index.entries) {
    if (e.x < box.min_x || e.x > box.max_x || e.z < box.min_z || e.z > box.max_z) continue;
    double best = kServiceIndexBand + 1;
    double along = 0, lateral = 0;
    for (const SearchSegment& s : segments) {
      const shm::Vec2 q = s.from, p = s.to;
      if (e.x < std::min(q.x, p.x) - kServiceIndexBand || e.x > std::max(q.x, p.x) + kServiceIndexBand ||
          e.z < std::min(q.z, p.z) - kServiceIndexBand || e.z > std::max(q.z, p.z) + kServiceIndexBand)
        continue;
      const double dx = p.x - q.x, dz = p.z - q.z;
      const double len2 = dx * dx + dz * dz;
      if (!(len2 >= 0.0001)) continue;
      const double t = std::clamp(((e.x - q.x) * dx + (e.z - q.z) * dz) / len2, 0.0, 1.0);
      const double cx = q.x + t * dx, cz = q.z + t * dz;
      const double d = std::hypot(e.x - cx, e.z - cz);
      if (d < best) {
        best = d;
        along = s.travelled + t * s.length;
        lateral = (dx / s.length) * (e.z - cz) - (dz / s.length) * (e.x - cx);
      }
    }
    if (!(best <= kServiceIndexBand && along <= search_distance)) continue;
    const auto ahead = distance_from_truck(along, truck_along);
    if (!ahead) continue;
    const ServiceStopCandidate c{std::string(e.kind), e.item, e.x, e.z, *ahead, lateral, e.trigger, false};
    if (e.rest && listed_rest.insert(e.item).second) out.rest.push_back(c);
    if (e.fuel && listed_fuel.insert(e.item).second) out.fuel.push_back(c);
  }
}

}  // namespace

void sort_service_candidates(std::vector<ServiceStopCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::strong_order(search_sort_key(a), search_sort_key(b)) < 0;
  });
}

std::optional<ServiceStopCandidate> pick_item_service_point(const std::vector<ServicePoint>& points,
                                                            ServiceKindName name, std::uint64_t item, shm::Vec2 node,
                                                            std::optional<shm::Vec2> direction, double travelled) {
  std::optional<ServiceStopCandidate> chosen;
  double chosen_score = 0;
  for (const ServicePoint& p : points) {
    const auto kind = name(p.kind);
    if (!kind) continue;
    const double e = direction ? direction->x * (p.z - node.z) - direction->z * (p.x - node.x) : 0.0;
    if (std::fabs(e) > kServiceIndexBand) continue;
    const double r = std::max(std::min(std::hypot(node.x - p.x, node.z - p.z), kSearchItemReach) + travelled, 0.0);
    if (r < kSearchMinAlong) continue;
    const double score = std::fabs(e) + (e < -12 ? 35.0 : 0.0);
    if (chosen && !(std::strong_order(score, chosen_score) < 0)) continue;
    chosen = ServiceStopCandidate{std::string(*kind), item, p.x, p.z, r, e, false, false};
    chosen_score = score;
  }
  return chosen;
}

NativeResult<ServiceStopCandidates> find_service_stops(const NativeRead& reader, std::uint64_t module_base,
                                                       const GameBuild& build, double navigation_distance,
                                                       double search_distance, std::optional<shm::Vec2> probe,
                                                       RouteCache* cache, const ServiceStopIndex* index) {
  ServiceStopCandidates out;
  const auto array = open_route_array(reader, module_base, build, navigation_distance, probe, cache);
  if (!array) {
    if (array.error().kind() == NativeErrorKind::NoRoute) return out;
    return native_failure(array.error());
  }
  const std::uint64_t entries = array->entries;
  const std::uint64_t n = array->count;
  const Bytes* copy = array->copy;

  const bool collect = index && !index->entries.empty();
  std::vector<SearchSegment> segments;
  SearchBox box;
  std::unordered_set<std::uint64_t> looked_at, listed_rest, listed_fuel;
  double travelled = 0;
  std::optional<shm::Vec2> previous;
  std::uint64_t checked_end = 0;  // entries below this were compared with the game in this call
  // The step the truck may be on, into the place entry: the place entry is often the node ahead
  // of the truck, and a long road item puts that node far ahead of it. Its segment locates the
  // truck and carries the index's places that lie before that node.
  TruckOnRoute truck;
  std::optional<SearchSegment> into_place;
  if (probe && array->place >= 1) {
    if (cache) {
      if (auto failure = check_route_window(reader, *cache, array->place - 1, checked_end)) return native_failure(*failure);
    }
    const auto from = route_entry_point(reader, entries, copy, array->place - 1);
    const auto to = route_entry_point(reader, entries, copy, array->place);
    if (from && to) {
      const double s = std::hypot(to->x - from->x, to->z - from->z);
      if (s > 0.25 && s < 5000) into_place = SearchSegment{*from, *to, s, -s};
    }
  }
  if (into_place) {
    truck.consider(*probe, *into_place);
    if (collect) {
      segments.push_back(*into_place);
      box.widen(into_place->from);
      box.widen(into_place->to);
    }
  }
  const std::uint64_t last = std::min<std::uint64_t>(array->place + kServiceSearchEntries, n);
  for (std::uint64_t i = array->place; i < last; ++i) {
    // A route rewritten in place keeps its address and count: only the bytes tell.
    if (cache) {
      if (auto failure = check_route_window(reader, *cache, i, checked_end)) return native_failure(*failure);
    }
    const auto node = search_route_node(reader, entries, copy, i);
    if (!node) break;
    const auto bytes = reader.read_bytes(*node, kSearchNodeBytes);
    if (!bytes) break;
    const shm::Vec2 at{static_cast<std::int32_t>(*field_u32(*bytes, 0)) * kSearchNodeUnit,
                       static_cast<std::int32_t>(*field_u32(*bytes, 8)) * kSearchNodeUnit};
    double reached = travelled;
    std::optional<shm::Vec2> direction;
    if (previous) {
      const double s = std::hypot(at.x - previous->x, at.z - previous->z);
      reached = travelled + s;
      if (s > 0.25 && s < 5000) {
        if (probe) truck.consider(*probe, {*previous, at, s, travelled});
        if (collect && segments.size() < kServiceRouteSegments) {
          segments.push_back({*previous, at, s, travelled});
          box.widen(*previous);
          box.widen(at);
        }
        direction = shm::Vec2{(at.x - previous->x) / s, (at.z - previous->z) / s};
      }
    }
    if (reached > search_distance) break;
    if ((!collect || reached > kSearchIndexOnlyDistance) && !out.rest.empty() && !out.fuel.empty()) break;

    for (const std::uint64_t link : {*field_u64(*bytes, 32), *field_u64(*bytes, 40)}) {
      if (is_absent_address(link) || !looked_at.insert(link).second) continue;
      const auto points = read_prefab_service_points(reader, link, service_kind_name);
      if (!points || points->empty()) continue;
      if (auto c = pick_item_service_point(*points, rest_kind_name, link, at, direction, reached)) {
        listed_rest.insert(link);
        out.rest.push_back(std::move(*c));
      }
      if (auto c = pick_item_service_point(*points, fuel_kind_name, link, at, direction, reached)) {
        listed_fuel.insert(link);
        out.fuel.push_back(std::move(*c));
      }
    }
    travelled = reached;
    previous = at;
  }

  // The walk's places measured from the truck: they were measured from the place entry.
  for (auto* list : {&out.rest, &out.fuel}) {
    std::erase_if(*list, [&](ServiceStopCandidate& c) {
      if (!truck.along) return false;
      const auto ahead = distance_from_truck(c.route_dist_m, truck.along);
      if (ahead) c.route_dist_m = *ahead;
      return !ahead;
    });
  }
  if (collect && !segments.empty())
    add_indexed_places(*index, segments, box, search_distance, truck.along, listed_rest, listed_fuel, out);
  sort_service_candidates(out.rest);
  sort_service_candidates(out.fuel);
  return out;
}

}  // namespace drovara::native::itinerary
