#include "scenario_world.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

#include "native/eut2_physics_layout.hpp"
#include "native/lane_record.hpp"
#include "native/road_items.hpp"
#include "support/physics_image.hpp"
#include "support/route_image.hpp"
#include "support/service_image.hpp"
#include "support/traffic_image.hpp"
#include "traffic_driver.hpp"

namespace drovara::tools {
namespace {

namespace bi = native::build_index;

std::array<float, 4> heading_rotation(double heading) {
  // A turn about +y by the heading takes the body's forward -z to (-sin h, 0, -cos h).
  return {static_cast<float>(std::cos(heading / 2)), 0.0f, static_cast<float>(std::sin(heading / 2)), 0.0f};
}

double world_lane_length(const std::vector<WorldSegment>& path) {
  double l = 0;
  for (const auto& s : path) l += s.curve->length;
  return l;
}

std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

std::vector<std::uint8_t> f32_bytes(float v) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Vehicle records are rewritten whole each frame; aligned so, none crosses a page.
constexpr std::uint64_t kRecordAlign = 1024;

// The player's proxy as far as its physics link, the trailer proxy as far as its own.
constexpr std::uint64_t kPlayerProxyBytes = native::kEut2PhysicsLayout.proxy_link + 8;
constexpr std::uint64_t kTrailerProxyBytes = native::kEut2PhysicsLayout.trailer_proxy_link + 8;
// The part of a proxy record rewritten each frame: place, box and chain links.
constexpr std::size_t kProxyUnitBytes = 112;
// A dynamic actor record so aligned keeps its body pose inside one cache line.
constexpr std::uint64_t kActorAlign = 512;
// Half the height of the bodies' boxes: traffic, and the tractor and trailer.
constexpr double kTrafficHalfHeight = 0.8;
constexpr double kRigHalfHeight = 1.75;
// The player's proxy record's width, m (its length is the tractor's).
constexpr double kProxyWidth = 2.5;
// The own rig's proxy boxes from a truck's floor clearance up to the top of its scene bodies, m:
// the collision guard sweeps these boxes, and a box without height is no body at all.
constexpr float kRigFloorM = 0.3f, kRigTopM = static_cast<float>(2 * kRigHalfHeight);

// The collision filter the scene's pair test reads (the game's filter function at its known
// place, one pair word): an actor whose flag byte has the simulation bit takes part, and a world
// shape and a rig shape whose filter words are these pair with each other. The world's boxes,
// rails and ground and the own rig's bodies carry them, so the collision guard keeps those and
// judges the rig against them; the traffic's bodies take no part.
constexpr std::uint8_t kSimulatedActor = 1;
constexpr std::uint32_t kAllPairs = 0xFFFFFFFFu;
// w0 (the pair bit), w1 (collides with the rig), w2 (no shared group), w3 (not a rig mesh).
constexpr std::array<std::uint32_t, 4> kWorldShapeFilter{0, 1, 0, 0};
// The pair index, the filter word, the group mask and the mesh marker of a rig shape.
constexpr std::array<std::uint32_t, 4> kRigShapeFilter{0, 1, 0, 0};
// How far a light's holder stands past the stop line the scenario names, m. The controller
// reads a light's distance from its truck's position (here the rear axle) and stands for a red
// light 8 to 9 m short of it; the tractor's front reaches 5.5 m ahead of the rear axle (1.5 m
// ahead of the front axle of a 4 m wheelbase), so with the holder 2.5 m past the line the truck
// stands with its front at the line.
constexpr double kLightHolderPastLine = 2.5;

// A game lane object's length (m), lane bits and lane group; the bits hold the lane's index in
// its group from bit 12 (counted from the left of the lanes running its way) and the direction
// pair in 0xC00: the road's own lanes one, its oncoming lanes the other.
constexpr std::uint64_t kGameLaneLength = 112, kGameLaneBits = 116, kGameLaneGroup = 120;
constexpr unsigned kGameLaneIndexShift = 12;
constexpr std::uint32_t kForwardPair = 0x800, kOncomingPair = 0x400;

// A body standing at (x, z), turned by `heading` about +y (stored x, y, z, w).
testing::ScenePose scene_body_pose(double x, double z, double heading) {
  testing::ScenePose p;
  p.rotation = {0.0f, static_cast<float>(std::sin(heading / 2)), 0.0f, static_cast<float>(std::cos(heading / 2))};
  p.position = {static_cast<float>(x), 0.0f, static_cast<float>(z)};
  return p;
}

// A dynamic actor in `scene` with one box of these half extents, standing on the actor's place,
// and its physics body.
struct SceneBody {
  std::uint64_t actor = 0, body = 0;
};
SceneBody scene_dynamic_body(testing::ImageBuilder& b, std::uint64_t scene, double half_width, double half_height,
                             double half_length, const testing::ScenePose& pose, bool own_rig = false) {
  testing::ShapeSpec shape;
  shape.values = {static_cast<float>(half_width), static_cast<float>(half_height), static_cast<float>(half_length)};
  shape.local.position = {0.0f, static_cast<float>(half_height), 0.0f};
  testing::ActorSpec body;
  if (own_rig) {
    shape.filter_1 = kRigShapeFilter;
    body.flags = kSimulatedActor;
  }
  body.type = 6;
  body.pose = pose;
  body.shapes = {testing::scene_shape(b, shape)};
  body.scene_link = scene;
  b.alloc(0, kActorAlign);  // the actor comes next, aligned
  SceneBody out;
  out.actor = testing::rigid_actor(b, body);
  out.body = testing::physics_body(b, out.actor);
  return out;
}

// The most planned-lane nodes a record names: the readers walk no more.
constexpr std::uint64_t kMaxPlannedNodes = 128;

// A planned lane list as the game chains it, one 24-byte node per lane of the path (+0 the next
// node, +16 the lane); `record`'s +248/+256 name the whole list until its frames write its part.
std::vector<std::uint64_t> planned_list(testing::ImageBuilder& b, std::uint64_t record,
                                        const std::vector<WorldSegment>& path) {
  std::vector<std::uint64_t> lanes;
  for (const auto& s : path) lanes.push_back(s.lane);
  return testing::planned_lanes(b, record, lanes);
}

// The six-code light's codes for green, amber and red.
constexpr std::uint32_t kLightCodes[3] = {8, 1, 2};

// The nearest place on one segment: (distance, m along it).
std::pair<double, double> nearest_on_segment(const WorldSegment& s, double x, double z) {
  const auto p = nearest_on_curve(s.curve->curve, x, z);
  if (!p) return {std::numeric_limits<double>::infinity(), 0};
  return {p->distance, p->along};
}

}  // namespace

std::string ScenarioWorld::lane_key(const ScenarioPlace& place) const {
  if (!place.lane_id.empty()) return place.element + "/" + place.lane_id;
  return place.element + (place.oncoming ? "/oncoming/" : "/") + std::to_string(place.lane);
}

const std::vector<WorldSegment>& ScenarioWorld::lane_segments(const ScenarioPlace& place) const {
  static const std::vector<WorldSegment> kNone;
  const auto it = lanes_.find(lane_key(place));
  return it != lanes_.end() ? it->second : kNone;
}

ScenarioPose ScenarioWorld::truck_start() const { return scenario_pose(scenario_, scenario_.truck.place); }

ScenarioWorld::ScenarioWorld(const Scenario& scenario)
    : scenario_(scenario),
      build_(scenario.game == "ats" ? &native::compiled_ats_build() : &native::compiled_eut2_build()) {
  testing::ImageBuilder& b = image_;
  const native::GameBuild& build = *build_;
  b.pe_header(build);
  lane_capacity_ = scenario.traffic.size() + 1;

  // Every lane of every road and junction: one game lane per curve, each with room in its
  // vehicle list for every vehicle of the world.
  const auto add_lane = [&](const ScenarioPlace& place, bool junction) {
    const std::string key = lane_key(place);
    curves_[key] = scenario_lane_curves(scenario, place);
    auto& segments = lanes_[key];
    for (std::size_t i = 0; i < curves_[key].size(); ++i) {
      const ScenarioCurve& c = curves_[key][i];
      // A junction lane names its junction through its owner's item table and the navigation
      // curve it runs on.
      const std::uint64_t lane =
          junction ? testing::junction_lane(b, build, static_cast<float>(c.length),
                                            {0, 1, junction_items_.at(place.element),
                                             nav_first_.at(key) + static_cast<std::uint32_t>(i),
                                             nav_first_.at(key) + static_cast<std::uint32_t>(i)})
                         .lane
                   : testing::game_lane(b, build, static_cast<float>(c.length));
      WorldSegment s{&c, lane, key + "/" + std::to_string(i)};
      const std::uint64_t data = b.alloc(lane_capacity_ * 8, 8);
      b.raw_header(s.lane + 32, data, 0, lane_capacity_);
      lane_data_[s.lane] = data;
      lane_members_[s.lane] = {};
      segments.push_back(s);
    }
  };
  for (const auto& j : scenario.junctions) {
    junction_items_[j.id] = testing::map_item(b);
    std::uint32_t next = 0;
    for (const auto& lane : j.lanes) {
      nav_first_[lane_key({j.id, lane.id, 0, 0})] = next;
      next += static_cast<std::uint32_t>(lane.curves.size());
    }
  }
  for (const auto& lane : scenario_lanes(scenario)) add_lane(lane, !lane.lane_id.empty());

  lay_out_roads();
  for (const auto& j : scenario.junctions) lay_out_junction(j);

  // The route: the map node where each of its road pieces and junctions starts and one at its
  // end, the entries counting down to the end.
  std::vector<testing::RouteEntryRecord> entries;
  std::vector<std::pair<ScenarioPose, double>> node_poses;  // pose, m along the route
  for (const auto& id : scenario.route) {
    const auto road = std::find_if(scenario.roads.begin(), scenario.roads.end(), [&](const auto& r) { return r.id == id; });
    const ScenarioPlace place = road != scenario.roads.end()
                                    ? ScenarioPlace{id, "", 0, 0}
                                    : ScenarioPlace{id, std::find_if(scenario.junctions.begin(), scenario.junctions.end(),
                                                                     [&](const auto& j) { return j.id == id; })
                                                            ->route_lane,
                                                    0, 0};
    // The route runs along the roads' middles: their reference lines, which the road lane
    // curves hold without their own offsets.
    const std::string key = "route:" + id;
    curves_[key] = road != scenario.roads.end() ? road->curves : scenario_lane_curves(scenario, place);
    const auto& refs = lanes_.at(lane_key(place));
    for (std::size_t i = 0; i < curves_[key].size(); ++i) {
      route_starts_.push_back(route_length_);
      route_path_.push_back({&curves_[key][i], refs[std::min(i, refs.size() - 1)].lane, key + "/" + std::to_string(i)});
      // A junction is one step of the route, from its entry to its route lane's end.
      if (road != scenario.roads.end() || i == 0) node_poses.push_back({pose_along({curves_[key][i]}, 0), route_length_});
      route_length_ += curves_[key][i].length;
    }
  }
  if (!route_path_.empty()) node_poses.push_back({pose_along({*route_path_.back().curve}, route_path_.back().curve->length), route_length_});
  for (const auto& [pose, along] : node_poses) {
    route_nodes_.push_back(node_at(pose).address);
    route_remaining_.push_back(route_length_ - along);
    entries.push_back({route_nodes_.back(), static_cast<float>(route_length_ - along)});
  }
  write_nodes();
  const testing::NavigationChain chain = testing::navigation_chain(b, entries);
  lay_out_service_stops(chain.global);

  // The player's proxy where the truck starts, alone in the registry's proxy list.
  {
    const ScenarioPlace& place = scenario.truck.place;
    const auto road = std::find_if(scenario.roads.begin(), scenario.roads.end(),
                                   [&](const auto& r) { return r.id == place.element; });
    if (place.lane_id.empty() && road != scenario.roads.end()) {
      for (int lane = 0; lane < road->lanes; ++lane) truck_paths_.push_back(path_from({place.element, "", lane, 0}));
      truck_lane_ = static_cast<std::size_t>(place.lane);
    } else {
      truck_paths_.push_back(path_from(place));
    }
  }
  {
    const auto& segs = truck_paths_[truck_lane_];
    double along = scenario.truck.place.along;
    std::size_t i = 0;
    while (i + 1 < segs.size() && along > segs[i].curve->length) along -= segs[i++].curve->length;
    const ScenarioPose p = truck_start();
    const WorldTruck start{p.x, p.z, p.heading, p.heading};
    player_proxy_ = b.alloc(kPlayerProxyBytes, kRecordAlign);
    // The trailer proxy behind it, as the game chains a rig's units.
    if (scenario.truck.trailer_length) {
      trailer_proxy_ = b.alloc(kTrailerProxyBytes, kRecordAlign);
      b.bytes(trailer_proxy_, trailer_proxy_bytes(start));
    }
    b.bytes(player_proxy_, player_proxy_bytes(segs[i], along, start));
    truck_segment_ = i;
    lane_members_[segs[i].lane].push_back(player_proxy_);
    registry_ = testing::traffic_registry(b, {player_proxy_});
  }

  // The traffic: AI vehicles with motion records, in the registry's AI list and their lanes.
  std::vector<std::uint64_t> ai;
  for (const auto& v : scenario.traffic) {
    WorldVehicle w;
    w.source = &v;
    w.path = path_from(v.place);
    w.along = v.place.along;
    w.speed = profile_speed(v.profile, 0);
    w.record = b.alloc(576, kRecordAlign);
    w.motion = b.object(build.relative_addresses[bi::kVehicleMotionClass], 116);
    b.u64(w.record + 568, w.motion);
    place_vehicle(w);
    vehicles_.push_back(std::move(w));
  }
  for (auto& w : vehicles_) {
    double into = w.along;
    for (std::size_t i = 0; i < w.segment; ++i) into -= w.path[i].curve->length;
    w.pose = pose_on_curve(*w.path[w.segment].curve, into);
    b.bytes(w.record, ai_vehicle_bytes(w, into));
    b.f32(w.motion + 112, static_cast<float>(w.speed));
    lane_members_[w.path[w.segment].lane].push_back(w.record);
    ai.push_back(w.record);
  }
  testing::registry_ai_list(b, registry_, ai);

  // The lights on the lanes that hold their stop lines.
  std::map<std::uint64_t, std::vector<std::uint64_t>> holders;
  for (const auto& l : scenario.lights) {
    const auto& segs = lane_segments(l.place);
    double along = l.place.along + kLightHolderPastLine;
    std::size_t i = 0;
    while (i + 1 < segs.size() && along > segs[i].curve->length) along -= segs[i++].curve->length;
    // A holder stands on its lane: a line close to the lane's end has it at the end.
    along = std::min(along, segs[i].curve->length);
    WorldLight w;
    w.source = &l;
    w.lane = segs[i].lane;
    w.position = static_cast<float>(along);
    w.phase = light_phase(l, 0);
    w.light = testing::traffic_light(b, build, bi::kTrafficLightSixCodeA, kLightCodes[w.phase]);
    w.holder = testing::light_holder(b, build, w.lane, w.position, w.light);
    holders[w.lane].push_back(w.holder);
    lights_.push_back(w);
  }
  for (const auto& [lane, list] : holders) testing::lane_holders(b, lane, list);
  for (auto& [lane, list] : lane_members_) std::sort(list.begin(), list.end());
  for (const auto& write : lane_lists(lane_members_)) b.bytes(write.address, write.bytes);

  bind_signs();
  for (const auto& sign : scenario.signs) {
    const auto it = std::find(scenario.route.begin(), scenario.route.end(), sign.place.element);
    if (it == scenario.route.end()) continue;
    double start = 0;
    for (std::size_t i = 0; i < route_path_.size(); ++i) {
      if (route_path_[i].name.rfind("route:" + sign.place.element + "/", 0) == 0) {
        start = route_starts_[i];
        break;
      }
    }
    signs_along_.push_back({start + sign.place.along, sign.limit});
  }
  std::sort(signs_along_.begin(), signs_along_.end());
  // The scene readers know one build's code only.
  if (&build == &native::compiled_eut2_build()) lay_out_scene();

  // The planned lane lists last, so that every record before keeps its place in the image; the
  // records then name their part of them.
  for (const auto& path : truck_paths_) truck_nodes_.push_back(planned_list(b, player_proxy_, path));
  {
    const auto& segs = truck_paths_[truck_lane_];
    double along = scenario.truck.place.along;
    for (std::size_t i = 0; i < truck_segment_; ++i) along -= segs[i].curve->length;
    const ScenarioPose p = truck_start();
    b.bytes(player_proxy_, player_proxy_bytes(segs[truck_segment_], along, {p.x, p.z, p.heading, p.heading}));
  }
  for (auto& w : vehicles_) {
    w.nodes = planned_list(b, w.record, w.path);
    double into = w.along;
    for (std::size_t i = 0; i < w.segment; ++i) into -= w.path[i].curve->length;
    b.bytes(w.record, ai_vehicle_bytes(w, into));
  }
}

void ScenarioWorld::lay_out_service_stops(std::uint64_t map_object) {
  // The spawn-point kinds the game gives a gas station and a hotel.
  constexpr std::uint32_t kFuelKind = 3, kRestKind = 8;
  // Each stop is a prefab of its own at its place, its one spawn point at the prefab's origin,
  // with the identity rotation; the map's item array lists every road, junction and stop, as the
  // service-stop index walks it.
  for (const auto& stop : scenario_.stops) {
    const ScenarioPose at = scenario_pose(scenario_, stop.place);
    // A world position is its sector's origin plus the local one, sectors 512 m wide.
    const auto sector_x = static_cast<std::int16_t>(std::floor(at.x / 512.0));
    const auto sector_z = static_cast<std::int16_t>(std::floor(at.z / 512.0));
    const testing::PrefabPlacementRecord placement{
        {static_cast<float>(at.x - 512.0 * sector_x), 0, static_cast<float>(at.z - 512.0 * sector_z)},
        sector_x,
        sector_z,
        {1, 0, 0, 0}};
    stop_items_.push_back(testing::service_prefab_item(
        image_, stop.kind == ScenarioStop::Kind::Fuel ? kFuelKind : kRestKind, {0, 0, 0}, placement));
  }
  std::vector<std::uint64_t> items;
  for (const auto& road : scenario_.roads)
    for (const std::uint64_t item : road_items(road.id)) items.push_back(item);
  for (const auto& j : scenario_.junctions) items.push_back(junction_item(j.id));
  items.insert(items.end(), stop_items_.begin(), stop_items_.end());
  testing::map_item_array(image_, map_object, items);
}

void ScenarioWorld::bind_signs() {
  // The display unit: km/h, or mph in "ats".
  const double unit = scenario_.game == "ats" ? 3.6 / 1.609344 : 3.6;
  // A node's place as the readers decode it: whole 1/256 m.
  const auto node_metres = [](double v) { return static_cast<double>(std::lround(v * 256.0)) / 256.0; };
  for (const auto& sign : scenario_.signs) {
    const auto road = std::find_if(scenario_.roads.begin(), scenario_.roads.end(),
                                   [&](const auto& r) { return r.id == sign.place.element; });
    if (road == scenario_.roads.end()) continue;
    const auto& segs = lane_segments(sign.place);
    double along = sign.place.along;
    std::size_t i = 0;
    while (i + 1 < segs.size() && along > segs[i].curve->length) along -= segs[i++].curve->length;
    const ScenarioPose at = scenario_pose(scenario_, sign.place);
    // The file's limits as the scenario gave them, without the round trip's last bits.
    const double limit = std::round(sign.limit * unit * 1e6) / 1e6;
    const auto bound = [&](double sx, double sz, double ex, double ez) {
      bound_signs_.push_back({at.x, 0, at.z, 0, 0, limit, limit, sx, sz, ex, ez});
    };
    // The lane's curve exactly as a reader decodes it from a record on that lane.
    const auto lane = native::awareness::decode_lane_curve(vehicle_bytes(segs[i], 0, 1, 1, 0, 0, 0, 0));
    if (lane) bound(lane->geometry.start.x, lane->geometry.start.z, lane->geometry.end.x, lane->geometry.end.z);
    const ScenarioCurve& piece = road->curves[std::min(i, road->curves.size() - 1)];
    const ScenarioPose from = pose_along({piece}, 0), to = pose_along({piece}, piece.length);
    bound(node_metres(from.x), node_metres(from.z), node_metres(to.x), node_metres(to.z));
  }
}

std::string ScenarioWorld::bound_signs_text() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : bound_signs_) list.push_back(s);
  return list.dump();
}

