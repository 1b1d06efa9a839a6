#pragma once
// The collision side's copy of one physics scene capture: every obstacle as a scene obstacle
// entry the shapes and the scan read, the own rig's shapes and the scene's facts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collision/math/geometry.hpp"

namespace drovara::native::scene {
struct PhysicsSceneCapture;
}

namespace drovara::collision::capture {

// A moving obstacle: where it was first seen and how far it may have moved since.
struct MotionUncertainty {
  math::Vec3 pivot;
  double translation_m = 0;
  double rotation_rad = 0;
};

inline constexpr std::uint8_t kShapeClassMesh = 0;
inline constexpr std::uint8_t kShapeClassConvex = 1;
inline constexpr std::uint8_t kShapeClassUnknown = 255;

struct SceneObstacleEntry {
  std::optional<math::CollisionPose> pose;
  std::optional<math::Vec3> half_extents;
  std::optional<double> radius;
  std::optional<double> half_height;
  std::optional<math::Aabb> world_bounds;
  std::optional<MotionUncertainty> motion_uncertainty;
  std::string identity;    // unique within a scene
  std::string shape_kind;  // "box", "sphere", "capsule", "triangles"
  std::optional<std::vector<math::Triangle>> triangles;
  std::optional<std::string> model_name;
  std::optional<std::uint32_t> actor_kind;  // 6 dynamic, 7 static
  // Where the shape data came from, as compact JSON text: equal descriptors, equal texts.
  std::optional<std::string> source_descriptor;
  std::uint8_t verified = 0;
  std::uint8_t participates = 0;
  std::uint8_t excluded_from_support = 0;
  std::uint8_t shape_class = kShapeClassUnknown;  // 0 mesh, 1 convex, 2 box, 3 sphere, 4 capsule
  // Read only by the scene assembly.
  std::optional<std::uint64_t> actor_reference;
  std::optional<std::uint32_t> shape_flags;
  std::optional<std::uint32_t> simulation_flags;
  std::optional<std::array<std::uint32_t, 4>> filter_words;
  std::optional<std::array<std::uint32_t, 4>> group_words;
  std::optional<std::uint64_t> source_value;
  std::optional<std::uint64_t> scene_reference;
};

// One shape of the player's own rig, its narrow codes widened.
struct OwnShapeRecord {
  std::array<std::uint32_t, 4> filter_1{};
  std::array<std::uint32_t, 4> filter_2{};
  std::uint64_t actor_reference = 0;
  std::uint64_t shape_reference = 0;
  std::uint64_t scene_reference = 0;
  std::uint32_t actor_kind = 0;
  std::uint32_t actor_flags = 0;
  std::uint32_t shape_flags = 0;
};

struct SupportItem {
  std::uint64_t actor_reference = 0;
  std::uint64_t class_tag = 0;
  std::uint8_t kinematic = 0;
  std::vector<std::uint32_t> pair_words;
};

struct SceneSnapshot {
  std::string game_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::string status = "unavailable";  // "available", "partial"
  std::vector<SceneObstacleEntry> obstacles;
  std::vector<OwnShapeRecord> own_shapes;
  std::vector<SupportItem> support_items;
  std::vector<std::string> reasons;
  std::string own_rig_status;
  double observed_at = 0;  // s, loop clock
  std::uint64_t scene_count = 0;
  bool coverage_verified = false;
};

SceneSnapshot scene_snapshot(const native::scene::PhysicsSceneCapture& capture);

}  // namespace drovara::collision::capture
