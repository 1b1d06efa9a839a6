/*
 * Converts a native physics scene capture into the collision side's own snapshot, so later stages
 * need none of the native types. Each obstacle goes through one conversion that picks its geometry
 * by shape kind and then copies the bounds, flags and filter data shared by the kinds. Own-rig
 * shapes and per-scene filter facts are copied beside them. Nothing is filtered out or judged
 * here: a partial capture keeps its status, its messages and whatever obstacles it holds.
 */
#include "collision/capture/scene_snapshot.hpp"

#include <cmath>

#include "native/physics_capture.hpp"
#include "util/json.hpp"

namespace drovara::collision::capture {

namespace {

math::Vec3 vec_of(const std::array<double, 3>& v) { return {v[0], v[1], v[2]}; }

// The native rotation is already (x, y, z, w), the collision shapes' own order.
math::CollisionPose pose_of(const native::scene::SceneObstacle& o) {
  return {o.rotation[0], o.rotation[1], o.rotation[2], o.rotation[3], vec_of(o.position)};
}

// Builds a compact array of shape reference, six bounds (minimum first), triangle count and actor
// type. A mesh of 12 triangles on a static actor ends in 12,7. A change in any of these parts
// changes the text, and so does reordering them.
std::string mesh_source_descriptor(const native::scene::SceneObstacle& o) {
  util::Json bounds = util::Json::array();
  for (const double v : o.bounds_min) bounds.push_back(util::json_number(v));
  for (const double v : o.bounds_max) bounds.push_back(util::json_number(v));
  util::Json descriptor = util::Json::array();
  descriptor.push_back(o.shape);
  descriptor.push_back(std::move(bounds));
  descriptor.push_back(o.triangles.size());
  descriptor.push_back(o.actor_type);
  return util::dump_compact(descriptor);
}

SceneObstacleEntry obstacle_entry(const native::scene::SceneObstacle& o) {
  SceneObstacleEntry e;
  static constexpr const char* kKinds[] = {"sphere", "capsule", "box", "triangles"};
  // The bound check keeps an unlisted kind from indexing past the table. Such an obstacle gets an
  // empty kind name and no geometry from the switch, but still carries its world bounds and flags.
  e.shape_kind = o.kind < 4 ? kKinds[o.kind] : "";
  // The meaning of dims depends on the kind: a sphere uses dims[0] as radius, a capsule adds
  // dims[1] as half height, and a box takes all three as half extents. So {1, 0.5, 2} is a box 2
  // by 1 by 4.
  switch (o.kind) {
    case 0:
      e.pose = pose_of(o);
      e.radius = o.dims[0];
      break;
    case 1:
      e.pose = pose_of(o);
      e.radius = o.dims[0];
      e.half_height = o.dims[1];
      break;
    case 2:
      e.pose = pose_of(o);
      e.half_extents = vec_of(o.dims);
      break;
    case 3: {
      std::vector<math::Triangle> triangles;
      triangles.reserve(o.triangles.size());
      // Nine consecutive numbers make three vertices. The pose stays unset for this kind, so
      // readers must check it before use.
      for (const auto& t : o.triangles) triangles.push_back({{t[0], t[1], t[2]}, {t[3], t[4], t[5]}, {t[6], t[7], t[8]}});
      e.triangles = std::move(triangles);
      e.source_descriptor = mesh_source_descriptor(o);
      e.shape_class = o.convex ? kShapeClassConvex : kShapeClassMesh;
      break;
    }
    default: break;
  }
  e.world_bounds = math::Aabb{vec_of(o.bounds_min), vec_of(o.bounds_max)};
  if (o.motion) {
    e.motion_uncertainty =
        MotionUncertainty{{o.motion->x, o.motion->y, o.motion->z}, o.motion->position_tolerance, o.motion->rotation_tolerance};
  }
  e.identity = o.id;
  e.actor_kind = o.actor_type;
  e.verified = o.flag_a ? 1 : 0;
  e.participates = o.flag_b ? 1 : 0;
  e.actor_reference = o.actor;
  e.shape_flags = o.filter.shape_flags;
  e.simulation_flags = o.actor_flags;
  e.filter_words = o.filter.filter_1;
  e.group_words = o.filter.filter_2;
  e.source_value = o.shape;
  e.scene_reference = o.scene;
  return e;
}

}  // namespace

SceneSnapshot scene_snapshot(const native::scene::PhysicsSceneCapture& capture) {
  SceneSnapshot s;
  s.game_id = capture.game_id;
  s.game_process_id = capture.game_process_id;
  s.session_id = capture.session_id;
  s.status = capture.status;
  s.obstacles.reserve(capture.obstacles.size());
  for (const auto& o : capture.obstacles) s.obstacles.push_back(obstacle_entry(o));
  s.own_shapes.reserve(capture.own_shapes.size());
  for (const auto& own : capture.own_shapes) {
    // Filled by position, so the order must match the fields of OwnShapeRecord. Swapping the two
    // filter arrays, or two of the 64-bit references, would still compile.
    s.own_shapes.push_back(
        {own.filter_1, own.filter_2, own.actor, own.shape, own.scene, own.actor_type, own.actor_flags, own.shape_flags});
  }
  // One support item per physics scene: its filter function and pair table decide which of its
  // shapes collide with the own rig's (the scene assembly reads them).
  s.support_items.reserve(capture.scenes.size());
  for (const auto& scene : capture.scenes) {
    // The generic fields take scene facts here: actor_reference holds the scene address, class_tag
    // the filter function, kinematic the verified flag and pair_words the filter constants. The
    // cast is needed because braces refuse the narrowing from int.
    s.support_items.push_back({scene.scene_address, scene.filter_function,
                               static_cast<std::uint8_t>(scene.filter_verified ? 1 : 0), scene.filter_constants});
  }
  s.reasons = capture.messages;
  s.own_rig_status = capture.verification;
  s.observed_at = capture.capture_time;
  s.scene_count = capture.scene_count;
  s.coverage_verified = capture.complete;
  return s;
}

}  // namespace drovara::collision::capture