void ScenarioWorld::lay_out_scene() {
  testing::ImageBuilder& b = image_;
  physics_ = testing::write_capture_identity(b);
  testing::actor_flag_table(b);
  // The scene's origin at the world's: the actors' poses are world positions.
  testing::SceneSpec spec;
  spec.filter_constants = {kAllPairs};
  const testing::SceneLayout scene = testing::physics_scene(b, spec);
  for (const auto& o : scenario_.obstacles) {
    testing::ShapeSpec shape;
    if (o.kind == ScenarioObstacle::Kind::Terrain) {
      // The ground patch: two triangles across its top face.
      const float hx = static_cast<float>(o.size_x / 2), hz = static_cast<float>(o.size_z / 2);
      const float top = static_cast<float>(o.size_y / 2);
      const std::array<testing::MeshVertex, 4> corners{
          {{-hx, top, -hz}, {hx, top, -hz}, {hx, top, hz}, {-hx, top, hz}}};
      const std::array<std::array<std::uint32_t, 3>, 2> triangles{{{0, 2, 1}, {0, 3, 2}}};
      shape.geometry_type = 5;
      shape.mesh = testing::write_triangle_mesh(b, corners, triangles).address;
    } else {
      shape.values = {static_cast<float>(o.size_x / 2), static_cast<float>(o.size_y / 2),
                      static_cast<float>(o.size_z / 2)};
    }
    shape.filter_1 = kWorldShapeFilter;
    testing::ActorSpec actor;
    actor.flags = kSimulatedActor;
    // About +y by the heading, as the game's poses store it: x, y, z, w.
    actor.pose.rotation = {0.0f, static_cast<float>(std::sin(o.heading / 2)), 0.0f,
                           static_cast<float>(std::cos(o.heading / 2))};
    actor.pose.position = {static_cast<float>(o.x), static_cast<float>(o.y), static_cast<float>(o.z)};
    actor.shapes = {testing::scene_shape(b, shape)};
    obstacle_actors_.push_back(testing::rigid_actor(b, actor));
  }
  std::vector<std::uint64_t> actors = obstacle_actors_;

  // Each traffic vehicle's body, its motion record being its physics adapter.
  const auto& l = native::kEut2PhysicsLayout;
  for (auto& v : vehicles_) {
    const SceneBody body = scene_dynamic_body(b, scene.scene, v.source->width / 2, kTrafficHalfHeight,
                                              v.source->length / 2, scene_body_pose(v.pose.x, v.pose.z, v.pose.heading));
    v.actor = body.actor;
    b.u64(v.motion + l.adapter_body, body.body);
    actors.push_back(v.actor);
  }

  // The own rig: proxy, physics link, unit, body, actor, for the tractor and the trailer.
  const ScenarioPose p = truck_start();
  const auto boxes = truck_boxes({p.x, p.z, p.heading, p.heading});
  const std::array<std::uint64_t, 2> proxies{player_proxy_, trailer_proxy_};
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const ContactBox& box = boxes[i];
    const SceneBody body = scene_dynamic_body(b, scene.scene, box.half_width, kRigHalfHeight, box.half_length,
                                              scene_body_pose(box.x, box.z, box.heading), true);
    const std::uint64_t unit = testing::physics_unit(b, l.physics_unit_classes[2], {body.body, 0, 0});
    const std::uint64_t link = testing::physics_link(b, l.physics_link_classes[1], unit);
    b.u64(proxies[i] + (i == 0 ? l.proxy_link : l.trailer_proxy_link), link);
    own_actors_.push_back(body.actor);
    actors.push_back(body.actor);
  }
  testing::scene_actors(b, scene.scene, actors);
  testing::physics_singleton(b, {scene.scene});
}

