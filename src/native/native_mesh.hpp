#pragma once
// Native meshes of the physics scene: the convex hulls and triangle meshes that shapes point at.
// A mesh is read whole, checked, charged to the capture's geometry budget and identified by its
// header fields and a BLAKE2b-128 digest of its bytes, so a conversion is reused only for exactly
// the same content at the same place.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "native/native_read.hpp"
#include "native/recorded_read.hpp"
#include "util/digest.hpp"
#include "util/result.hpp"

namespace drovara::native::scene {

// The shape geometry types that carry a native mesh.
inline constexpr std::uint32_t kConvexMeshGeometry = 4;
inline constexpr std::uint32_t kTriangleMeshGeometry = 5;

// What a mesh is known by. Fields that the mesh's kind does not have stay 0.
struct MeshIdentity {
  std::uint32_t geometry_type = 0;
  std::uint64_t address = 0;
  // Triangle mesh.
  std::uint8_t index_flags = 0;
  std::uint32_t vertex_count = 0;  // also the convex V
  std::uint32_t triangle_count = 0;
  std::uint64_t vertex_address = 0;
  std::uint64_t index_address = 0;
  // Convex mesh.
  std::uint32_t polygon_count = 0;
  std::uint16_t edge_field = 0;
  std::uint64_t hull_address = 0;
  util::Blake2b128Digest digest{};
  friend auto operator<=>(const MeshIdentity&, const MeshIdentity&) = default;
};

struct NativeMesh {
  std::vector<std::array<double, 3>> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;  // vertex indices
  MeshIdentity identity;
  friend bool operator==(const NativeMesh&, const NativeMesh&) = default;
};

// Owned by the scene cache; emptied when it holds more than kMeshCacheLimit meshes at a read.
using NativeMeshCache = std::map<MeshIdentity, NativeMesh>;
inline constexpr std::size_t kMeshCacheLimit = 256;

// What one capture may still read of mesh data.
struct GeometryBudget {
  std::int64_t bytes = 16'000'000;
  std::int64_t triangles = 250'000;
};

// Subtracts both amounts (kept after a failure; saturating, never wrapping) and fails with
// "scene geometry budget exceeded" when either remainder is negative.
util::Status charge_geometry_budget(GeometryBudget& budget, std::uint64_t bytes, std::uint64_t triangles);

// Reads the mesh at `address` for a shape of `geometry_type` (4 convex, 5 triangle mesh) and
// returns a copy of its conversion, or the reason it was refused.
util::Result<NativeMesh> read_native_mesh(const NativeRead& reader, std::uint64_t address,
                                          std::uint32_t geometry_type, std::uint64_t module_base,
                                          NativeMeshCache& cache, GeometryBudget* budget, DependencyList* recorder);

}  // namespace drovara::native::scene
