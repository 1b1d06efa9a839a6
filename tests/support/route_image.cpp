/*
 * Builds map nodes, route entries and whole road scenarios inside a test memory image. Records are
 * first laid out as plain bytes, then placed at allocated addresses, and the addresses link them
 * together. Nodes and map items point at each other, so the scenarios reserve the items first,
 * create nodes that link to them, and only then fill in the items as roads or junctions. The
 * navigation chain then makes the route entries reachable from the global object.
 */
#include "support/route_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/traffic_image.hpp"

namespace drovara::testing {

namespace {

// Writes sizeof(T) bytes, so the argument's type sets the field width. The buffer must already
// reach at + sizeof(T); nothing is checked.
template <class T>
void put_route_field(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// Rounds to the nearest 1/256 m: -100 m becomes -25600 and -3.5 m becomes -896.
std::int32_t node_units(double metres) { return static_cast<std::int32_t>(std::lround(metres * 256.0)); }

}  // namespace

std::vector<std::uint8_t> map_node_bytes(const MapNodeRecord& node) {
  // Bytes no field below covers, 12 to 15 and 48 to 55, stay zero.
  std::vector<std::uint8_t> b(kMapNodeSize, 0);
  put_route_field(b, 0, node_units(node.x));
  put_route_field(b, 4, node_units(node.y));
  put_route_field(b, 8, node_units(node.z));
  for (std::size_t i = 0; i < 4; ++i) put_route_field(b, 16 + 4 * i, node.rotation[i]);
  put_route_field(b, 32, node.first_link);
  put_route_field(b, 40, node.second_link);
  return b;
}

std::uint64_t map_node(ImageBuilder& b, const MapNodeRecord& node) {
  const std::uint64_t at = b.alloc(kMapNodeSize, 8);
  b.bytes(at, map_node_bytes(node));
  return at;
}

std::vector<std::uint8_t> route_entry_bytes(const std::vector<RouteEntryRecord>& entries) {
  // Each entry takes 32 bytes, and those outside the three fields stay zero.
  std::vector<std::uint8_t> b(entries.size() * 32, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put_route_field(b, i * 32, entries[i].node);
    put_route_field(b, i * 32 + 8, entries[i].extra);
    put_route_field(b, i * 32 + 20, entries[i].remaining);
  }
  return b;
}

NavigationChain navigation_chain(ImageBuilder& b, const std::vector<RouteEntryRecord>& entries,
                                 std::optional<std::uint64_t> capacity) {
  NavigationChain c;
  c.global = navigation_object(b);
  c.navigation = b.alloc(112);
  b.u64(c.global + 16720, c.navigation);
  // An empty route allocates no array, so its header gets data address 0 and count 0.
  if (!entries.empty()) {
    c.entries = b.alloc(entries.size() * 32);
    b.bytes(c.entries, route_entry_bytes(entries));
  }
  route_header(b, c, c.entries, entries.size(), capacity.value_or(entries.size()));
  return c;
}

// The values are written as given, without comparing them to the real array, so a test can
// describe a null, short or oversized route. `chain.entries` keeps the old address.
void route_header(ImageBuilder& b, const NavigationChain& chain, std::uint64_t data, std::uint64_t count,
                  std::uint64_t capacity) {
  b.raw_header(chain.navigation + 88, data, count, capacity);
}

StraightRoute straight_route(ImageBuilder& b, std::size_t count, double spacing) {
  constexpr std::uint64_t kItems = 0x50'0000'0000;
  StraightRoute r;
  r.spacing = spacing;
  // One block of nodes written at once: the image joins touching writes by copying.
  const std::uint64_t block = b.alloc(count * kMapNodeSize, 8);
  std::vector<std::uint8_t> nodes(count * kMapNodeSize);
  std::vector<RouteEntryRecord> entries;
  for (std::size_t i = 0; i < count; ++i) {
    // Neighbouring nodes must name the same item: node 0's `after` and node 1's `before` are both
    // kItems + 0x100. The two end nodes get 0 on their outer side.
    const std::uint64_t before = i > 0 ? kItems + 0x100 * i : 0;
    const std::uint64_t after = i + 1 < count ? kItems + 0x100 * (i + 1) : 0;
    if (after != 0) r.items.push_back(after);
    const auto node = map_node_bytes({0, 0, -spacing * static_cast<double>(i), {1, 0, 0, 0}, before, after});
    std::copy(node.begin(), node.end(), nodes.begin() + static_cast<std::ptrdiff_t>(i * kMapNodeSize));
    r.nodes.push_back(block + i * kMapNodeSize);
    // With 3 nodes 50 m apart the entries carry 100, 50 and 0 m.
    entries.push_back({r.nodes.back(), static_cast<float>(spacing * static_cast<double>(count - 1 - i))});
  }
  b.bytes(block, nodes);
  r.chain = navigation_chain(b, entries);
  return r;
}

ScenarioS1 scenario_s1(ImageBuilder& b, const native::GameBuild& build) {
  ScenarioS1 s;
  s.r1 = map_item(b);
  s.j1 = map_item(b);
  s.r2 = map_item(b);
  // An end node has a single item, kept in the first link with the second left 0, even here where
  // the road lies ahead of the node.
  s.nodes[0] = map_node(b, {0, 0, 0, {1, 0, 0, 0}, s.r1, 0});
  s.nodes[1] = map_node(b, {0, 0, -100, {1, 0, 0, 0}, s.r1, s.j1});
  s.nodes[2] = map_node(b, {0, 0, -130, {1, 0, 0, 0}, s.j1, s.r2});
  s.nodes[3] = map_node(b, {0, 0, -230, {1, 0, 0, 0}, s.r2, 0});
  s.chain = navigation_chain(b, {{s.nodes[0], 230}, {s.nodes[1], 130}, {s.nodes[2], 100}, {s.nodes[3], 0}});
  s.look = road_look(b, 7);
  road_item(b, s.r1, {3, 0, s.nodes[0], s.nodes[1], s.look, 100});
  road_item(b, s.r2, {3, 0, s.nodes[2], s.nodes[3], s.look, 100});
  PrefabRecord j1;
  j1.node_count = 2;
  // The placement passed below is the default one, so these curve points are already world
  // coordinates.
  j1.curves = {straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -130}),
               straight_nav_curve({5.25f, 0, -100}, {5.25f, 0, -130})};
  s.j1_prefab = prefab(b, j1);
  prefab_item(b, s.j1, {4, {s.nodes[1], s.nodes[2]}, s.j1_prefab.link, {}});