const std::vector<std::uint64_t>& ScenarioWorld::road_items(const std::string& road) const {
  static const std::vector<std::uint64_t> kNoItems;
  const auto it = road_items_.find(road);
  return it != road_items_.end() ? it->second : kNoItems;
}

std::uint64_t ScenarioWorld::junction_item(const std::string& junction) const {
  const auto it = junction_items_.find(junction);
  return it != junction_items_.end() ? it->second : 0;
}

WorldNode& ScenarioWorld::node_at(const ScenarioPose& pose) {
  // Pieces that meet end where the next begins, to rounding: a centimetre is one place. A node
  // also has one direction (its items lie ahead and behind it), so a road crossing another at
  // that place gets its own node rather than a third item on the other road's.
  const auto aligned = [](double a, double b) {
    const double d = std::remainder(a - b, std::numbers::pi);
    return std::abs(d) < 0.01;
  };
  for (auto& n : nodes_)
    if (std::hypot(n.pose.x - pose.x, n.pose.z - pose.z) < 0.01 && aligned(n.pose.heading, pose.heading)) return n;
  nodes_.push_back({pose, image_.alloc(testing::kMapNodeSize, 8), {}});
  return nodes_.back();
}

void ScenarioWorld::lay_out_roads() {
  testing::ImageBuilder& b = image_;
  std::uint32_t look_id = 0;
  for (const auto& road : scenario_.roads) {
    const std::uint64_t look = testing::road_look(b, ++look_id);
    auto& items = road_items_[road.id];
    for (const auto& c : road.curves) {
      const std::uint64_t item = testing::map_item(b);
      const std::uint64_t from = node_at(pose_along({c}, 0)).address;
      node_at(pose_along({c}, 0)).items.push_back(item);
      const std::uint64_t to = node_at(pose_along({c}, c.length)).address;
      node_at(pose_along({c}, c.length)).items.push_back(item);
      testing::road_item(b, item, {native::itinerary::kRoadItemKind, 0, from, to, look, static_cast<float>(c.length)});
      items.push_back(item);
    }
    // The lanes beside each other on one piece form the piece's lane group, as the game groups a
    // road item's lanes: each names the group, and its lane bits hold its index from the left
    // in the bits above the direction pair. The lane-change planner finds a lane's neighbours
    // through these. The game gives the lanes of one item one length, the longest of them, so
    // that it bounds every lane's own length (an outer lane on a curve is the longest).
    // An oncoming lane runs the pieces backwards, so its curve of a piece is counted from its end.
    for (std::size_t piece = 0; piece < road.curves.size(); ++piece) {
      std::vector<std::uint64_t> group_lanes;
      std::vector<std::uint32_t> bits;
      double longest = 0;
      const auto add = [&](const ScenarioPlace& place, std::size_t curve, std::uint32_t pair) {
        const WorldSegment& s = lanes_.at(lane_key(place)).at(curve);
        bits.push_back((static_cast<std::uint32_t>(place.lane) << kGameLaneIndexShift) | pair);
        group_lanes.push_back(s.lane);
        longest = std::max(longest, s.curve->length);
      };
      for (int lane = 0; lane < road.lanes; ++lane) add({road.id, "", lane, 0}, piece, kForwardPair);
      for (int lane = 0; lane < road.oncoming_lanes; ++lane)
        add({road.id, "", lane, 0, true}, road.curves.size() - 1 - piece, kOncomingPair);
      const std::uint64_t group = testing::lane_group(b, {items[piece]}, group_lanes).group;
      for (std::size_t lane = 0; lane < group_lanes.size(); ++lane) {
        b.f32(group_lanes[lane] + kGameLaneLength, static_cast<float>(longest));
        b.u32(group_lanes[lane] + kGameLaneBits, bits[lane]);
        b.u64(group_lanes[lane] + kGameLaneGroup, group);
      }
    }
  }
}

