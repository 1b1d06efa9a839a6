// Native meshes: limits, costs, conversion, the cache and the racing game, on built images.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/eut2_physics_layout.hpp"
#include "native/native_mesh.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::scene {
namespace {

using testing::ImageBuilder;
using testing::MeshVertex;
using Read = testing::FakeGameMemory::Read;
using Triangle = std::array<std::uint32_t, 3>;

using drovara::test::kBase;

// Gives n finite vertices that differ in x, since x is the index itself; vertex 8 is (8, 1, 0.5).
// A float holds whole numbers of this size exactly, so even the grid of 200001 has no two equal
// vertices.
std::vector<MeshVertex> grid(std::size_t n) {
  std::vector<MeshVertex> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = {static_cast<float>(i), static_cast<float>(i % 7), 0.5f};
  return v;
}

// Four vertices and four polygons are the fewest that the convex cases below accept; one less of
// either is refused as "convex mesh budget".
const std::vector<MeshVertex> kTetra = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const std::vector<std::vector<std::uint8_t>> kTetraFaces = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};

// Type 5 builds a triangle mesh from triangles and flags; the other type in the table, 4, builds a
// convex mesh from polygons and ignores flags. A null failure means that the read must succeed.
struct MeshCase {
  const char* name;
  std::uint32_t type;
  std::vector<MeshVertex> vertices;
  std::vector<Triangle> triangles;                  // triangle mesh
  std::vector<std::vector<std::uint8_t>> polygons;  // convex mesh
  std::uint8_t flags = 0;
  const char* failure = nullptr;
  std::size_t triangle_count = 0;  // on success
};

