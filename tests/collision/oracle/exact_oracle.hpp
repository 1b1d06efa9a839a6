#pragma once
// Exact answers for checking the collision kernels: every predicate here is evaluated without
// rounding on the given double coordinates (CGAL's exact predicates and rationals), so a kernel's
// tolerance can be judged against the true answer. No CGAL type appears in this header.

#include <memory>
#include <vector>

#include "collision/math/geometry.hpp"

namespace drovara::collision::oracle {

using math::Triangle;
using math::Vec3;

// The convex hull of a point set that spans a volume (a box, a swept box, a convex polyhedron).
class ExactConvexHull {
 public:
  explicit ExactConvexHull(const std::vector<Vec3>& points);
  ~ExactConvexHull();
  ExactConvexHull(ExactConvexHull&&) noexcept;
  ExactConvexHull& operator=(ExactConvexHull&&) noexcept;

  // Inside or on the boundary.
  bool contains(Vec3 q) const;
  // Whether the closed triangle shares at least one point with the closed hull.
  bool touches(const Triangle& t) const;
  // The boundary as triangles, each wound counter-clockwise seen from outside.
  std::vector<Triangle> facets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sign (-1, 0, +1) of ((b - a) x (c - a)) . (q - a): which side of the triangle's plane q lies on.
int exact_plane_side(const Triangle& plane, Vec3 q);

// Whether q lies at least `distance` from the triangle's plane on the side `side` (+1 or -1),
// that is, side * n.(q - a) >= distance * |n| for the normal n = (b - a) x (c - a).
bool exact_clearance_at_least(const Triangle& plane, Vec3 q, int side, double distance);

// Whether q lies within distance r of the segment [s0, s1] (inside or on).
bool exact_within_of_segment(Vec3 q, Vec3 s0, Vec3 s1, double r);

// Whether two closed triangles share a point.
bool exact_triangles_intersect(const Triangle& t, const Triangle& u);

}  // namespace drovara::collision::oracle
