// Scene obstacles as shapes, the shape cache with its limits and its oversized slot, the
// preparation ahead of time and the obstacle categories.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "collision/obstacles/obstacle_shapes.hpp"
#include "scan_scenes.hpp"

namespace drovara::collision::obstacles {
namespace {

using namespace scenes;

std::string conversion_text(const SceneObstacleEntry& e) {
  auto shape = shape_from_record(e);
  return shape ? std::string("ok") : describe_scan_error(shape.error());
}

TEST(ShapeFromRecord, EveryKindAndWhatItLacks) {
  const SceneObstacleEntry box = box_entry("b", {0, 0, 0}, {1, 1, 1});
  const SceneObstacleEntry sphere = sphere_entry("s", {0, 0, 0}, 1);
  struct Case {
    const char* name;
    SceneObstacleEntry entry;
    std::string text;
  };
  std::vector<Case> cases = {{"box", box, "ok"}, {"sphere", sphere, "ok"}};
  auto no_extents = box;
  no_extents.half_extents.reset();
  cases.push_back({"box without half extents", no_extents, "missing half_extents"});
  auto no_box_pose = no_extents;
  no_box_pose.pose.reset();
  cases.push_back({"box without anything", no_box_pose, "missing box pose"});
  auto bare_sphere = sphere;
  bare_sphere.pose.reset();
  bare_sphere.radius.reset();
  cases.push_back({"sphere without pose or radius", bare_sphere, "missing sphere pose"});
  auto capsule = sphere;
  capsule.shape_kind = "capsule";
  cases.push_back({"capsule without half height", capsule, "ok"});
  capsule.radius.reset();
  cases.push_back({"capsule without radius", capsule, "missing radius"});
  capsule.pose.reset();
  cases.push_back({"capsule without pose", capsule, "missing capsule pose"});
  auto mesh = mesh_entry("m", grid_mesh(4, {0, 0, 0}));
  cases.push_back({"triangles", mesh, "ok"});
  mesh.triangles.reset();
  cases.push_back({"triangles without a list", mesh, "missing triangles"});
  auto other = box;
  other.shape_kind = "mesh";
  cases.push_back({"mesh", other, "unsupported collision shape: mesh"});
  other.shape_kind = "";
  cases.push_back({"empty kind", other, "unsupported collision shape: "});
  for (const Case& c : cases) EXPECT_EQ(conversion_text(c.entry), c.text) << c.name;

  auto convex = mesh_entry("c", grid_mesh(4, {0, 0, 0}), 7, true);
  const auto shape = shape_from_record(convex);
  ASSERT_TRUE(shape);
  EXPECT_TRUE(std::get<math::TrianglesShape>(*shape).convex);
  EXPECT_EQ(std::get<math::TrianglesShape>(*shape).triangles.size(), 4u);
}

// A cacheable mesh entry of n triangles.
SceneObstacleEntry mesh_of_size(const std::string& id, std::size_t n, double x = 0) {
  return mesh_entry(id, grid_mesh(n, {x, 0, 0}));
}

std::vector<std::string> cached_ids(const ShapeCache& cache) {
  std::vector<std::string> out;
  for (const auto& e : cache.entries) out.push_back(e.identity);
  return out;
}

TEST(ShapeCache, HitsMissesAndTheLeastRecentlyUsedEnd) {
  ShapeCache cache;
  cache.reset_for_scene({"eut2", 1, 1});
  const auto a = mesh_of_size("a", 20000);
  const auto b = mesh_of_size("b", 20000, 500);
  const auto c = mesh_of_size("c", 20000, 1000);
  for (const auto* e : {&a, &b, &c}) ASSERT_TRUE(prepare_shape(cache, *e));
  EXPECT_EQ(cache.triangle_total, 60000u);
  // A hit moves "a" to the most recently used end and builds nothing.
  const auto first = prepare_shape(cache, a);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.prepared_meshes, 3u);
  EXPECT_EQ(cached_ids(cache), (std::vector<std::string>{"b", "c", "a"}));

  // 100000 more: "b" leaves, and the 140000 left fit.
  ASSERT_TRUE(prepare_shape(cache, mesh_of_size("big", 100000, 2000)));
  EXPECT_EQ(cached_ids(cache), (std::vector<std::string>{"c", "a", "big"}));
  EXPECT_EQ(cache.triangle_total, 140000u);
  // An evicted mesh lives on where it is held.
  EXPECT_EQ((*first)->size(), 20000u);

  // The same identity from other data is another entry.
  auto moved = a;
  moved.source_descriptor = "[\"a\",\"moved\"]";
  ASSERT_TRUE(prepare_shape(cache, moved));
  EXPECT_EQ(cached_ids(cache), (std::vector<std::string>{"a", "big", "a"}));
  EXPECT_EQ(cache.triangle_total, 140000u);
  EXPECT_EQ(cache.prepared_meshes, 5u);

