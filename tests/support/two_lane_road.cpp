/*
 * Builds a small map in the fake memory image: two roads joined by a junction along -z, with a
 * navigation chain, a lane group and, on request, a truck on the left lane. Map item addresses are
 * taken first, because nodes and items name each other, and the item contents follow once the
 * nodes exist. The truck's record comes last, since it reads the lane addresses and shape already
 * stored in the result.
 */
#include "support/two_lane_road.hpp"

namespace drovara::testing {

TwoLaneRoad two_lane_road(ImageBuilder& b, const native::GameBuild& build, const TwoLaneRoadShape& shape) {
  TwoLaneRoad w;
  w.shape = shape;
  // With the default 200 m road, B lies at z = -200, C at -230 and D at -330.
  const double end = -shape.road_m;
  w.r1 = map_item(b);
  w.j1 = map_item(b);
  w.r2 = map_item(b);
  w.nodes[0] = map_node(b, {0, 0, 0, {1, 0, 0, 0}, w.r1, 0});
  w.nodes[1] = map_node(b, {0, 0, end, {1, 0, 0, 0}, w.r1, w.j1});
  w.nodes[2] = map_node(b, {0, 0, end - 30, {1, 0, 0, 0}, w.j1, w.r2});
  w.nodes[3] = map_node(b, {0, 0, end - 130, {1, 0, 0, 0}, w.r2, 0});
  w.look = road_look(b, 7);
  if (shape.split_road) {
    const double half = shape.road_m / 2;
    w.r1b = map_item(b);
    w.node_m = map_node(b, {0, 0, -half, {1, 0, 0, 0}, w.r1, w.r1b});
    b.u64(w.nodes[1] + 32, w.r1b);  // B now links R1b and J1
    // Each entry carries the metres left to D: for a 200 m road A has 330 and M 330 - 100 = 230.
    w.chain = navigation_chain(b, {{w.nodes[0], static_cast<float>(w.route_m())},
                                   {w.node_m, static_cast<float>(w.route_m() - half)},
                                   {w.nodes[1], 130},
                                   {w.nodes[2], 100},
                                   {w.nodes[3], 0}});
    road_item(b, w.r1, {3, 0, w.nodes[0], w.node_m, w.look, static_cast<float>(half)});
    road_item(b, w.r1b, {3, 0, w.node_m, w.nodes[1], w.look, static_cast<float>(half)});
  } else {
    w.chain = navigation_chain(b, {{w.nodes[0], static_cast<float>(w.route_m())},
                                   {w.nodes[1], 130},
                                   {w.nodes[2], 100},
                                   {w.nodes[3], 0}});
    road_item(b, w.r1, {3, 0, w.nodes[0], w.nodes[1], w.look, static_cast<float>(shape.road_m)});
  }
  road_item(b, w.r2, {3, 0, w.nodes[2], w.nodes[3], w.look, 100});
  PrefabRecord j1;
  j1.node_count = 2;
  const float z0 = static_cast<float>(end), z1 = static_cast<float>(end - 30);
  if (!shape.right_lane_only)
    j1.curves.push_back(straight_nav_curve({static_cast<float>(TwoLaneRoad::kLeftOffset), 0, z0},
                                           {static_cast<float>(TwoLaneRoad::kLeftOffset), 0, z1}));
  const float entry_x = shape.right_lane_only ? static_cast<float>(shape.junction_lane_x)
                                              : static_cast<float>(TwoLaneRoad::kRightOffset);
  j1.curves.push_back(straight_nav_curve({entry_x, 0, z0},
                                         {static_cast<float>(TwoLaneRoad::kRightOffset), 0, z1}));
  prefab_item(b, w.j1, {4, {w.nodes[1], w.nodes[2]}, prefab(b, j1).link, {}});

  // Both lanes in one group, numbered from the left edge in the direction pair 0x800.
  const float length = static_cast<float>(w.first_road_m());
  // The lane index sits from bit 12 up, so the flags are 0x800 for index 0 and 0x1800 for index 1.
  w.left_lane = game_lane_object(b, {3, length, 0x800, {}, 0, 0, 0});
  w.right_lane = game_lane_object(b, {3, length, (1u << 12) | 0x800, {}, 0, 0, 0});
  w.group = lane_group(b, {w.r1}, {w.left_lane, w.right_lane}).group;
  // The group needs the lanes' addresses and the lanes need the group's, so this link is filled in
  // afterwards.
  b.u64(w.left_lane + 0x78, w.group);
  b.u64(w.right_lane + 0x78, w.group);

  if (!shape.with_truck) return w;
  w.proxy = vehicle_proxy(b, build, two_lane_truck_record(w, build, false, TwoLaneRoad::kLeftOffset, -20));
  // The proxy is listed on both lanes though its record names only the left one, so rewriting the
  // record in place can move it across.
  lane_vehicles(b, w.left_lane, {w.proxy});
  lane_vehicles(b, w.right_lane, {w.proxy});
  w.registry = traffic_registry(b, {w.proxy});
  return w;
}

VehicleRecord two_lane_truck_record(const TwoLaneRoad& road, const native::GameBuild& build, bool right_lane, double x,
                                    double z) {
  VehicleRecord r;
  r.class_word = ImageBuilder::kModuleBase + build.relative_addresses[native::build_index::kVehicleProxyClass];
  r.x = x;
  r.z = z;
  r.lane = right_lane ? road.right_lane : road.left_lane;
  // The curve runs along the centre line at x = 0; lane_offset holds the lane's distance from it.
  // The road starts at z = 0, so z = -20 gives 20 m travelled.
  set_straight_lane(r, 0, 0, 0, 0, static_cast<float>(-road.first_road_m()));
  r.lane_offset = static_cast<float>(right_lane ? TwoLaneRoad::kRightOffset : TwoLaneRoad::kLeftOffset);
  r.travelled = static_cast<float>(-z);
  return r;
}

}  // namespace drovara::testing