void ScenarioWorld::lay_out_junction(const ScenarioJunction& j) {
  // The model's curves lie in the junction's frame: its origin at the entry, forward along the
  // entry's heading, as the game places a prefab by its item's origin, sector and rotation.
  const ScenarioPose entry = pose_along({j.lanes.front().curves.front()}, 0);
  const double c = std::cos(entry.heading), s = std::sin(entry.heading);
  const auto local = [&](double x, double z) -> std::array<float, 3> {
    // R_y(h) takes (x, z) to (x cos h + z sin h, -x sin h + z cos h); this undoes it.
    const double dx = x - entry.x, dz = z - entry.z;
    return {static_cast<float>(dx * c - dz * s), 0.0f, static_cast<float>(dx * s + dz * c)};
  };
  const auto local_dir = [&](const shm::Vec2& d) { return testing::heading_rotation(d.x * c - d.z * s, d.x * s + d.z * c); };
  testing::PrefabRecord model;
  const std::uint64_t item = junction_items_.at(j.id);
  std::vector<std::uint64_t> nodes{node_at(entry).address};
  node_at(entry).items.push_back(item);
  std::uint32_t index = 0;
  for (const auto& lane : j.lanes) {
    for (std::size_t k = 0; k < lane.curves.size(); ++k, ++index) {
      const shm::LaneCurve& g = lane.curves[k].curve;
      testing::NavCurveRecord nav;
      // A turning lane says which way it turns; the rest are plain junction lanes.
      if (lane.turn) nav.flags = lane.end.heading > entry.heading ? 0x10u : 0x8u;
      nav.start = local(g.start.x, g.start.z);
      nav.end = local(g.end.x, g.end.z);
      nav.start_rotation = local_dir(g.start_handle);
      nav.end_rotation = local_dir(g.end_handle);
      nav.length = static_cast<float>(lane.curves[k].length);
      if (k + 1 < lane.curves.size()) nav.next = {static_cast<std::int32_t>(index + 1)};
      nav.id = index + 1;
      model.curves.push_back(nav);
    }
    // The item lists at most six nodes: its entry and the ends of its first five lanes.
    WorldNode& end = node_at(lane.end);
    if (std::find(nodes.begin(), nodes.end(), end.address) == nodes.end() && nodes.size() < 6) {
      end.items.insert(end.items.begin(), item);
      nodes.push_back(end.address);
    }
  }
  model.node_count = static_cast<std::uint32_t>(nodes.size());
  const testing::PrefabObjects objects = testing::prefab(image_, model);
  testing::PrefabPlacementRecord at;
  const auto sector = [](double v) { return static_cast<std::int16_t>(std::floor(v / 512.0)); };
  at.sector_x = sector(entry.x);
  at.sector_z = sector(entry.z);
  at.origin = {static_cast<float>(entry.x - 512.0 * at.sector_x), 0.0f, static_cast<float>(entry.z - 512.0 * at.sector_z)};
  at.rotation = heading_rotation(entry.heading);
  testing::prefab_item(image_, item, {native::itinerary::kPrefabItemKind, nodes, objects.link, at});
}