  // Without a descriptor nothing is kept: every use builds anew.
  const auto box = box_entry("box", {0, 0, 0}, {1, 1, 1});
  ASSERT_TRUE(prepare_shape(cache, box));
  ASSERT_TRUE(prepare_shape(cache, box));
  EXPECT_EQ(cache.prepared_meshes, 7u);
  EXPECT_EQ(cache.entries.size(), 3u);

  // A session change empties the cache before the next lookup.
  cache.reset_for_scene({"eut2", 1, 2});
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(cache.triangle_total, 0u);
  ASSERT_TRUE(prepare_shape(cache, a));
  EXPECT_EQ(cache.prepared_meshes, 8u);
}

TEST(ShapeCache, ASixtyFifthShapeEvictsTheOldest) {
  ShapeCache cache;
  std::vector<SceneObstacleEntry> entries;
  for (int i = 0; i < 65; ++i) entries.push_back(mesh_of_size("m" + std::to_string(i), 2, 10.0 * i));
  for (const auto& e : entries) ASSERT_TRUE(prepare_shape(cache, e));
  ASSERT_EQ(cache.entries.size(), 64u);
  EXPECT_EQ(cache.entries.front().identity, "m1");
  EXPECT_EQ(cache.triangle_total, 128u);
}

TEST(ShapeCache, OneOversizedMeshIsKeptInItsOwnSlotForTheSession) {
  ShapeCache cache;
  cache.reset_for_scene({"eut2", 1, 1});
  const auto small = mesh_of_size("small", 1000);
  const auto big = mesh_of_size("terrain", 150001, 1000);
  ASSERT_TRUE(prepare_shape(cache, small));
  for (int i = 0; i < 2; ++i) {
    const auto mesh = prepare_shape(cache, big);
    ASSERT_TRUE(mesh);
    EXPECT_EQ((*mesh)->size(), 150001u);
  }
  // Built once, outside the 150000 of the other entries, which it leaves alone.
  EXPECT_EQ(cache.prepared_meshes, 2u);
  EXPECT_EQ(cached_ids(cache), (std::vector<std::string>{"small"}));
  EXPECT_EQ(cache.triangle_total, 1000u);
  ASSERT_TRUE(cache.oversized);
  cache.reset_for_scene({"eut2", 1, 1});
  EXPECT_TRUE(cache.oversized);
  cache.reset_for_scene({"eut2", 2, 1});
  EXPECT_FALSE(cache.oversized);
  ASSERT_TRUE(prepare_shape(cache, big));
  EXPECT_EQ(cache.prepared_meshes, 3u);
}

// A scene change lets the cache's meshes go; the next scene's meshes are written into their lists
// instead of memory mapped afresh, and a mesh held past its cache is still freed as usual.
TEST(ShapeCache, TheListsOfMeshesLetGoAreFilledAgainByLaterPreparations) {
  auto cache = std::make_unique<ShapeCache>();
  cache->reset_for_scene({"eut2", 1, 1});
  const void* lists = nullptr;
  {
    const auto terrain = prepare_shape(*cache, mesh_of_size("terrain", 20000));
    ASSERT_TRUE(terrain);
    lists = (*terrain)->triangles.data();
  }
  EXPECT_EQ(cache->recycler->kept_triangles(), 0u);  // still in the cache
  cache->reset_for_scene({"eut2", 1, 2});
  EXPECT_EQ(cache->recycler->kept_triangles(), 20000u);
  // Too small to take them: a mesh of less than half their size.
  ASSERT_TRUE(prepare_shape(*cache, mesh_of_size("kerb", 9000)));
  EXPECT_EQ(cache->recycler->kept_triangles(), 20000u);
  const auto next = prepare_shape(*cache, mesh_of_size("other terrain", 18000, 500));
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->triangles.data(), lists);
  EXPECT_EQ((*next)->size(), 18000u);
  EXPECT_EQ(cache->recycler->kept_triangles(), 0u);
  cache.reset();  // the mesh outlives its cache and is freed where it is last held
  EXPECT_EQ((*next)->size(), 18000u);
}

TEST(MeshRecycler, KeepsLargeListsWithinAWholeScenesAllowance) {
  const auto lists_of = [](std::size_t n) {
    math::PreparedMesh m;
    m.bounds.reserve(n);
    m.triangles.reserve(n);
    m.normals.reserve(n);
    return m;
  };
  MeshRecycler recycler;
  recycler.keep(lists_of(kRecycledMinTriangles - 1));
  recycler.keep(lists_of(kRecycledTriangles + 1));
  EXPECT_EQ(recycler.kept_triangles(), 0u);
  for (const std::size_t n : {50000u, 100000u, 120000u}) recycler.keep(lists_of(n));
  // 270000 is past the allowance: the smallest went.
  EXPECT_EQ(recycler.kept_triangles(), 220000u);
  struct Case {
    std::size_t asked;
    std::size_t capacity;  // 0: none fits
  };
  for (const Case c : {Case{49000, 0}, Case{100000, 100000}, Case{110000, 120000}, Case{130000, 0}}) {
    const math::PreparedMesh m = recycler.take(c.asked);
    EXPECT_EQ(m.triangles.capacity(), c.capacity) << c.asked;
    EXPECT_TRUE(m.triangles.empty());
  }
  EXPECT_EQ(recycler.kept_triangles(), 0u);
}

