#pragma once
// A scenario laid out as game memory, and its life frame by frame. The image is written with the
// test world's image builder, record by record as the controller's readers read the game: one
// game lane per lane curve with its vehicles and light holders, the player's proxy on its lane,
// traffic vehicles with their motion records in the traffic registry, traffic lights, and the
// navigation route's map nodes and entries. Every vehicle record, the player's proxy included,
// names its planned lane list (+248 count, +256 first node): the lanes of its way from the one it
// is on, along the route, so the readers that walk a vehicle's route find the lanes ahead. Each frame gives the record writes that move the
// traffic, cycle the lights and follow the truck, as the game changes them: each vehicle record
// in place and whole, a lane's vehicle list entries before its count.
//
// The map behind the lanes: map nodes where road pieces meet, one road item per piece of a road's
// reference line (a cubic between two nodes, as the game's roads are), and one junction (prefab)
// item per junction, whose model holds a navigation curve per piece of each of its lanes in the
// junction's own frame; the junction's game lanes name it through their owner's item table.
//
// A world of the eut2 build also has the physics scene: the build's code at the sites the scene
// readers check, and one scene holding a static actor per obstacle (boxes and guard rails as box
// shapes, a terrain patch as a triangle mesh), a dynamic actor per traffic vehicle (a box of its
// size, owned through its motion record) and the own rig's actors (the tractor and the trailer,
// reached from the player's proxy and the trailer proxy behind it). Only the dynamic actors' body
// poses change from frame to frame. Its build data is what the host hands the controller as its
// game-builds.json.
//
// Speed signs are no part of the game's memory: the controller reads them from a bound-signs
// file made outside it, each sign bound to the lanes it governs by their end points. The world
// gives that file for its signs on roads.
//
// Service stops are prefabs of their own at their places, each holding one spawn point of a gas
// station (fuel) or a hotel (rest), listed with the roads and junctions in the map's item array.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contacts.hpp"
#include "native/game_build.hpp"
#include "scenario.hpp"
#include "support/image_builder.hpp"

namespace drovara::tools {

// Bytes to write at an address of the image.
struct RecordWrite {
  std::uint64_t address = 0;
  std::vector<std::uint8_t> bytes;
};

// One lane curve of the world and its game lane object.
struct WorldSegment {
  const ScenarioCurve* curve = nullptr;
  std::uint64_t lane = 0;  // the game lane object
  std::string name;        // "element/lane/piece", for messages
};

struct WorldVehicle {
  const ScenarioVehicle* source = nullptr;
  std::vector<WorldSegment> path;  // its lane and the route's lanes after it
  double along = 0;                // m down `path`
  double speed = 0;
  std::size_t segment = 0;         // where `along` lies
  std::uint64_t record = 0;        // the AI vehicle
  std::uint64_t motion = 0;        // its motion record, also its physics adapter
  std::uint64_t actor = 0;         // its dynamic actor in the physics scene (eut2 only)
  std::vector<std::uint64_t> nodes;  // its planned lane list: one node per segment of `path`
  ScenarioPose pose;               // where it is now
};

struct WorldLight {
  const ScenarioLight* source = nullptr;
  std::uint64_t light = 0, holder = 0, lane = 0;
  float position = 0;  // m along its game lane
  int phase = 0;
};

// A map node where road pieces and junctions meet, with the items it joins (behind it first).
struct WorldNode {
  ScenarioPose pose;
  std::uint64_t address = 0;
  std::vector<std::uint64_t> items;
};

// The truck as the world sees it each frame.
struct WorldTruck {
  double x = 0, z = 0, heading = 0;  // rear axle, rad
  double trailer_heading = 0;        // rad
  double y = 0;                      // the rear axle's height: 0 for a truck that keeps to the level
};

class ScenarioWorld {
 public:
  // Lays the scenario out; `scenario` must outlive the world.
  explicit ScenarioWorld(const Scenario& scenario);

