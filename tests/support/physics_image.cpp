/*
 * Builds a synthetic EUT2 process image through an ImageBuilder: a module header with code bytes,
 * then the linked physics records that tests read back. Each builder allocates a record, writes
 * its fields and returns its address or a small layout struct, so callers work bottom up: meshes,
 * shapes, actors, actor list, singleton. The vehicle side is built the same way, from bodies
 * through units, links and proxies to the registry. Two globals in the module, the singleton and
 * the registry, are the roots that lead to the rest. box_scene and full_scene show the complete
 * order of calls.
 */
#include "support/physics_image.hpp"

#include <algorithm>
#include <cmath>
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
  // Each byte mixes one of the four low address bytes, picked by i % 4, with its own position, and
  // keeps the low 8 bits. For rva 0x1000 the first four bytes are 01 F8 0F 16: 0 * 31 + 0 + 1,
  // then 0x10 * 31 + 7 + 1 = 0x1F8 cut to F8, then 14 + 1 and 21 + 1.
  std::vector<std::uint8_t> out(length);
  for (std::uint64_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>((rva >> (i % 4 * 8)) * 31 + i * 7 + 1);
  return out;
}

// Writes the generated bytes at every site and returns them as hex, in the order of the sites
// array. Expected codes are matched to sites by index alone, so that order must stay the same on
// both sides.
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

// write_vertices copies the structs as raw memory and sizes its buffer with the literal 12, so
// padding or a further member in MeshVertex has to stop the build.
static_assert(sizeof(MeshVertex) == 12);

// One write per array: large meshes would otherwise cost a region merge per value.
void write_vertices(ImageBuilder& b, std::uint64_t at, std::span<const MeshVertex> vertices) {
  std::vector<std::uint8_t> raw(vertices.size() * 12);
  // An empty span or vector may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!raw.empty()) std::memcpy(raw.data(), vertices.data(), raw.size());
  b.bytes(at, raw);
}

}  // namespace

// Gives the image what identifies the build, and returns the codes and digest that match it. The
// values come from the generated bytes, not from reading the image back, so a later write into a
// site or the code window would leave the image and the returned data in disagreement.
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

// Works on a copy of the compiled build, so the shared one keeps its own physics data and a test
// can pass in codes that match its image, or deliberately do not.
native::GameBuild eut2_build_with(native::PhysicsBuildData data) {
  native::GameBuild build = native::compiled_eut2_build();
  build.physics = std::move(data);
  return build;
}

// Writes the same data as a JSON file with a single build entry. Time stamp and image size come
// from the compiled build that write_capture_identity also hands to pe_header, so file and image
// name the same build. An existing file is replaced.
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
  // Testing the stream after the insertion catches a failed open too, since a stream that did not
  // open stays in the failed state.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Writes vertices and indices as separate blocks, then the mesh record pointing at both. Indices
