#include "native/gps_route.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "native/checked_address.hpp"
#include "util/plane_math.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kNodeUnit = 1.0 / 256.0;  // map node positions are i32 in 1/256 m
constexpr std::uint64_t kRouteWindowEntries = 32;

// The address of a field of entry `index`: entries + 32 index + field, never wrapping.
MemoryResult<std::uint64_t> route_entry_field(std::uint64_t entries, std::uint64_t index, std::uint64_t field) {
  const auto entry = checked_element(entries, index, kRouteEntrySize);
  if (!entry) return entry;
  return checked_add(*entry, field);
}

MemoryResult<std::uint64_t> route_node_address(const NativeRead& reader, std::uint64_t entries,
                                               const Bytes* copy, std::uint64_t index) {
  if (copy) {
    const auto at = checked_mul(index, kRouteEntrySize);
    if (!at) return at;
    return field_u64(*copy, *at);
  }
  const auto at = route_entry_field(entries, index, 0);
  if (!at) return at;
  return reader.read_u64(*at);
}

MemoryResult<float> route_remaining(const NativeRead& reader, std::uint64_t entries, const Bytes* copy,
                                    std::uint64_t index) {
  if (copy) {
    const auto at = checked_element(kRouteEntryRemaining, index, kRouteEntrySize);
    if (!at) return memory_failure(at.error());
    return field_f32(*copy, *at);
  }
  const auto at = route_entry_field(entries, index, kRouteEntryRemaining);
  if (!at) return memory_failure(at.error());
  return reader.read_f32(*at);
}

// The first `len` bytes of the map node of each entry in [from, to), read together. One copy of
// the game's memory serves a whole stretch of the route.
struct RouteNode {
  MemoryResult<std::uint64_t> address;  // the node the entry names
  MemoryResult<Bytes> bytes;            // its record (the address's error when that failed)
};
// The nodes of entries [from, to) with their records still to be read, and the ranges to read
// them from, appended to `ranges`.
std::vector<RouteNode> route_nodes_to_read(const NativeRead& reader, std::uint64_t entries, const Bytes* copy,
                                           std::uint64_t from, std::uint64_t to, std::uint64_t len,
                                           std::vector<ByteRange>& ranges) {
  std::vector<RouteNode> nodes;
  if (from >= to) return nodes;  // a hint past the route's end searches nothing
  nodes.reserve(static_cast<std::size_t>(to - from));
  ranges.reserve(ranges.size() + static_cast<std::size_t>(to - from) + 1);  // and the word read after them
  for (std::uint64_t i = from; i < to; ++i) {
    auto node = route_node_address(reader, entries, copy, i);
    if (node) ranges.push_back({*node, len});
    MemoryResult<Bytes> bytes = node ? MemoryResult<Bytes>(Bytes{}) : memory_failure(node.error());
    nodes.push_back({std::move(node), std::move(bytes)});
  }
  return nodes;
}
// Hands each node its record, taken in order from records[next...].
void settle_route_nodes(std::vector<RouteNode>& nodes, std::vector<MemoryResult<Bytes>>& records, std::size_t next) {
  for (auto& node : nodes) {
    if (node.address) node.bytes = std::move(records[next++]);
  }
}
std::vector<RouteNode> read_route_nodes(const NativeRead& reader, std::uint64_t entries, const Bytes* copy,
                                        std::uint64_t from, std::uint64_t to, std::uint64_t len) {
  std::vector<ByteRange> ranges;
  auto nodes = route_nodes_to_read(reader, entries, copy, from, to, len, ranges);
  if (nodes.empty()) return nodes;
  auto records = reader.read_records(ranges);
  settle_route_nodes(nodes, records, 0);
  return nodes;
}

// The ground position of a route node record; none when the record is short.
std::optional<shm::Vec2> node_point(const MemoryResult<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  const auto x = field_u32(*bytes, 0);
  const auto z = field_u32(*bytes, 8);
  if (!x || !z) return std::nullopt;
  return shm::Vec2{static_cast<std::int32_t>(*x) * kNodeUnit, static_cast<std::int32_t>(*z) * kNodeUnit};
}

// The route node nearest to a point among the entries searched so far.
struct NearestNode {
  std::optional<std::size_t> best;
  double distance = std::numeric_limits<double>::infinity();

  // Searches entries [from, to), their nodes read together; true once a node within `enough`
  // metres is found (the search ends there, as a nearer one is not needed).
  bool search(const NativeRead& reader, std::uint64_t entries, const Bytes* copy, std::uint64_t from, std::uint64_t to,
              const shm::Vec2& probe, double enough = -1.0);
};