void ScenarioWorld::write_nodes() {
  for (const auto& n : nodes_) {
    const testing::MapNodeRecord record{n.pose.x, 0, n.pose.z, heading_rotation(n.pose.heading),
                                        n.items.size() > 0 ? n.items[0] : 0, n.items.size() > 1 ? n.items[1] : 0};
    image_.bytes(n.address, testing::map_node_bytes(record));
  }
}

std::vector<WorldSegment> ScenarioWorld::path_from(const ScenarioPlace& place) const {
  const Scenario& scenario = scenario_;
  std::vector<WorldSegment> path = lane_segments(place);
  const auto on_route = std::find(scenario.route.begin(), scenario.route.end(), place.element);
  if (on_route == scenario.route.end()) return path;
  // A junction lane off the route leads nowhere the world knows.
  const auto here = std::find_if(scenario.junctions.begin(), scenario.junctions.end(),
                                 [&](const auto& k) { return k.id == place.element; });
  if (here != scenario.junctions.end() && here->route_lane != place.lane_id) return path;
  if (place.oncoming) {
    // Against the route: the oncoming lanes of the roads before, as far as they have them (a
    // junction ends the way the world knows).
    for (auto before = on_route; before != scenario.route.begin();) {
      --before;
      const auto road =
          std::find_if(scenario.roads.begin(), scenario.roads.end(), [&](const auto& r) { return r.id == *before; });
      if (road == scenario.roads.end() || road->oncoming_lanes == 0) break;
      const auto& more = lane_segments({*before, "", std::min(place.lane, road->oncoming_lanes - 1), 0, true});
      path.insert(path.end(), more.begin(), more.end());
    }
    return path;
  }
  for (auto next = on_route + 1; next != scenario.route.end(); ++next) {
    const auto road = std::find_if(scenario.roads.begin(), scenario.roads.end(), [&](const auto& r) { return r.id == *next; });
    std::vector<WorldSegment> more;
    if (road != scenario.roads.end()) {
      more = lane_segments({*next, "", std::min(place.lane, road->lanes - 1), 0});
    } else {
      const auto j = std::find_if(scenario.junctions.begin(), scenario.junctions.end(),
                                  [&](const auto& k) { return k.id == *next; });
      more = lane_segments({*next, j->route_lane, 0, 0});
    }
    path.insert(path.end(), more.begin(), more.end());
  }
  return path;
}