// are not checked against the vertex count, so a test can also plant ones that are out of range.
MeshLayout write_triangle_mesh(ImageBuilder& b, std::span<const MeshVertex> vertices,
                               std::span<const std::array<std::uint32_t, 3>> triangles, std::uint8_t index_flags) {
  MeshLayout m;
  m.address = b.object(native::kEut2PhysicsLayout.triangle_mesh_class, 128);
  // Bit 1 of the flags selects 16-bit indices. Two triangles then take 2 * 3 * 2 = 12 bytes
  // instead of 24, and the last corner (t = 1, c = 2) lands at byte 5 * 2 = 10.
  const std::uint64_t index_size = (index_flags & 2) != 0 ? 2 : 4;
  // At least one byte is requested, so that an empty mesh still has an address of its own to store
  // in the record.
  m.vertices = b.alloc(std::max<std::uint64_t>(vertices.size() * 12, 1));
  write_vertices(b, m.vertices, vertices);
  m.indices = b.alloc(std::max<std::uint64_t>(triangles.size() * 3 * index_size, 1));
  std::vector<std::uint8_t> raw(triangles.size() * 3 * index_size);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint32_t index = triangles[t][c];
      // In the 16-bit form only the low half of an index survives: 65537 would be stored as 1.
      // Meshes with larger indices need the 32-bit form.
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

// Puts all hull data in one block, in this order: 20-byte polygon records, 12-byte vertices, 3
// bytes per vertex and 2 per edge that stay unwritten here, 4 more per edge with edge_extra, and
// last the index bytes. Only the block's start goes into the mesh record, so a reader has to work
// out the other positions from the counts.
MeshLayout write_convex_mesh(ImageBuilder& b, std::span<const MeshVertex> vertices,
                             const std::vector<std::vector<std::uint8_t>>& polygons, std::uint16_t edges,
                             bool edge_extra) {
  MeshLayout m;
  m.address = b.object(native::kEut2PhysicsLayout.convex_mesh_class, 128);
  const std::uint64_t p = polygons.size();
  const std::uint64_t v = vertices.size();
  // The 15 covers the 12 vertex bytes plus the 3 further bytes per vertex. With 6 polygons, 8
  // vertices and 12 edges the indices start at 120 + 120 + 24 = 264, or at 312 with edge_extra,
  // while the vertices start at 120.
  std::uint64_t index_offset = 20 * p + 15 * v + 2 * std::uint64_t{edges};
  if (edge_extra) index_offset += 4 * std::uint64_t{edges};
  std::uint64_t index_bytes = 0;
  for (const auto& poly : polygons) index_bytes += poly.size();
  m.hull = b.alloc(index_offset + index_bytes + 1);
  m.vertices = m.hull + 20 * p;
  m.indices = m.hull + index_offset;
  std::uint64_t first = 0;
  for (std::size_t k = 0; k < polygons.size(); ++k) {
    // Each record holds where its indices begin, counted from m.indices, and how many there are.
    // Three polygons of 4 corners get the starts 0, 4 and 8. The start has 16 bits and the count
    // 8.
    b.u16(m.hull + k * 20 + 16, static_cast<std::uint16_t>(first));
    b.u8(m.hull + k * 20 + 18, static_cast<std::uint8_t>(polygons[k].size()));
    b.bytes(m.indices + first, polygons[k]);
    first += polygons[k].size();
  }
  write_vertices(b, m.vertices, vertices);
  // The edge count shares its word with the edge_extra bit, leaving 15 bits for it. index_offset
  // above uses the full count, so edges must not exceed 0x7FFF or the stored word would describe
  // another layout. The vertex and polygon counts below have to fit in a byte.
  b.u16(m.address + 68, static_cast<std::uint16_t>((edges & 0x7FFF) | (edge_extra ? 0x8000 : 0)));
  b.u8(m.address + 70, static_cast<std::uint8_t>(v));
  b.u8(m.address + 71, static_cast<std::uint8_t>(p));
  b.u64(m.address + 72, m.hull);
  return m;
}

}  // namespace drovara::testing

namespace drovara::testing {

namespace {

const native::Eut2PhysicsLayout& scene_layout_table() { return native::kEut2PhysicsLayout; }

// The type of the argument sets how many bytes are written, so it must match the width of the
// field. Bytes go out in host order, and the caller makes sure that at + sizeof(T) stays within
// the buffer.
template <class T>
void put_le(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(T));
}

}  // namespace

// A pose is 28 bytes: the four rotation values at 0 to 15, then the three position values at 16 to
// 27. The actor and shape builders store this same form wherever a pose is needed.
std::vector<std::uint8_t> scene_pose_bytes(const ScenePose& pose) {
  std::vector<std::uint8_t> out(28);
  for (std::size_t i = 0; i < 4; ++i) put_le(out, 4 * i, pose.rotation[i]);
  for (std::size_t i = 0; i < 3; ++i) put_le(out, 16 + 4 * i, pose.position[i]);
  return out;
}

// Splits x and z into a 512-unit sector number and the remainder within it, which keeps the 32-bit
// floats precise far from the origin; y is stored whole. Floor, unlike truncation, keeps the
// remainder from going negative: x = -300 gives sector -1 and 212, z = 700 gives sector 1 and 188.
// It fills 16 bytes, and the sector numbers must fit in 16 signed bits.
void sector_position(ImageBuilder& b, std::uint64_t at, double x, double y, double z) {
  const auto sx = static_cast<std::int16_t>(std::floor(x / 512.0));
  const auto sz = static_cast<std::int16_t>(std::floor(z / 512.0));
  b.f32(at, static_cast<float>(x - sx * 512.0));
  b.f32(at + 4, static_cast<float>(y));
  b.f32(at + 8, static_cast<float>(z - sz * 512.0));
  b.u16(at + 12, static_cast<std::uint16_t>(sx));
  b.u16(at + 14, static_cast<std::uint16_t>(sz));
}

