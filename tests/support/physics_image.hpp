#pragma once
// Image writers for the physics scene readers: the build identity a capture checks (eut2 header,
// the code at every getter site, the digested code window) and native meshes (triangle meshes and
// convex hulls) as the game lays them out.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "native/game_build.hpp"
#include "support/image_builder.hpp"

namespace drovara::testing {

// Writes the eut2 PE header and made-up code bytes at every getter site and in the code window;
// returns the build data that describes exactly those bytes.
native::PhysicsBuildData write_capture_identity(ImageBuilder& b);
// The compiled eut2 record with this build data.
native::GameBuild eut2_build_with(native::PhysicsBuildData data);
// game-builds.json with one eut2 entry carrying this data.
void write_build_data_file(const std::filesystem::path& file, const native::PhysicsBuildData& data);

using MeshVertex = std::array<float, 3>;

struct MeshLayout {
  std::uint64_t address = 0;  // the 128-byte header
  std::uint64_t vertices = 0;
  std::uint64_t indices = 0;
  std::uint64_t hull = 0;  // convex only: the polygon records, then the vertices
};

// A triangle mesh; index flags bit 1 stores u16 indices, else u32.
MeshLayout write_triangle_mesh(ImageBuilder& b, std::span<const MeshVertex> vertices,
                               std::span<const std::array<std::uint32_t, 3>> triangles, std::uint8_t index_flags = 0);

// A convex hull: each polygon's vertex indices are stored one after another in the index bytes
// (polygon k starts where k - 1 ended). `edges` is E; with `edge_extra` bit 15 of the edge field
// is set and 4 E further bytes precede the indices.
MeshLayout write_convex_mesh(ImageBuilder& b, std::span<const MeshVertex> vertices,
                             const std::vector<std::vector<std::uint8_t>>& polygons, std::uint16_t edges = 0,
                             bool edge_extra = false);

}  // namespace drovara::testing

