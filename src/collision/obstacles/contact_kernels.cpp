/*
 * Works out when a box moving in a straight line meets a triangle, and whether that triangle can
 * pass as ground. The contact test narrows one time interval axis by axis, and the rotation
 * refinement reruns it over a chain of short sub-boxes. The slope and floor tests accept a normal
 * of whatever length, since they compare squares. No state is kept here: the memo, cursor, sub-box
 * cache and key sets belong to the caller, who has to keep them in step with the boxes passed in.
 */
#include "collision/obstacles/contact_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

namespace drovara::collision::obstacles {

namespace {

using math::cross;
using math::dot;
using math::GeometryErrorKind;

// Compared with squared lengths, so a cross product shorter than 1e-8 counts as having no
// direction.
constexpr double kMinAxisSquared = 1e-16;
constexpr double kStillSpeed = 1e-12;
constexpr double kStillSeparation = 1e-9;
constexpr double kTimeOverlapSlack = 1e-10;
constexpr double kUnitAxisTolerance = 1e-5;
// A squared cosine: the normal may lean about 22.8 degrees from the box's up axis before the
// triangle stops counting as level.
constexpr double kLevelCos2 = 0.85;
constexpr double kMaxFloorAllowanceM = 0.22;
constexpr double kSubBoxChordM = 0.005;

double norm2(Vec3 v) { return dot(v, v); }

// Narrows [entry, exit] by one axis; false when the axis separates the box from the triangle.
bool narrow_on_axis(Vec3 a, const Triangle& tri, const SweptBox& box, double& entry, double& exit) {
  // The axis need not have unit length: distances and speed scale alike, so the factor cancels in
  // the divisions below.
  const double d0 = dot(a, tri.a - box.c);
  const double d1 = dot(a, tri.b - box.c);
  const double d2 = dot(a, tri.c - box.c);
  const double lo = std::min({d0, d1, d2});
  const double hi = std::max({d0, d1, d2});
  const double r = box.e0 * std::abs(dot(a, box.a0)) + box.e1 * std::abs(dot(a, box.a1)) +
                   box.e2 * std::abs(dot(a, box.a2));
  const double s = dot(a, box.d);
  const double lower = lo - r;
  const double upper = hi + r;
  // Without relative motion along this axis the division would blow up, and time cannot change the
  // answer: overlap now means overlap throughout, so the interval stays as it is.
  if (std::abs(s) < kStillSpeed) return !(lower > kStillSeparation || upper < -kStillSeparation);
  // With lower 2, upper 4 and s 8, the axis overlaps from 0.25 to 0.5. With s -8 it gives -0.5 to
  // -0.25, a contact already past, and the exit falls below the entry of 0.
  const double enter = (s > 0 ? lower : upper) / s;
  const double leave = (s > 0 ? upper : lower) / s;
  entry = std::max(entry, enter);
  exit = std::min(exit, leave);
  // The slack keeps a grazing contact, whose entry and exit coincide, from being lost to rounding.
  return !(exit + kTimeOverlapSlack < entry);
}

bool finite_triangle(const Triangle& t) { return math::is_finite(t.a) && math::is_finite(t.b) && math::is_finite(t.c); }

Vec3 lerp(Vec3 a, Vec3 b, double g) { return a + g * (b - a); }

}  // namespace

math::GeometryResult<bool> validate_swept_box(const SweptBox& box) {
  if (!math::is_finite(box.c) || !math::is_finite(box.a0) || !math::is_finite(box.a1) || !math::is_finite(box.a2) ||
      !math::is_finite(box.d) || !std::isfinite(box.e0) || !std::isfinite(box.e1) || !std::isfinite(box.e2)) {
    return math::geometry_error(GeometryErrorKind::NonfiniteGeometry);
  }
  const Vec3 axes[3] = {box.a0, box.a1, box.a2};
  for (const Vec3& a : axes) {
    // The squared length is tested, so an axis may be off in length by about 5e-6.
    if (std::abs(norm2(a) - 1) > kUnitAxisTolerance) return math::geometry_error(GeometryErrorKind::InvalidOrientedBox);
  }
  if (std::abs(dot(box.a0, box.a1)) > kUnitAxisTolerance || std::abs(dot(box.a0, box.a2)) > kUnitAxisTolerance ||
      std::abs(dot(box.a1, box.a2)) > kUnitAxisTolerance || !(box.e0 > 0) || !(box.e1 > 0) || !(box.e2 > 0)) {
    return math::geometry_error(GeometryErrorKind::InvalidOrientedBox);
  }
  return true;
}

ContactResult swept_box_triangle_contact(const Triangle& tri, const SweptBox& box, bool validate) {
  const Vec3 e0 = tri.b - tri.a;
  const Vec3 e1 = tri.c - tri.b;
  const Vec3 e2 = tri.a - tri.c;
  const Vec3 normal = cross(e0, e1);
  if (validate) {
    if (auto ok = validate_swept_box(box); !ok) return util::unexpected(ok.error());
    if (!finite_triangle(tri)) return math::geometry_error(GeometryErrorKind::NonfiniteGeometry);
    // Written as a negated comparison so that a NaN area, possible when huge finite coordinates
    // overflow, is refused too.
    if (!(norm2(normal) >= kMinAxisSquared)) return math::geometry_error(GeometryErrorKind::DegenerateTriangle);
  }
  double entry = 0;
  double exit = 1;
  const Contact none{};
  for (const Vec3& a : {box.a0, box.a1, box.a2}) {
    if (!narrow_on_axis(a, tri, box, entry, exit)) return none;
  }
  // With validate false a degenerate triangle can get this far; its normal gives no axis, so the
  // box axes and edge products decide alone.
  if (norm2(normal) >= kMinAxisSquared && !narrow_on_axis(normal, tri, box, entry, exit)) return none;
  for (const Vec3& edge : {e0, e1, e2}) {
    for (const Vec3& b : {box.a0, box.a1, box.a2}) {
      // An edge parallel to a box axis gives a near-zero product. Testing it would compare
      // rounding noise, so it is skipped.
      const Vec3 a = cross(edge, b);
      if (norm2(a) >= kMinAxisSquared && !narrow_on_axis(a, tri, box, entry, exit)) return none;
    }
  }
  return Contact{true, std::max(entry, 0.0), std::min(exit, 1.0)};
}

Aabb swept_box_bounds(const SweptBox& box) {
  Aabb out;
  double* lo[3] = {&out.min.x, &out.min.y, &out.min.z};
  double* hi[3] = {&out.max.x, &out.max.y, &out.max.z};
  for (int j = 0; j < 3; ++j) {
    // Half the box's extent along world axis j. With centre 10, motion -2 and half extent 1, the
    // bounds run from 7 to 11: motion stretches just the side it heads for.
    const double e = box.e0 * std::abs(math::component(box.a0, j)) + box.e1 * std::abs(math::component(box.a1, j)) +
                     box.e2 * std::abs(math::component(box.a2, j));
    const double c = math::component(box.c, j);
    const double d = math::component(box.d, j);
    *lo[j] = c + std::min(d, 0.0) - e;
    *hi[j] = c + std::max(d, 0.0) + e;
  }
  return out;
}

Aabb inner_box_bounds(InnerBoundsMemo& memo, std::uint32_t unit, const SweptBox& inner) {
  const auto found = memo.find(unit);
  // A hit ignores the box passed in, so a memo kept across steps would return the bounds of an
  // earlier pose.
  if (found != memo.end()) return found->second;
  const Aabb bounds = swept_box_bounds(inner);
  memo.emplace(unit, bounds);
  return bounds;
}

bool any_overlap(std::span<const Aabb> boxes, std::size_t& cursor, const Aabb& query) {
  while (cursor < boxes.size()) {
    if (math::overlaps(boxes[cursor++], query)) return true;
  }
  return false;
}

double uncertainty_radius(const Aabb& box, Vec3 pivot, double translation, double rotation) {
  double sum = 0;
  for (int j = 0; j < 3; ++j) {
    const double p = math::component(pivot, j);
    // Taking the farther side on each axis separately yields the farthest corner. For a box from 0
    // to (3, 4, 0) with the pivot at 0, translation 0.002 and rotation 0.001, the result is 0.002
    // + 0.001 * 5 = 0.007.
    const double d = std::max(std::abs(math::component(box.min, j) - p), std::abs(math::component(box.max, j) - p));
    sum += d * d;
  }
  return translation + rotation * std::sqrt(sum);
}

bool triangle_below_floor(const Triangle& tri, Vec3 n, const SweptBox& box, double allowance) {
  const Vec3 u = box.a1;
  const double un = dot(u, n);
  if (!(un * un >= kLevelCos2 * norm2(n))) return false;
  const double highest = std::max({dot(u, tri.a - box.c), dot(u, tri.b - box.c), dot(u, tri.c - box.c)});
  // A box that sinks along its own up axis leaves the vertices higher above its floor at the end
  // of the motion, so the descent counts against the allowance; a rise earns nothing. With e1 1,
  // highest -0.95 and drop 0.02 the sum is 0.07: an allowance of 0.1 accepts it, 0.05 does not.
  const double drop = std::max(-dot(u, box.d), 0.0);
  return std::min(allowance, kMaxFloorAllowanceM) >= drop + highest + box.e1;
}

// Finds the region of the triangle's plane that p projects into: corners and edges are ruled out
// in turn, and what is left is the interior. For a (0,0,0), b (4,0,0), c (0,4,0) and p (1,-2,0),
// d1 is 4 and d3 is -12, so edge ab answers with 4 / 16 of its length, the point (1,0,0).
Vec3 closest_point_on_triangle(const Triangle& tri, Vec3 p) {
  const Vec3 a = tri.a, b = tri.b, c = tri.c;
  const Vec3 ab = b - a, ac = c - a, ap = p - a;
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return a;
  const Vec3 bp = p - b;
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return b;
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + (d1 / (d1 - d3)) * ab;
  const Vec3 cp = p - c;
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return c;
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + (d2 / (d2 - d6)) * ac;
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * (c - b);
  // Here va, vb and vc are proportional to the weights of the three corners, so dividing by their
  // sum gives the position inside.
  const double denom = 1.0 / (va + vb + vc);
  return a + (vb * denom) * ab + (vc * denom) * ac;
}

namespace {

bool gentle_slope(Vec3 n, Vec3 u, double cos2) {
  // Squaring drops the sign, so the winding of the triangle does not matter, and no square root is
  // needed. A cos2 of 0.75 allows 30 degrees.
  const double un = dot(u, n);
  return !(norm2(n) * cos2 > un * un);
}

// How far the triangle's nearest point lies above the box floor at contact time t.
double support_height(const Triangle& tri, const SweptBox& box, double t) {
  const Vec3 q = box.c + std::clamp(t, 0.0, 1.0) * box.d;
  // The nearest point is sought from the box centre, not from its floor; adding e1 moves the
  // origin down to the floor. A point 0.9 below the centre with e1 1 has height 0.1.
  return dot(box.a1, closest_point_on_triangle(tri, q) - q) + box.e1;
}

}  // namespace

bool inner_box_support(const Triangle& tri, Vec3 n, const SweptBox& inner, double t, double support_slope_cos2,
                       double native_support_clearance_m) {
  if (norm2(n) <= kMinAxisSquared || !gentle_slope(n, inner.a1, support_slope_cos2)) return false;
  return native_support_clearance_m >= support_height(tri, inner, t);
}

bool outer_box_support(const Triangle& tri, Vec3 n, const SweptBox& outer, double ground_extension, double t,
                       bool inner_present, double support_slope_cos2, double wheel_extension_max_m) {
  if (!(ground_extension > 0) || norm2(n) <= kMinAxisSquared) return false;
  // With an inner box present the slope alone decides; the height check below is for units that
  // have only the outer box.
  if (inner_present) return gentle_slope(n, outer.a1, support_slope_cos2);
  if (!gentle_slope(n, outer.a1, support_slope_cos2)) return false;
  return std::max(ground_extension, wheel_extension_max_m) >= support_height(tri, outer, t);
}

ContactResult refine_rotating_contact(const Triangle& tri, const path::SweptSegment& segment,
                                      const ContactResult& conservative, SubBoxCache& cache, const SubBoxKey& key,
                                      double margin) {
  if (!segment.source || !conservative || !conservative->touched) return conservative;
  const path::SegmentSource& src = *segment.source;
  const path::Quat q_old = src.pose_start.rotation;
  path::Quat q_new = src.pose_end.rotation;
  // The dot product of two unit quaternions is the cosine of half the angle between them. The
  // absolute value treats q and -q as the same rotation, and the cap at 1 keeps rounding from
  // making acos return NaN.
  const double half_angle = std::acos(std::min(std::abs(path::quat_dot(q_old, q_new)), 1.0));
  const Vec3 far{std::max(std::abs(src.bounds_min.x), std::abs(src.bounds_max.x)),
                 std::max(std::abs(src.bounds_min.y), std::abs(src.bounds_max.y)),
                 std::max(std::abs(src.bounds_min.z), std::abs(src.bounds_max.z))};
  const double reach = std::sqrt(norm2(far));
  // The chord swept by the farthest point, cut into 5 mm pieces. A turn of 0.02 rad with reach 5
  // and step 0.5 gives 2 * sin(0.01) * 5.25 / 0.005, rounded up to 21 sub-boxes.
  const double count = std::ceil(2 * std::sin(half_angle) * (reach + src.step_m / 2) / kSubBoxChordM);
  // The negated form also sends a NaN count back to the conservative result, before the cast to an
  // integer.
  if (!(count < static_cast<double>(kMaxSubBoxes + 1))) return conservative;
  const std::size_t n = std::max<std::size_t>(static_cast<std::size_t>(count), 1);

  auto cached = cache.find(key);
  if (cached == cache.end()) {
    // Flipping the sign keeps the same rotation but makes the blend take the short way round.
    if (path::quat_dot(q_old, q_new) < 0) q_new = path::quat_scale(-1, q_new);
    const auto pose_at = [&](std::size_t i) {
      const double g = static_cast<double>(i) / static_cast<double>(n);
      const path::Quat q = path::quat_add(path::quat_scale(1 - g, q_old), path::quat_scale(g, q_new));
      return path::RigPose{lerp(src.pose_start.position, src.pose_end.position, g),
                           path::quat_scale(1.0 / path::quat_norm(q), q)};
    };
    std::vector<SweptBox> boxes;
    boxes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      SweptBox box = path::swept_box(pose_at(i), pose_at(i + 1), src.bounds_min, src.bounds_max,
                                     src.step_m / static_cast<double>(n));
      if (auto ok = validate_swept_box(box); !ok) return util::unexpected(ok.error());
      // Added after validation and stored with the boxes, so the margin has to be the one in the
      // key, or a later lookup would get boxes of another size.
      if (margin != 0) {
        box.e0 += margin;
        box.e1 += margin;
        box.e2 += margin;
      }
      boxes.push_back(box);
    }
    cached = cache.emplace(key, std::move(boxes)).first;
  }
  const std::vector<SweptBox>& boxes = cached->second;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    auto hit = swept_box_triangle_contact(tri, boxes[i], false);
    if (!hit) return hit;
    if (hit->touched) {
      // Sub-boxes run in order of time, so the first touch is the earliest. A hit at 0.5 in
      // sub-box 3 of 8 gives (3 + 0.5) / 8 = 0.4375 of the whole step.
      const double fraction = (static_cast<double>(i) + hit->entry) / static_cast<double>(boxes.size());
      return Contact{true, fraction, std::max(fraction, conservative->exit)};
    }
  }
  // The finer boxes overrule the conservative hit: if none touches, the result is no contact.
  return Contact{};
}

