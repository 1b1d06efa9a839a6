#pragma once
// Scenario S5, the world of the service-stop readers: a straight route south with a junction whose
// prefab holds a gas station and a hotel, service prefabs and a parking trigger beside the route,
// and a side road from the junction to a truck stop 200 m off the route. Every item is listed in
// the map's item array.

#include <array>
#include <cstdint>
#include <vector>

#include "support/image_builder.hpp"
#include "support/route_image.hpp"

namespace drovara::testing {

struct ScenarioS5Options {
  std::uint32_t turn_lane_flags = 0;  // the junction's turn onto the side road: 0x20 car, 0x40 truck
  std::uint32_t side_road_flags = 0;  // bit 25 closes the side road
};

// Route nodes N0 (0, 0) .. N5 (0, -600) at z 0, -100, -200, -230, -400, -600: roads R0 (N0-N1),
// R1 (N1-N2), junction J (N2, N3 and the side node S0), roads R3 (N3-N4), R4 (N4-N5); 600 m to go
// at N0 and the truck at (0, -50) with 550 m to go, its place entry N1. J (identity at the origin)
// has a straight lane (1.75, -200) to (1.75, -230) and a turn from (1.75, -200) facing south to
// (20, -215) facing east, and spawn points gas station (30, -215), hotel (-20, -210), gas station
// (-15, -220). The side road runs from S0 (20, -215) east to S1 (220, -215).
// Beside the route: gas station G (40, -300), hotel H (-60, -350: placed turned 90 degrees),
// truck stop T (25, -450: in sector x 1), a "hud_parking" trigger P around (-30, -500) with the
// token in its last slot, and the side truck stop X (215, -215).
struct ScenarioS5 {
  std::array<std::uint64_t, 6> nodes{};  // N0 .. N5
  std::uint64_t s0 = 0, s1 = 0;
  std::uint64_t r0 = 0, r1 = 0, j = 0, r3 = 0, r4 = 0, side_road = 0;
  std::uint64_t gas = 0, hotel = 0, truck_stop = 0, parking = 0, side_stop = 0;
  PrefabObjects j_prefab;
  NavigationChain chain;  // the global's object is also the map object
  std::uint64_t map_items = 0;
  std::vector<std::uint64_t> items;  // the item-address array, in order
  double truck_x = 0, truck_z = -50;
  double navigation_distance = 550;
};
ScenarioS5 scenario_s5(ImageBuilder& b, const ScenarioS5Options& options = {});

// A prefab without lanes holding one spawn point of `kind` at `local`, placed by `placement`.
std::uint64_t service_prefab_item(ImageBuilder& b, std::uint32_t kind, std::array<float, 3> local,
                                  const PrefabPlacementRecord& placement);

}  // namespace drovara::testing
