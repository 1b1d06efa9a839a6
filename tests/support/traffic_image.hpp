#pragma once
// Writers of the game records the traffic readers read: lane-position records (vehicles and
// vehicle proxies), game lanes with their vehicles and light holders, lights, route lists, the
// traffic registry, the navigation route's destination and the G-meter chain.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "native/game_build.hpp"
#include "native/traffic_read.hpp"
#include "shm/snapshot.hpp"
#include "support/image_builder.hpp"

namespace drovara::testing {

// A vehicle's record as the game lays it out (the first 264 bytes).
struct VehicleRecord {
  std::uint64_t class_word = 0;
  double x = 0, y = 0, z = 0;  // world; written as local + 512 * sector
  std::array<float, 4> rotation{1, 0, 0, 0};  // w, x, y, z
  float min_x = -1.2f, max_x = 1.2f, min_z = -3.0f, max_z = 3.0f;  // box in its own frame
  float min_y = 0.0f, max_y = 0.0f;  // its height; flat unless a reader needs it (the rig's bodies)
  std::uint64_t back_link = 0;     // +96
  std::uint64_t next_trailer = 0;  // +104
  std::uint64_t lane = 0;          // +136
  float lane_position = 0;         // +144
  // The lane's curve (+152..+223): world start, end - start, handles, length, offsets.
  double lane_x = 0, lane_y = 0, lane_z = 0;
  float lane_dx = 0, lane_dy = 0, lane_dz = 0;
  std::array<float, 3> start_handle{}, end_handle{};
  float lane_length = 0, lane_offset = 0, change_a = 0, offset_change = 0, change_b = 0;
  float travelled = 0;  // +236
  std::uint64_t route_count = 0;       // +248
  std::uint64_t route_first = 0;       // +256
};

std::vector<std::uint8_t> vehicle_record_bytes(const VehicleRecord& r, std::size_t size = 264);
// A straight lane curve in the record from (x, z) to (x + dx, z + dz), handles a third of it.
void set_straight_lane(VehicleRecord& r, double x, double y, double z, float dx, float dz);
// Any lane curve in the record (+152..+223), level, with the game's lane length.
void set_lane_curve(VehicleRecord& r, const shm::LaneCurve& curve, double length);

// A vehicle proxy (class index 4) with this record; returns its address.
std::uint64_t vehicle_proxy(ImageBuilder& b, const native::GameBuild& build, VehicleRecord r);
// A unit record (112 bytes) of any class at a new address.
std::uint64_t unit_record(ImageBuilder& b, const VehicleRecord& r);

// A game lane object (road lane class 3 or junction class 2) of this length.
std::uint64_t game_lane(ImageBuilder& b, const native::GameBuild& build, float length, bool junction = false);
void lane_vehicles(ImageBuilder& b, std::uint64_t lane, const std::vector<std::uint64_t>& vehicles);
void lane_holders(ImageBuilder& b, std::uint64_t lane, const std::vector<std::uint64_t>& holders);
// A light object of the light class index with this state code.
std::uint64_t traffic_light(ImageBuilder& b, const native::GameBuild& build, std::size_t class_index,
                            std::uint32_t code);
// A light holder on `lane` at `position` m holding `light`.
std::uint64_t light_holder(ImageBuilder& b, const native::GameBuild& build, std::uint64_t lane, float position,
                           std::uint64_t light);
// The vehicle's route list through these lanes (one 24-byte node each); returns the nodes.
std::vector<std::uint64_t> route_nodes(ImageBuilder& b, std::uint64_t vehicle, const std::vector<std::uint64_t>& lanes,
                                       std::optional<std::uint64_t> count = std::nullopt);

// The traffic registry (global 1) with these vehicle proxies.
std::uint64_t traffic_registry(ImageBuilder& b, const std::vector<std::uint64_t>& proxies);

// The navigation object (global 0), big enough for the route and G-meter fields.
std::uint64_t navigation_object(ImageBuilder& b);
struct RouteEntries {
  std::uint64_t route = 0;    // the route object
  std::uint64_t entries = 0;  // its entry array
  std::uint64_t node = 0;     // the destination's map node
};
// A route of `count` entries whose last one ends at a node at (x, y, z) with this id.
RouteEntries route_destination(ImageBuilder& b, std::uint64_t navigation, std::uint64_t count, double x, double y,
                               double z, std::uint64_t node_id, float remaining = 0.0f);

// The vehicle's acceleration behind the navigation object.
void vehicle_acceleration(ImageBuilder& b, std::uint64_t navigation, std::array<float, 3> accel);
struct GMeterRecord {
  std::uint32_t comfort = 0;
  bool has_vectors = true;
  std::array<float, 3> now{}, peak{};
  std::array<float, 3> limits{6, 6, 6};
  std::uint64_t zone = 0;
};
// The passenger G-meter chain from global 17 on; returns the meter object M.
std::uint64_t g_meter(ImageBuilder& b, const GMeterRecord& meter);

// Fixture (a): a 100 m straight road lane heading -z from (0, 0) with the player's proxy at lane
// position 20 (world (0, 0, -20)), a red light 30 m ahead of it on the lane, and the route going
// on into an 80 m lane with a green light 10 m into it.
struct LaneFixture {
  std::uint64_t registry = 0, proxy = 0, lane = 0, next_lane = 0;
  std::uint64_t red_holder = 0, red_light = 0, green_holder = 0, green_light = 0;
  std::vector<std::uint64_t> nodes;
  shm::TelemetrySnapshot frame;  // the truck 0.3 m beside its proxy, heading along the lane
};
LaneFixture lane_fixture(ImageBuilder& b, const native::GameBuild& build);

// An AI vehicle (class index 7, 576 bytes) with, when `speed` is given, its motion record (class
// index 8) at +568; returns its address.
std::uint64_t ai_vehicle(ImageBuilder& b, const native::GameBuild& build, VehicleRecord r,
                         std::optional<float> speed = std::nullopt);
// A parked vehicle (class index 13, 112 bytes); returns its address.
std::uint64_t parked_vehicle(ImageBuilder& b, const native::GameBuild& build, VehicleRecord r);
// The registry's AI list (+240, 16-byte entries), parked list (+488) and proxy list (+528).
void registry_ai_list(ImageBuilder& b, std::uint64_t registry, const std::vector<std::uint64_t>& vehicles);
void registry_parked_list(ImageBuilder& b, std::uint64_t registry, const std::vector<std::uint64_t>& vehicles);
void registry_proxy_list(ImageBuilder& b, std::uint64_t registry, const std::vector<std::uint64_t>& proxies);

// A junction lane (class index 2) whose owner's item table has `table_count` 24-byte entries,
// entry `slot` naming `item`; the lane's curve range is (first, last).
struct JunctionLaneSlot {
  std::uint8_t slot = 0;
  std::uint64_t table_count = 1;
  std::uint64_t item = 0;
  std::uint32_t first_curve = 0, last_curve = 0;
};
struct JunctionLaneObjects {
  std::uint64_t lane = 0, owner = 0, table = 0;
};
JunctionLaneObjects junction_lane(ImageBuilder& b, const native::GameBuild& build, float length,
                                  const JunctionLaneSlot& slot);

// A straight lane curve from (x0, z0) to (x1, z1), handles a third of it (as set_straight_lane
// writes it into a record).
native::LaneCurve straight_lane_curve(double x0, double z0, double x1, double z1);

// Fixture (a) with its traffic: an AI vehicle on the truck's lane 40 m ahead driving at 8 m/s,
// a parked car beside the lane 15 m ahead, and a second proxy 10 m into the next lane.
struct TrafficFixture {
  LaneFixture lane;
  std::uint64_t ai = 0, parked = 0, second_proxy = 0;
};
TrafficFixture traffic_fixture(ImageBuilder& b, const native::GameBuild& build);

// An opener of the game process that hands out readers over this fake memory (which must outlive
// them), counting the opens; with no memory every open fails.
native::awareness::ProcessOpener opener_over(const FakeGameMemory* memory, int* opens = nullptr);

}  // namespace drovara::testing
