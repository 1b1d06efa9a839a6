#pragma once
// Image writers for the physics scene readers: the build identity a capture checks (eut2 header,
// the code at every getter site, the digested code window) and native meshes (triangle meshes and
// convex hulls) as the game lays them out.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "native/game_build.hpp"
#include "support/image_builder.hpp"

namespace drovara::testing {

// Writes the eut2 PE header and made-up code bytes at every getter site and in the code window;
// returns the build data that describes exactly those bytes.
native::PhysicsBuildData write_capture_identity(ImageBuilder& b);
// The compiled eut2 record with this build data.
native::GameBuild eut2_build_with(native::PhysicsBuildData data);
// game-builds.json with one eut2 entry carrying this data.
void write_build_data_file(const std::filesystem::path& file, const native::PhysicsBuildData& data);

using MeshVertex = std::array<float, 3>;

struct MeshLayout {
  std::uint64_t address = 0;  // the 128-byte header
  std::uint64_t vertices = 0;
  std::uint64_t indices = 0;
  std::uint64_t hull = 0;  // convex only: the polygon records, then the vertices
};

// A triangle mesh; index flags bit 1 stores u16 indices, else u32.
MeshLayout write_triangle_mesh(ImageBuilder& b, std::span<const MeshVertex> vertices,
                               std::span<const std::array<std::uint32_t, 3>> triangles, std::uint8_t index_flags = 0);

// A convex hull: each polygon's vertex indices are stored one after another in the index bytes
// (polygon k starts where k - 1 ended). `edges` is E; with `edge_extra` bit 15 of the edge field
// is set and 4 E further bytes precede the indices.
MeshLayout write_convex_mesh(ImageBuilder& b, std::span<const MeshVertex> vertices,
                             const std::vector<std::vector<std::uint8_t>>& polygons, std::uint16_t edges = 0,
                             bool edge_extra = false);

}  // namespace drovara::testing
