/*
 * Reads a triangle or convex mesh out of game memory and returns it as f64 vertices and index
 * triples. The header is read first and its class word checked; the geometry type then picks one
 * of two readers, which bound the counts, charge the optional budget, read the arrays and look in
 * the cache under an identity that holds a digest of those bytes. A miss is converted and stored.
 * Last, the header is read again, and a mesh whose header changed meanwhile is refused.
 */
#include "native/native_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "native/checked_address.hpp"
#include "native/eut2_physics_layout.hpp"

namespace drovara::native::scene {

namespace {

constexpr std::uint64_t kHeaderBytes = 128;
// With the next limit this bounds one triangle mesh to 2,400,000 vertex bytes and, at four bytes
// an index, 4,800,000 index bytes.
constexpr std::uint32_t kMaxTriangleVertices = 200'000;
constexpr std::uint32_t kMaxTriangles = 400'000;
constexpr std::uint64_t kPolygonBytes = 20;
constexpr std::uint64_t kVertexBytes = 12;
// A polygon's start is a u16 and its count a u8, so an end could reach 65535 + 255 = 65790; ends
// above this cap are refused.
constexpr std::uint64_t kMaxConvexIndexBytes = 65535;

// Carries a memory error over as its message text, so that the readers below return one error
// type.
template <class T>
util::Result<T> text_or(MemoryResult<T> r) {
  if (!r) return util::fail(describe_memory_error(r.error()));
  return *r;
}

// The vertices as f64; any non-finite coordinate refuses the mesh.
util::Result<std::vector<std::array<double, 3>>> widen_vertices(std::span<const std::uint8_t> bytes) {
  std::vector<std::array<double, 3>> out(bytes.size() / kVertexBytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Copied out byte by byte because a byte buffer promises no alignment for a float.
      float f = 0;
      std::memcpy(&f, bytes.data() + i * kVertexBytes + c * 4, 4);
      if (!std::isfinite(f)) return util::fail("nonfinite native geometry");
      out[i][c] = f;
    }
  }
  return out;
}

// This second read goes straight to the reader, so it leaves no entry in the recorder.
util::Status compare_header(const NativeRead& reader, std::uint64_t address, const Bytes& first) {
  auto again = reader.read_bytes(address, kHeaderBytes);
  if (!again) return util::fail(describe_memory_error(again.error()));
  if (*again != first) return util::fail("mesh metadata changed");
  return {};
}

// Expects `indices` to hold 3 * count entries of `index_size` bytes, which the caller ensures by
// deriving the read length from the same two values.
util::Result<NativeMesh> convert_triangle_mesh(const Bytes& vertices, const Bytes& indices, std::uint32_t count,
                                               std::uint64_t index_size) {
  auto widened = widen_vertices(vertices);
  if (!widened) return util::unexpected(std::move(widened).error());
  NativeMesh mesh;
  mesh.vertices = std::move(*widened);
  mesh.triangles.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    for (std::size_t c = 0; c < 3; ++c) {
      // With two-byte indices, corner 1 of triangle 2 lies at byte (2 * 3 + 1) * 2 = 14.
      const std::uint8_t* at = indices.data() + (t * 3 + c) * index_size;
      std::uint32_t index = 0;
      if (index_size == 2) {
        std::uint16_t narrow = 0;
        std::memcpy(&narrow, at, 2);
        index = narrow;
      } else {
        std::memcpy(&index, at, 4);
      }
      // Keeps the rule that a returned triangle only names vertices the mesh has, so users can
      // index without a check.
      if (index >= mesh.vertices.size()) return util::fail("invalid triangle index");
      mesh.triangles[t][c] = index;
    }
  }
  return mesh;
}

// One polygon's run in the shared index bytes: its corners are the one-byte vertex numbers from
// `first` up to, not including, `first + count`.
struct Polygon {
  std::uint16_t first = 0;
  std::uint8_t count = 0;
};