  const Scenario& scenario() const { return scenario_; }
  const native::GameBuild& build() const { return *build_; }
  // The image as laid out at the start; the frames' writes go to the mapped image only.
  testing::ImageBuilder& image() { return image_; }
  const testing::ImageBuilder& image() const { return image_; }

  // The player's proxy, the trailer proxy chained behind it (0 without a trailer), the registry
  // and the route chain.
  std::uint64_t player_proxy() const { return player_proxy_; }
  std::uint64_t trailer_proxy() const { return trailer_proxy_; }
  std::uint64_t registry() const { return registry_; }
  const std::vector<std::uint64_t>& route_nodes() const { return route_nodes_; }
  const std::vector<double>& route_remaining() const { return route_remaining_; }  // m to go at each node
  double route_length() const { return route_length_; }
  const std::vector<WorldVehicle>& vehicles() const { return vehicles_; }
  // The road items of a road, one per piece of its reference line; a junction's prefab item (0
  // for an unknown id); the junction's first navigation curve of each of its lanes' pieces.
  const std::vector<std::uint64_t>& road_items(const std::string& road) const;
  std::uint64_t junction_item(const std::string& junction) const;
  const std::vector<WorldNode>& map_nodes() const { return nodes_; }
  // The code identity the physics readers check (none for an ats world) and the scene's static
  // actors, one per obstacle in the scenario's order.
  const std::optional<native::PhysicsBuildData>& physics_data() const { return physics_; }
  const std::vector<std::uint64_t>& obstacle_actors() const { return obstacle_actors_; }
  // The own rig's dynamic actors: the tractor's, then the trailer's.
  const std::vector<std::uint64_t>& own_actors() const { return own_actors_; }
  // The bare list of "<game>-bound-signs.json": each sign on a road twice, bound to its game
  // lane's curve as a vehicle record holds it and to its road piece's route step (the end points
  // of the piece's map nodes), its limit in the game's display unit for cars and trucks.
  std::string bound_signs_text() const;
  const std::vector<WorldLight>& lights() const { return lights_; }
  const std::vector<std::uint64_t>& stop_items() const { return stop_items_; }
  // The game lanes of a place's lane, one per curve.
  const std::vector<WorldSegment>& lane_segments(const ScenarioPlace& place) const;
  // The truck's start pose (its rear axle on the truck's place, along its lane).
  ScenarioPose truck_start() const;

  // Advances the traffic and the lights to `time` s (steps of `dt`), puts the player's proxy and
  // the trailer proxy at the truck and every dynamic actor with its vehicle; returns the writes
  // that bring the image there.
  std::vector<RecordWrite> frame(double time, double dt, const WorldTruck& truck);
  // The traffic's records at the height of the lanes they drive, as the game holds them, for a
  // truck that rides the roads' heights too; otherwise every vehicle keeps to the level.
  void set_traffic_heights(bool on) { traffic_heights_ = on; }

  // The host's boxes: the truck's bodies, and what they may touch (traffic, boxes and rails).
  std::vector<ContactBox> truck_boxes(const WorldTruck& truck) const;
  std::vector<ContactBox> obstacle_boxes() const;
  static ContactBox vehicle_box(const WorldVehicle& v);

  // m to go along the route from the route point nearest (x, z) (the route's length before it).
  double remaining_from(double x, double z) const;
  // The speed limit of the last sign passed on the route, m/s; 0 when none is passed.
  double speed_limit_at(double x, double z) const;

