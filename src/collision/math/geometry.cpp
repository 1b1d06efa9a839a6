/*
 * Turns collision poses into orthonormal frames and answers whether a point lies in a shape.
 * Boxes, spheres and capsules are tested in their own local frame, so a bad pose comes back as an
 * error, while convex triangle lists are tested directly in the coordinates of their vertices. Box
 * overlap and error texts stand apart from that path.
 */
#include "collision/math/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace drovara::collision::math {

bool is_finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The boxes must meet on all three axes; a gap up to the tolerance still counts as overlap.
bool overlaps(const Aabb& a, const Aabb& b) {
  constexpr double tol = kAabbOverlapTolerance;
  return a.min.x <= b.max.x + tol && b.min.x <= a.max.x + tol &&  //
         a.min.y <= b.max.y + tol && b.min.y <= a.max.y + tol &&  //
         a.min.z <= b.max.z + tol && b.min.z <= a.max.z + tol;
}

Vec3 LocalFrame::to_world(Vec3 l) const { return p + l.x * ax + l.y * ay + l.z * az; }

// The dot products undo to_world only for unit axes at right angles, which is what local_frame
// produces.
Vec3 LocalFrame::to_local(Vec3 q) const {
  const Vec3 r = q - p;
  return {dot(r, ax), dot(r, ay), dot(r, az)};
}

std::string describe_geometry_error(const GeometryError& error) {
  switch (error.kind) {
    case GeometryErrorKind::NonfiniteGeometry: return "nonfinite geometry";
    case GeometryErrorKind::DegenerateRigDirection: return "degenerate rig direction";
    case GeometryErrorKind::InvalidBodyRotation: return "invalid body rotation";
    case GeometryErrorKind::InvalidCollisionRotation: return "invalid collision rotation";
    case GeometryErrorKind::InvalidOrientedBox: return "invalid oriented box";
    case GeometryErrorKind::DegenerateTriangle: return "degenerate triangle";
    case GeometryErrorKind::DegenerateCollisionFace: return "degenerate collision face";
    case GeometryErrorKind::InvalidTriangleMeshBudget: return "invalid triangle mesh budget";
    case GeometryErrorKind::InvalidBoxDimensions: return "invalid box dimensions";
    case GeometryErrorKind::InvalidRoundedShapeDimensions: return "invalid rounded shape dimensions";
    case GeometryErrorKind::UnsupportedCollisionShape: return "unsupported collision shape: " + error.shape_kind;
  }
  // Reached only by a kind value outside the cases above.
  return "nonfinite geometry";
}

GeometryResult<LocalFrame> local_frame(const CollisionPose& pose) {
  // This must come before the length test: with a NaN length that comparison would be false and
  // the pose would pass.
  if (!std::isfinite(pose.qx) || !std::isfinite(pose.qy) || !std::isfinite(pose.qz) || !std::isfinite(pose.qw) ||
      !is_finite(pose.position)) {
    return geometry_error(GeometryErrorKind::NonfiniteGeometry);
  }
  const double l = std::sqrt(pose.qx * pose.qx + pose.qy * pose.qy + pose.qz * pose.qz + pose.qw * pose.qw);
  // The game's quaternions drift a little from unit length; anything further is corrupt.
  if (std::abs(l - 1.0) > 0.002) return geometry_error(GeometryErrorKind::InvalidCollisionRotation);
  // A length of 1.001 is accepted and divided out here, while 1.003 was refused above. Without the
  // division the axes would not be of unit length.
  const double x = pose.qx / l;
  const double y = pose.qy / l;
  const double z = pose.qz / l;
  const double w = pose.qw / l;
  LocalFrame f;
  f.p = pose.position;
  // The axes are the columns of the rotation matrix. A quarter turn about y (y = w = 0.7071) gives
  // ax = (0, 0, -1) and az = (1, 0, 0).
  f.ax = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)};
  f.ay = {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)};
  f.az = {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)};
  return f;
}

namespace {

// Needs a non-empty list, since the centroid divides by the vertex count. The mean of the vertices
// of a convex body lies within it, so it marks the inner side of each face and the winding of the
// triangles does not matter.
bool convex_list_contains(const std::vector<Triangle>& triangles, Vec3 q) {
  Vec3 sum;
  for (const Triangle& t : triangles) sum = sum + t.a + t.b + t.c;
  const double count = 3.0 * static_cast<double>(triangles.size());
  const Vec3 m{sum.x / count, sum.y / count, sum.z / count};
  for (const Triangle& t : triangles) {
    const Vec3 k = cross(t.b - t.a, t.c - t.a);
    // The point and the centroid on opposite sides of this face's plane.
    if (dot(k, q - t.a) * dot(k, m - t.a) < -1e-8) return false;
  }
  return true;
}

const CollisionPose* pose_of(const CollisionShape& shape) {
  if (const auto* box = std::get_if<BoxShape>(&shape)) return &box->pose;
  if (const auto* sphere = std::get_if<SphereShape>(&shape)) return &sphere->pose;
  if (const auto* capsule = std::get_if<CapsuleShape>(&shape)) return &capsule->pose;
  return nullptr;
}

}  // namespace

GeometryResult<bool> shape_contains_point(const CollisionShape& shape, Vec3 q) {
  if (!is_finite(q)) return geometry_error(GeometryErrorKind::NonfiniteGeometry);
  if (const auto* tri = std::get_if<TrianglesShape>(&shape)) {
    // An open mesh encloses no volume, so it contains no point; this is an answer and not an
    // error.
    if (!tri->convex || tri->triangles.empty()) return false;
    return convex_list_contains(tri->triangles, q);
  }
  // pose_of returns null only for triangle lists, which have returned by now, so the dereference
  // holds.
  auto frame = local_frame(*pose_of(shape));
  if (!frame) return util::unexpected(frame.error());
  const Vec3 l = frame->to_local(q);
  if (const auto* box = std::get_if<BoxShape>(&shape)) {
    return std::abs(l.x) <= box->hx && std::abs(l.y) <= box->hy && std::abs(l.z) <= box->hz;
  }
  if (const auto* sphere = std::get_if<SphereShape>(&shape)) {
    return l.x * l.x + l.y * l.y + l.z * l.z <= sphere->r * sphere->r;
  }
  const auto& capsule = std::get<CapsuleShape>(shape);
  // The negated test also refuses NaN, and std::clamp needs its lower bound not to exceed the
  // upper one.
  if (!(capsule.h >= 0)) return geometry_error(GeometryErrorKind::InvalidRoundedShapeDimensions);
  // The capsule's axis runs along local x from -h to h, and s is the distance past its nearer end.
  // With h = 2, x = 2.5 gives 0.5 and x = 1 gives 0, leaving a plain cylinder test.
  const double s = l.x - std::clamp(l.x, -capsule.h, capsule.h);
  return l.y * l.y + l.z * l.z + s * s <= capsule.r * capsule.r;
}

}  // namespace drovara::collision::math