// A polygon of n corners becomes n - 2 triangles: five corners give (0,1,2), (0,2,3) and (0,3,4)
// of its run. The runs are not bounds-checked here; the caller sizes `indices` to the furthest
// run's end.
util::Result<NativeMesh> convert_convex_mesh(const Bytes& vertices, const std::vector<Polygon>& polygons,
                                             const Bytes& indices) {
  auto widened = widen_vertices(vertices);
  if (!widened) return util::unexpected(std::move(widened).error());
  NativeMesh mesh;
  mesh.vertices = std::move(*widened);
  const std::size_t v = mesh.vertices.size();
  for (const Polygon& p : polygons) {
    const std::uint8_t* ix = indices.data() + p.first;
    for (std::size_t k = 0; k < p.count; ++k) {
      if (ix[k] >= v) return util::fail("invalid convex vertex");
    }
    // A fan around the polygon's first vertex.
    for (std::size_t k = 1; k + 1 < p.count; ++k) mesh.triangles.push_back({ix[0], ix[k], ix[k + 1]});
  }
  return mesh;
}

// A cache hit saves only the conversion: the arrays are read and the budget charged either way,
// since the digest in the key needs the current bytes.
util::Result<NativeMesh> read_triangle_mesh(const NativeRead& reader, std::uint64_t address, const Bytes& header,
                                            NativeMeshCache& cache, GeometryBudget* budget,
                                            DependencyList* recorder) {
  const auto vertex_count = text_or(field_u32(header, 32));
  const auto triangle_count = text_or(field_u32(header, 36));
  const auto vertex_address = text_or(field_u64(header, 40));
  const auto index_address = text_or(field_u64(header, 48));
  const auto flags = text_or(field_u8(header, 92));
  if (!vertex_count || !triangle_count || !vertex_address || !index_address || !flags) {
    return util::fail("triangle mesh budget or flags");  // unreachable: the header is 128 bytes
  }
  // Checked before any size is derived or array read, so a garbage header cannot ask for a huge
  // read.
  if (*vertex_count < 3 || *vertex_count > kMaxTriangleVertices || *triangle_count < 1 ||
      *triangle_count > kMaxTriangles || *flags >= 4) {
    return util::fail("triangle mesh budget or flags");
  }
  // Bit 1 of the flags selects two-byte indices; without it they take four.
  const std::uint64_t index_size = (*flags & 2) != 0 ? 2 : 4;
  const auto vertex_bytes = text_or(checked_mul(*vertex_count, kVertexBytes));
  const auto index_bytes = text_or(checked_mul(*triangle_count, 3 * index_size));
  if (!vertex_bytes) return util::unexpected(vertex_bytes.error());
  if (!index_bytes) return util::unexpected(index_bytes.error());
  // Charged ahead of the reads, so a mesh over the budget costs no array read.
  if (budget != nullptr) {
    const auto total = text_or(checked_add(*vertex_bytes, *index_bytes));
    if (!total) return util::unexpected(total.error());
    if (auto charged = charge_geometry_budget(*budget, *total, *triangle_count); !charged) {
      return util::unexpected(charged.error());
    }
  }
  auto vertices = recorded_read(reader, *vertex_address, *vertex_bytes, recorder);
  if (!vertices) return util::unexpected(std::move(vertices).error());
  auto indices = recorded_read(reader, *index_address, *index_bytes, recorder);
  if (!indices) return util::unexpected(std::move(indices).error());

  // The digest ties the key to the content: arrays rewritten in place at the same addresses and
  // counts get a new entry instead of the stale mesh.
  util::Blake2b128 digest;
  digest.update(*vertices);
  digest.update(*indices);
  MeshIdentity id;
  id.geometry_type = kTriangleMeshGeometry;
  id.address = address;
  id.index_flags = *flags;
  id.vertex_count = *vertex_count;
  id.triangle_count = *triangle_count;
  id.vertex_address = *vertex_address;
  id.index_address = *index_address;
  id.digest = digest.finish();

  auto cached = cache.find(id);
  if (cached == cache.end()) {
    // A failed conversion returns before the emplace, so the cache holds converted meshes only.
    auto mesh = convert_triangle_mesh(*vertices, *indices, *triangle_count, index_size);
    if (!mesh) return util::unexpected(std::move(mesh).error());
    mesh->identity = id;
    cached = cache.emplace(id, std::move(*mesh)).first;
  }
  return cached->second;
}