namespace drovara::testing {

// A pose as the game stores it: quaternion x, y, z, w, then position.
struct ScenePose {
  std::array<float, 4> rotation{0, 0, 0, 1};
  std::array<float, 3> position{};
};
std::vector<std::uint8_t> scene_pose_bytes(const ScenePose& pose);

// A 16-byte sector position of this world position at `at`.
void sector_position(ImageBuilder& b, std::uint64_t at, double x, double y, double z);

struct SceneSpec {
  std::array<double, 3> origin{};
  std::vector<std::uint32_t> filter_constants;
  std::uint64_t filter_function_rva = 0x1664C40;
  std::uint64_t filter_word = 0;
};
struct SceneLayout {
  std::uint64_t scene = 0;
  std::uint64_t origin = 0;
  std::uint64_t constants = 0;
};
// A scene with its origin object and filter block, and no actors yet.
SceneLayout physics_scene(ImageBuilder& b, const SceneSpec& spec);
// The scene's actor list.
std::uint64_t scene_actors(ImageBuilder& b, std::uint64_t scene, const std::vector<std::uint64_t>& actors);
// The physics singleton at its global with this scene list; returns the singleton.
std::uint64_t physics_singleton(ImageBuilder& b, const std::vector<std::uint64_t>& scenes,
                                std::optional<std::uint32_t> capacity = std::nullopt);
// The module's 16-entry actor flag offset table.
void actor_flag_table(ImageBuilder& b, const std::array<std::uint64_t, 16>& offsets = {});

struct ShapeSpec {
  std::uint32_t geometry_type = 3;       // 0 sphere, 2 capsule, 3 box, 4 convex, 5 triangle mesh
  std::array<float, 3> values{1, 1, 1};  // dimensions, or the mesh scale
  std::array<float, 4> scale_rotation{0, 0, 0, 1};
  std::uint64_t mesh = 0;
  ScenePose local;
  std::array<std::uint32_t, 4> filter_1{1, 2, 3, 4};
  std::array<std::uint32_t, 4> filter_2{5, 6, 7, 8};
  std::uint8_t shape_flags = 1;  // bit 0: collides
  bool external = false;         // geometry, pose, first filter and flag byte in the external block
};
// A shape object with its data inline or in an external block.
std::uint64_t scene_shape(ImageBuilder& b, const ShapeSpec& spec);

struct ActorSpec {
  std::uint16_t type = 7;   // 6 dynamic, 7 static
  ScenePose pose;           // static: the world pose; dynamic: the body world pose
  ScenePose body_to_actor;  // dynamic only
  bool linked_pose = false; // the pose lives behind the pose link
  std::vector<std::uint64_t> shapes;
  std::uint8_t flags = 0;          // the flag byte (inline, table entry 0)
  std::uint64_t scene_link = 0;    // dynamic: the scene's address (+16 is stored)
  std::uint32_t scene_state = 1u << 30;  // top bits of the word at +104: in a scene
};
// A rigid actor with its record (384 or 176 bytes).
std::uint64_t rigid_actor(ImageBuilder& b, const ActorSpec& spec);

// A physics body whose dynamic actor is `actor` (and the actor's back-link to it).
std::uint64_t physics_body(ImageBuilder& b, std::uint64_t actor);
// A physics unit of this class with bodies at +0x30, +0x478 and +0x1278.
std::uint64_t physics_unit(ImageBuilder& b, std::uint64_t unit_class, std::array<std::uint64_t, 3> bodies);
// A physics link (vehicle adapter) of this class to `unit`; the first link class holds it through a
// holder and carries its own position.
std::uint64_t physics_link(ImageBuilder& b, std::uint64_t link_class, std::uint64_t unit,
                           std::array<double, 3> position = {});
// A vehicle proxy (first) or trailer proxy at this world position with this link.
std::uint64_t physics_proxy(ImageBuilder& b, const native::GameBuild& build, bool first, std::array<double, 3> position,
                            std::uint64_t link, std::uint64_t back = 0);
// Chains proxies: each one's next is the following one.
void chain_proxies(ImageBuilder& b, const std::vector<std::uint64_t>& proxies);
// A traffic vehicle with its adapter's body and trailers each with an adapter body.
std::uint64_t physics_traffic_vehicle(ImageBuilder& b, const native::GameBuild& build, std::uint64_t body,
                                      const std::vector<std::uint64_t>& trailer_bodies);
// The traffic registry (global 1) with the traffic vehicle list and the vehicle proxy list.
std::uint64_t physics_registry(ImageBuilder& b, const std::vector<std::uint64_t>& vehicles,
                               const std::vector<std::uint64_t>& proxies);

// Fixture (b): one scene, one static actor with one box of half extents 3, 4, 12, empty registry
// lists and no dynamic actor.
struct BoxScene {
  native::PhysicsBuildData data;
  SceneLayout scene;
  std::uint64_t actor = 0, shape = 0;
};
BoxScene box_scene(ImageBuilder& b);

// The full synthetic scene: two scenes; static actors with a box, a sphere and a triangle mesh;
// a traffic vehicle and its trailer (their actors in scene one); a free dynamic actor with a
// capsule; the own rig (a truck proxy 1 m from the truck position and one trailer proxy).
struct FullScene {
  native::PhysicsBuildData data;
  SceneLayout one, two;
  std::uint64_t static_box = 0, static_mesh = 0, box = 0, sphere = 0, mesh_shape = 0;
  std::uint64_t traffic_actor = 0, traffic_trailer_actor = 0;
  std::uint64_t free_actor = 0, capsule = 0;
  std::uint64_t own_truck = 0, own_trailer = 0, own_truck_shape = 0, own_trailer_shape = 0;
  std::uint64_t registry = 0, own_proxy = 0, trailer_proxy = 0;
  std::array<double, 3> truck{};  // the telemetry position
};
FullScene full_scene(ImageBuilder& b);

}  // namespace drovara::testing
