#include "support/physics_image.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "native/eut2_physics_layout.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace drovara::testing {

namespace {

// Code bytes that differ from site to site, so a swapped or shifted site is noticed.
std::vector<std::uint8_t> code_bytes(std::uint64_t rva, std::uint64_t length) {
  std::vector<std::uint8_t> out(length);
  for (std::uint64_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>((rva >> (i % 4 * 8)) * 31 + i * 7 + 1);
  return out;
}

template <std::size_t N>
std::vector<std::string> write_sites(ImageBuilder& b, const std::array<native::CodeSite, N>& sites) {
  std::vector<std::string> codes;
  for (const auto& site : sites) {
    const auto code = code_bytes(site.relative_address, site.length);
    b.bytes(b.module_base() + site.relative_address, code);
    codes.push_back(util::to_hex(code));
  }
  return codes;
}

static_assert(sizeof(MeshVertex) == 12);

// One write per array: large meshes would otherwise cost a region merge per value.
void write_vertices(ImageBuilder& b, std::uint64_t at, std::span<const MeshVertex> vertices) {
  std::vector<std::uint8_t> raw(vertices.size() * 12);
  if (!raw.empty()) std::memcpy(raw.data(), vertices.data(), raw.size());
  b.bytes(at, raw);
}

}  // namespace

native::PhysicsBuildData write_capture_identity(ImageBuilder& b) {
  b.pe_header(native::compiled_eut2_build());
  native::PhysicsBuildData data;
  data.scene_getter_codes = write_sites(b, native::kSceneGetterSites);
  data.own_rig_getter_codes = write_sites(b, native::kOwnRigGetterSites);
  const auto window = code_bytes(native::kCodeWindow.relative_address, native::kCodeWindow.length);
  b.bytes(b.module_base() + native::kCodeWindow.relative_address, window);
  data.code_window_sha256 = util::to_hex(util::sha256(window));
  return data;
}

native::GameBuild eut2_build_with(native::PhysicsBuildData data) {
  native::GameBuild build = native::compiled_eut2_build();
  build.physics = std::move(data);
  return build;
}

void write_build_data_file(const std::filesystem::path& file, const native::PhysicsBuildData& data) {
  const auto& build = native::compiled_eut2_build();
  util::Json entry = {{"game", "eut2"},
                      {"time_stamp", build.time_stamp},
                      {"image_size", build.image_size},
                      {"scene_getters", data.scene_getter_codes},
                      {"own_rig_getters", data.own_rig_getter_codes},
                      {"code_window_sha256", data.code_window_sha256}};
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << util::Json{{"builds", util::Json::array({entry})}}.dump();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

MeshLayout write_triangle_mesh(ImageBuilder& b, std::span<const MeshVertex> vertices,
                               std::span<const std::array<std::uint32_t, 3>> triangles, std::uint8_t index_flags) {
  MeshLayout m;
  m.address = b.object(native::kEut2PhysicsLayout.triangle_mesh_class, 128);
  const std::uint64_t index_size = (index_flags & 2) != 0 ? 2 : 4;
  m.vertices = b.alloc(std::max<std::uint64_t>(vertices.size() * 12, 1));
  write_vertices(b, m.vertices, vertices);
  m.indices = b.alloc(std::max<std::uint64_t>(triangles.size() * 3 * index_size, 1));
  std::vector<std::uint8_t> raw(triangles.size() * 3 * index_size);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint32_t index = triangles[t][c];
      const std::uint16_t narrow = static_cast<std::uint16_t>(index);
      std::memcpy(raw.data() + (t * 3 + c) * index_size, index_size == 2 ? static_cast<const void*>(&narrow) : &index,
                  index_size);
    }
  }
  b.bytes(m.indices, raw);
  b.u32(m.address + 32, static_cast<std::uint32_t>(vertices.size()));
  b.u32(m.address + 36, static_cast<std::uint32_t>(triangles.size()));
  b.u64(m.address + 40, m.vertices);
  b.u64(m.address + 48, m.indices);
  b.u8(m.address + 92, index_flags);
  return m;
}

MeshLayout write_convex_mesh(ImageBuilder& b, std::span<const MeshVertex> vertices,
                             const std::vector<std::vector<std::uint8_t>>& polygons, std::uint16_t edges,
                             bool edge_extra) {
  MeshLayout m;
  m.address = b.object(native::kEut2PhysicsLayout.convex_mesh_class, 128);
  const std::uint64_t p = polygons.size();
  const std::uint64_t v = vertices.size();
  std::uint64_t index_offset = 20 * p + 15 * v + 2 * std::uint64_t{edges};
  if (edge_extra) index_offset += 4 * std::uint64_t{edges};
  std::uint64_t index_bytes = 0;
  for (const auto& poly : polygons) index_bytes += poly.size();
  m.hull = b.alloc(index_offset + index_bytes + 1);
  m.vertices = m.hull + 20 * p;
  m.indices = m.hull + index_offset;
  std::uint64_t first = 0;
  for (std::size_t k = 0; k < polygons.size(); ++k) {
    b.u16(m.hull + k * 20 + 16, static_cast<std::uint16_t>(first));
    b.u8(m.hull + k * 20 + 18, static_cast<std::uint8_t>(polygons[k].size()));
    b.bytes(m.indices + first, polygons[k]);
    first += polygons[k].size();
  }
  write_vertices(b, m.vertices, vertices);
  b.u16(m.address + 68, static_cast<std::uint16_t>((edges & 0x7FFF) | (edge_extra ? 0x8000 : 0)));
  b.u8(m.address + 70, static_cast<std::uint8_t>(v));
  b.u8(m.address + 71, static_cast<std::uint8_t>(p));
  b.u64(m.address + 72, m.hull);
  return m;
}

}  // namespace drovara::testing
