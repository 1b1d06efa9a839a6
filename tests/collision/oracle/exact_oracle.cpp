/*
 * Answers questions about points, triangles and convex hulls without rounding, by two routes. Hull
 * membership and triangle intersection use CGAL predicates on points copied from doubles, while
 * plane side, clearance and segment distance are worked out in rationals. A hull is kept as facet
 * corner triples plus one interior point, and that point, not the winding of the facets, says
 * which side is inside. The constructor therefore refuses a hull whose interior point falls in a
 * facet's plane.
 */
#include "collision/oracle/exact_oracle.hpp"

// The only file that compiles CGAL: it is slow to build.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Exact_rational.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/convex_hull_3.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace drovara::collision::oracle {

namespace {

// Inexact constructions, but every point below is built straight from a double, so each
// predicate on them is exact.
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = K::Point_3;
using Q = CGAL::Exact_rational;

Point point(Vec3 v) { return {v.x, v.y, v.z}; }

struct QVec {
  Q x, y, z;
};
// Every finite double is a rational number, so this conversion loses nothing and the differences
// and products built on it stay exact.
QVec exact(Vec3 v) { return {Q(v.x), Q(v.y), Q(v.z)}; }
QVec operator-(const QVec& a, const QVec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Q dot(const QVec& a, const QVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
QVec cross(const QVec& a, const QVec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}


}  // namespace

struct ExactConvexHull::Impl {
  std::vector<std::array<Point, 3>> facets;
  Point interior;
};

ExactConvexHull::ExactConvexHull(const std::vector<Vec3>& points) : impl_(std::make_unique<Impl>()) {
  std::vector<Point> pts;
  for (const Vec3& v : points) pts.push_back(point(v));
  CGAL::Surface_mesh<Point> mesh;
  CGAL::convex_hull_3(pts.begin(), pts.end(), mesh);
  double sx = 0, sy = 0, sz = 0;
  for (auto v : mesh.vertices()) {
    sx += mesh.point(v).x();
    sy += mesh.point(v).y();
    sz += mesh.point(v).z();
  }
  const double count = static_cast<double>(mesh.number_of_vertices());
  // The mean is rounded, unlike the hull's vertices. That does no harm as long as it stays off
  // every facet plane, because only its side is used.
  impl_->interior = Point(sx / count, sy / count, sz / count);
  for (auto f : mesh.faces()) {
    std::array<Point, 3> tri;
    std::size_t i = 0;
    for (auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) {
      // Only three corners are stored but all are counted, so a larger face cannot overrun the
      // array and is caught by the check below.
      if (i < 3) tri[i] = mesh.point(v);
      ++i;
    }
    if (i != 3) throw std::logic_error("convex hull facet is not a triangle");
    // The hull must span a volume, so its mean vertex lies strictly inside every facet.
    if (CGAL::orientation(tri[0], tri[1], tri[2], impl_->interior) == CGAL::COPLANAR) {
      throw std::logic_error("flat convex hull");
    }
    impl_->facets.push_back(tri);
  }
}

// The destructor and moves are defined here because unique_ptr needs the complete Impl to delete
// it. A moved-from hull has no Impl and must not be queried.
ExactConvexHull::~ExactConvexHull() = default;
ExactConvexHull::ExactConvexHull(ExactConvexHull&&) noexcept = default;
ExactConvexHull& ExactConvexHull::operator=(ExactConvexHull&&) noexcept = default;

bool ExactConvexHull::contains(Vec3 q) const {
  const Point p = point(q);
  for (const auto& f : impl_->facets) {
    const CGAL::Orientation side = CGAL::orientation(f[0], f[1], f[2], p);
    // A point in a facet's plane is not rejected by that facet, which makes the hull closed. The
    // other facets still decide whether it lies beyond the edges.
    if (side != CGAL::COPLANAR && side != CGAL::orientation(f[0], f[1], f[2], impl_->interior)) return false;
  }
  return true;
}

bool ExactConvexHull::touches(const Triangle& t) const {
  // A triangle meets a convex body when a vertex lies inside it or the triangle crosses its
  // boundary.
  if (contains(t.a) || contains(t.b) || contains(t.c)) return true;
  const K::Triangle_3 tri(point(t.a), point(t.b), point(t.c));
  return std::any_of(impl_->facets.begin(), impl_->facets.end(), [&](const auto& f) {
    return CGAL::do_intersect(tri, K::Triangle_3(f[0], f[1], f[2]));
  });
}

std::vector<Triangle> ExactConvexHull::facets() const {
  std::vector<Triangle> out;
  auto vec = [](const Point& p) { return Vec3{p.x(), p.y(), p.z()}; };
  for (const auto& f : impl_->facets) {
    Triangle t{vec(f[0]), vec(f[1]), vec(f[2])};
    // A positive side means the normal points at the interior, so swapping two corners turns it
    // outward.
    if (exact_plane_side(t, vec(impl_->interior)) > 0) std::swap(t.b, t.c);
    out.push_back(t);
  }
  return out;
}

int exact_plane_side(const Triangle& plane, Vec3 q) {
  const QVec a = exact(plane.a);
  const Q s = dot(cross(exact(plane.b) - a, exact(plane.c) - a), exact(q) - a);
  return CGAL::sign(s);
}

bool exact_clearance_at_least(const Triangle& plane, Vec3 q, int side, double distance) {
  const QVec a = exact(plane.a);
  const QVec n = cross(exact(plane.b) - a, exact(plane.c) - a);
  const Q s = Q(side) * dot(n, exact(q) - a);
  const Q d(distance);
  // Comparing squares avoids an inexact root, but squaring loses the sign. For distance -1 and |n|
  // = 2, s = -1 passes because 1 <= 4, while s = -3 fails because 9 > 4.
  if (d <= 0) return s >= 0 || s * s <= d * d * dot(n, n);
  return s >= 0 && s * s >= d * d * dot(n, n);
}

bool exact_within_of_segment(Vec3 q, Vec3 s0, Vec3 s1, double r) {
  const QVec a = exact(s0), qq = exact(q);
  const QVec ab = exact(s1) - a;
  const QVec aq = qq - a;
  const Q len2 = dot(ab, ab);
  // A segment of zero length has no direction to divide by, so its start is taken as the closest
  // point. Otherwise the clamp keeps t on the segment: for q = (3, 4, 0) and a segment from the
  // origin to (2, 0, 0), t = 6/4 becomes 1 and the squared distance is 1 + 16 = 17.
  Q t = len2 == 0 ? Q(0) : dot(aq, ab) / len2;
  t = std::clamp(t, Q(0), Q(1));
  const QVec closest{a.x + t * ab.x, a.y + t * ab.y, a.z + t * ab.z};
  const QVec off = qq - closest;
  return dot(off, off) <= Q(r) * Q(r);
}

bool exact_triangles_intersect(const Triangle& t, const Triangle& u) {
  return CGAL::do_intersect(K::Triangle_3(point(t.a), point(t.b), point(t.c)),
                            K::Triangle_3(point(u.a), point(u.b), point(u.c)));
}

}  // namespace drovara::collision::oracle
