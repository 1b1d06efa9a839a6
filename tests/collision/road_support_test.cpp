// Road support on small meshes: the road under the wheels and what joins it across edges, the
// candidate and tie rules, edge adjacency and the budgets.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "collision/support/road_support.hpp"

namespace drovara::collision::support {
namespace {

using math::PreparedTriangle;
using math::SweptBox;
using math::Triangle;

PreparedTriangle prepared(Vec3 a, Vec3 b, Vec3 c) {
  PreparedTriangle t;
  t.a = a;
  t.b = b;
  t.c = c;
  t.n = math::cross(b - a, c - a);
  t.bounds = {{std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})},
              {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})}};
  return t;
}

SweptBox level_box(Vec3 c, Vec3 e) { return {c, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, e.x, e.y, e.z, {0, 0, -1}}; }

// A tractor: ground box from 0.05 m up, its body from 0.3 m; the road at 0.2 m, the wheels 0.3 m
// above it.
struct RoadScene {
  SweptBox ground = level_box({0, 1.825, 0}, {1.3, 1.775, 3});
  SweptBox body = level_box({0, 1.95, 0}, {1.3, 1.65, 3});
  std::vector<Vec3> wheels = {{-1, 0.5, -2}, {1, 0.5, -2}, {-1, 0.5, 2}, {1, 0.5, 2}};
  // The road square x in [-5, 5], z in [-10, 10] as triangles ABC and ACD.
  Vec3 a{-5, 0.2, -10}, b{5, 0.2, -10}, c{5, 0.2, 10}, d{-5, 0.2, 10};
  std::vector<PreparedTriangle> road() const { return {prepared(a, b, c), prepared(a, c, d)}; }
};

std::vector<std::size_t> classify(const std::vector<PreparedTriangle>& t, const RoadScene& s) {
  auto r = classify_road_support(t, s.wheels, s.ground, s.body);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<std::size_t>{99};
}

using Indices = std::vector<std::size_t>;

TEST(RoadSupport, FlatRoadWithAKerbAndASidewalk) {
  const RoadScene s;
  std::vector<PreparedTriangle> mesh = s.road();
  EXPECT_EQ(classify(mesh, s), (Indices{0, 1}));
  // A kerb face rising 0.15 m at x = -5, and the level sidewalk behind it.
  const Vec3 ka{-5, 0.35, -10}, kd{-5, 0.35, 10};
  mesh.push_back(prepared(s.a, s.d, kd));
  mesh.push_back(prepared(s.a, kd, ka));
  mesh.push_back(prepared(ka, kd, {-8, 0.35, 10}));
  mesh.push_back(prepared(ka, {-8, 0.35, 10}, {-8, 0.35, -10}));
  EXPECT_EQ(classify(mesh, s), (Indices{0, 1}));
  // A wheel standing on the sidewalk seeds it.
  RoadScene on_kerb = s;
  on_kerb.ground.c.x = -5;
  on_kerb.body.c.x = -5;
  on_kerb.body.c.y = 2.1;  // the body's floor at 0.6 m, clear of the kerb top
  on_kerb.body.e1 = 1.5;
  on_kerb.wheels = {{-6, 0.6, 0}, {-4, 0.5, 0}};
  EXPECT_EQ(classify(mesh, on_kerb), (Indices{0, 1, 4, 5}));
}

TEST(RoadSupport, ATiltedNeighbourJoinsOnlyWhenItsNormalIsClose) {
  const RoadScene s;
  struct Case {
    double degrees;
    Indices expected;
  };
  for (const Case& c : {Case{10, {0, 1, 2}}, Case{20, {0, 1}}, Case{30, {0, 1}}, Case{-10, {0, 1, 2}}}) {
    std::vector<PreparedTriangle> mesh = s.road();
    const double r = c.degrees * std::numbers::pi / 180;
    mesh.push_back(prepared(s.b, {5 + 4 * std::cos(r), 0.2 + 4 * std::sin(r), 0}, s.c));
    EXPECT_EQ(classify(mesh, s), c.expected) << c.degrees;
  }
  // A ramp at 20 degrees is still a candidate: a wheel on it seeds it.
  std::vector<PreparedTriangle> mesh = s.road();
  const double r = 20 * std::numbers::pi / 180;
  const Vec3 top{5 + 4 * std::cos(r), 0.2 + 4 * std::sin(r), 0};
  mesh.push_back(prepared(s.b, top, s.c));
  RoadScene on_ramp = s;
  on_ramp.wheels = {{5.5, 0.2 + 0.5 * std::tan(r) + 0.1, 0}};
  on_ramp.ground.c.x = 5;
  on_ramp.body.c = {5, 2.5, 0};
  on_ramp.body.e1 = 1.2;
  EXPECT_EQ(classify(mesh, on_ramp), (Indices{2}));
}