// Creates the scene, its origin record and its filter block, but no actor list: scene_actors fills
// that in later, once the actors exist.
SceneLayout physics_scene(ImageBuilder& b, const SceneSpec& spec) {
  const auto& l = scene_layout_table();
  SceneLayout s;
  s.scene = b.object(l.scene_class, l.scene_actor_list + 16);
  s.origin = b.object(l.scene_origin_class, l.origin_position + 16);
  b.u64(s.scene + l.scene_origin, s.origin);
  sector_position(b, s.origin + l.origin_position, spec.origin[0], spec.origin[1], spec.origin[2]);
  const std::uint64_t block = s.scene + l.scene_filter_block;
  if (!spec.filter_constants.empty()) {
    s.constants = b.alloc(spec.filter_constants.size() * 4);
    for (std::size_t i = 0; i < spec.filter_constants.size(); ++i) b.u32(s.constants + 4 * i, spec.filter_constants[i]);
  }
  b.u64(block, s.constants);
  // The block records the size of the constants in bytes, not their number: two constants give 8.
  // Without constants the pointer keeps its SceneLayout default and the size is 0.
  b.u32(block + 8, static_cast<std::uint32_t>(spec.filter_constants.size() * 4));
  b.u64(block + 16, b.module_base() + spec.filter_function_rva);
  b.u64(block + 24, spec.filter_word);
  return s;
}

// Points the scene at a new array of actor addresses. A second call for the same scene replaces
// the list rather than adding to it, so pass all actors at once. An empty list still gets an
// 8-byte array and a count of 0.
std::uint64_t scene_actors(ImageBuilder& b, std::uint64_t scene, const std::vector<std::uint64_t>& actors) {
  const std::uint64_t array = b.alloc(std::max<std::uint64_t>(actors.size() * 8, 8));
  for (std::size_t i = 0; i < actors.size(); ++i) b.u64(array + 8 * i, actors[i]);
  const std::uint64_t header = scene + scene_layout_table().scene_actor_list;
  b.u64(header, array);
  b.u32(header + 8, static_cast<std::uint32_t>(actors.size()));
  return array;
}

// Writes the scene list and stores the singleton's address in the module's global, from where the
// scenes can be found. Capacity equals the count unless the caller sets another, which lets a test
// make the two disagree.
std::uint64_t physics_singleton(ImageBuilder& b, const std::vector<std::uint64_t>& scenes,
                                std::optional<std::uint32_t> capacity) {
  const auto& l = scene_layout_table();
  const std::uint64_t singleton = b.object(l.physics_singleton_class, 32);
  const std::uint64_t list = b.alloc(std::max<std::uint64_t>(scenes.size() * 8, 8));
  for (std::size_t i = 0; i < scenes.size(); ++i) b.u64(list + 8 * i, scenes[i]);
  b.u64(singleton + l.singleton_scene_list, list);
  b.u32(singleton + l.singleton_scene_list + 8, static_cast<std::uint32_t>(scenes.size()));
  b.u32(singleton + l.singleton_scene_list + 12, capacity.value_or(static_cast<std::uint32_t>(scenes.size())));
  b.u64(b.module_base() + l.physics_singleton_global, singleton);
  return singleton;
}

// The table lies in the module, not in a scene, so one call serves every scene of the image.
void actor_flag_table(ImageBuilder& b, const std::array<std::uint64_t, 16>& offsets) {
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    b.u64(b.module_base() + scene_layout_table().actor_flag_offset_table + 8 * i, offsets[i]);
  }
}

