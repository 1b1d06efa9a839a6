#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "collision/math/prepared_mesh.hpp"
#include "geometry_samples.hpp"
#include "support/test_numbers.hpp"

namespace drovara::collision::math {
namespace {

using drovara::test::kNaN;

// A small triangle in the plane z = cz around (cx, cy).
Triangle small_at(double cx, double cy, double cz = 0) {
  return {{cx - 0.05, cy - 0.05, cz}, {cx + 0.05, cy - 0.05, cz}, {cx, cy + 0.05, cz}};
}

std::string error_text(const GeometryResult<PreparedMesh>& result) {
  return result.has_value() ? std::string("<ok>") : describe_geometry_error(result.error());
}

// Checks the hierarchy's shape and returns its leaves left to right.
void collect_leaves(const BvhNode& node, std::vector<LeafRange>& leaves) {
  if (node.is_leaf()) {
    EXPECT_LE(node.end - node.start, kMaxLeafTriangles);
    leaves.push_back({node.start, node.end});
    return;
  }
  ASSERT_TRUE(node.right);
  collect_leaves(*node.left, leaves);
  collect_leaves(*node.right, leaves);
}

std::vector<Triangle> random_triangles(samples::Sampler& rng, std::size_t n, double spread, double size) {
  std::vector<Triangle> out;
  while (out.size() < n) {
    const Triangle t = rng.triangle_near({0, 0, 0}, spread, size);
    const Vec3 k = cross(t.b - t.a, t.c - t.a);
    if (dot(k, k) > 1e-6) out.push_back(t);
  }
  return out;
}

TEST(PrepareMesh, DropsDegenerateTrianglesAndRefusesAMeshOfNone) {
  const Triangle collinear{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
  const Triangle point{{3, 3, 3}, {3, 3, 3}, {3, 3, 3}};
  EXPECT_EQ(error_text(prepare_mesh({collinear, point, collinear})), "degenerate collision face");
  EXPECT_EQ(error_text(prepare_mesh({})), "degenerate collision face");

  const Triangle good{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const auto mesh = prepare_mesh({collinear, good, point});
  ASSERT_TRUE(mesh.has_value());
  ASSERT_EQ(mesh->triangles.size(), 1u);
  EXPECT_TRUE(mesh->root.is_leaf());
  EXPECT_EQ(mesh->root.start, 0u);
  EXPECT_EQ(mesh->root.end, 1u);
  EXPECT_EQ(mesh->triangles[0], good);
  EXPECT_EQ(mesh->normals[0], (Vec3{0, 0, 1}));
  EXPECT_EQ(mesh->bounds[0], (Aabb{{0, 0, 0}, {1, 1, 0}}));
  EXPECT_EQ(mesh->root.bounds, mesh->bounds[0]);
}

TEST(PrepareMesh, KeepsTrianglesByTheSquaredLengthOfTheirNormal) {
  // Legs s along x and y: |n|^2 = s^4.
  struct Case {
    double normal_squared;
    bool kept;
  };
  const Case cases[] = {{2e-16, true}, {5e-17, false}, {1e-12, true}};
  for (const Case& c : cases) {
    const double s = std::pow(c.normal_squared, 0.25);
    const Triangle tiny{{5, 5, 5}, {5 + s, 5, 5}, {5, 5 + s, 5}};
    const Triangle good{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const auto mesh = prepare_mesh({tiny, good});
    ASSERT_TRUE(mesh.has_value());
    EXPECT_EQ(mesh->triangles.size(), c.kept ? 2u : 1u) << c.normal_squared;
  }
}

TEST(PrepareMesh, ANonfiniteCoordinateFailsTheWholeMesh) {
  for (int coordinate = 0; coordinate < 9; ++coordinate) {
    std::vector<Triangle> tris(3, Triangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    tris[2] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};  // degenerate, but not finite either
    Vec3* v[3] = {&tris[2].a, &tris[2].b, &tris[2].c};
    double* p[3] = {&v[coordinate / 3]->x, &v[coordinate / 3]->y, &v[coordinate / 3]->z};
    *p[coordinate % 3] = kNaN;
    EXPECT_EQ(error_text(prepare_mesh(tris)), "nonfinite geometry") << coordinate;
  }
}

TEST(BuildBvh, SplitsAboveSixteenTrianglesAtTheMiddle) {
  struct Case {
    std::size_t n;
    std::vector<LeafRange> leaves;
  };
  const Case cases[] = {
      {1, {{0, 1}}},
      {16, {{0, 16}}},
      {17, {{0, 8}, {8, 17}}},
      {33, {{0, 16}, {16, 24}, {24, 33}}},
  };
  for (const Case& c : cases) {
    std::vector<Triangle> tris;
    for (std::size_t i = 0; i < c.n; ++i) tris.push_back(small_at(static_cast<double>(i), 0));
    const auto mesh = prepare_mesh(tris);
    ASSERT_TRUE(mesh.has_value());
    std::vector<LeafRange> leaves;
    collect_leaves(mesh->root, leaves);
    EXPECT_EQ(leaves, c.leaves) << c.n;
  }
}

TEST(BuildBvh, SplitsAlongTheLongestAxisWithTiesToTheLowerOne) {
  // 17 triangles whose centres take the same values 0..16 on every axis, in a different order per
  // axis, so the left child's members tell which axis was sorted. Scales stretch one axis.
  struct Case {
    double sx, sy, sz;
    int axis;
  };
  const Case cases[] = {
      {1, 1, 1, 0}, {1, 2, 1, 1}, {1, 1, 2, 2}, {1, 2, 2, 1}, {2, 1, 2, 0}, {1, 1, 0.5, 0},
  };
  for (const Case& c : cases) {
    std::vector<Triangle> tris;
    for (int i = 0; i < 17; ++i) {
      const double key[3] = {static_cast<double>(i), static_cast<double>((i * 5) % 17),
                             static_cast<double>((i * 7) % 17)};
      const Vec3 centre{key[0] * c.sx, key[1] * c.sy, key[2] * c.sz};
      // A tiny tetrahedron-like triangle so every axis has the same extent per triangle.
      tris.push_back({centre + Vec3{-0.1, -0.1, -0.1}, centre + Vec3{0.1, 0.1, -0.1}, centre + Vec3{0.1, -0.1, 0.1}});
    }
    const auto mesh = prepare_mesh(tris);
    ASSERT_TRUE(mesh.has_value());
    ASSERT_FALSE(mesh->root.is_leaf());
    // The left child holds the 8 triangles lowest along the split axis, in ascending order.
    for (std::size_t p = 0; p + 1 < 8; ++p) {
      const Vec3 here = mesh->triangles[p].a, next = mesh->triangles[p + 1].a;
      EXPECT_LT(component(here, c.axis), component(next, c.axis)) << c.sx << c.sy << c.sz << " at " << p;
    }
    EXPECT_LT(component(mesh->triangles[7].a, c.axis), component(mesh->triangles[8].a, c.axis));
  }
}

TEST(BuildBvh, EqualKeysKeepTheirInputOrder) {
  // Along x, triangles 3 and 11 share a key (and so do 5 and 12); y tells them apart.
  for (bool swapped : {false, true}) {
    std::vector<Triangle> tris;
    for (int i = 0; i < 17; ++i) tris.push_back(small_at(16 - i, 0.01 * i));
    tris[11] = small_at(16 - 3, 0.01 * 11);
    tris[12] = small_at(16 - 5, 0.01 * 12);
    if (swapped) {
      std::swap(tris[3], tris[11]);
      std::swap(tris[5], tris[12]);
    }
    const auto mesh = prepare_mesh(tris);
    ASSERT_TRUE(mesh.has_value());
    auto position_of = [&](const Triangle& t) {
      return std::find(mesh->triangles.begin(), mesh->triangles.end(), t) - mesh->triangles.begin();
    };
    EXPECT_EQ(position_of(tris[3]) + 1, position_of(tris[11])) << swapped;
    EXPECT_EQ(position_of(tris[5]) + 1, position_of(tris[12])) << swapped;
  }
}

TEST(BvhQuery, FindsBoundsTouchingWithinTheTolerance) {
  std::vector<Triangle> tris;
  for (int i = 0; i < 40; ++i) tris.push_back(small_at(i, 0));
  const auto mesh = prepare_mesh(tris);
  ASSERT_TRUE(mesh.has_value());
  const double right_edge = mesh->root.bounds.max.x;
  struct Case {
    double gap;
    std::size_t hits;
  };
  const Case cases[] = {{0, 1}, {0.5e-8, 1}, {2e-8, 0}, {-0.2, 1}};
  for (const Case& c : cases) {
    const Aabb query{{right_edge + c.gap, -1, -1}, {right_edge + 1, 1, 1}};
    std::vector<TriangleHit> hits;
    bvh_query_triangles(*mesh, query, hits);
    EXPECT_EQ(hits.size(), c.hits) << c.gap;
    std::vector<LeafRange> leaves;
    bvh_query_leaves(mesh->root, query, leaves);
    EXPECT_EQ(leaves.size(), c.hits) << c.gap;
  }
}

TEST(BvhQuery, MatchesABruteForceOverlapScan) {
  samples::Sampler rng(11);
  const auto mesh = prepare_mesh(random_triangles(rng, 3000, 50, 3));
  ASSERT_TRUE(mesh.has_value());
  std::vector<LeafRange> all_leaves;
  collect_leaves(mesh->root, all_leaves);
  // The leaves partition the positions.
  std::size_t next = 0;
  for (const LeafRange& l : all_leaves) {
    EXPECT_EQ(l.start, next);
    next = l.end;
  }
  EXPECT_EQ(next, mesh->triangles.size());
  for (int q = 0; q < 200; ++q) {
    const Vec3 lo = rng.point(-55, 50);
    const Aabb query{lo, lo + rng.point(0, q % 2 ? 2 : 20)};
    std::vector<TriangleHit> hits;
    bvh_query_triangles(*mesh, query, hits);
    std::vector<std::size_t> got, want;
    for (const TriangleHit& h : hits) got.push_back(h.position);
    for (std::size_t i = 0; i < mesh->bounds.size(); ++i) {
      if (overlaps(mesh->bounds[i], query)) want.push_back(i);
    }
    EXPECT_EQ(got, want) << q;
    // Every hit lies in a reported leaf, and the leaves come left to right.
    std::vector<LeafRange> leaves;
    bvh_query_leaves(mesh->root, query, leaves);
    EXPECT_TRUE(std::is_sorted(leaves.begin(), leaves.end(),
                               [](const LeafRange& a, const LeafRange& b) { return a.start < b.start; }));
    for (std::size_t p : got) {
      EXPECT_TRUE(std::any_of(leaves.begin(), leaves.end(), [p](const LeafRange& l) { return l.start <= p && p < l.end; }));
    }
  }
}

TEST(SweptBoxCandidates, AMovingBoxPassingThroughATriangleKeepsIt) {
  // A unit box moving 10 m along its a0 axis through a wall across that axis at x = 5.
  const Triangle wall{{5, -2, -2}, {5, 2, -2}, {5, 0, 2}};
  const auto mesh = prepare_mesh({wall});
  ASSERT_TRUE(mesh.has_value());
  struct Case {
    Vec3 d;
    bool candidate;
  };
  const Case cases[] = {
      {{10, 0, 0}, true},   // starts before the wall and ends beyond it
      {{0, 0, 0}, false},   // stands clear of it
      {{3.9, 0, 0}, false}, // stops 0.1 m short
      {{4, 0, 0}, true},    // just touches it
      {{10, 8, 0}, false},  // passes beside it
  };
  for (const Case& c : cases) {
    const SweptBox box{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1, 1, 1, c.d};
    const Aabb query = samples::bounds_of(samples::swept_box_corners(box));
    EXPECT_EQ(swept_box_candidates(*mesh, query, box).size(), c.candidate ? 1u : 0u) << c.d.x << " " << c.d.y;
  }
}

TEST(SweptBoxCandidates, AQueryOutsideTheMeshFindsNothing) {
  const auto mesh = prepare_mesh({small_at(0, 0)});
  const SweptBox box{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1, 1, 1, {}};
  // The box itself would touch, but the caller's query box says the sweep is elsewhere.
  EXPECT_TRUE(swept_box_candidates(*mesh, Aabb{{10, 10, 10}, {11, 11, 11}}, box).empty());
}

TEST(SweptBoxCandidates, LinearPassAndHierarchyAgree) {
  samples::Sampler rng(5);
  std::vector<Triangle> tris = random_triangles(rng, 256, 8, 2);
  // The 257th lies far away: no query below reaches it, so both meshes have the same candidates.
  tris.push_back(small_at(1000, 1000, 1000));
  const auto linear = prepare_mesh(std::vector<Triangle>(tris.begin(), tris.end() - 1));
  const auto tree = prepare_mesh(tris);
  ASSERT_TRUE(linear.has_value() && tree.has_value());
  ASSERT_EQ(linear->triangles.size(), kLinearFilterTriangles);
  ASSERT_FALSE(tree->root.is_leaf());
  std::size_t total = 0;
  for (int q = 0; q < 300; ++q) {
    const SweptBox box = rng.swept_box(rng.point(-8, 8));
    const Aabb query = samples::bounds_of(samples::swept_box_corners(box));
    // Candidates as vertex lists: the two meshes order their triangles differently.
    auto as_triangles = [](const PreparedMesh& mesh, const std::vector<std::size_t>& positions) {
      std::vector<std::array<double, 9>> out;
      for (std::size_t p : positions) {
        const Triangle& t = mesh.triangles[p];
        out.push_back({t.a.x, t.a.y, t.a.z, t.b.x, t.b.y, t.b.z, t.c.x, t.c.y, t.c.z});
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::size_t> from_tree = swept_box_candidates(*tree, query, box);
    EXPECT_TRUE(std::is_sorted(from_tree.begin(), from_tree.end()));
    // The hierarchy gives exactly the positions one linear pass over the whole mesh gives.
    std::vector<std::size_t> one_pass;
    swept_box_triangle_range(*tree, query, swept_box_axes(box), 0, tree->triangles.size(), one_pass);
    EXPECT_EQ(from_tree, one_pass) << q;
    EXPECT_EQ(as_triangles(*tree, from_tree), as_triangles(*linear, swept_box_candidates(*linear, query, box))) << q;
    total += from_tree.size();
  }
  EXPECT_GT(total, 300u);  // the boxes do meet the triangles
}

}  // namespace
}  // namespace drovara::collision::math
