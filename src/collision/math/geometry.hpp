#pragma once
// The geometric vocabulary of the collision guard: points, boxes, poses, triangles, obstacle
// shapes and the swept box of a rig unit, with the one error type of every geometry kernel.
// World metres, y up. All operations are pure and need no lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace drovara::collision::math {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Written out in one fixed order so results do not depend on the optimiser.
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(double s, Vec3 v) { return {s * v.x, s * v.y, s * v.z}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double component(Vec3 v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
bool is_finite(Vec3 v);

// Two boxes overlap when on every axis each min is at most the other's max plus this, metres.
inline constexpr double kAabbOverlapTolerance = 1e-8;

struct Aabb {
  Vec3 min;
  Vec3 max;
  friend bool operator==(const Aabb&, const Aabb&) = default;
};
bool overlaps(const Aabb& a, const Aabb& b);

// Quaternion x, y, z, w, then the position: the game's order for collision shapes.
struct CollisionPose {
  double qx = 0;
  double qy = 0;
  double qz = 0;
  double qw = 1;
  Vec3 position;
};

// A validated pose: the columns of the rotation (local axes in world coordinates).
struct LocalFrame {
  Vec3 p;
  Vec3 ax;
  Vec3 ay;
  Vec3 az;
  Vec3 to_world(Vec3 local) const;
  Vec3 to_local(Vec3 world) const;
};

// Winding carries no meaning; the normal, where needed, is (b - a) x (c - a).
struct Triangle {
  Vec3 a;
  Vec3 b;
  Vec3 c;
  friend bool operator==(const Triangle&, const Triangle&) = default;
};

struct BoxShape {
  CollisionPose pose;
  double hx = 0;
  double hy = 0;
  double hz = 0;
};
struct SphereShape {
  CollisionPose pose;  // the rotation only orients the triangulation
  double r = 0;
};
// Points within r of the segment from local (-h, 0, 0) to (+h, 0, 0).
struct CapsuleShape {
  CollisionPose pose;
  double r = 0;
  double h = 0;
};
// World-space triangles; `convex` says they bound a convex body.
struct TrianglesShape {
  bool convex = false;
  std::vector<Triangle> triangles;
};
// Variant order is the kind number: box 0, sphere 1, capsule 2, triangles 3.
using CollisionShape = std::variant<BoxShape, SphereShape, CapsuleShape, TrianglesShape>;

// An oriented box moving linearly over one sweep step: centred at c + t*d for t in [0, 1].
// a0 lateral, a1 up, a2 longitudinal.
struct SweptBox {
  Vec3 c;
  Vec3 a0;
  Vec3 a1;
  Vec3 a2;
  double e0 = 0;
  double e1 = 0;
  double e2 = 0;
  Vec3 d;
};

enum class GeometryErrorKind : std::uint8_t {
  NonfiniteGeometry,
  DegenerateRigDirection,
  InvalidBodyRotation,
  InvalidCollisionRotation,
  InvalidOrientedBox,
  DegenerateTriangle,
  DegenerateCollisionFace,
  InvalidTriangleMeshBudget,
  InvalidBoxDimensions,
  InvalidRoundedShapeDimensions,
  UnsupportedCollisionShape,
};

struct GeometryError {
  GeometryErrorKind kind = GeometryErrorKind::NonfiniteGeometry;
  std::string shape_kind;  // the scene's kind text, for UnsupportedCollisionShape only
  friend bool operator==(const GeometryError&, const GeometryError&) = default;
};

template <class T>
using GeometryResult = util::Result<T, GeometryError>;

inline util::Unexpected<GeometryError> geometry_error(GeometryErrorKind kind) {
  return {GeometryError{kind, {}}};
}

std::string describe_geometry_error(const GeometryError& error);

// The pose as a frame; the quaternion may be off unit length by at most 0.002.
GeometryResult<LocalFrame> local_frame(const CollisionPose& pose);

// Whether the point lies inside or on the shape.
GeometryResult<bool> shape_contains_point(const CollisionShape& shape, Vec3 point);

}  // namespace drovara::collision::math