// Writes a shape in one of two forms. Pose, first filter words, flags and geometry lie either in
// the shape itself or, with spec.external, in a block of their own. The second filter words stay
// in the shape at 80 in both.
std::uint64_t scene_shape(ImageBuilder& b, const ShapeSpec& spec) {
  const std::uint64_t shape = b.object(scene_layout_table().shape_class, 256);
  std::vector<std::uint8_t> geometry(48, 0);
  put_le(geometry, 0, spec.geometry_type);
  for (std::size_t i = 0; i < 3; ++i) put_le(geometry, 4 + 4 * i, spec.values[i]);
  // Only these two types carry a scale rotation and a mesh address, and the address sits at a
  // different offset in each: 32 for type 4, 40 for type 5, where it ends exactly at the 48-byte
  // limit. For other types the rest stays zero and spec.mesh is ignored.
  if (spec.geometry_type == 4 || spec.geometry_type == 5) {
    for (std::size_t i = 0; i < 4; ++i) put_le(geometry, 16 + 4 * i, spec.scale_rotation[i]);
    put_le(geometry, spec.geometry_type == 4 ? 32 : 40, spec.mesh);
  }
  std::vector<std::uint8_t> filter_1(16);
  std::vector<std::uint8_t> filter_2(16);
  for (std::size_t i = 0; i < 4; ++i) {
    put_le(filter_1, 4 * i, spec.filter_1[i]);
    put_le(filter_2, 4 * i, spec.filter_2[i]);
  }
  b.bytes(shape + 80, filter_2);
  if (spec.external) {
    // 104 is the geometry's offset 56 plus its 48 bytes. The block is not a plain copy of the
    // inline fields: the pose comes first here, while inline the filter words precede it.
    const std::uint64_t block = b.alloc(104);
    b.bytes(block, scene_pose_bytes(spec.local));
    b.bytes(block + 28, filter_1);
    b.u8(block + 52, spec.shape_flags);
    b.bytes(block + 56, geometry);
    b.u8(shape + 56, 0x4D);
    b.u64(shape + 64, block);
  } else {
    b.bytes(shape + 96, filter_1);
    b.bytes(shape + 112, scene_pose_bytes(spec.local));
    b.u8(shape + 144, spec.shape_flags);
    b.bytes(shape + 152, geometry);
  }
  return shape;
}

// Writes an actor record, where type 6 means dynamic and any other type takes the static class and
// size. The shapes must have been written already, since only their addresses are stored.
std::uint64_t rigid_actor(ImageBuilder& b, const ActorSpec& spec) {
  const auto& l = scene_layout_table();
  const bool dynamic = spec.type == 6;
  const std::uint64_t actor =
      b.object(dynamic ? l.dynamic_actor_class : l.static_actor_class,
               dynamic ? l.dynamic_record_size : l.static_record_size);
  b.u16(actor + l.actor_type, spec.type);
  b.u16(actor + l.actor_shape_count, static_cast<std::uint16_t>(spec.shapes.size()));
  // The shapes field has two meanings, told apart by the count: with one shape it holds that
  // shape's address, with more the address of an array. An actor without shapes leaves it
  // unwritten.
  if (spec.shapes.size() == 1) {
    b.u64(actor + l.actor_shapes, spec.shapes[0]);
  } else if (!spec.shapes.empty()) {
    const std::uint64_t array = b.alloc(spec.shapes.size() * 8);
    for (std::size_t i = 0; i < spec.shapes.size(); ++i) b.u64(array + 8 * i, spec.shapes[i]);
    b.u64(actor + l.actor_shapes, array);
  }
  std::uint32_t word = dynamic ? spec.scene_state : 0;
  b.u8(actor + l.actor_flag_bytes, spec.flags);
  if (dynamic) {
    // The link points 16 bytes into the scene record, not at its start; a scene_link of 0 leaves
    // the field unwritten.
    if (spec.scene_link != 0) b.u64(actor + l.actor_scene_link, spec.scene_link + 16);
    b.bytes(actor + l.dynamic_body_pose, scene_pose_bytes(spec.pose));
    // For a dynamic actor linked_pose moves only the body-to-actor pose into a separate block,
    // marked by bit 9 of the pose word. The body pose stays in the actor either way.
    if (spec.linked_pose) {
      const std::uint64_t link = b.alloc(l.dynamic_linked_pose + 28);
      b.bytes(link + l.dynamic_linked_pose, scene_pose_bytes(spec.body_to_actor));
      b.u64(actor + l.actor_link, link);
      b.u32(actor + l.dynamic_pose_word, 1u << 9);
    } else {
      b.bytes(actor + l.dynamic_body_to_actor_pose, scene_pose_bytes(spec.body_to_actor));
    }
  } else if (spec.linked_pose) {
    const std::uint64_t link = b.alloc(l.static_linked_pose + 28);
    b.bytes(link + l.static_linked_pose, scene_pose_bytes(spec.pose));
    b.u64(actor + l.actor_link, link);
    word |= 1u << 6;
  } else {
    b.bytes(actor + l.static_pose, scene_pose_bytes(spec.pose));
  }
  b.u32(actor + l.actor_flag_word, word);
  return actor;
}