util::Result<NativeMesh> read_convex_mesh(const NativeRead& reader, std::uint64_t address, const Bytes& header,
                                          NativeMeshCache& cache, GeometryBudget* budget, DependencyList* recorder) {
  const auto edge_field = text_or(field_u16(header, 68));
  const auto v = text_or(field_u8(header, 70));
  const auto p = text_or(field_u8(header, 71));
  const auto hull = text_or(field_u64(header, 72));
  if (!edge_field || !v || !p || !hull) return util::fail("convex mesh budget");  // unreachable: 128 bytes
  // Both counts are single bytes, so there is no upper check: at most 255 * 20 = 5100 polygon
  // bytes and 255 * 12 = 3060 vertex bytes.
  if (*v < 4 || *p < 4) return util::fail("convex mesh budget");

  const std::uint64_t polygon_bytes = *p * kPolygonBytes;
  const std::uint64_t vertex_bytes = *v * kVertexBytes;
  auto polygons_raw = recorded_read(reader, *hull, polygon_bytes, recorder);
  if (!polygons_raw) return util::unexpected(std::move(polygons_raw).error());
  const auto vertex_address = text_or(checked_add(*hull, polygon_bytes));
  if (!vertex_address) return util::unexpected(vertex_address.error());
  auto vertices = recorded_read(reader, *vertex_address, vertex_bytes, recorder);
  if (!vertices) return util::unexpected(std::move(vertices).error());

  std::vector<Polygon> polygons(*p);
  // `needed` becomes the furthest end of any polygon's run, which is how many index bytes to read.
  // Runs (0, 4) and (4, 3) give 7 bytes and 2 + 1 = 3 triangles.
  std::uint64_t needed = 0;
  std::uint64_t triangles = 0;
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    const auto* record = polygons_raw->data() + i * kPolygonBytes;
    std::memcpy(&polygons[i].first, record + 16, 2);
    polygons[i].count = record[18];
    // The lower bound also keeps `count - 2u` below from wrapping around.
    if (polygons[i].count < 3 || polygons[i].count > *v) return util::fail("invalid convex polygon");
    needed = std::max<std::uint64_t>(needed, std::uint64_t{polygons[i].first} + polygons[i].count);
    triangles += polygons[i].count - 2u;
  }
  if (needed > kMaxConvexIndexBytes) return util::fail("convex index budget");
  // Unlike for triangle meshes, the charge comes after two reads, because the index length and
  // triangle count are known only from the polygon records.
  if (budget != nullptr) {
    if (auto charged = charge_geometry_budget(*budget, vertex_bytes + polygon_bytes + needed, triangles); !charged) {
      return util::unexpected(charged.error());
    }
  }
  // The index bytes follow the per-edge and per-vertex data: 20 P + 15 V + 2 E, and 4 E more
  // when bit 15 of the edge field says those bytes are there.
  const std::uint64_t edges = *edge_field & 0x7FFFu;
  // For 6 polygons, 8 vertices and 12 edges the offset is 120 + 120 + 24 = 264, or 312 with bit 15
  // set. The 15 bytes a vertex include the 12 of its coordinates, read above.
  std::uint64_t index_offset = polygon_bytes + 15u * *v + 2u * edges;
  if ((*edge_field & 0x8000u) != 0) index_offset += 4u * edges;
  const auto index_address = text_or(checked_add(*hull, index_offset));
  if (!index_address) return util::unexpected(index_address.error());
  auto indices = recorded_read(reader, *index_address, needed, recorder);
  if (!indices) return util::unexpected(std::move(indices).error());

  util::Blake2b128 digest;
  // The raw polygon records are hashed too, since the same vertices and index bytes split into
  // other runs make a different mesh.
  digest.update(*polygons_raw);
  digest.update(*vertices);
  digest.update(*indices);
  MeshIdentity id;
  id.geometry_type = kConvexMeshGeometry;
  id.address = address;
  id.vertex_count = *v;
  id.polygon_count = *p;
  id.edge_field = *edge_field;
  id.hull_address = *hull;
  id.digest = digest.finish();

  auto cached = cache.find(id);
  if (cached == cache.end()) {
    auto mesh = convert_convex_mesh(*vertices, polygons, *indices);
    if (!mesh) return util::unexpected(std::move(mesh).error());
    mesh->identity = id;
    cached = cache.emplace(id, std::move(*mesh)).first;
  }
  return cached->second;
}

}  // namespace