  s.lane = game_lane(b, build, 100);
  VehicleRecord r;
  r.x = s.truck_x;
  r.y = s.truck_y;
  r.z = s.truck_z;
  r.lane = s.lane;
  set_straight_lane(r, 0, 0, 0, 0, -100);
  // Offset and distance must agree with the truck's position: the lane's road runs from the origin
  // along -z, so x 1.75 is the offset and z -50 is 50 m travelled.
  r.lane_offset = 1.75f;
  r.travelled = 50;
  s.proxy = vehicle_proxy(b, build, r);
  lane_vehicles(b, s.lane, {s.proxy});
  s.registry = traffic_registry(b, {s.proxy});
  return s;
}

ScenarioS3 scenario_s3(ImageBuilder& b) {
  ScenarioS3 s;
  s.r1 = map_item(b);
  s.j3 = map_item(b);
  s.r2 = map_item(b);
  s.r3 = map_item(b);
  s.nodes[0] = map_node(b, {0, 0, 0, {1, 0, 0, 0}, s.r1, 0});
  s.nodes[1] = map_node(b, {0, 0, -100, {1, 0, 0, 0}, s.r1, s.j3});
  s.nodes[2] = map_node(b, {-3.5, 0, -140, {1, 0, 0, 0}, s.j3, s.r2});
  s.nodes[3] = map_node(b, {-3.5, 0, -240, {1, 0, 0, 0}, s.r2, 0});
  s.nodes[4] = map_node(b, {0, 0, -140, {1, 0, 0, 0}, s.j3, s.r3});
  s.nodes[5] = map_node(b, {0, 0, -240, {1, 0, 0, 0}, s.r3, 0});
  // The route's way through the junction is the slanted line from B to C, about 40.15 m, so A has
  // about 240.15 m to go.
  const double fork = std::hypot(3.5, 40.0);
  s.chain = navigation_chain(b, {{s.nodes[0], static_cast<float>(200 + fork)},
                                 {s.nodes[1], static_cast<float>(100 + fork)},
                                 {s.nodes[2], 100},
                                 {s.nodes[3], 0}});
  const std::uint64_t look = road_look(b, 7);
  road_item(b, s.r1, {3, 0, s.nodes[0], s.nodes[1], look, 100});
  road_item(b, s.r2, {3, 0, s.nodes[2], s.nodes[3], look, 100});
  road_item(b, s.r3, {3, 0, s.nodes[4], s.nodes[5], look, 100});
  PrefabRecord j3;
  j3.node_count = 3;
  NavCurveRecord entry = straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -110});
  // Successors are indices into `j3.curves`, so the order of that list below must stay entry,
  // straight, left.
  entry.next = {ScenarioS3::kStraightLane, ScenarioS3::kLeftLane};
  NavCurveRecord left;
  left.flags = 0x10;
  left.start = {1.75f, 0, -110};
  left.end = {-1.75f, 0, -140};
  // Slightly more than the 30.2 m straight line between the ends, as a bending lane needs.
  left.length = 30.4f;
  j3.curves = {entry, straight_nav_curve({1.75f, 0, -110}, {1.75f, 0, -140}), left};
  s.j3_prefab = prefab(b, j3);
  // The node list must match `node_count`; the third node, E, leads to R3 and is missing from the
  // route entries.
  prefab_item(b, s.j3, {4, {s.nodes[1], s.nodes[2], s.nodes[4]}, s.j3_prefab.link, {}});
  return s;
}