TEST(WorldBounds, OfTheTriangulationOrTheError) {
  const auto b = world_bounds(box_entry("b", {10, 1, -5}, {1, 2, 3}));
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->min.x, 9, 1e-12);
  EXPECT_NEAR(b->max.z, -2, 1e-12);
  auto other = mesh_entry("m", grid_mesh(2, {0, 0, 0}));
  other.shape_kind = "cylinder";
  const auto none = world_bounds(other);
  ASSERT_FALSE(none);
  EXPECT_EQ(describe_scan_error(none.error()), "unsupported collision shape: cylinder");
}

// Ten valid triangles of which `flat` face up (the others are walls).
SceneObstacleEntry support_mesh(int flat) {
  std::vector<Triangle> t;
  for (int i = 0; i < 10; ++i) {
    const double x = 2.0 * i;
    if (i < flat) {
      t.push_back({{x, 0, 0}, {x + 1, 0, 0}, {x, 0, 1}});
    } else {
      t.push_back({{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
    }
  }
  auto e = mesh_entry("road", t);
  e.world_bounds.reset();
  return e;
}

TEST(ClassifyObstacle, TokensKindsAndSizes) {
  const Vec3 up{0, 1, 0};
  struct Case {
    const char* name;
    SceneObstacleEntry entry;
    ObstacleCategory category;
  };
  auto named = [](std::string name) {
    auto e = box_entry("n", {0, 0, 0}, {5, 5, 5});
    e.model_name = std::move(name);
    return e;
  };
  const std::vector<Case> cases = {
      {"CONE in capitals", named("props/TRAFFIC_CONE_01"), ObstacleCategory::Cone},
      {"roadwork barrier", named("roadwork_barrier"), ObstacleCategory::Barrier},
      {"jersey", named("jersey_block"), ObstacleCategory::Barrier},
      {"sign", named("street_sign"), ObstacleCategory::WorkZoneSign},
      {"vehicle 4.5 x 1.5", box_entry("v", {0, 0, 0}, {1, 0.75, 2.25}, 6), ObstacleCategory::ParkedOrDynamicVehicle},
      {"dynamic 2.0 long", box_entry("v", {0, 0, 0}, {0.5, 0.75, 1.0}, 6), ObstacleCategory::DynamicObstacle},
      {"5 of 10 flat", support_mesh(5), ObstacleCategory::RoadSupport},
      {"4 of 10 flat", support_mesh(4), ObstacleCategory::StaticObstacle},
      {"cone by size", box_entry("c", {0, 0, 0}, {0.25, 0.5, 0.25}), ObstacleCategory::Cone},
      {"barrier by size", box_entry("b", {0, 0, 0}, {1.5, 0.45, 0.25}), ObstacleCategory::Barrier},
      {"sign by size", box_entry("s", {0, 0, 0}, {0.5, 1.0, 0.15}), ObstacleCategory::WorkZoneSign},
      {"large box", box_entry("l", {0, 0, 0}, {3, 3, 3}), ObstacleCategory::StaticObstacle},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_obstacle(c.entry, up), c.category) << c.name;
  // Without an up axis the flatness rule does not apply.
  EXPECT_EQ(classify_obstacle(support_mesh(10), {0, 0, 0}), ObstacleCategory::StaticObstacle);
}

TEST(PrewarmShapes, NearestFirstUntilTheBudgetIsSpent) {
  std::vector<SceneObstacleEntry> obstacles;
  for (int i = 5; i >= 1; --i) obstacles.push_back(mesh_of_size("m" + std::to_string(i), 2, 100.0 * i));
  auto unverified = mesh_of_size("unverified", 2);
  unverified.verified = 0;
  obstacles.push_back(unverified);
  SceneSnapshot scene = scan_scene(obstacles);

  ShapeCache cache;
  TickingClock clock(std::chrono::milliseconds(10));
  // The deadline is read at 0; the checks before m1, m2 and m3 see 10, 20 and 30 ms.
  prewarm_shapes(cache, scene, {0, 0, 0}, std::chrono::milliseconds(25), clock);
  EXPECT_EQ(cached_ids(cache), (std::vector<std::string>{"m1", "m2"}));

  ShapeCache other;
  scene.coverage_verified = false;
  prewarm_shapes(other, scene, {0, 0, 0}, std::chrono::seconds(1), clock);
  EXPECT_TRUE(other.entries.empty());
  EXPECT_FALSE(other.scene_key);
}

}  // namespace
}  // namespace drovara::collision::obstacles
