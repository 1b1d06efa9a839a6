#pragma once
// Writers of the game records the route readers read: map nodes (56 bytes: i32 position in
// 1/256 m, rotation quaternion, two item links), 32-byte route entries and the navigation chain
// (the global, its navigation object at +16720, the route array header at +88), and scenario S1:
// a four-node route of road, junction, road with the player's proxy on the first road's lane.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "support/image_builder.hpp"
#include "support/traffic_image.hpp"

namespace drovara::testing {

inline constexpr std::uint64_t kMapNodeSize = 56;

struct MapNodeRecord {
  double x = 0, y = 0, z = 0;                 // world m, stored as i32 in 1/256 m
  std::array<float, 4> rotation{1, 0, 0, 0};  // w, x, y, z at +16; identity faces -z
  std::uint64_t first_link = 0;               // +32
  std::uint64_t second_link = 0;              // +40
};
std::vector<std::uint8_t> map_node_bytes(const MapNodeRecord& node);
std::uint64_t map_node(ImageBuilder& b, const MapNodeRecord& node);

struct RouteEntryRecord {
  std::uint64_t node = 0;
  float remaining = 0;      // +20, m to the destination
  std::uint32_t extra = 0;  // +8, a byte the readers only compare
};
std::vector<std::uint8_t> route_entry_bytes(const std::vector<RouteEntryRecord>& entries);

struct NavigationChain {
  std::uint64_t global = 0;      // at module base + relative address 0
  std::uint64_t navigation = 0;  // at global + 16720
  std::uint64_t entries = 0;     // the route array's data
};
// The chain with these entries; capacity defaults to the count.
NavigationChain navigation_chain(ImageBuilder& b, const std::vector<RouteEntryRecord>& entries,
                                 std::optional<std::uint64_t> capacity = std::nullopt);
// Rewrites the route array header at navigation + 88.
void route_header(ImageBuilder& b, const NavigationChain& chain, std::uint64_t data, std::uint64_t count,
                  std::uint64_t capacity);

// `count` nodes at (0, 0, -spacing i), node i linking items i - 1 and i (addresses that are never
// read), with (count - 1 - i) spacing metres to go.
struct StraightRoute {
  NavigationChain chain;
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> items;  // items[i] joins nodes i and i + 1
  double spacing = 0;
};
StraightRoute straight_route(ImageBuilder& b, std::size_t count, double spacing);

// Scenario S1: nodes A (0, 0, 0), B (0, 0, -100), C (0, 0, -130), D (0, 0, -230), all heading 0;
// A {R1}, B {R1, J1}, C {J1, R2}, D {R2}; the route A, B, C, D with 230, 130, 100 and 0 m to go;
// the truck's proxy at (1.75, 0, -50) on R1's lane (offset +1.75, 50 m along).
struct ScenarioS1 {
  std::array<std::uint64_t, 4> nodes{};  // A, B, C, D
  std::uint64_t r1 = 0, j1 = 0, r2 = 0;  // the map items
  NavigationChain chain;
  std::uint64_t registry = 0, proxy = 0, lane = 0;
  double truck_x = 1.75, truck_y = 0, truck_z = -50;
  double navigation_distance = 180;  // m to go at the truck
  // R1 (A to B) and R2 (C to D) are roads of length 100 sharing one look record (look id 7); J1
  // joins B and C with two straight lanes, at x 1.75 and 5.25 from z -100 to -130, each 30 m
  // long, flags 0, no successors, placed by the identity at the origin, version 24, no spawn points.
  std::uint64_t look = 0;
  PrefabObjects j1_prefab;
};
ScenarioS1 scenario_s1(ImageBuilder& b, const native::GameBuild& build);

// Scenario S3: road R1 from A (0, 0, 0) to B (0, 0, -100) into junction J3 (identity placement at
// the origin, version 24), whose entry lane (1.75, -100) to (1.75, -110) forks into a straight
// lane to (1.75, -140) and an "l" lane ending parallel 3.5 m to the left at (-1.75, -140). The
// route A, B, C, D leaves along the "l" branch: road R2 from C (-3.5, 0, -140) to D (-3.5, 0,
// -240); the straight branch's road R3 runs from E (0, 0, -140) to F (0, 0, -240), off the route.
struct ScenarioS3 {
  static constexpr std::size_t kEntryLane = 0, kStraightLane = 1, kLeftLane = 2;
  std::array<std::uint64_t, 6> nodes{};  // A, B, C, D, E, F
  std::uint64_t r1 = 0, j3 = 0, r2 = 0, r3 = 0;
  PrefabObjects j3_prefab;
  NavigationChain chain;
  double navigation_distance = 180;  // m to go: the truck about 40 m before B on R1
};
ScenarioS3 scenario_s3(ImageBuilder& b);

// Scenario S4: two junctions with a short road between. Nodes A (0, 0, 0), B (0, 0, -100), C (0,
// 0, -130), D (0, 0, -150), E (0, 0, -180), F (0, 0, -280), all heading 0; roads R1 (A to B, 100
// m), R2 (C to D, 20 m) and R3 (E to F, 100 m) of one look; the route A to F. J1 (B to C) has an
// entry lane (1.75, -100) to (1.75, -110) forking into a straight lane to (1.75, -130) and a lane
// bending 3.5 m right to (5.25, -130); J2 (D to E) has one straight lane at x 5.25 from z -150 to
// -180. So only J1's right fork lines up with J2. Both junctions are placed by the identity at
// the origin, version 24, no spawn points.
struct ScenarioS4 {
  static constexpr std::size_t kEntryLane = 0, kStraightLane = 1, kRightLane = 2;
  std::array<std::uint64_t, 6> nodes{};  // A to F
  std::uint64_t r1 = 0, j1 = 0, r2 = 0, j2 = 0, r3 = 0;
  std::uint64_t look = 0;
  PrefabObjects j1_prefab, j2_prefab;
  PrefabRecord j2_model;
  NavigationChain chain;
  // The route steps in driving order: R1, J1, R2, J2, R3.
  std::array<native::itinerary::RouteItem, 5> steps{};
};
ScenarioS4 scenario_s4(ImageBuilder& b);

// `steps` route steps from the origin along -z: roads of 100 m of one look and junctions of 30 m
// in turn, every junction a placed copy of one model with two straight lanes at x 1.75 and 5.25;
// node i links steps i - 1 and i. The route items in driving order, heights 0.
struct RoadJunctionChain {
  std::vector<std::uint64_t> nodes;
  std::vector<double> node_z;
  std::vector<native::itinerary::RouteItem> steps;
};
RoadJunctionChain road_and_junction_chain(ImageBuilder& b, std::size_t steps);

// The truck's proxy record at (x, z) on `lane`: a road lane from the origin along -z, 1.75 m
// right of its road's centre line, `-z` metres along it.
VehicleRecord truck_record_on_road(std::uint64_t lane, double x, double z);
// That record as the player's proxy, standing on `lane`, the registry holding only it.
std::uint64_t truck_on_road(ImageBuilder& b, const native::GameBuild& build, std::uint64_t lane, double x, double z);

}  // namespace drovara::testing