ScenarioS4 scenario_s4(ImageBuilder& b) {
  ScenarioS4 s;
  s.r1 = map_item(b);
  s.j1 = map_item(b);
  s.r2 = map_item(b);
  s.j2 = map_item(b);
  s.r3 = map_item(b);
  const std::array<double, 6> z{0, -100, -130, -150, -180, -280};
  // Entry i of `before` and `after` holds node i's two links. A shared item appears in both: J1 is
  // `after` of B and `before` of C.
  const std::array<std::uint64_t, 6> before{s.r1, s.r1, s.j1, s.r2, s.j2, s.r3};
  const std::array<std::uint64_t, 6> after{0, s.j1, s.r2, s.j2, s.r3, 0};
  std::vector<RouteEntryRecord> entries;
  for (std::size_t i = 0; i < 6; ++i) {
    s.nodes[i] = map_node(b, {0, 0, z[i], {1, 0, 0, 0}, before[i], after[i]});
    // Distance to the last node: B at z -100 has -100 + 280 = 180 m to go.
    entries.push_back({s.nodes[i], static_cast<float>(z[i] - z[5])});
  }
  s.chain = navigation_chain(b, entries);
  s.look = road_look(b, 7);
  road_item(b, s.r1, {3, 0, s.nodes[0], s.nodes[1], s.look, 100});
  road_item(b, s.r2, {3, 0, s.nodes[2], s.nodes[3], s.look, 20});
  road_item(b, s.r3, {3, 0, s.nodes[4], s.nodes[5], s.look, 100});
  PrefabRecord j1;
  j1.node_count = 2;
  NavCurveRecord entry = straight_nav_curve({1.75f, 0, -100}, {1.75f, 0, -110});
  entry.next = {ScenarioS4::kStraightLane, ScenarioS4::kRightLane};
  NavCurveRecord right;
  right.start = {1.75f, 0, -110};
  right.end = {5.25f, 0, -130};
  right.length = 20.4f;
  j1.curves = {entry, straight_nav_curve({1.75f, 0, -110}, {1.75f, 0, -130}), right};
  s.j1_prefab = prefab(b, j1);
  prefab_item(b, s.j1, {4, {s.nodes[1], s.nodes[2]}, s.j1_prefab.link, {}});
  s.j2_model.node_count = 2;
  // Starts at x 5.25, where J1's right lane ends, while the straight lane ends at x 1.75.
  s.j2_model.curves = {straight_nav_curve({5.25f, 0, -150}, {5.25f, 0, -180})};
  s.j2_prefab = prefab(b, s.j2_model);
  prefab_item(b, s.j2, {4, {s.nodes[3], s.nodes[4]}, s.j2_prefab.link, {}});
  const std::array<std::uint64_t, 5> items{s.r1, s.j1, s.r2, s.j2, s.r3};
  // Step i runs from node i to node i + 1, so six nodes give five steps.
  for (std::size_t i = 0; i < 5; ++i) s.steps[i] = {{0, z[i]}, {0, z[i + 1]}, items[i], 0, 0};
  return s;
}

