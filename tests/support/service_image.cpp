/*
 * Lays out a small map in the fake game image: a route of nodes, roads and one junction, then
 * services, a trigger and a side road beside it. Addresses come first and contents after, because
 * nodes and items refer to each other: the items are reserved, the nodes are linked to them, and
 * only then are the roads and the junction filled in. The navigation chain is built near the end,
 * and its global carries the array that lists the items.
 */
#include "support/service_image.hpp"

#include <cmath>

namespace drovara::testing {

std::uint64_t service_prefab_item(ImageBuilder& b, std::uint32_t kind, std::array<float, 3> local,
                                  const PrefabPlacementRecord& placement) {
  PrefabRecord model;
  model.spawn_kinds = {kind};
  model.spawn_positions = {local};
  const PrefabObjects objects = prefab(b, model);
  PrefabItemRecord item;
  item.link = objects.link;
  item.placement = placement;
  return prefab_item(b, item);
}

ScenarioS5 scenario_s5(ImageBuilder& b, const ScenarioS5Options& options) {
  ScenarioS5 s;
  for (std::uint64_t* item : {&s.r0, &s.r1, &s.j, &s.r3, &s.r4, &s.side_road}) *item = map_item(b);
  const std::array<double, 6> z{0, -100, -200, -230, -400, -600};
  // Node i lies between links[i] and links[i + 1], so N2 gets R1 and J; the zeros leave the
  // route's two ends open.
  const std::array<std::uint64_t, 7> links{0, s.r0, s.r1, s.j, s.r3, s.r4, 0};
  for (std::size_t i = 0; i < s.nodes.size(); ++i)
    s.nodes[i] = map_node(b, {0, 0, z[i], {1, 0, 0, 0}, links[i], links[i + 1]});
  const auto east = heading_rotation(1, 0);
  s.s0 = map_node(b, {20, 0, -215, east, s.j, s.side_road});
  s.s1 = map_node(b, {220, 0, -215, east, s.side_road, 0});

  const std::array<std::uint64_t, 4> roads{s.r0, s.r1, s.r3, s.r4};
  // Node 2 is left out: the junction, not a road, spans N2 to N3. R3 starts at N3 and is -230 -
  // (-400) = 170 m long.
  const std::array<std::size_t, 4> road_from{0, 1, 3, 4};
  for (std::size_t k = 0; k < roads.size(); ++k) {
    const std::size_t i = road_from[k];
    road_item(b, roads[k], {3, 0, s.nodes[i], s.nodes[i + 1], 0, static_cast<float>(z[i] - z[i + 1])});
  }
  road_item(b, s.side_road, {3, options.side_road_flags, s.s0, s.s1, 0, 200});

  PrefabRecord model;
  model.node_count = 3;
  model.curves.push_back(straight_nav_curve({1.75f, 0, -200}, {1.75f, 0, -230}));
  NavCurveRecord turn;
  turn.flags = options.turn_lane_flags;
  turn.start = {1.75f, 0, -200};
  turn.end = {20, 0, -215};
  turn.start_rotation = heading_rotation(0, -1);
  turn.end_rotation = east;
  turn.length = 26;
  model.curves.push_back(turn);
  model.spawn_kinds = {3, 8, 3};
  model.spawn_positions = {{30, 0, -215}, {-20, 0, -210}, {-15, 0, -220}};
  s.j_prefab = prefab(b, model);
  prefab_item(b, s.j, {4, {s.nodes[2], s.nodes[3], s.s0}, s.j_prefab.link, {}});

  s.gas = service_prefab_item(b, 3, {0, 0, 0}, {{40, 0, -300}, 0, 0, {1, 0, 0, 0}});
  const float half = static_cast<float>(std::sqrt(0.5));
  // The quarter turn about the vertical axis takes local (10, 0, 0) to (0, 0, -10), which puts the
  // hotel at z -350.
  s.hotel = service_prefab_item(b, 8, {10, 0, 0}, {{-60, 0, -340}, 0, 0, {half, 0, half, 0}});
  // The 512 m taken off x are made up by sector 1, so the stop lies at x 25.
  s.truck_stop = service_prefab_item(b, 5, {0, 0, 0}, {{25 - 512, 0, -450}, 1, 0, {1, 0, 0, 0}});
  TriggerItemRecord trigger{34, -35, -505, -25, -495, {}};
  trigger.tokens[7] = kHudParkingTokenValue;
  s.parking = trigger_item(b, trigger);
  s.side_stop = service_prefab_item(b, 5, {0, 0, 0}, {{215, 0, -215}, 0, 0, {1, 0, 0, 0}});

  std::vector<RouteEntryRecord> entries;
  // Distance to go at each node: 600 m at N0, 370 m at N3, 0 at N5.
  for (std::size_t i = 0; i < s.nodes.size(); ++i) entries.push_back({s.nodes[i], static_cast<float>(600 + z[i])});
  s.chain = navigation_chain(b, entries);
  // Empty slots as the game leaves them, between the items.
  s.items = {s.r0,  s.r1,    s.j,          0,         s.r3,       s.r4, s.side_road, 0x10000,
             s.gas, s.hotel, s.truck_stop, s.parking, s.side_stop};
  s.map_items = map_item_array(b, s.chain.global, s.items);
  return s;
}

}  // namespace drovara::testing