// Joins body and actor in both directions. An actor of 0 gives a body that points at none, and the
// guard keeps the back link from being written near address 0.
std::uint64_t physics_body(ImageBuilder& b, std::uint64_t actor) {
  const auto& l = scene_layout_table();
  const std::uint64_t body = b.object(l.physics_body_class, 0x100);
  b.u64(body + l.body_actor, actor);
  b.u64(body + l.body_owner_word, 0xB0D1);
  if (actor != 0) b.u64(actor + l.actor_body, body);
  return body;
}

// All three slots are written, with 0 for an empty one. The record ends right after the third
// slot, so the layout's third offset must be the largest.
std::uint64_t physics_unit(ImageBuilder& b, std::uint64_t unit_class, std::array<std::uint64_t, 3> bodies) {
  const auto& l = scene_layout_table();
  const std::uint64_t unit = b.object(unit_class, l.unit_bodies[2] + 8);
  for (std::size_t i = 0; i < 3; ++i) b.u64(unit + l.unit_bodies[i], bodies[i]);
  return unit;
}

std::uint64_t physics_link(ImageBuilder& b, std::uint64_t link_class, std::uint64_t unit,
                           std::array<double, 3> position) {
  const auto& l = scene_layout_table();
  const std::uint64_t link = b.object(link_class, l.link_position + 16);
  // The first link class reaches its unit through a holder record and carries a position. The
  // other classes point straight at the unit, and the position argument has no effect on them.
  if (link_class == l.physics_link_classes[0]) {
    const std::uint64_t holder = b.alloc(l.link_unit_holder_unit + 8);
    b.u64(holder + l.link_unit_holder_unit, unit);
    b.u64(link + l.link_unit, holder);
    sector_position(b, link + l.link_position, position[0], position[1], position[2]);
  } else {
    b.u64(link + l.link_unit, unit);
  }
  return link;
}

// The first proxy of a chain is a vehicle, the later ones are trailers with another class, another
// link offset and a back link. The back argument is ignored for the first. Forward links are left
// to chain_proxies, as the next proxy does not exist yet.
std::uint64_t physics_proxy(ImageBuilder& b, const native::GameBuild& build, bool first, std::array<double, 3> position,
                            std::uint64_t link, std::uint64_t back) {
  const auto& l = scene_layout_table();
  const std::size_t index = first ? native::build_index::kVehicleProxyClass : native::build_index::kTrailerProxyClass;
  const std::uint64_t proxy = b.object(build.relative_addresses[index], l.proxy_link + 8);
  sector_position(b, proxy + l.proxy_position, position[0], position[1], position[2]);
  b.u64(proxy + (first ? l.proxy_link : l.trailer_proxy_link), link);
  if (!first) b.u64(proxy + l.chain_back_link, back);
  return proxy;
}

void chain_proxies(ImageBuilder& b, const std::vector<std::uint64_t>& proxies) {
  // Writing the bound as i + 1 < size avoids the unsigned wraparound that size - 1 would bring on
  // an empty list. The last proxy gets no forward link.
  for (std::size_t i = 0; i + 1 < proxies.size(); ++i) b.u64(proxies[i] + scene_layout_table().chain_next, proxies[i + 1]);
}

// Builds a traffic vehicle with its trailers and links the chain both ways as it goes, so no call
// to chain_proxies is needed. Each member reaches its body through an adapter. The first trailer's
// back link is the vehicle itself.
std::uint64_t physics_traffic_vehicle(ImageBuilder& b, const native::GameBuild& build, std::uint64_t body,
                                      const std::vector<std::uint64_t>& trailer_bodies) {
  const auto& l = scene_layout_table();
  const std::uint64_t vehicle =
      b.object(build.relative_addresses[native::build_index::kTrafficVehicleClass], l.traffic_vehicle_adapter + 8);
  const std::uint64_t adapter = b.object(build.relative_addresses[native::build_index::kVehicleMotionClass], 0x80);
  b.u64(adapter + l.adapter_body, body);
  b.u64(vehicle + l.traffic_vehicle_adapter, adapter);
  std::uint64_t previous = vehicle;
  for (const std::uint64_t trailer_body : trailer_bodies) {
    const std::uint64_t trailer = b.object(l.traffic_trailer_class, l.traffic_trailer_adapter + 8);
    const std::uint64_t trailer_adapter = b.object(l.traffic_trailer_adapter_class, 0x28);
    b.u64(trailer_adapter + l.adapter_body, trailer_body);
    b.u64(trailer + l.traffic_trailer_adapter, trailer_adapter);
    b.u64(trailer + l.chain_back_link, previous);
    b.u64(previous + l.chain_next, trailer);
    previous = trailer;
  }
  return vehicle;
}