void ScenarioWorld::place_vehicle(WorldVehicle& v) {
  const double total = world_lane_length(v.path);
  v.along = std::clamp(v.along, 0.0, total);
  double into = v.along;
  v.segment = 0;
  while (v.segment + 1 < v.path.size() && into > v.path[v.segment].curve->length) into -= v.path[v.segment++].curve->length;
}

std::vector<std::uint8_t> ScenarioWorld::vehicle_bytes(const WorldSegment& segment, double along_segment, double length,
                                                       double width, double x, double y, double z, double heading,
                                                       const std::vector<std::uint64_t>* nodes, std::size_t at) const {
  testing::VehicleRecord r;
  r.x = x;
  r.y = y;
  r.z = z;
  r.rotation = heading_rotation(heading);
  r.min_x = static_cast<float>(-width / 2);
  r.max_x = static_cast<float>(width / 2);
  r.min_z = static_cast<float>(-length / 2);
  r.max_z = static_cast<float>(length / 2);
  r.lane = segment.lane;
  r.lane_position = static_cast<float>(along_segment);
  testing::set_lane_curve(r, segment.curve->curve, segment.curve->length);
  r.travelled = static_cast<float>(along_segment);
  if (nodes && at < nodes->size()) {
    r.route_first = (*nodes)[at];
    r.route_count = std::min<std::uint64_t>(nodes->size() - at, kMaxPlannedNodes);
  }
  return testing::vehicle_record_bytes(r);
}

std::vector<std::uint8_t> ScenarioWorld::ai_vehicle_bytes(const WorldVehicle& v, double into) const {
  auto bytes = vehicle_bytes(v.path[v.segment], into, v.source->length, v.source->width, v.pose.x,
                             traffic_heights_ ? v.pose.y : 0.0, v.pose.z, v.pose.heading, &v.nodes, v.segment);
  const std::uint64_t cls = testing::ImageBuilder::kModuleBase + build_->relative_addresses[bi::kTrafficVehicleClass];
  std::memcpy(bytes.data(), &cls, 8);
  return bytes;
}

