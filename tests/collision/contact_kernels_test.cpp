// The obstacle contact kernels on hand-made cases: times of the box-triangle contact and its
// tolerances, the floor and support tests, the rotating refinement's limits, the small-obstacle
// test and triangle keys.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "collision/obstacles/contact_kernels.hpp"

namespace drovara::collision::obstacles {
namespace {

// A level triangle has a squared tilt cosine of 1 and the 30 degree one used below has 0.75, so
// this limit falls between the two.
constexpr double kDefaultSlopeCos2 = 0.82;
constexpr double kDefaultWheelExtension = 0.26;
// The floor cases below sit on either side of this: 0.1 above the floor passes as inner support,
// 0.15 does not.
constexpr double kDefaultClearance = 0.12;

// The three 0.5s are half extents, so the faces lie 0.5 either side of the centre; `d` is the
// whole displacement, and contact times are fractions of it.
SweptBox unit_box(Vec3 centre, Vec3 d) { return {centre, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0.5, 0.5, 0.5, d}; }

// A large vertical triangle in the plane x = px.
Triangle wall_at(double px) { return {{px, -5, -5}, {px, 5, -5}, {px, 0, 5}}; }
// One whose normal (p1 - p0) x (p2 - p1) has unit length, so the still-axis tolerance reads in metres.
Triangle unit_wall_at(double px) { return {{px, -0.5, 0}, {px, 0.5, 0}, {px, 0, 1}}; }

// Unwraps a result inside an expression. A gtest ASSERT cannot be used in a function that returns
// a value, so an error is recorded as a failure and a default Contact is returned instead of
// dereferencing an empty result.
Contact touched(const ContactResult& r) {
  EXPECT_TRUE(r);
  return r ? *r : Contact{};
}

TEST(ContactKernels, BoxMovingTowardsAWall) {
  // Front face at x = 0.5, the wall 1 m ahead at x = 1.5, 2 m of travel.
  const Contact hit = touched(swept_box_triangle_contact(wall_at(1.5), unit_box({0, 0, 0}, {2, 0, 0}), true));
  EXPECT_TRUE(hit.touched);
  // The front face covers the 1 m gap in half of the 2 m travel. The back face starts at x = -0.5
  // and reaches the wall only at the very end, which gives the exit of 1.
  EXPECT_NEAR(hit.entry, 0.5, 1e-12);
  EXPECT_NEAR(hit.exit, 1, 1e-12);
  EXPECT_FALSE(touched(swept_box_triangle_contact(wall_at(1.5), unit_box({0, 0, 0}, {-2, 0, 0}), true)).touched);
  // Already overlapping at the start.
  const Contact inside = touched(swept_box_triangle_contact(wall_at(0.2), unit_box({0, 0, 0}, {2, 0, 0}), true));
  EXPECT_TRUE(inside.touched);
  // The wall at 0.2 already lies between the faces at -0.5 and 0.5. The entry is compared exactly
  // because an overlap at the start must give 0 itself, not a small negative time.
  EXPECT_EQ(inside.entry, 0);
  // Passing right through: leaves once the back face crosses.
  const Contact through = touched(swept_box_triangle_contact(wall_at(1), unit_box({-1, 0, 0}, {4, 0, 0}), true));
  // The front face starts at -0.5 and has 1.5 m to go out of 4, so 0.375. The back face starts at
  // -1.5 and has 2.5 m to go, so 0.625.
  EXPECT_NEAR(through.entry, 0.375, 1e-12);
  EXPECT_NEAR(through.exit, 0.625, 1e-12);
}

TEST(ContactKernels, StillAxisToleranceAndValidation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Triangle triangle;
    SweptBox box;
    bool validate;
    bool touched;
    const char* error;  // nullptr: no error
  };
  // Moving along z, parallel to the wall's face.
  const SweptBox along_z = unit_box({0, 0, 0}, {0, 0, 3});
  SweptBox skew = along_z;
  // The length is off by only about 5e-9, but the axis is also 1e-4 away from being perpendicular
  // to a1.
  skew.a0 = {1, 1e-4, 0};
  SweptBox flat = along_z;
  flat.e1 = 0;
  SweptBox nan_box = along_z;
  nan_box.d.y = nan;
  // Collinear points, so the cross product is zero. The line still runs through the box, which is
  // why the same triangle counts as touched once validation is off.
  const Triangle line{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  // In the first two cases the box has no motion along x, so the gap never closes and the
  // tolerance alone decides: 5e-10 counts as contact, 2e-9 does not.
  const std::vector<Case> cases = {
      {"separated by 2e-9", unit_wall_at(0.5 + 2e-9), along_z, true, false, nullptr},
      {"separated by 5e-10", unit_wall_at(0.5 + 5e-10), along_z, true, true, nullptr},
      {"degenerate with validation", line, along_z, true, false, "degenerate triangle"},
      {"degenerate without", line, along_z, false, true, nullptr},
      {"NaN vertex", {{nan, 0, 0}, {1, 0, 0}, {0, 1, 0}}, along_z, true, false, "nonfinite geometry"},
      {"NaN box", wall_at(0), nan_box, true, false, "nonfinite geometry"},
      {"axis not unit", wall_at(0), skew, true, false, "invalid oriented box"},
      {"flat box", wall_at(0), flat, true, false, "invalid oriented box"},
  };
  for (const Case& c : cases) {
    const ContactResult r = swept_box_triangle_contact(c.triangle, c.box, c.validate);
    if (c.error) {
      // An ASSERT, because the next line reads the error, which exists only when the result holds
      // no value. The first mismatch ends the whole test, so later cases are not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(math::describe_geometry_error(r.error()), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->touched, c.touched) << c.name;
    }
  }
}

TEST(ContactKernels, BoundsRadiusAndOverlapCursor) {
  SweptBox box = unit_box({1, 2, 3}, {2, -1, 0});
  const Aabb b = swept_box_bounds(box);
  // The start box spans (0.5, 1.5, 2.5) to (1.5, 2.5, 3.5) and the end box (2.5, 0.5, 2.5) to
  // (3.5, 1.5, 3.5); the bounds are their union. These values are exact in binary, so equality is
  // fair.
  EXPECT_EQ(b.min, (Vec3{0.5, 0.5, 2.5}));
  EXPECT_EQ(b.max, (Vec3{3.5, 2.5, 3.5}));
  const double s = std::sqrt(0.5);
  box.a0 = {s, s, 0};
  box.a1 = {-s, s, 0};
  // Turned 45 degrees about z, both a0 and a1 contribute 0.5 * s to the half width along x, so the
  // far side is 1 + 2 + 0.707.
  EXPECT_NEAR(swept_box_bounds(box).max.x, 3 + 2 * 0.5 * s, 1e-12);
  InnerBoundsMemo memo;
  EXPECT_EQ(inner_box_bounds(memo, 3, unit_box({0, 0, 0}, {})), swept_box_bounds(unit_box({0, 0, 0}, {})));
  // The second call passes the same key, 3, with a box centred at 9. Getting -0.5 instead of 8.5
  // shows that the memo answers by key and does not look at the box again.
  EXPECT_EQ(inner_box_bounds(memo, 3, unit_box({9, 9, 9}, {})).min.x, -0.5);  // kept for the step
  // The distance is to the farthest corner of the bounds: from (1, 1, 1) the larger offsets are 2,
  // 1 and 1, giving sqrt(6). The radius is then 0.5 + 2 * 2.449, about 5.4.
  EXPECT_DOUBLE_EQ(uncertainty_radius({{0, 0, 0}, {3, 1, 1}}, {1, 1, 1}, 0.5, 2), 0.5 + 2 * std::sqrt(4 + 1 + 1));
  const std::vector<Aabb> boxes = {{{0, 0, 0}, {1, 1, 1}}, {{5, 5, 5}, {6, 6, 6}}, {{0.5, 0, 0}, {2, 1, 1}}};
  // The cursor carries the search from call to call and stops one past each hit. The first box is
  // hit through the tolerance (cursor 1), the second is skipped and the third is hit (cursor 3),
  // after which nothing is left to find.
  std::size_t cursor = 0;
  const Aabb query{{1 + 5e-9, 0, 0}, {3, 1, 1}};
  EXPECT_TRUE(any_overlap(boxes, cursor, query));
  EXPECT_EQ(cursor, 1u);
  EXPECT_TRUE(any_overlap(boxes, cursor, query));
  EXPECT_EQ(cursor, 3u);
  EXPECT_FALSE(any_overlap(boxes, cursor, query));
  // The gap that still counts as contact lies between 5e-9 and 2e-8, in line with the 5e-9 gap
  // that the cursor search above accepts.
  EXPECT_TRUE(disjoint({{0, 0, 0}, {1, 1, 1}}, {{1 + 2e-8, 0, 0}, {2, 1, 1}}));
  EXPECT_FALSE(disjoint({{0, 0, 0}, {1, 1, 1}}, {{1 + 5e-9, 0, 0}, {2, 1, 1}}));
}

// A triangle through (0, h, 0) tilted by `deg` about the x axis.
Triangle tilted(double h, double deg) {
  const double a = deg * std::numbers::pi / 180;
  return {{-3, h - 2 * std::sin(a), -2 * std::cos(a)}, {3, h - 2 * std::sin(a), -2 * std::cos(a)}, {0, h + 2 * std::sin(a), 2 * std::cos(a)}};
}
// Not normalised: its length is twice the area. For `tilted` it comes to (0, -24 cos a, 24 sin a),
// which points downwards, so the accepted cases below also show that the kernels do not need an
// upward winding.
Vec3 normal_of(const Triangle& t) { return math::cross(t.b - t.a, t.c - t.a); }

TEST(ContactKernels, FloorAndSupportTests) {
  // Box floor at y = 0 (centre 1, half height 1).
  const SweptBox box{{0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1, 1, 2, {0, 0, -1}};
  struct Case {
    const char* name;
    Triangle triangle;
    double extension;
    bool below;
  };
  // The last two cases have an extension of 5 while no vertex is higher than 0.5 above the floor,
  // which leaves the slope to tell them apart: cos² is 0.75 at 30 degrees and 0.88 at 20.
  const std::vector<Case> cases = {
      {"level 0.1 above, extension 0.3", tilted(0.1, 0), 0.3, true},
      {"level 0.25 above, extension 0.3", tilted(0.25, 0), 0.3, false},
      {"level 0.1 above, extension 0.05", tilted(0.1, 0), 0.05, false},
      {"tilted 30 degrees", tilted(-0.5, 30), 5, false},
      {"tilted 20 degrees", tilted(-1, 20), 5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triangle_below_floor(c.triangle, normal_of(c.triangle), box, c.extension), c.below) << c.name;
  }
  // A falling box lowers its floor by the fall.
  SweptBox falling = box;
  // The floor ends at y = -0.1, so a triangle at 0.15 is 0.25 above it and one at 0.1 is 0.2 above
  // it. That matches the level cases, where 0.25 is already too high for an extension of 0.3.
  falling.d = {0, -0.1, 0};
  EXPECT_FALSE(triangle_below_floor(tilted(0.15, 0), normal_of(tilted(0.15, 0)), falling, 0.3));
  EXPECT_TRUE(triangle_below_floor(tilted(0.1, 0), normal_of(tilted(0.1, 0)), falling, 0.3));

  const Triangle road = tilted(0.1, 0);
  const Triangle steep = tilted(0.1, 30);
  EXPECT_TRUE(inner_box_support(road, normal_of(road), box, 0.5, kDefaultSlopeCos2, kDefaultClearance));
  EXPECT_FALSE(inner_box_support(tilted(0.15, 0), normal_of(tilted(0.15, 0)), box, 0.5, kDefaultSlopeCos2, kDefaultClearance));
  EXPECT_FALSE(inner_box_support(steep, normal_of(steep), box, 0.5, kDefaultSlopeCos2, kDefaultClearance));
  // A zero normal has no direction to compare with the slope limit, so a degenerate triangle must
  // come out as no support.
  EXPECT_FALSE(inner_box_support(road, {0, 0, 0}, box, 0.5, kDefaultSlopeCos2, kDefaultClearance));
  EXPECT_TRUE(outer_box_support(road, normal_of(road), box, 0.05, 0.5, false, kDefaultSlopeCos2, kDefaultWheelExtension));
  // At 0.3 the triangle is above the wheel extension of 0.26 and is refused. The next check
  // changes only the flag to true, and the same triangle is accepted.
  EXPECT_FALSE(outer_box_support(tilted(0.3, 0), normal_of(tilted(0.3, 0)), box, 0.05, 0.5, false, kDefaultSlopeCos2,
                                 kDefaultWheelExtension));
  EXPECT_TRUE(outer_box_support(tilted(0.3, 0), normal_of(tilted(0.3, 0)), box, 0.05, 0.5, true, kDefaultSlopeCos2,
                                kDefaultWheelExtension));
  // The flag does not override this argument: zero, and NaN in the next check, are refused
  // although the same road passes with 0.05.
  EXPECT_FALSE(outer_box_support(road, normal_of(road), box, 0, 0.5, true, kDefaultSlopeCos2, kDefaultWheelExtension));
  EXPECT_FALSE(outer_box_support(road, normal_of(road), box, std::numeric_limits<double>::quiet_NaN(), 0.5, true,
                                 kDefaultSlopeCos2, kDefaultWheelExtension));
  EXPECT_FALSE(outer_box_support(steep, normal_of(steep), box, 0.3, 0.5, true, kDefaultSlopeCos2, kDefaultWheelExtension));
  EXPECT_FALSE(outer_box_support(steep, normal_of(steep), box, 0.3, 0.5, false, kDefaultSlopeCos2, kDefaultWheelExtension));
  const auto heights = triangle_heights_above_floor({0, 1, 0}, box, road);
  // The box centre is at y = 1 and its half height is 1, so the floor is at 0 and the level road's
  // vertices keep their own height.
  EXPECT_NEAR(heights[0], 0.1, 1e-12);
  EXPECT_NEAR(heights[2], 0.1, 1e-12);
}

TEST(ContactKernels, ClosestPointByRegion) {
  // The triangle lies in the plane y = 0 with its right angle at the origin. The queries land in
  // turn on vertex a, vertex b, edge ab, the interior and the sloping edge x + z = 4, where (3, 0,
  // 3) projects to (2, 0, 2).
  const Triangle t{{0, 0, 0}, {4, 0, 0}, {0, 0, 4}};
  EXPECT_EQ(closest_point_on_triangle(t, {-1, 2, -1}), (Vec3{0, 0, 0}));
  EXPECT_EQ(closest_point_on_triangle(t, {6, 1, -1}), (Vec3{4, 0, 0}));
  EXPECT_EQ(closest_point_on_triangle(t, {2, 3, -2}), (Vec3{2, 0, 0}));
  EXPECT_EQ(closest_point_on_triangle(t, {1, 5, 1}), (Vec3{1, 0, 1}));
  const Vec3 hyp = closest_point_on_triangle(t, {3, 0, 3});
  EXPECT_NEAR(hyp.x, 2, 1e-12);
  EXPECT_NEAR(hyp.z, 2, 1e-12);
}

// Builds a step of length `step` along -z that also turns about y by twice `half_angle`, as a
// quaternion holds half the angle. The source keeps both poses for the refinement, while `box` is
// the single box for the whole step.
path::SweptSegment rotating_segment(double half_angle, Vec3 bmin, Vec3 bmax, double step) {
  const path::RigPose a{{0, 0, 0}, path::Quat{}};
  const path::RigPose b{{0, 0, -step}, path::Quat{std::cos(half_angle), 0, std::sin(half_angle), 0}};
  path::SweptSegment seg;
  seg.source = path::SegmentSource{a, b, bmin, bmax, step};
  seg.box = path::swept_box(a, b, bmin, bmax, step);
  return seg;
}

TEST(ContactKernels, RefinementLimits) {
  const Vec3 bmin{-1, 0, -3}, bmax{1, 2, 3};
  const Triangle ahead = wall_at(0);
  const Triangle rotated_wall{{-5, -5, -4}, {5, -5, -4}, {0, 5, -4}};  // 1 m ahead of the front
  // Shared by all the cases below, so each uses its own key; otherwise the size checks would read
  // sub-boxes left by an earlier case.
  SubBoxCache cache;
  // Equal rotations: one sub-box, its entry time.
  const path::SweptSegment still = rotating_segment(0, bmin, bmax, 2);
  const ContactResult conservative = swept_box_triangle_contact(rotated_wall, still.box, false);
  ASSERT_TRUE(conservative && conservative->touched);
  const ContactResult one = refine_rotating_contact(rotated_wall, still, conservative, cache, {0, 0, false, 0.0}, 0);
  ASSERT_TRUE(one && one->touched);
  const auto single = path::swept_box(still.source->pose_start, still.source->pose_end, bmin, bmax, 2);
  // With no rotation, the only sub-box covers the whole step, so refining must reproduce the entry
  // time of a plain sweep between the same poses.
  EXPECT_DOUBLE_EQ(one->entry, swept_box_triangle_contact(rotated_wall, single, false)->entry);
  EXPECT_EQ(cache.at({0, 0, false, 0.0}).size(), 1u);
  // No source, or no contact: unchanged.
  path::SweptSegment bare;
  bare.box = still.box;
  EXPECT_EQ(*refine_rotating_contact(ahead, bare, Contact{true, 0.25, 0.5}, cache, {1, 0, false, 0.0}, 0),
            (Contact{true, 0.25, 0.5}));
  EXPECT_FALSE(refine_rotating_contact(ahead, still, Contact{}, cache, {2, 0, false, 0.0}, 0)->touched);
  // 256 sub-boxes are refined, 257 give the conservative contact back.
  const double reach = std::sqrt(1 + 4 + 9) + 0.5;
  // Inverts the sub-box count: 2 * reach * sin(half angle) is the chord swept at distance `reach`,
  // cut into pieces of 0.005. Here 255.5 pieces make a chord of 1.2775 and round up to 256. The
  // half counts keep rounding errors away from a whole number.
  const auto angle_for = [&](double count) { return std::asin(count * 0.005 / (2 * reach)); };
  // Made up rather than computed, so that getting exactly these numbers back shows that no
  // refinement took place.
  const Contact loose{true, 0.125, 0.75};
  const path::SweptSegment at256 = rotating_segment(angle_for(255.5), bmin, bmax, 1);
  const path::SweptSegment at257 = rotating_segment(angle_for(256.5), bmin, bmax, 1);
  const ContactResult refined = refine_rotating_contact(rotated_wall, at256, loose, cache, {3, 0, true, 0.0}, 0);
  ASSERT_TRUE(refined);
  EXPECT_EQ(cache.at({3, 0, true, 0.0}).size(), 256u);
  EXPECT_NE(*refined, loose);
  EXPECT_EQ(*refine_rotating_contact(rotated_wall, at257, loose, cache, {4, 0, true, 0.0}, 0), loose);
  // Going over the limit must also leave no entry behind, not even a partial one.
  EXPECT_FALSE(cache.contains({4, 0, true, 0.0}));
  // The margin grows every sub-box.
  ASSERT_TRUE(refine_rotating_contact(rotated_wall, at256, loose, cache, {3, 0, true, 0.5}, 0.5));
  // The margin is part of the key; without that, this call would reuse the boxes built for margin
  // 0. The half extent grows by the full 0.5, with sub-box 7 standing as a sample.
  EXPECT_NEAR(cache.at({3, 0, true, 0.5})[7].e0 - cache.at({3, 0, true, 0.0})[7].e0, 0.5, 1e-12);
}

TEST(ContactKernels, SmallLooseObstacles) {
  const math::CollisionPose pose{};
  struct Case {
    const char* name;
    bool kind_present;
    std::uint32_t kind;
    math::CollisionShape shape;
    bool small;
  };
  // The negative half extent and radius show that sizes count by magnitude. The limits are
  // bracketed: a sphere radius between 0.12 and 0.13, and for a capsule of radius 0.1 a second
  // dimension between 1.5 and 1.6. The "no kind" row still passes 6, so the presence flag must be
  // looked at first.
  const std::vector<Case> cases = {
      {"thin box, kind 6", true, 6, math::BoxShape{pose, 0.3, -0.05, 0.2}, true},
      {"thin box, kind 7", true, 7, math::BoxShape{pose, 0.3, 0.05, 0.2}, false},
      {"no kind", false, 6, math::BoxShape{pose, 0.3, 0.05, 0.2}, false},
      {"thick box", true, 6, math::BoxShape{pose, 0.07, 0.1, 0.1}, false},
      {"thin but large", true, 6, math::BoxShape{pose, 0.05, 1, 0.5}, false},
      {"small sphere", true, 6, math::SphereShape{pose, -0.12}, true},
      {"sphere", true, 6, math::SphereShape{pose, 0.13}, false},
      {"capsule", true, 6, math::CapsuleShape{pose, 0.1, 1.5}, true},
      {"long capsule", true, 6, math::CapsuleShape{pose, 0.1, 1.6}, false},
      {"triangles", true, 6, math::TrianglesShape{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_small_loose_obstacle(c.kind_present, c.kind, c.shape), c.small) << c.name;
}

TEST(ContactKernels, TriangleKeysTreatNegativeZeroAsZero) {
  const Triangle plus{{0.0, 1, 2}, {3, 0.0, 4}, {5, 6, 0.0}};
  // The two zeros compare equal but differ in their sign bit, so a key made from raw bits would
  // treat the same triangle as two.
  const Triangle minus{{-0.0, 1, 2}, {3, -0.0, 4}, {5, 6, -0.0}};
  EXPECT_EQ(triangle_key(plus), triangle_key(minus));
  TriangleKeySet set;
  // The return value says whether the key was already there, the opposite of what a standard set's
  // insert reports: false the first time, true for the repeat.
  EXPECT_FALSE(insert_triangle_key(set, triangle_key(plus)));
  EXPECT_TRUE(insert_triangle_key(set, triangle_key(minus)));
  EXPECT_EQ(set.size(), 1u);
  // Only the sign of zero is folded. A coordinate as small as 1e-300 still makes a different key,
  // so keys are not rounded.
  const Triangle other{{1e-300, 1, 2}, {3, 0.0, 4}, {5, 6, 0.0}};
  EXPECT_FALSE(contains_triangle_key(set, triangle_key(other)));
  std::vector<math::PreparedTriangle> candidates(3);
  candidates[0].a = {1, 0, 0};
  candidates[2].a = {2, 0, 0};
  // Indices into `candidates`, in no particular order. Candidate 1 is left out, so the set ends up
  // with two keys.
  const std::vector<std::size_t> chosen = {2, 0};
  const TriangleKeySet support = build_support_set(candidates, chosen);
  EXPECT_EQ(support.size(), 2u);
  EXPECT_TRUE(contains_triangle_key(support, triangle_key({candidates[2].a, {}, {}})));
  EXPECT_FALSE(contains_triangle_key(support, triangle_key(plus)));
}

}  // namespace
}  // namespace drovara::collision::obstacles