std::uint64_t physics_registry(ImageBuilder& b, const std::vector<std::uint64_t>& vehicles,
                               const std::vector<std::uint64_t>& proxies) {
  const auto& l = scene_layout_table();
  const std::uint64_t registry = b.alloc(l.registry_proxy_list + 24);
  // Vehicle entries are 16 bytes apart with the address in the first 8 and zeros after it, while
  // proxy entries are bare 8-byte addresses. Mixing up the strides would make every second vehicle
  // address read as 0.
  std::vector<std::uint8_t> vehicle_entries(vehicles.size() * 16, 0);
  for (std::size_t i = 0; i < vehicles.size(); ++i) put_le(vehicle_entries, 16 * i, vehicles[i]);
  std::vector<std::uint8_t> proxy_entries(proxies.size() * 8, 0);
  for (std::size_t i = 0; i < proxies.size(); ++i) put_le(proxy_entries, 8 * i, proxies[i]);
  b.game_array(registry + l.registry_vehicle_list - 8, vehicle_entries, vehicles.size());
  b.game_array(registry + l.registry_proxy_list - 8, proxy_entries, proxies.size());
  b.global(native::build_index::kTrafficRegistry, registry);
  return registry;
}

// The smallest complete scene: one static box, and a registry with both lists empty. The registry
// is still written, so that its global leads to a valid record.
BoxScene box_scene(ImageBuilder& b) {
  BoxScene f;
  f.data = write_capture_identity(b);
  actor_flag_table(b);
  f.scene = physics_scene(b, {{100, 0, 200}, {7, 9}});
  ShapeSpec box;
  box.values = {3, 4, 12};
  f.shape = scene_shape(b, box);
  ActorSpec actor;
  actor.pose.position = {10, 1, 20};
  actor.shapes = {f.shape};
  f.actor = rigid_actor(b, actor);
  scene_actors(b, f.scene.scene, {f.actor});
  physics_singleton(b, {f.scene.scene});
  physics_registry(b, {}, {});
  return f;
}

