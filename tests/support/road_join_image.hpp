#pragma once
// Two roads meeting at one node, with the game's lanes on them: R1 from A (0, 0, 0) to B (0, 0,
// -100) and R2 from B to C (0, 0, -200), both 100 m long, all nodes heading north. The truck's
// proxy stands on game lane L0 of R1 (group G0 spanning R1, and R2 when asked), its planned lanes
// are L0 then L1 of R2 (group G1), and a traffic vehicle on L1 shows L1's curve, 1.5 m right of
// R2's centre.

#include <cstdint>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace drovara::testing {

struct RoadJoinWorld {
  struct Shape {
    bool same_look = false;
    bool g0_spans_r2 = false;
    std::uint32_t lane_bits = 0x0400;
  };
  explicit RoadJoinWorld(Shape shape) {
    const bool same_look = shape.same_look;
    const std::uint32_t lane_bits = shape.lane_bits;
    b.pe_header(build());
    r1 = map_item(b);
    r2 = map_item(b);
    a = map_node(b, {0, 0, 0, {1, 0, 0, 0}, r1, 0});
    node_b = map_node(b, {0, 0, -100, {1, 0, 0, 0}, r1, r2});
    c = map_node(b, {0, 0, -200, {1, 0, 0, 0}, r2, 0});
    look = road_look(b, 7);
    road_item(b, r1, {3, 0, a, node_b, look, 100});
    road_item(b, r2, {3, 0, node_b, c, same_look ? look : road_look(b, 9), 100});

    l0 = game_lane_object(b, {3, 100, lane_bits, {}, 0, 0, 0});
    l1 = game_lane_object(b, {3, 100, lane_bits, {}, 0, 0, 0});
    g0 = shape.g0_spans_r2 ? lane_group(b, {r1, r2}, {l0}) : lane_group(b, {r1}, {l0});
    g1 = lane_group(b, {r2}, {l1});
    b.u64(l0 + 120, g0.group);
    b.u64(l1 + 120, g1.group);

    VehicleRecord truck;
    truck.x = 1.5;
    truck.z = -95;
    truck.lane = l0;
    set_straight_lane(truck, 0, 0, 0, 0, -100);
    truck.lane_offset = 1.5f;
    truck.travelled = 95;
    proxy = vehicle_proxy(b, build(), truck);
    planned = planned_lanes(b, proxy, {l0, l1});
    registry = traffic_registry(b, {proxy});

    VehicleRecord ahead;
    ahead.x = 1.5;
    ahead.z = -150;
    ahead.lane = l1;
    set_straight_lane(ahead, 0, 0, -100, 0, -100);
    ahead.lane_offset = 1.5f;
    on_l1 = ai_vehicle(b, build(), ahead);
    registry_lane_records(b, registry, {on_l1});

    current = straight_lane_curve(0, 0, 0, -100);
    current.geometry.lateral_offset = 1.5;
    current.vehicle_lane = true;
  }
  static const native::GameBuild& build() { return native::compiled_eut2_build(); }
  native::itinerary::RouteItem from() const { return {{0, 0}, {0, -100}, r1, 0, 0}; }
  native::itinerary::RouteItem to() const { return {{0, -100}, {0, -200}, r2, 0, 0}; }

  ImageBuilder b;
  std::uint64_t r1 = 0, r2 = 0, a = 0, node_b = 0, c = 0;
  std::uint64_t look = 0;  // R1's look record
  std::uint64_t l0 = 0, l1 = 0;
  LaneGroupObjects g0, g1;
  std::uint64_t proxy = 0, registry = 0, on_l1 = 0;
  std::vector<std::uint64_t> planned;
  native::LaneCurve current;
};

}  // namespace drovara::testing