// Route entries read together when the whole route is searched.
constexpr std::uint64_t kRouteSearchBatch = 64;

struct WalkedRoutePoint {
  shm::Vec2 at;
  double y = 0;
  std::uint64_t first_link = 0;
  std::uint64_t second_link = 0;
};

// The map item joining two neighbouring route nodes: the one non-zero link of a that b also
// has; none when no link or two different links qualify.
std::optional<std::uint64_t> joining_item(const WalkedRoutePoint& a, const WalkedRoutePoint& b) {
  const auto shared = [&](std::uint64_t link) { return link != 0 && (link == b.first_link || link == b.second_link); };
  const bool first = shared(a.first_link);
  const bool second = shared(a.second_link);
  if (first && second) {
    if (a.first_link == a.second_link) return a.first_link;
    return std::nullopt;
  }
  if (first) return a.first_link;
  if (second) return a.second_link;
  return std::nullopt;
}

// The game's entries [from, to): where they lie and how many bytes they take.
MemoryResult<ByteRange> route_window(const RouteCache& cache, std::uint64_t from, std::uint64_t to) {
  const auto at = checked_element(cache.entries_address, from, kRouteEntrySize);
  if (!at) return memory_failure(at.error());
  const auto len = checked_mul(to - from, kRouteEntrySize);
  if (!len) return memory_failure(len.error());
  return ByteRange{*at, *len};
}

// The live entries from `from` on, as read from the game, against the copy.
bool route_window_matches(const RouteCache& cache, std::uint64_t from, const Bytes& live) {
  const std::size_t offset = static_cast<std::size_t>(from * kRouteEntrySize);
  return offset + live.size() <= cache.entries.size() &&
         std::memcmp(cache.entries.data() + offset, live.data(), live.size()) == 0;
}

// Entries [from, to) of the game's array against the copy; any difference is Rerouting.
NativeResult<bool> route_window_matches(const NativeRead& reader, const RouteCache& cache, std::uint64_t from,
                                        std::uint64_t to) {
  const auto window = route_window(cache, from, to);
  if (!window) return native_failure(window.error());
  const auto live = reader.read_bytes(window->address, window->len);
  if (!live) return native_failure(live.error());
  return route_window_matches(cache, from, *live);
}

// A stretch of the route walk from entry `from`: with the cache, the window of the next 32
// entries is compared with the game (a difference invalidates the cache and is Rerouting) and
// the stretch is its nodes, without it 16 nodes. The window, the nodes and the navigation
// object's word (`navigation_at`) again are read in one copy of the game's memory, in that
// order, so every node is read after its entry was checked and the word after every node.
struct RouteStretch {
  std::vector<RouteNode> nodes;
  MemoryResult<std::uint64_t> navigation_again;
};
NativeResult<RouteStretch> read_route_stretch(const NativeRead& reader, RouteCache* cache, std::uint64_t entries,
                                              const Bytes* copy, std::uint64_t count, std::uint64_t from,
                                              std::uint64_t navigation_at) {
  std::vector<ByteRange> ranges;
  std::uint64_t to = std::min(count, from + 16);
  if (cache) {
    to = std::min(from + kRouteWindowEntries, cache->entry_count);
    const auto window = route_window(*cache, from, to);
    if (!window) return native_failure(window.error());
    ranges.push_back(*window);
  }
  auto nodes = route_nodes_to_read(reader, entries, copy, from, to, kRouteNodeReadSize, ranges);
  ranges.push_back({navigation_at, 8});
  auto records = reader.read_records(ranges);
  if (cache) {
    if (!records.front()) return native_failure(records.front().error());
    if (!route_window_matches(*cache, from, *records.front())) {
      cache->valid = false;
      return native_failure(NativeErrorKind::Rerouting);
    }
  }
  settle_route_nodes(nodes, records, cache ? 1 : 0);
  MemoryResult<Bytes>& word = records.back();
  MemoryResult<std::uint64_t> navigation_again =
      word ? field_u64(*word, 0) : MemoryResult<std::uint64_t>(memory_failure(std::move(word).error()));
  return RouteStretch{std::move(nodes), std::move(navigation_again)};
}