RoadJunctionChain road_and_junction_chain(ImageBuilder& b, std::size_t steps) {
  RoadJunctionChain c;
  std::vector<std::uint64_t> items(steps);
  c.nodes.resize(steps + 1);
  c.node_z.assign(steps + 1, 0);
  for (std::size_t i = 0; i < steps; ++i) {
    items[i] = map_item(b);
    // Even steps are roads, odd ones junctions: three steps put the nodes at z 0, -100, -130 and
    // -230.
    c.node_z[i + 1] = c.node_z[i] - (i % 2 == 0 ? 100 : 30);
  }
  for (std::size_t i = 0; i <= steps; ++i)
    c.nodes[i] = map_node(b, {0, 0, c.node_z[i], {1, 0, 0, 0}, i > 0 ? items[i - 1] : 0, i < steps ? items[i] : 0});
  const std::uint64_t look = road_look(b, 7);
  PrefabRecord model;
  model.node_count = 2;
  // These points are relative to the junction's own start, because one model serves every
  // junction.
  model.curves = {straight_nav_curve({1.75f, 0, 0}, {1.75f, 0, -30}), straight_nav_curve({5.25f, 0, 0}, {5.25f, 0, -30})};
  const auto objects = prefab(b, model);
  for (std::size_t i = 0; i < steps; ++i) {
    if (i % 2 == 0) {
      road_item(b, items[i], {3, 0, c.nodes[i], c.nodes[i + 1], look, 100});
    } else {
      PrefabPlacementRecord at;
      // Shifts the model to the step's first node: for step 1 its lanes then run from z -100 to
      // -130.
      at.origin = {0, 0, static_cast<float>(c.node_z[i])};
      prefab_item(b, items[i], {4, {c.nodes[i], c.nodes[i + 1]}, objects.link, at});
    }
    c.steps.push_back({{0, c.node_z[i]}, {0, c.node_z[i + 1]}, items[i], 0, 0});
  }
  return c;
}

VehicleRecord truck_record_on_road(std::uint64_t lane, double x, double z) {
  VehicleRecord r;
  r.x = x;
  r.z = z;
  r.lane = lane;
  set_straight_lane(r, 0, 0, 0, 0, -100);
  r.lane_offset = 1.75f;
  // Holds only for a lane starting at z 0 and running along -z: z -40 gives 40 m. `lane_offset`
  // stays 1.75 whatever `x` is.
  r.travelled = static_cast<float>(-z);
  return r;
}

// Writes a new registry on each call and returns only the proxy's address.
std::uint64_t truck_on_road(ImageBuilder& b, const native::GameBuild& build, std::uint64_t lane, double x, double z) {
  const std::uint64_t proxy = vehicle_proxy(b, build, truck_record_on_road(lane, x, z));
  lane_vehicles(b, lane, {proxy});
  traffic_registry(b, {proxy});
  return proxy;
}

}  // namespace drovara::testing