bool is_small_loose_obstacle(bool actor_kind_present, std::uint32_t actor_kind, const math::CollisionShape& shape) {
  // Kind 6: the scene's loose props.
  if (!actor_kind_present || actor_kind != 6) return false;
  if (const auto* box = std::get_if<math::BoxShape>(&shape)) {
    std::array<double, 3> h = {std::abs(box->hx), std::abs(box->hy), std::abs(box->hz)};
    // Sorting makes the limit apply to the smallest size whichever way the box is turned. Sizes
    // 0.05, 0.5, 0.5 give 8 * 0.0125 = 0.1 and pass; 0.06, 0.6, 0.6 give 0.1728 and do not.
    std::sort(h.begin(), h.end());
    return h[0] <= 0.06 && 8 * h[0] * h[1] * h[2] <= 0.15;
  }
  if (const auto* sphere = std::get_if<math::SphereShape>(&shape)) return std::abs(sphere->r) <= 0.12;
  if (const auto* capsule = std::get_if<math::CapsuleShape>(&shape)) {
    return std::abs(capsule->r) <= 0.1 && std::abs(capsule->h) <= 1.5;
  }
  return false;
}

std::array<double, 3> triangle_heights_above_floor(Vec3 p, const SweptBox& box, const Triangle& tri) {
  return {dot(box.a1, tri.a - p) + box.e1, dot(box.a1, tri.b - p) + box.e1, dot(box.a1, tri.c - p) + box.e1};
}