// Two scenes that between them use the different storage forms: inline and external shapes, single
// and several shapes, own and linked poses, and both kinds of physics link. The returned addresses
// let a test tell which record was read.
FullScene full_scene(ImageBuilder& b) {
  const auto& l = scene_layout_table();
  const native::GameBuild& build = native::compiled_eut2_build();
  FullScene f;
  f.data = write_capture_identity(b);
  actor_flag_table(b);
  f.one = physics_scene(b, {{1024, 0, -512}, {1, 2, 3}, 0x1664C40, 0x11});
  // No filter constants here, unlike scene one, and negative and positive origin coordinates, so
  // the sector split is exercised on both sides of zero.
  f.two = physics_scene(b, {{-300, 5, 700}, {}, 0x1664C40, 0x22});

  // Scene one: scenery and a traffic vehicle with its trailer.
  ShapeSpec box;
  box.values = {3, 4, 12};
  box.local.position = {0, 1, 0};
  f.box = scene_shape(b, box);
  ShapeSpec sphere;
  sphere.geometry_type = 0;
  sphere.values = {2, 0, 0};
  sphere.external = true;
  f.sphere = scene_shape(b, sphere);
  ActorSpec scenery;
  scenery.pose.position = {10, 0, 20};
  scenery.shapes = {f.box, f.sphere};
  f.static_box = rigid_actor(b, scenery);

  // A 4 by 4 square in the x-z plane, cut into two triangles that share the edge between vertices
  // 1 and 2.
  const std::vector<MeshVertex> vertices = {{0, 0, 0}, {4, 0, 0}, {0, 0, 4}, {4, 0, 4}};
  const std::vector<std::array<std::uint32_t, 3>> triangles = {{0, 1, 2}, {1, 3, 2}};
  const auto mesh = write_triangle_mesh(b, vertices, triangles);
  ShapeSpec mesh_shape;
  mesh_shape.geometry_type = 5;
  mesh_shape.mesh = mesh.address;
  f.mesh_shape = scene_shape(b, mesh_shape);
  ActorSpec ground;
  ground.linked_pose = true;
  ground.pose.position = {-5, 0, -5};
  ground.shapes = {f.mesh_shape};
  f.static_mesh = rigid_actor(b, ground);

  ActorSpec traffic;
  traffic.type = 6;
  traffic.pose.position = {30, 0, 30};
  traffic.shapes = {scene_shape(b, box)};
  traffic.scene_link = f.one.scene;
  f.traffic_actor = rigid_actor(b, traffic);
  // The same spec is reused for the trailer, so type and scene link carry over; only position and
  // shape are replaced.
  traffic.pose.position = {30, 0, 40};
  traffic.shapes = {scene_shape(b, box)};
  f.traffic_trailer_actor = rigid_actor(b, traffic);
  const std::uint64_t vehicle = physics_traffic_vehicle(b, build, physics_body(b, f.traffic_actor),
                                                        {physics_body(b, f.traffic_trailer_actor)});
  scene_actors(b, f.one.scene, {f.static_box, f.static_mesh, f.traffic_actor, f.traffic_trailer_actor});

  // Scene two: a free dynamic obstacle and the own rig.
  ShapeSpec capsule;
  capsule.geometry_type = 2;
  capsule.values = {0.5f, 1.5f, 0};
  f.capsule = scene_shape(b, capsule);
  ActorSpec free_body;
  free_body.type = 6;
  // The rotation has unit length, as 0.36 + 0.64 = 1. Together with the body_to_actor offset below
  // it shows up a reader that skips a rotation or composes the poses in the wrong order.
  free_body.pose = {{0, 0.6f, 0, 0.8f}, {50, 2, 60}};
  free_body.body_to_actor.position = {0, 0.5f, 0};
  free_body.shapes = {f.capsule};
  free_body.scene_link = f.two.scene;
  f.free_actor = rigid_actor(b, free_body);

  ActorSpec own;
  own.type = 6;
  own.scene_link = f.two.scene;
  own.pose.position = {0, 0, 0};
  ShapeSpec own_shape;
  own_shape.filter_1 = {9, 9, 9, 9};
  f.own_truck_shape = scene_shape(b, own_shape);
  own.shapes = {f.own_truck_shape};
  own.linked_pose = true;
  f.own_truck = rigid_actor(b, own);
  own_shape.external = true;
  f.own_trailer_shape = scene_shape(b, own_shape);
  own.shapes = {f.own_trailer_shape};
  own.linked_pose = false;
  // The 8 units along z match the distance between the two proxies below. Change both together, or
  // bodies and proxies no longer agree on the trailer's place.
  own.pose.position = {0, 0, 8};
  f.own_trailer = rigid_actor(b, own);
  scene_actors(b, f.two.scene, {f.free_actor, f.own_truck, f.own_trailer});

  f.truck = {2000.5, 10, -3000.25};
  // The proxy stands 1 unit beside f.truck, so the two positions can be told apart. Its x of
  // 2001.5 is stored as sector 3 and 465.5, its z of -3000.25 as sector -6 and 71.75.
  const std::array<double, 3> proxy_at{f.truck[0] + 1, f.truck[1], f.truck[2]};
  const std::uint64_t truck_unit = physics_unit(b, l.physics_unit_classes[2], {physics_body(b, f.own_truck), 0, 0});
  f.own_proxy = physics_proxy(b, build, true, proxy_at, physics_link(b, l.physics_link_classes[1], truck_unit));
  const std::array<double, 3> trailer_at{proxy_at[0], proxy_at[1], proxy_at[2] + 8};
  const std::uint64_t trailer_unit =
      physics_unit(b, l.physics_unit_classes[0], {physics_body(b, f.own_trailer), 0, 0});
  f.trailer_proxy = physics_proxy(b, build, false, trailer_at,
                                  physics_link(b, l.physics_link_classes[0], trailer_unit, trailer_at), f.own_proxy);
  chain_proxies(b, {f.own_proxy, f.trailer_proxy});
  // Only the heads of the chains are registered. The traffic trailer and the own trailer can be
  // reached solely through the forward links of the vehicle and the proxy in front of them.
  f.registry = physics_registry(b, {vehicle}, {f.own_proxy});
  physics_singleton(b, {f.one.scene, f.two.scene});
  return f;
}

}  // namespace drovara::testing
