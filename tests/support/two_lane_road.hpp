#pragma once
// A two-lane road into a junction in the fake game image, for lane changes and merges: road R1
// from A (0, 0, 0) to B (0, 0, -road_m) with two game lanes of one lane group (index 0 at +1.75 m,
// index 1 at +5.25 m right of the centre line, numbered left to right), junction J1 from B to C
// (30 m on) and road R2 from C to D (100 m on), all heading north (-z). The route runs A, B, C, D.
// J1 carries both lanes straight on, or only the right one: then the route continues from the
// right lane and a truck on the left lane must merge before the junction.

#include <array>
#include <cstdint>

#include "native/game_build.hpp"
#include "support/image_builder.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace drovara::testing {

struct TwoLaneRoadShape {
  double road_m = 200;         // R1's length
  bool right_lane_only = false;  // J1 leads on only from the right lane
  bool with_truck = true;        // the truck's proxy and the registry; off: the caller lays them out
  // R1 as two roads of one look meeting halfway at node M; the game lanes are the first one's.
  bool split_road = false;
  // With right_lane_only: where J1's one lane begins, metres right of the centre line (it still
  // ends on R2's right lane). Farther out than the right lane, no game lane lies at its start.
  double junction_lane_x = 5.25;
};

struct TwoLaneRoad {
  static constexpr double kLeftOffset = 1.75;
  static constexpr double kRightOffset = 5.25;
  TwoLaneRoadShape shape;
  std::array<std::uint64_t, 4> nodes{};  // A, B, C, D
  std::uint64_t r1 = 0, j1 = 0, r2 = 0, look = 0;
  NavigationChain chain;
  std::uint64_t left_lane = 0, right_lane = 0;  // R1's game lane records
  std::uint64_t group = 0;
  std::uint64_t proxy = 0, registry = 0;
  std::uint64_t r1b = 0, node_m = 0;  // with split_road
  double route_m() const { return shape.road_m + 130; }
  // The length of the road the truck's lane records lie on.
  double first_road_m() const { return shape.split_road ? shape.road_m / 2 : shape.road_m; }
};

// The map with the truck's proxy on the left lane at (1.75, -20), the registry holding only it
// (unless the shape leaves the truck out).
TwoLaneRoad two_lane_road(ImageBuilder& b, const native::GameBuild& build, const TwoLaneRoadShape& shape);

// The truck's proxy record on R1's right or left lane at (x, z), heading north, with the class
// word of a vehicle proxy (so it can be written over the proxy in place).
VehicleRecord two_lane_truck_record(const TwoLaneRoad& road, const native::GameBuild& build, bool right_lane, double x,
                                    double z);

}  // namespace drovara::testing