TEST(RoadSupport, ABodyTouchingTriangleNeitherSeedsNorJoins) {
  RoadScene s;
  std::vector<PreparedTriangle> mesh = s.road();
  // A level plate at 0.4 m under every wheel, inside the body's bounds.
  mesh.push_back(prepared({-3, 0.4, -4}, {3, 0.4, -4}, {0, 0.4, 8}));
  EXPECT_EQ(classify(mesh, s), Indices{});
  // Under one wheel only: the others still seed the road, which the plate does not join.
  mesh.back() = prepared({0.5, 0.4, -3}, {1.5, 0.4, -3}, {1, 0.4, -1});
  EXPECT_EQ(classify(mesh, s), (Indices{0, 1}));
}

TEST(RoadSupport, TiesAcrossASharedEdge) {
  RoadScene s;
  s.wheels = {{0, 0.5, 0}};  // over the diagonal A-C
  EXPECT_EQ(classify(s.road(), s), (Indices{0, 1}));
  // The second triangle made steep: the tie holds a non-candidate, so nothing is seeded.
  std::vector<PreparedTriangle> mesh = {prepared(s.a, s.b, s.c), prepared(s.a, s.c, {-5, 8.2, 10})};
  EXPECT_EQ(classify(mesh, s), Indices{});
  // A non-candidate nearest hit hides a candidate 1 cm below it.
  s.wheels = {{1, 0.5, -2}};
  // Steep (y = 0.2 + 3 (x - 1)) and hit at 0.2 under the wheel; a level one at 0.19.
  mesh = {prepared({0.9, -0.1, -3}, {0.9, -0.1, -1}, {1.2, 0.8, -2}), prepared({0, 0.19, -3}, {2, 0.19, -3}, {1, 0.19, 0})};
  EXPECT_EQ(classify(mesh, s), Indices{});
  mesh.erase(mesh.begin());
  EXPECT_EQ(classify(mesh, s), Indices{0});
}

TEST(RoadSupport, WheelsOutsideTheFootprintOrAboveTheFloorSeedNothing) {
  RoadScene s;
  s.wheels = {{2, 0.5, 0}, {0, 0.5, 3.2}};
  EXPECT_EQ(classify(s.road(), s), Indices{});
  // A wheel beside a narrower body, over a step above the body's floor (0.3 m).
  RoadScene high;
  high.body.e0 = 0.8;
  high.wheels = {{1.1, 0.5, 0}};
  const std::vector<PreparedTriangle> step = {prepared({0.9, 0.35, -1}, {1.3, 0.35, -1}, {1.1, 0.35, 1})};
  EXPECT_EQ(classify(step, high), Indices{});
  const std::vector<PreparedTriangle> lower = {prepared({0.9, 0.25, -1}, {1.3, 0.25, -1}, {1.1, 0.25, 1})};
  EXPECT_EQ(classify(lower, high), Indices{0});
  EXPECT_EQ(classify({}, s), Indices{});
}

TEST(RoadSupport, RayHits) {
  const Triangle t{{0, 0, 0}, {2, 0, 0}, {0, 0, 2}};
  const Vec3 n = math::cross(t.b - t.a, t.c - t.a);
  const Vec3 up{0, 1, 0};
  EXPECT_DOUBLE_EQ(*ray_triangle_hit(t, n, {0.5, 0.3, 0.5}, up), 0.3);
  EXPECT_DOUBLE_EQ(*ray_triangle_hit(t, n, {0.5, -5e-9, 0.5}, up), 0);
  EXPECT_FALSE(ray_triangle_hit(t, n, {0.5, -2e-8, 0.5}, up));
  EXPECT_FALSE(ray_triangle_hit(t, n, {1.5, 1, 1.5}, up));
  EXPECT_TRUE(ray_triangle_hit(t, n, {1, 1, 1}, up));  // on the edge
  EXPECT_FALSE(ray_triangle_hit({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 1}, {0.2, 1, 0.2}, up));  // vertical
}