std::size_t TriangleKeyHash::operator()(const TriangleKey& key) const {
  std::size_t h = 0x9e3779b97f4a7c15ULL;
  // Mixing in the running hash makes the order of the words count.
  for (std::uint64_t word : key) h ^= std::hash<std::uint64_t>{}(word) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Equality is exact and depends on vertex order: the same triangle starting from another corner
// gets a different key, so compared triangles must come from the same source coordinates.
TriangleKey triangle_key(const Triangle& tri) {
  const double values[9] = {tri.a.x, tri.a.y, tri.a.z, tri.b.x, tri.b.y, tri.b.z, tri.c.x, tri.c.y, tri.c.z};
  TriangleKey key{};
  // -0.0 == 0 as well, so both zeros key as +0.0.
  for (int i = 0; i < 9; ++i) key[static_cast<std::size_t>(i)] = std::bit_cast<std::uint64_t>(values[i] == 0 ? 0.0 : values[i]);
  return key;
}

bool insert_triangle_key(TriangleKeySet& set, const TriangleKey& key) { return !set.insert(key).second; }

bool contains_triangle_key(const TriangleKeySet& set, const TriangleKey& key) { return set.contains(key); }

TriangleKeySet build_support_set(std::span<const math::PreparedTriangle> candidates,
                                 std::span<const std::size_t> indices) {
  TriangleKeySet set;
  for (std::size_t i : indices) {
    // Each index must lie within candidates; it is not checked here.
    const math::PreparedTriangle& t = candidates[i];
    set.insert(triangle_key(Triangle{t.a, t.b, t.c}));
  }
  return set;
}

}  // namespace drovara::collision::obstacles
