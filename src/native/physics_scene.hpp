#pragma once
// The records a physics scene capture hands out and passes between its steps: scenes, obstacles,
// the own rig's shapes and the sets the ownership and own-rig readers produce.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace drovara::native::scene {

// One of the game's physics scenes.
struct PhysicsSceneEntry {
  std::vector<std::uint32_t> filter_constants;
  std::uint64_t scene_address = 0;
  std::uint64_t origin_address = 0;
  double origin_x = 0, origin_y = 0, origin_z = 0;  // world position of the scene's origin
  std::uint64_t filter_function = 0;  // relative to module base; 0 below it
  std::uint64_t filter_word = 0;
  bool filter_verified = false;
  friend bool operator==(const PhysicsSceneEntry&, const PhysicsSceneEntry&) = default;
};

// Equal lists: same length and pairwise equal fields, the origin compared as numbers (a NaN
// equals nothing).
bool same_scene_list(const std::vector<PhysicsSceneEntry>& a, const std::vector<PhysicsSceneEntry>& b);

// A rotation quaternion (x, y, z, w) and a position.
struct NativePose {
  std::array<double, 4> rotation{0, 0, 0, 1};
  std::array<double, 3> position{};
  friend bool operator==(const NativePose&, const NativePose&) = default;
};

struct ShapeFilter {
  std::array<std::uint32_t, 4> filter_1{};
  std::array<std::uint32_t, 4> filter_2{};
  std::uint8_t shape_flags = 0;
  friend bool operator==(const ShapeFilter&, const ShapeFilter&) = default;
};

// A dynamic actor that moved during the capture: where it was first seen (world position) and
// the tolerances the collision side applies.
struct SceneMotion {
  double x = 0, y = 0, z = 0;
  double position_tolerance = 0.005;
  double rotation_tolerance = 0.002;
  friend bool operator==(const SceneMotion&, const SceneMotion&) = default;
};

// One collision shape of one actor.
struct SceneObstacle {
  std::optional<SceneMotion> motion;
  std::string id;          // "<actor hex>/<shape hex>"
  std::uint8_t kind = 0;   // 0 sphere, 1 capsule, 2 box, 3 triangles
  bool convex = false;     // triangles from a convex mesh
  std::array<double, 4> rotation{0, 0, 0, 1};
  std::vector<std::array<double, 9>> triangles;  // world corners
  std::array<double, 3> position{};
  std::array<double, 3> dims{};
  std::uint64_t actor = 0;
  std::uint64_t shape = 0;
  std::uint64_t scene = 0;
  std::array<double, 3> bounds_min{};
  std::array<double, 3> bounds_max{};
  ShapeFilter filter;
  std::uint16_t actor_type = 0;  // 6 dynamic, 7 static
  bool flag_a = true;
  bool flag_b = true;
  std::uint8_t actor_flags = 0;
  friend bool operator==(const SceneObstacle&, const SceneObstacle&) = default;
};

// One collision shape of the player's own rig.
struct OwnRigShape {
  std::array<std::uint32_t, 4> filter_1{};
  std::array<std::uint32_t, 4> filter_2{};
  std::uint64_t actor = 0;
  std::uint64_t shape = 0;
  std::uint64_t scene = 0;
  std::uint16_t actor_type = 0;
  std::uint8_t actor_flags = 0;
  std::uint8_t shape_flags = 0;
  friend bool operator==(const OwnRigShape&, const OwnRigShape&) = default;
};

// Physics actors that belong to other vehicles.
struct SceneOwnership {
  std::set<std::uint64_t> actors;
  bool complete = false;  // every ownership chain was followed to its end
};

// The own rig's dynamic actors, sorted, without duplicates.
struct OwnRigIdentity {
  std::vector<std::uint64_t> actors;
};

// Converted world-space triangles of mesh shapes, kept across captures like the mesh cache.
struct WorldTriangleEntry {
  std::vector<std::array<double, 9>> triangles;
  std::array<double, 3> bounds_min{};
  std::array<double, 3> bounds_max{};
  bool convex = false;
};
using WorldTriangleCache = std::map<std::vector<std::uint8_t>, WorldTriangleEntry>;  // keyed by the inputs' bytes

// What the scene walk leaves for the later steps of a capture.
struct SceneWalk {
  std::set<std::uint64_t> dynamic_actors;
  std::map<std::uint64_t, std::uint64_t> actor_scene;  // every actor met -> its scene
  struct PoseSnapshot {
    std::array<std::uint8_t, 28> pose{};  // the body world pose as first read
    std::array<double, 3> origin{};       // its scene's origin
  };
  std::map<std::uint64_t, PoseSnapshot> poses;  // dynamic actors read
};

}  // namespace drovara::native::scene
