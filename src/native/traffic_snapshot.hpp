#pragma once
// The traffic snapshot: the controller's picture of the world around the truck as read from game
// memory rather than from telemetry. A snapshot never fails as a call; what went wrong is in its
// status word, its message, the parts left absent and the partial flag.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/g_meter.hpp"
#include "native/lane_view.hpp"
#include "shm/lane_curve.hpp"
#include "shm/snapshot.hpp"

namespace drovara::native {

// What a snapshot is asked to read. The order is part of the contract: the cache key packs the
// flags into a mask with bit i = flag i (see mask()).
struct TrafficRequest {
  bool lanes = false;        // registry, lanes and lights, no vehicles
  bool all_traffic = false;  // registry, lanes, lights and vehicles
  bool gps_route = false;    // the route destination
  bool follow = false;       // registry, lanes, lights and vehicles
  bool red_light = false;    // registry, lanes, lights and vehicles
  bool arrival = false;      // the route destination
  bool gps_traffic = false;  // registry, lanes, lights and vehicles

  std::uint32_t mask() const;
  bool any() const { return mask() != 0; }
  bool wants_destination() const { return gps_route || arrival; }
  bool wants_lanes() const { return lanes || wants_vehicles(); }
  bool wants_vehicles() const { return all_traffic || follow || red_light || gps_traffic; }

  friend bool operator==(const TrafficRequest&, const TrafficRequest&) = default;
};

// The end of the navigation route.
struct RouteDestination {
  // Distance along the route; the reader leaves it absent and the destination tracker may set
  // it. A consumer that finds it uses it before the two distances below.
  std::optional<double> destination_distance_m;
  std::string id;  // the map node's 64-bit id as 16 lower-case hexadecimal digits
  std::uint64_t route_entries = 0;
  double x = 0, y = 0, z = 0;  // world position, m
  double straight_m = 0;       // straight-line distance from the truck, m
  double nav_distance_m = 0;   // the frame's navigation distance, m
};

// One unit of a vehicle chain in the ground plane.
struct UnitFootprint {
  // The local box corners (min x, min z), (min x, max z), (max x, max z), (max x, min z) placed
  // in the world; local -z is the unit's forward.
  std::array<shm::Vec2, 4> corners{};
  double forward_x = 0, forward_z = 0;  // unit vector
  double height = 0;                    // world y, m
};

// Where a vehicle will be: one point of its predicted path, 0.25 s apart.
struct PredictedPoint {
  double x = 0, z = 0;                  // world ground plane, m
  double tangent_x = 0, tangent_z = 0;  // direction of travel, unit vector
  double time_s = 0;                    // seconds from now
};

// One straight piece of the truck's path ahead, against which vehicle footprints are tested.
struct PathSample {
  bool has_height = false;
  double height = 0;          // y at the piece's start, m, when has_height
  double x = 0, z = 0;        // the piece's start, m
  double dir_x = 0, dir_z = 0;  // unit direction
  double length = 0;          // m
  double distance = 0;        // along the path to the piece's start, m
};

struct TrafficVehicle {
  std::optional<double> along_speed;     // m/s in the truck's direction of travel
  std::optional<double> path_distance;   // m along the truck's path ahead
  std::optional<double> chain_extent;    // m the unit chain reaches from the lead unit
  std::optional<double> vertical_speed;  // m/s
  std::optional<double> ahead_m;         // m ahead along the shared lane or path, 0.01
  std::string id;  // hexadecimal game address, "player:" or "parked:" in front for those lists
  std::vector<UnitFootprint> footprints;  // lead unit first
  std::optional<std::vector<PredictedPoint>> predicted_path;
  std::optional<std::string> merge_lane;  // the truck's lane when it is the vehicle's next one
  double x = 0, z = 0;    // lead unit, m
  double vx = 0, vz = 0;  // m/s
  double distance_m = 0;  // 3-D distance from the truck, 0.1 (the sort key)
  double speed = 0;       // m/s, 0.01
  bool chain_complete = false;
  std::uint8_t junction_flag = 0;
  bool speed_known = false;
  bool same_lane = false;
  bool in_path = false;
  bool parked = false;
};

// An owned value: copying it copies every text and list.
struct TrafficSnapshot {
  std::optional<RouteDestination> destination;
  std::optional<PlayerLaneView> lane_view;
  std::string status = "unavailable";  // "available", "unavailable", "unsupported" or "off"
  std::optional<std::vector<TrafficVehicle>> vehicles;  // sorted by distance_m
  std::optional<std::vector<TrafficVehicle>> parked;
  std::optional<std::string> message;
  GMeterReading g_meter;
  bool partial = false;
};

namespace awareness {

// Status "unavailable", every optional part absent, no message, nothing read of the G-meter.
TrafficSnapshot make_unavailable_snapshot();

// The answer that needs no game memory, when the request and the frame already decide it: "off"
// without a flag, "unsupported" for a game other than "eut2"/"ats", "unavailable" without a game
// process. None when the game has to be read.
std::optional<TrafficSnapshot> snapshot_without_reading(const shm::TelemetrySnapshot& frame,
                                                        const TrafficRequest& request);

}  // namespace awareness
}  // namespace drovara::native