 private:
  std::string lane_key(const ScenarioPlace& place) const;
  // A vehicle record on `segment`; with `nodes`, naming that list from node `at` on as its
  // planned lanes.
  std::vector<std::uint8_t> vehicle_bytes(const WorldSegment& segment, double along_segment, double length,
                                          double width, double x, double y, double z, double heading,
                                          const std::vector<std::uint64_t>* nodes = nullptr, std::size_t at = 0) const;
  // A traffic vehicle's whole record where it is now (`into` m down its segment).
  std::vector<std::uint8_t> ai_vehicle_bytes(const WorldVehicle& v, double into) const;
  void place_vehicle(WorldVehicle& v);
  // The player's proxy record on its lane, chained to the trailer proxy, and the trailer proxy's.
  std::vector<std::uint8_t> player_proxy_bytes(const WorldSegment& segment, double along,
                                               const WorldTruck& truck) const;
  std::vector<std::uint8_t> trailer_proxy_bytes(const WorldTruck& truck) const;
  // The writes of the dynamic actors' body poses: each vehicle's, then the own rig's.
  void body_pose_writes(const WorldTruck& truck, std::vector<RecordWrite>& out) const;
  double route_along(double x, double z) const;
  // A lane and the route's lanes after it (the same lane number on roads, the route's lane of
  // junctions).
  std::vector<WorldSegment> path_from(const ScenarioPlace& place) const;
  // The node at a pose (made on first use); the map items written once every node is known.
  WorldNode& node_at(const ScenarioPose& pose);
  void lay_out_roads();
  void lay_out_junction(const ScenarioJunction& j);
  void write_nodes();
  void lay_out_scene();
  void bind_signs();
  void lay_out_service_stops(std::uint64_t map_object);
  // The write of a whole record; keeps the image in step.
  void record_writes(std::uint64_t at, std::vector<std::uint8_t> bytes, std::vector<RecordWrite>& out);
  std::vector<RecordWrite> lane_lists(const std::map<std::uint64_t, std::vector<std::uint64_t>>& members) const;

  const Scenario& scenario_;
  const native::GameBuild* build_;
  testing::ImageBuilder image_;
  std::map<std::string, std::vector<ScenarioCurve>> curves_;  // by lane_key; segments point into them
  std::map<std::string, std::vector<WorldSegment>> lanes_;    // by lane_key
  std::vector<WorldNode> nodes_;
  std::map<std::string, std::vector<std::uint64_t>> road_items_;  // by road id
  std::map<std::string, std::uint64_t> junction_items_;           // by junction id
  std::map<std::string, std::uint32_t> nav_first_;                // lane_key -> its first curve's index
  std::optional<native::PhysicsBuildData> physics_;
  std::vector<std::uint64_t> obstacle_actors_;
  std::vector<std::uint64_t> own_actors_;
  std::vector<std::array<double, 11>> bound_signs_;
  std::vector<std::uint64_t> stop_items_;  // the service-stop prefab items, in the scenario's order
  std::vector<WorldSegment> route_path_;                    // the route's reference lanes (truck lane index)
  std::vector<double> route_starts_;                        // m along the route where each begins
  std::uint64_t player_proxy_ = 0, trailer_proxy_ = 0, registry_ = 0;
  std::vector<std::uint64_t> route_nodes_;
  std::vector<double> route_remaining_;
  double route_length_ = 0;
  std::vector<WorldVehicle> vehicles_;
  WorldTruck last_truck_;  // where the truck was in the frame before, for its speed
  bool truck_seen_ = false;
  bool traffic_heights_ = false;
  std::vector<WorldLight> lights_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> lane_members_;  // game lane -> vehicles on it
  std::size_t lane_capacity_ = 0;
  std::map<std::uint64_t, std::uint64_t> lane_data_;  // game lane -> its vehicle list's data
  // The truck's path on each lane of the road it starts on (one path for a start on a junction
  // lane), and the one it is on now: a lane change takes it to another.
  std::vector<std::vector<WorldSegment>> truck_paths_;
  std::size_t truck_lane_ = 0;
  std::vector<std::vector<std::uint64_t>> truck_nodes_;  // each truck path's planned lane list
  mutable std::size_t route_hint_ = 0;  // the route segment the truck was last found on
  std::size_t truck_segment_ = 0;
  std::vector<std::pair<double, double>> signs_along_;  // route m, limit m/s
};

}  // namespace drovara::tools