bool NearestNode::search(const NativeRead& reader, std::uint64_t entries, const Bytes* copy, std::uint64_t from,
                         std::uint64_t to, const shm::Vec2& probe, double enough) {
  const auto nodes = read_route_nodes(reader, entries, copy, from, to, 12);
  for (std::uint64_t i = from; i < to; ++i) {
    const auto point = node_point(nodes[static_cast<std::size_t>(i - from)].bytes);
    if (!point) continue;
    const double d = util::planar_distance(*point, probe);
    if (d < distance) {
      distance = d;
      best = static_cast<std::size_t>(i);
      if (d <= enough) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<NativeError> check_route_window(const NativeRead& reader, RouteCache& cache, std::uint64_t index,
                                              std::uint64_t& checked_end) {
  if (index < checked_end) return std::nullopt;
  const std::uint64_t to = std::min(index + kRouteWindowEntries, cache.entry_count);
  const auto same = route_window_matches(reader, cache, index, to);
  if (!same) return same.error();
  if (!*same) {
    cache.valid = false;
    return NativeError(NativeErrorKind::Rerouting);
  }
  checked_end = to;
  return std::nullopt;
}

std::optional<shm::Vec2> route_entry_point(const NativeRead& reader, std::uint64_t entries_address,
                                           const Bytes* entries_copy, std::uint64_t index) {
  const auto node = route_node_address(reader, entries_address, entries_copy, index);
  if (!node) return std::nullopt;
  return node_point(reader.read_bytes(*node, 12));
}

NativeResult<std::size_t> find_place_on_route(const NativeRead& reader, std::uint64_t entries_address,
                                              std::uint64_t entry_count, const Bytes* entries_copy,
                                              double navigation_distance, std::optional<shm::Vec2> probe,
                                              std::optional<std::size_t> hint) {
  // The remaining distance falls along the route: the first entry not farther than the truck.
  std::uint64_t lo = 0;
  std::uint64_t hi = entry_count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const auto remaining = route_remaining(reader, entries_address, entries_copy, mid);
    if (!remaining) return native_failure(remaining.error());
    if (static_cast<double>(*remaining) > navigation_distance) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const auto candidate = static_cast<std::size_t>(lo);
  if (!probe || entry_count == 0) return candidate;

  const auto near_candidate = route_entry_point(reader, entries_address, entries_copy, std::min(entry_count - 1, lo));
  if (near_candidate && util::planar_distance(*near_candidate, *probe) <= 250.0) return candidate;

  // The truck's earlier place first, then the whole route, a batch at a time, ending at a node
  // within 12 m.
  NearestNode nearest;
  if (hint) {
    const std::uint64_t from = *hint > 8 ? *hint - 8 : 0;
    const std::uint64_t to = std::min<std::uint64_t>(*hint + std::uint64_t{48}, entry_count);
    nearest.search(reader, entries_address, entries_copy, from, to, *probe);
    if (nearest.best && nearest.distance <= 180.0) return *nearest.best;
  }
  nearest = {};
  for (std::uint64_t first = 0; first < entry_count; first += kRouteSearchBatch) {
    const std::uint64_t end = std::min(entry_count, first + kRouteSearchBatch);
    if (nearest.search(reader, entries_address, entries_copy, first, end, *probe, 12.0)) return *nearest.best;
  }
  const auto best = nearest.best;
  const double best_distance = nearest.distance;
  if (best && best_distance <= 400.0) return *best;
  return candidate;
}

NativeResult<RouteArray> open_route_array(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                          double navigation_distance, std::optional<shm::Vec2> probe,
                                          RouteCache* cache, const MemoryResult<std::uint64_t>* navigation_global) {
  std::optional<MemoryResult<std::uint64_t>> own_read;
  if (!navigation_global) {
    const auto global_at = checked_add(module_base, build.relative_addresses[build_index::kMapNavigation]);
    if (!global_at) return native_failure(global_at.error());
    navigation_global = &own_read.emplace(reader.read_address(*global_at));
  }
  const auto& global = *navigation_global;
  if (!global) return native_failure(global.error());
  const auto navigation_at = checked_add(*global, kNavigationObjectField);
  if (!navigation_at) return native_failure(navigation_at.error());
  const auto navigation = reader.read_address(*navigation_at);
  if (!navigation) return native_failure(navigation.error());
  if (!(navigation_distance > 0 && navigation_distance < 100000000.0) || *navigation == 0) {
    return native_failure(NativeErrorKind::NoRoute);
  }

  const auto header_at = checked_add(*navigation, kRouteArrayHeader);
  if (!header_at) return native_failure(header_at.error());
  const auto header = reader.read_bytes(*header_at, 24);
  if (!header) return native_failure(header.error());
  const std::uint64_t entries = *field_u64(*header, 0);
  const std::uint64_t n = *field_u64(*header, 8);
  const std::uint64_t capacity = *field_u64(*header, 16);
  if (n < 2 || n > std::min(capacity, kMaxRouteEntries)) return native_failure(NativeErrorKind::NoRoute);

  const Bytes* copy = nullptr;
  std::optional<std::size_t> hint;
  if (cache) {
    const bool same = cache->valid && cache->module_base == module_base && cache->navigation == *navigation &&
                      cache->entries_address == entries && cache->entry_count == n;
    if (same) {
      hint = cache->place_hint;
    } else {
      auto all = reader.read_bytes(entries, n * kRouteEntrySize);  // n <= 100000: no overflow
      if (!all) return native_failure(all.error());
      *cache = RouteCache{true, module_base, *navigation, entries, n, std::nullopt, std::move(*all)};
    }
    copy = &cache->entries;
  }

  const auto place = find_place_on_route(reader, entries, n, copy, navigation_distance, probe, hint);
  if (!place) return native_failure(place.error());
  if (cache) cache->place_hint = *place;
  return RouteArray{*navigation_at, *navigation, entries, n, copy, *place};
}

NativeResult<GpsRoute> read_gps_route(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                      double navigation_distance, double horizon, std::optional<shm::Vec2> probe,
                                      RouteCache* cache, const MemoryResult<std::uint64_t>* navigation_global) {
  const auto array = open_route_array(reader, module_base, build, navigation_distance, probe, cache, navigation_global);
  if (!array) return native_failure(array.error());
  const std::uint64_t entries = array->entries;
  const std::uint64_t n = array->count;
  const Bytes* copy = array->copy;
  const std::uint64_t p = array->place;

  // From five entries behind the truck up to the horizon; a cached walk takes two entries more.
  std::vector<WalkedRoutePoint> points;
  double travelled = 0;
  std::optional<std::uint64_t> stop_at;
  bool to_end = true;
  // The nodes are read a stretch at a time (read_route_stretch), each followed by the navigation
  // object's word: the route was replaced if that changed while the route was read.
  std::vector<RouteNode> stretch;
  std::uint64_t stretch_from = 0;
  std::optional<MemoryResult<std::uint64_t>> navigation_again;
  const std::uint64_t first = p > 5 ? p - 5 : 0;
  points.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n - first, 64)));  // a usual walk's length
  for (std::uint64_t i = first; i < n; ++i) {
    if (!stop_at && i >= p + 16 && travelled >= horizon) stop_at = cache ? i + 2 : i;
    if (stop_at && i >= *stop_at) {
      to_end = false;
      break;
    }
    if (i >= stretch_from + stretch.size()) {
      auto read = read_route_stretch(reader, cache, entries, copy, n, i, array->navigation_at);
      if (!read) return native_failure(read.error());
      if (read->navigation_again && *read->navigation_again != array->navigation) {
        return native_failure(NativeErrorKind::Rerouting);
      }
      stretch = std::move(read->nodes);
      stretch_from = i;
      navigation_again = std::move(read->navigation_again);
    }
    const RouteNode& node = stretch[static_cast<std::size_t>(i - stretch_from)];
    if (!node.address) return native_failure(node.address.error());
    const MemoryResult<Bytes>& bytes = node.bytes;
    if (!bytes) {
      if (i <= p + 1) return native_failure(bytes.error());
      to_end = false;
      break;  // a node well past the truck only shortens the route
    }
    const auto coordinate = [&](std::uint64_t at) {
      return static_cast<std::int32_t>(*field_u32(*bytes, at)) * kNodeUnit;
    };
    WalkedRoutePoint point{{coordinate(0), coordinate(8)}, coordinate(4), *field_u64(*bytes, 32), *field_u64(*bytes, 40)};
    if (i > p && !points.empty()) travelled += util::planar_distance(points.back().at, point.at);
    points.push_back(point);
  }

  // The route was replaced if the navigation object changed while it was read; the word read
  // after the last stretch is the last read of the walk.
  if (!navigation_again) navigation_again = reader.read_address(array->navigation_at);
  if (!*navigation_again) return native_failure(navigation_again->error());
  if (**navigation_again != array->navigation) return native_failure(NativeErrorKind::Rerouting);

  GpsRoute route;
  route.items.reserve(points.size());
  const std::size_t place_point = static_cast<std::size_t>(std::min<std::uint64_t>(p, 5));
  for (std::size_t k = 1; k < points.size(); ++k) {
    const WalkedRoutePoint& a = points[k - 1];
    const WalkedRoutePoint& b = points[k];
    const auto item = joining_item(a, b);
    if (!item) continue;
    if (k == place_point) route.place = route.items.size();
    route.items.push_back(RouteItem{a.at, b.at, *item, a.y, b.y});
  }
  route.continuation_switch = true;
  route.reaches_end = to_end;
  return route;
}

}  // namespace drovara::native::itinerary