std::vector<std::uint8_t> ScenarioWorld::player_proxy_bytes(const WorldSegment& segment, double along,
                                                            const WorldTruck& truck) const {
  auto bytes = vehicle_bytes(segment, along, scenario_.truck.wheelbase + 2.5, kProxyWidth, truck.x, truck.y, truck.z,
                             truck.heading,
                             truck_nodes_.empty() ? nullptr : &truck_nodes_[truck_lane_], truck_segment_);
  const std::uint64_t cls = testing::ImageBuilder::kModuleBase + build_->relative_addresses[bi::kVehicleProxyClass];
  std::memcpy(bytes.data(), &cls, 8);
  std::memcpy(bytes.data() + native::kEut2PhysicsLayout.chain_next, &trailer_proxy_, 8);
  // The proxy stands at the rear axle, where the telemetry puts the truck; its box is the
  // tractor's (as the contacts judge it), from 1 m behind that axle to 1.5 m ahead of the front
  // one (forward is -z in its frame), and from the floor clearance to the body's top. The guard
  // sweeps this box and the lane readers take the truck's front from it.
  const float front = static_cast<float>(-(scenario_.truck.wheelbase + 1.5)), back = 1.0f;
  std::memcpy(bytes.data() + 76, &kRigFloorM, 4);
  std::memcpy(bytes.data() + 80, &front, 4);
  std::memcpy(bytes.data() + 88, &kRigTopM, 4);
  std::memcpy(bytes.data() + 92, &back, 4);
  return bytes;
}

std::vector<std::uint8_t> ScenarioWorld::trailer_proxy_bytes(const WorldTruck& truck) const {
  // The trailer's box as the host judges contacts with it, the proxy standing at its kingpin on
  // the tractor's rear axle: the trailer's configuration places its hook and axles from there,
  // so the guard finds the hook on the tractor's and the axles inside the box.
  const ContactBox box = truck_boxes(truck).back();
  const double behind = std::hypot(box.x - truck.x, box.z - truck.z);  // the box's centre
  testing::VehicleRecord r;
  r.class_word = testing::ImageBuilder::kModuleBase + build_->relative_addresses[bi::kTrailerProxyClass];
  r.x = truck.x;
  r.y = truck.y;
  r.z = truck.z;
  r.rotation = heading_rotation(box.heading);
  r.min_x = static_cast<float>(-box.half_width);
  r.max_x = static_cast<float>(box.half_width);
  r.min_z = static_cast<float>(behind - box.half_length);
  r.max_z = static_cast<float>(behind + box.half_length);
  r.min_y = kRigFloorM;
  r.max_y = kRigTopM;
  r.back_link = player_proxy_;
  return testing::vehicle_record_bytes(r, kProxyUnitBytes);
}

void ScenarioWorld::body_pose_writes(const WorldTruck& truck, std::vector<RecordWrite>& out) const {
  // Each pose one copy inside its actor's cache line: the capture's re-check sees the old pose
  // or the new one.
  const std::uint64_t at = native::kEut2PhysicsLayout.dynamic_body_pose;
  for (const auto& v : vehicles_) {
    if (v.actor != 0) out.push_back({v.actor + at, testing::scene_pose_bytes(scene_body_pose(v.pose.x, v.pose.z, v.pose.heading))});
  }
  if (own_actors_.empty()) return;
  const auto boxes = truck_boxes(truck);
  for (std::size_t i = 0; i < own_actors_.size() && i < boxes.size(); ++i) {
    out.push_back({own_actors_[i] + at, testing::scene_pose_bytes(scene_body_pose(boxes[i].x, boxes[i].z, boxes[i].heading))});
  }
}

std::vector<RecordWrite> ScenarioWorld::lane_lists(
    const std::map<std::uint64_t, std::vector<std::uint64_t>>& members) const {
  std::vector<RecordWrite> out;
  for (const auto& [lane, list] : members) {
    // The entries first, then the count that makes them visible.
    std::vector<std::uint8_t> entries(list.size() * 8);
    for (std::size_t i = 0; i < list.size(); ++i) std::memcpy(entries.data() + i * 8, &list[i], 8);
    if (!entries.empty()) out.push_back({lane_data_.at(lane), std::move(entries)});
    out.push_back({lane + 40, u64_bytes(list.size())});
  }
  return out;
}

void ScenarioWorld::record_writes(std::uint64_t at, std::vector<std::uint8_t> bytes, std::vector<RecordWrite>& out) {
  // One copy of the whole record, inside one page (the records are aligned so): a reader sees
  // the old record or the new one, but for the few nanoseconds the copy takes.
  out.push_back({at, std::move(bytes)});
}