TEST(NativeMesh, LimitsFlagsAndChecksOfBothKinds) {
  // The rows sit on both sides of a limit where they can: 200000 vertices pass and 200001 fail,
  // and index 3 is the first one past three vertices. A convex polygon of n indices becomes n - 2
  // triangles, so the pentagon with three plain triangles gives 3 + 3 = 6.
  const std::vector<MeshCase> cases = {
      {"200000 vertices pass", 5, grid(200'000), {{0, 1, 2}}, {}, 0, nullptr, 1},
      {"200001 vertices", 5, grid(200'001), {{0, 1, 2}}, {}, 0, "triangle mesh budget or flags"},
      {"2 vertices", 5, grid(2), {{0, 1, 1}}, {}, 0, "triangle mesh budget or flags"},
      {"no triangle", 5, grid(3), {}, {}, 0, "triangle mesh budget or flags"},
      {"index flags 2: u16 indices", 5, grid(4), {{0, 1, 2}, {1, 2, 3}}, {}, 2, nullptr, 2},
      {"index flags 3: u16 as well", 5, grid(4), {{0, 1, 3}}, {}, 3, nullptr, 1},
      {"index flags 4", 5, grid(4), {{0, 1, 2}}, {}, 4, "triangle mesh budget or flags"},
      {"index past the vertices", 5, grid(3), {{0, 1, 3}}, {}, 0, "invalid triangle index"},
      {"a non-finite vertex", 5, {{0, 0, 0}, {1, NAN, 0}, {0, 1, 0}}, {{0, 1, 2}}, {}, 0, "nonfinite native geometry"},
      {"a tetrahedron", 4, kTetra, {}, kTetraFaces, 0, nullptr, 4},
      {"three vertices", 4, grid(3), {}, kTetraFaces, 0, "convex mesh budget"},
      {"three polygons", 4, kTetra, {}, {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}}, 0, "convex mesh budget"},
      {"a polygon of two", 4, kTetra, {}, {{0, 1, 2}, {0, 3}, {0, 2, 3}, {1, 3, 2}}, 0, "invalid convex polygon"},
      {"a polygon of more than V", 4, kTetra, {}, {{0, 1, 2, 3, 0}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}}, 0,
       "invalid convex polygon"},
      {"an index byte of V", 4, kTetra, {}, {{0, 1, 4}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}}, 0, "invalid convex vertex"},
      {"a pentagon: a fan of three", 4, grid(5), {}, {{0, 1, 2, 3, 4}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, 0, nullptr,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Image and cache are new for each case, so the cache size of 1 checked below can only come
    // from this mesh.
    ImageBuilder b;
    const auto at = c.type == 5 ? testing::write_triangle_mesh(b, c.vertices, c.triangles, c.flags).address
                                : testing::write_convex_mesh(b, c.vertices, c.polygons).address;
    const auto m = b.memory();
    NativeMeshCache cache;
    // No budget is passed, so an expected failure comes from the checks of the mesh itself and not
    // from what earlier meshes used up.
    const auto mesh = read_native_mesh(*m, at, c.type, kBase, cache, nullptr, nullptr);
    if (c.failure != nullptr) {
      // Stops before error() is called on a result that holds a mesh. A failed ASSERT ends the
      // whole test, so the cases after it do not run.
      ASSERT_FALSE(mesh);
      EXPECT_EQ(mesh.error().message, c.failure);
      continue;
    }
    ASSERT_TRUE(mesh) << mesh.error().message;
    EXPECT_EQ(mesh->triangles.size(), c.triangle_count);
    EXPECT_EQ(mesh->vertices.size(), c.vertices.size());
    // Widening a float to double loses nothing, so exact equality is right here.
    EXPECT_EQ(mesh->vertices[1][0], static_cast<double>(c.vertices[1][0]));
    EXPECT_EQ(cache.size(), 1u);
    // Convex cases have no triangles listed, so this loop does nothing for them; the order of
    // their fan is checked in the pentagon test.
    for (std::size_t t = 0; t < c.triangles.size(); ++t) EXPECT_EQ(mesh->triangles[t], c.triangles[t]);
  }
}

TEST(NativeMesh, U16IndicesAreReadAsSixBytesATriangle) {
  ImageBuilder b;
  // Four vertices of 12 bytes make 48 bytes. With flags 2 the two triangles take 2 * 3 * 2 = 12
  // index bytes, where 32-bit indices would take 24.
  const auto layout = testing::write_triangle_mesh(b, grid(4), std::vector<Triangle>{{0, 1, 2}, {1, 2, 3}}, 2);
  const auto m = b.memory();
  NativeMeshCache cache;
  DependencyList recorded;
  ASSERT_TRUE(read_native_mesh(*m, layout.address, 5, kBase, cache, nullptr, &recorded));
  // The order matters as well as the sizes: header, vertices, indices, then the header once more
  // to notice a change made during the read.
  EXPECT_EQ(m->reads(), (std::vector<Read>{{layout.address, 128}, {layout.vertices, 48}, {layout.indices, 12},
                                           {layout.address, 128}}));
  ASSERT_EQ(recorded.size(), 3u);  // the header's re-read is not recorded
  EXPECT_EQ(recorded[2].address, layout.indices);
}

TEST(NativeMesh, APentagonBecomesAFanAroundItsFirstVertex) {
  ImageBuilder b;
  // The pentagon starts at vertex 4 and not at 0, so a fan built around the lowest index or around
  // vertex 0 would not pass.
  const auto at = testing::write_convex_mesh(b, grid(5), {{4, 0, 1, 2, 3}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}}).address;
  const auto m = b.memory();
  NativeMeshCache cache;
  const auto mesh = read_native_mesh(*m, at, 4, kBase, cache, nullptr, nullptr);
  ASSERT_TRUE(mesh) << mesh.error().message;
  // Five indices give three triangles, and they come first because the pentagon is the first
  // polygon. Each one keeps vertex 4 and moves one step along the rest.
  EXPECT_EQ(std::vector<Triangle>(mesh->triangles.begin(), mesh->triangles.begin() + 3),
            (std::vector<Triangle>{{4, 0, 1}, {4, 1, 2}, {4, 2, 3}}));
}

TEST(NativeMesh, AConvexMeshIsChargedItsBytesAndTrianglesAndFindsItsIndexBytes) {
  ImageBuilder b;
  // The mesh has P = 4 polygons, V = 4 vertices and E = 3 edges, which puts the index bytes 80 +
  // 60 + 6 + 12 = 158 bytes after the hull's start.
  const auto layout = testing::write_convex_mesh(b, kTetra, kTetraFaces, 3, true);
  const auto m = b.memory();
  NativeMeshCache cache;
  GeometryBudget budget;
  ASSERT_TRUE(read_native_mesh(*m, layout.address, 4, kBase, cache, &budget, nullptr));
  // Charged are 48 bytes of vertices, 80 of polygon records and 12 of indices. The 128-byte header
  // and the gap before the index bytes cost nothing.
  EXPECT_EQ(budget.bytes, 16'000'000 - (12 * 4 + 20 * 4 + 12));  // 140
  EXPECT_EQ(budget.triangles, 250'000 - 4);
  // Index bytes at 20 P + 15 V + 2 E + 4 E.
  EXPECT_EQ(layout.indices, layout.hull + 80 + 60 + 6 + 12);
  // The vertices end at hull + 128 and the indices start at hull + 158; the 30 bytes between them
  // are skipped, not read.
  EXPECT_EQ(m->reads(), (std::vector<Read>{{layout.address, 128}, {layout.hull, 80}, {layout.hull + 80, 48},
                                           {layout.indices, 12}, {layout.address, 128}}));
}

TEST(NativeMesh, ClassWordsMustMatchTheShapesGeometry) {
  ImageBuilder b;
  const auto triangle = testing::write_triangle_mesh(b, grid(3), std::vector<Triangle>{{0, 1, 2}}).address;
  const auto convex = testing::write_convex_mesh(b, kTetra, kTetraFaces).address;
  const auto m = b.memory();
  NativeMeshCache cache;
  // The first two pairs ask for each mesh under the other kind's type; the last two use types that
  // fit neither kind. All four must end in the same error.
  for (const auto& [at, type] : std::vector<std::pair<std::uint64_t, std::uint32_t>>{
           {triangle, 4}, {convex, 5}, {triangle, 3}, {convex, 6}}) {
    const auto mesh = read_native_mesh(*m, at, type, kBase, cache, nullptr, nullptr);
    ASSERT_FALSE(mesh);
    EXPECT_EQ(mesh.error().message, "unknown native mesh class");
  }
  // With another module base neither class word matches.
  EXPECT_FALSE(read_native_mesh(*m, triangle, 5, kBase + 0x1000, cache, nullptr, nullptr));
}

TEST(NativeMesh, ConvexIndexBytesPastTheLimitAndPastTheAddressSpaceAreRefused) {
  ImageBuilder b;
  auto layout = testing::write_convex_mesh(b, kTetra, kTetraFaces);
  // Polygon records are 20 bytes long, so this is record 3, whose u16 at offset 16 says where its
  // indices start. Three indices from 65533 end at 65536.
  b.u16(layout.hull + 3 * 20 + 16, 65533);  // last polygon's indices end at 65536
  auto m = b.memory();
  NativeMeshCache cache;
  EXPECT_EQ(read_native_mesh(*m, layout.address, 4, kBase, cache, nullptr, nullptr).error().message,
            "convex index budget");

  // A hull near the top of the address space with a large edge field: the index offset would
  // wrap to a low address.
  constexpr std::uint64_t kHigh = 0xFFFF'FFFF'FFFF'0000;
  ImageBuilder high;
  layout = testing::write_convex_mesh(high, kTetra, kTetraFaces, 0x7FFF, true);
  // Copies the 80 bytes of polygons and 48 bytes of vertices to the high address, so that both
  // reads succeed there and only the index address is left to fail.
  high.bytes(kHigh, *high.memory()->read_bytes(layout.hull, 128));
  // The header's pointer at offset 72 now leads to the copy. Only 65536 bytes are left above
  // kHigh, while the index offset is 80 + 60 + 6 * 32767 = 196742, so the sum passes 2^64.
  high.u64(layout.address + 72, kHigh);
  m = high.memory();
  GeometryBudget budget;
  EXPECT_EQ(read_native_mesh(*m, layout.address, 4, kBase, cache, &budget, nullptr).error().message,
            "address or size arithmetic overflow");
  // The vertices are the last thing read, which shows that no read was tried at the wrapped
  // address.
  EXPECT_EQ(m->reads().back(), (Read{kHigh + 80, 48}));
}

TEST(GeometryBudget, ChargesSubtractAndStayUsedUpWithoutWrapping) {
  GeometryBudget budget{100, 10};
  // Using up both amounts exactly leaves zero, and zero is still a success; only a negative
  // balance fails.
  EXPECT_TRUE(charge_geometry_budget(budget, 100, 10));
  EXPECT_EQ(charge_geometry_budget(budget, 1, 0).error().message, "scene geometry budget exceeded");
  EXPECT_EQ(budget.bytes, -1);  // the charge stays in effect
  // A charge of nothing fails as well, because the balance is already below zero. This is what
  // makes every later mesh fail once one has gone over.
  EXPECT_FALSE(charge_geometry_budget(budget, 0, 0));

  GeometryBudget triangles{100, 10};
  // Eleven triangles against ten fail on their own, although no bytes are charged; either balance
  // going negative is enough.
  EXPECT_FALSE(charge_geometry_budget(triangles, 0, 11));
  EXPECT_EQ(triangles.bytes, 100);

  // An amount past the i64 range must not come back as a negative charge that refills it.
  GeometryBudget huge;
  EXPECT_FALSE(charge_geometry_budget(huge, std::numeric_limits<std::uint64_t>::max(), 0));
  // The balance is already negative here, so a second huge charge must not carry it past the
  // lowest i64 value and back to a positive one.
  EXPECT_FALSE(charge_geometry_budget(huge, std::uint64_t{1} << 63, 0));
  EXPECT_LT(huge.bytes, 0);
  EXPECT_FALSE(charge_geometry_budget(huge, 0, 0));
}

TEST(NativeMesh, TheFirstMeshPastTheBudgetFailsAndEveryLaterOneToo) {
  ImageBuilder b;
  const auto fits = testing::write_triangle_mesh(b, grid(3), std::vector<Triangle>{{0, 1, 2}});         // 48 bytes
  const auto over = testing::write_triangle_mesh(b, grid(10), std::vector<Triangle>(2, {0, 1, 2}));     // 144 bytes
  const auto small = testing::write_convex_mesh(b, kTetra, kTetraFaces);
  const auto m = b.memory();
  NativeMeshCache cache;
  // The first mesh leaves 150 - 48 = 102 bytes and the second takes that to -42. Its 144 bytes
  // would fit a fresh budget, so the failure shows that charges add up across meshes.
  GeometryBudget budget{150, 100};
  ASSERT_TRUE(read_native_mesh(*m, fits.address, 5, kBase, cache, &budget, nullptr));
  m->clear_reads();
  const auto second = read_native_mesh(*m, over.address, 5, kBase, cache, &budget, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "scene geometry budget exceeded");
  EXPECT_EQ(m->reads(), (std::vector<Read>{{over.address, 128}}));  // charged before the data is read
  EXPECT_EQ(read_native_mesh(*m, small.address, 4, kBase, cache, &budget, nullptr).error().message,
            "scene geometry budget exceeded");
  // This mesh was converted and cached by the first call, but being in the cache does not spare it
  // the charge.
  EXPECT_EQ(read_native_mesh(*m, fits.address, 5, kBase, cache, &budget, nullptr).error().message,
            "scene geometry budget exceeded");
}

TEST(NativeMesh, TheCacheIsEmptiedOnlyWhenItHoldsMoreThan256) {
  // With 256 entries the new mesh is added as number 257. With 257 the cache is over its limit, so
  // it is emptied first and then holds the new mesh alone.
  for (const auto& [before, after] : std::vector<std::pair<std::size_t, std::size_t>>{{256, 257}, {257, 1}}) {
    SCOPED_TRACE(before);
    ImageBuilder b;
    const auto at = testing::write_convex_mesh(b, kTetra, kTetraFaces).address;
    const auto m = b.memory();
    NativeMeshCache cache;
    for (std::size_t i = 0; i < before; ++i) {
      MeshIdentity other;
      // Only the address tells the filler identities apart; without it they would all share one
      // entry and the cache would never reach its limit.
      other.address = i + 1;
      cache[other] = NativeMesh{};
    }
    ASSERT_TRUE(read_native_mesh(*m, at, 4, kBase, cache, nullptr, nullptr));
    EXPECT_EQ(cache.size(), after);
  }
}

TEST(NativeMesh, ACachedMeshIsStillReadAndAChangedVertexByteGivesAFreshConversion) {
  ImageBuilder b;
  const auto layout = testing::write_triangle_mesh(b, grid(3), std::vector<Triangle>{{0, 1, 2}});
  const auto m = b.memory();
  NativeMeshCache cache;
  GeometryBudget budget;
  const auto first = read_native_mesh(*m, layout.address, 5, kBase, cache, &budget, nullptr);
  ASSERT_TRUE(first);
  const auto again = read_native_mesh(*m, layout.address, 5, kBase, cache, &budget, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(budget.triangles, 250'000 - 2);  // a cache hit is charged too
  // Each call makes four reads: header, vertices, indices and the header again. The second call
  // makes them all too, since the identity depends on the content read.
  EXPECT_EQ(m->read_count(), 8u);

  const float moved = 9.0f;
  // A vertex is 12 bytes, so offset 12 is the x of vertex 1, the value checked below.
  m->write(layout.vertices + 12, {reinterpret_cast<const std::uint8_t*>(&moved), 4});
  const auto changed = read_native_mesh(*m, layout.address, 5, kBase, cache, &budget, nullptr);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->identity.digest, first->identity.digest);
  EXPECT_EQ(changed->vertices[1][0], 9.0);
  // The old conversion stays in the cache beside the new one, as the changed digest makes a
  // different key.
  EXPECT_EQ(cache.size(), 2u);
}

TEST(NativeMesh, AHeaderThatChangesDuringTheReadRefusesTheMesh) {
  ImageBuilder b;
  const auto layout = testing::write_triangle_mesh(b, grid(3), std::vector<Triangle>{{0, 1, 2}});
  const auto m = b.memory();
  // Starts from the header as built, so the one byte changed next is the only difference between
  // the two header reads.
  Bytes header = *b.memory()->read_bytes(layout.address, 128);
  header[36] = 2;  // the game grew the mesh meanwhile
  m->on_read(layout.address, 4, header);  // the header's re-read in the second mesh read
  NativeMeshCache cache;
  // This read sees the same header twice and caches the mesh, so the refusal below also shows that
  // a cached copy is not returned in place of the error.
  ASSERT_TRUE(read_native_mesh(*m, layout.address, 5, kBase, cache, nullptr, nullptr));
  EXPECT_EQ(read_native_mesh(*m, layout.address, 5, kBase, cache, nullptr, nullptr).error().message,
            "mesh metadata changed");
}

}  // namespace
}  // namespace drovara::native::scene