// Both amounts are deducted before the test, so a failed charge stays deducted and later charges
// on that budget fail as well. Using it up exactly passes: 100 bytes charged to 100 leave 0, and
// one more gives -1 and fails.
util::Status charge_geometry_budget(GeometryBudget& budget, std::uint64_t bytes, std::uint64_t triangles) {
  // Amounts come from game counts: a remainder that would pass below the i64 range stays at its
  // floor rather than wrapping back to a large allowance.
  const auto subtract = [](std::int64_t& remaining, std::uint64_t amount) {
    constexpr std::int64_t kFloor = std::numeric_limits<std::int64_t>::min();
    std::int64_t result = 0;
    // An amount above the i64 maximum is caught before the cast, which would turn it negative and
    // make the subtraction raise the remainder.
    if (amount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_sub_overflow(remaining, static_cast<std::int64_t>(amount), &result)) {
      result = kFloor;
    }
    remaining = result;
  };
  subtract(budget.bytes, bytes);
  subtract(budget.triangles, triangles);
  if (budget.bytes < 0 || budget.triangles < 0) return util::fail("scene geometry budget exceeded");
  return {};
}

// Needs the module base the game is loaded at, because the class word in the header is an absolute
// address while the layout holds offsets from that base.
util::Result<NativeMesh> read_native_mesh(const NativeRead& reader, std::uint64_t address,
                                          std::uint32_t geometry_type, std::uint64_t module_base,
                                          NativeMeshCache& cache, GeometryBudget* budget, DependencyList* recorder) {
  auto header = recorded_read(reader, address, kHeaderBytes, recorder);
  if (!header) return util::unexpected(std::move(header).error());
  // Stays 0 for a geometry type that is neither of the two, which the check below refuses.
  std::uint64_t class_rva = 0;
  if (geometry_type == kTriangleMeshGeometry) class_rva = kEut2PhysicsLayout.triangle_mesh_class;
  if (geometry_type == kConvexMeshGeometry) class_rva = kEut2PhysicsLayout.convex_mesh_class;
  const auto class_word = field_u64(*header, 0);
  const auto expected = checked_add(module_base, class_rva);
  if (class_rva == 0 || !class_word || !expected || *class_word != *expected) {
    return util::fail("unknown native mesh class");
  }
  // Emptied whole before the lookup, so no iterator into it is held at this point; meshes returned
  // earlier were handed out by value.
  if (cache.size() > kMeshCacheLimit) cache.clear();

  auto mesh = geometry_type == kTriangleMeshGeometry
                  ? read_triangle_mesh(reader, address, *header, cache, budget, recorder)
                  : read_convex_mesh(reader, address, *header, cache, budget, recorder);
  if (!mesh) return mesh;
  // The counts and addresses came from the first header read, so a header that differs now means
  // the arrays may have been read by outdated values.
  if (auto same = compare_header(reader, address, *header); !same) return util::unexpected(std::move(same).error());
  return mesh;
}

}  // namespace drovara::native::scene