TEST(RoadSupport, EdgeAdjacency) {
  struct Case {
    const char* name;
    Vec3 p0, p1, q0, q1;
    bool adjacent;
  };
  const std::vector<Case> cases = {
      {"same ends", {0, 0, 0}, {1, 0, 0}, {0.03, 0, 0}, {1, 0.02, 0.0}, true},
      {"reversed ends", {0, 0, 0}, {1, 0, 0}, {1, 0, 0.039}, {0, 0, 0}, true},
      {"an end 5 cm off", {0, 0, 0}, {1, 0, 0}, {0.05, 0, 0.03}, {1, 0, 0.05}, false},
      {"collinear overlap 0.03 of 0.04", {0, 0, 0}, {2, 0, 0}, {1.97, 0, 0}, {2.01, 0, 0}, true},
      {"collinear overlap 0.01 of 0.04", {0, 0, 0}, {2, 0, 0}, {1.99, 0, 0}, {2.03, 0, 0}, false},
      {"long overlap 5 cm", {0, 0, 0}, {2, 0, 0}, {1.95, 0, 0.01}, {3.95, 0, 0.01}, true},
      {"long overlap 4 cm", {0, 0, 0}, {2, 0, 0}, {1.96, 0, 0}, {3.96, 0, 0}, false},
      {"parallel 5 cm apart", {0, 0, 0}, {2, 0, 0}, {0.5, 0.05, 0}, {1.5, 0.05, 0}, false},
      {"crossing", {0, 0, 0}, {2, 0, 0}, {1, 0, -1}, {1, 0, 1}, false},
      {"a point", {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edges_adjacent(c.p0, c.p1, c.q0, c.q1), c.adjacent) << c.name;
    EXPECT_EQ(edges_adjacent(c.q0, c.q1, c.p0, c.p1), c.adjacent) << c.name << " swapped";
  }
  EXPECT_EQ(sorted_indices({5, 1, 3}), (Indices{1, 3, 5}));
}

// A small level triangle alone in its 1 m cell (3 grid entries), or with one vertex near a cell
// face so that two of its edges reach the next cell (5 entries).
PreparedTriangle cell_triangle(double x, double z, bool spills) {
  const double bx = spills ? x + 0.98 : x + 0.7;
  return prepared({x + 0.5, 0.5, z + 0.5}, {bx, 0.5, z + 0.5}, {x + 0.5, 0.5, z + 0.8});
}

// A ground box and a body over the first row triangle; each row triangle spans 128 cells
// (2 * 128 + 1 = 257 grid entries).
struct GridScene {
  SweptBox ground = level_box({1, 1.5, 0.55}, {1, 1, 1});
  SweptBox body = level_box({1, 2.2, 0.55}, {1, 0.3, 1});
  std::vector<Vec3> wheels = {{1, 0.9, 0.55}};
  std::vector<PreparedTriangle> rows(int count) const {
    std::vector<PreparedTriangle> out;
    for (int k = 0; k < count; ++k) out.push_back(prepared({0.5, 0.5, k + 0.5}, {127.5, 0.5, k + 0.5}, {0.5, 0.5, k + 0.8}));
    return out;
  }
};

bool within_budget(const std::vector<PreparedTriangle>& t, const GridScene& s) {
  auto r = classify_road_support(t, s.wheels, s.ground, s.body);
  if (!r) {
    EXPECT_EQ(r.error().kind, SupportFailure::Budget);
  }
  return r.has_value();
}

TEST(RoadSupport, BudgetsExceededByOne) {
  const GridScene s;
  // 4096 triangles and 16 wheels; then one more of each.
  std::vector<PreparedTriangle> many = s.rows(1);
  for (int i = 0; many.size() < kMaxSupportTriangles; ++i) many.push_back(cell_triangle(200 + 2 * (i % 60), 200 + 2 * (i / 60), false));
  std::vector<Vec3> wheels(16, s.wheels[0]);
  EXPECT_TRUE(classify_road_support(many, wheels, s.ground, s.body));
  wheels.push_back(s.wheels[0]);
  EXPECT_FALSE(classify_road_support(many, wheels, s.ground, s.body));
  many.push_back(cell_triangle(-200, -200, false));
  EXPECT_FALSE(classify_road_support(many, s.wheels, s.ground, s.body));

  // 512 entries in one cell: 170 triangles make 510, the 171st would add the 511th to 513th.
  std::vector<PreparedTriangle> crowded = s.rows(1);
  for (int i = 0; i < 170; ++i) crowded.push_back(cell_triangle(300, 300, false));
  EXPECT_TRUE(within_budget(crowded, s));
  crowded.push_back(cell_triangle(300, 300, false));
  EXPECT_FALSE(within_budget(crowded, s));

  // 65,536 entries in all: 254 rows (257 each) and 86 cell triangles (3 each).
  std::vector<PreparedTriangle> full = s.rows(254);
  for (int i = 0; i < 86; ++i) full.push_back(cell_triangle(-100 - 2 * i, 0, false));
  EXPECT_TRUE(within_budget(full, s));
  // 65,537: three of the cell triangles replaced by two that spill into a neighbour cell.
  full.resize(full.size() - 3);
  full.push_back(cell_triangle(-400, 0, true));
  full.push_back(cell_triangle(-404, 0, true));
  EXPECT_FALSE(within_budget(full, s));
}

}  // namespace
}  // namespace drovara::collision::support