std::vector<RecordWrite> ScenarioWorld::frame(double time, double dt, const WorldTruck& truck) {
  std::vector<RecordWrite> out;
  std::map<std::uint64_t, std::vector<std::uint64_t>> members;
  for (const auto& [lane, list] : lane_members_) members[lane] = {};

  // What the traffic may have to follow: one another and the player's rig, at its speed since
  // the frame before.
  std::vector<TrafficMover> movers;
  for (const auto& v : vehicles_) movers.push_back({vehicle_box(v), v.speed});
  const double truck_speed =
      truck_seen_ && dt > 0 ? std::hypot(truck.x - last_truck_.x, truck.z - last_truck_.z) / dt : 0.0;
  for (const ContactBox& body : truck_boxes(truck)) movers.push_back({body, truck_speed});
  last_truck_ = truck;
  truck_seen_ = true;

  for (std::size_t k = 0; k < vehicles_.size(); ++k) {
    auto& v = vehicles_[k];
    // Up to the profile's speed behind whatever is ahead in the lane (never-braking vehicles
    // keep the profile); a vehicle at the end of its path stands.
    const double total = world_lane_length(v.path);
    const double free_speed = profile_speed(v.source->profile, time);
    std::vector<TrafficMover> others = movers;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(k));
    v.speed = v.source->never_brakes ? free_speed
                                     : traffic_next_speed(v.speed, free_speed, traffic_leader(movers[k].box, others), dt);
    if (v.along >= total) v.speed = 0;
    v.along = std::min(total, v.along + v.speed * dt);
    if (v.along >= total) v.speed = 0;
    place_vehicle(v);
    double into = v.along;
    for (std::size_t i = 0; i < v.segment; ++i) into -= v.path[i].curve->length;
    const WorldSegment& seg = v.path[v.segment];
    v.pose = pose_on_curve(*seg.curve, into);
    out.push_back({v.motion + 112, f32_bytes(static_cast<float>(v.speed))});
    record_writes(v.record, ai_vehicle_bytes(v, into), out);
    members[seg.lane].push_back(v.record);
  }

  // The player's proxy on the lane nearest to the truck, near where it was: on the same lane's
  // path or, as the game moves a vehicle that changes lanes, on a lane beside it.
  {
    double best = std::numeric_limits<double>::infinity();
    std::size_t at = truck_segment_, lane = truck_lane_;
    double along = 0;
    const std::size_t from = truck_segment_ >= 1 ? truck_segment_ - 1 : 0;
    for (std::size_t p = 0; p < truck_paths_.size(); ++p) {
      const auto& segs = truck_paths_[p];
      for (std::size_t i = from; i < segs.size() && i <= truck_segment_ + 2; ++i) {
        const auto [d, a] = nearest_on_segment(segs[i], truck.x, truck.z);
        if (d < best) {
          best = d;
          at = i;
          lane = p;
          along = a;
        }
      }
    }
    truck_segment_ = at;
    truck_lane_ = lane;
    const auto& segs = truck_paths_[lane];
    record_writes(player_proxy_, player_proxy_bytes(segs[at], along, truck), out);
    if (trailer_proxy_ != 0) record_writes(trailer_proxy_, trailer_proxy_bytes(truck), out);
    members[segs[at].lane].push_back(player_proxy_);
  }
  body_pose_writes(truck, out);

  // Lane lists only where they changed.
  std::map<std::uint64_t, std::vector<std::uint64_t>> changed;
  for (auto& [lane, list] : members) {
    auto& before = lane_members_[lane];
    std::sort(list.begin(), list.end());
    if (list != before) changed[lane] = list;
    before = list;
  }
  for (auto& write : lane_lists(changed)) out.push_back(std::move(write));

  for (auto& l : lights_) {
    const int phase = light_phase(*l.source, time);
    if (phase == l.phase) continue;
    l.phase = phase;
    out.push_back({l.light + 112, {}});
    out.back().bytes.resize(4);
    std::memcpy(out.back().bytes.data(), &kLightCodes[phase], 4);
  }
  return out;
}

double ScenarioWorld::route_along(double x, double z) const {
  // Near the last place first: the truck moves a few metres a frame. A place far from it (a
  // truck put elsewhere) is looked for along the whole route.
  const auto search = [&](std::size_t from, std::size_t to, double& best) {
    double along = 0;
    for (std::size_t i = from; i < to && i < route_path_.size(); ++i) {
      const auto [d, a] = nearest_on_segment(route_path_[i], x, z);
      if (d < best) {
        best = d;
        along = route_starts_[i] + a;
        route_hint_ = i;
      }
    }
    return along;
  };
  double best = std::numeric_limits<double>::infinity();
  const std::size_t hint = route_hint_;
  double along = search(hint >= 1 ? hint - 1 : 0, hint + 2, best);
  if (!(best < 10.0)) along = search(0, route_path_.size(), best);
  return along;
}

double ScenarioWorld::remaining_from(double x, double z) const { return route_length_ - route_along(x, z); }

double ScenarioWorld::speed_limit_at(double x, double z) const {
  const double along = route_along(x, z);
  double limit = 0;
  for (const auto& [at, v] : signs_along_)
    if (at <= along) limit = v;
  return limit;
}

std::vector<ContactBox> ScenarioWorld::truck_boxes(const WorldTruck& t) const {
  // The tractor from 1 m behind its rear axle to 1.5 m ahead of its front axle; the trailer's
  // body from its front overhang ahead of the hinge back over its length.
  const double wb = scenario_.truck.wheelbase;
  const double fx = -std::sin(t.heading), fz = -std::cos(t.heading);
  std::vector<ContactBox> out{{"tractor", t.x + fx * (wb + 0.5) / 2, t.z + fz * (wb + 0.5) / 2, t.heading, 1.25,
                               (wb + 2.5) / 2}};
  if (scenario_.truck.trailer_length) {
    const double body = trailer_body_length(scenario_.truck);
    const double behind = body / 2 - kTrailerFrontOverhang;  // the body's centre behind the hinge
    const double tx = -std::sin(t.trailer_heading), tz = -std::cos(t.trailer_heading);
    out.push_back({"trailer", t.x - tx * behind, t.z - tz * behind, t.trailer_heading, 1.25, body / 2});
  }
  return out;
}

ContactBox ScenarioWorld::vehicle_box(const WorldVehicle& v) {
  return {v.source->id, v.pose.x, v.pose.z, v.pose.heading, v.source->width / 2, v.source->length / 2};
}

std::vector<ContactBox> ScenarioWorld::obstacle_boxes() const {
  std::vector<ContactBox> out;
  for (const auto& v : vehicles_) out.push_back(vehicle_box(v));
  for (std::size_t i = 0; i < scenario_.obstacles.size(); ++i) {
    const auto& o = scenario_.obstacles[i];
    // The ground patch carries the truck; only what stands on it can be hit.
    if (o.kind == ScenarioObstacle::Kind::Terrain) continue;
    out.push_back({(o.kind == ScenarioObstacle::Kind::Box ? "box " : "guard rail ") + std::to_string(i), o.x, o.z,
                   o.heading, o.size_x / 2, o.size_z / 2});
  }
  return out;
}

}  // namespace drovara::tools
