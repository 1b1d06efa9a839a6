#pragma once
// Collision shapes as world-space triangles. Spheres and capsules come from one process-wide
// tessellation whose faces lie on or outside the true surface, so it errs towards contact.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "collision/math/geometry.hpp"

namespace drovara::collision::math {

// Bounds of a triangle list handed in as a `TrianglesShape`.
inline constexpr std::size_t kMaxShapeTriangles = 400000;

// A twice subdivided icosahedron: 162 vertices, 320 triangles wound counter-clockwise seen from
// outside, scaled so the nearest face plane lies at distance 1 from the origin.
struct SphereTemplate {
  std::vector<Vec3> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};

using MidpointMap = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>;

// The index of the normalised midpoint of edge (a, b), appended to `vertices` the first time the
// edge is asked for in this round.
std::uint32_t sphere_template_midpoint(std::vector<Vec3>& vertices, MidpointMap& midpoints, std::uint32_t a,
                                       std::uint32_t b);
SphereTemplate build_sphere_template();

// Builds its template on the first get() and keeps it; a thread arriving during the build waits
// for it, later readers take the finished template without a lock.
class SphereTemplateOnce {
 public:
  using Builder = SphereTemplate (*)();
  explicit SphereTemplateOnce(Builder build = build_sphere_template) : build_(build) {}
  const SphereTemplate& get();

 private:
  Builder build_;
  std::once_flag once_;
  std::optional<SphereTemplate> value_;
};

// The process-wide template (built by whichever thread first needs it).
const SphereTemplate& sphere_template();

GeometryResult<std::vector<Triangle>> shape_triangles(const CollisionShape& shape);
// A sphere is a capsule of half height 0.
GeometryResult<std::vector<Triangle>> rounded_shape_triangles(const CollisionPose& pose, double radius,
                                                              double half_height);

}  // namespace drovara::collision::math
