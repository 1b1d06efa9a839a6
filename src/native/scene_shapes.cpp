/*
 * Turns physics shape records read from the game's memory into obstacles in world coordinates, and
 * reads the flags and filters of actors and their shapes. The main path is read_shape_obstacle: it
 * finds the shape's local pose, composes it with the actor's pose, adds the scene origin, then
 * measures a primitive or expands a mesh into triangles, and last attaches the filter. Storage
 * bits in the record decide for several fields whether they sit inline or in an external block.
 * The mesh and triangle caches, flag offsets, budget and dependency recorder belong to the caller
 * and are passed in. Failures come back as error results.
 */
#include "native/scene_shapes.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "native/eut2_physics_layout.hpp"
#include "native/scene_read_support.hpp"

namespace drovara::native::scene {

namespace {

using detail::field_address;
using detail::memory_text;
using detail::pass_failure;

using detail::kShapeExternal;
using detail::kShapeFlagByte;
using detail::kShapeGeometry;
using detail::kShapeRecordBytes;
using detail::kShapeStorage;

// Fields of the shape record.
constexpr std::uint64_t kShapeFilter2 = 80;
constexpr std::uint64_t kShapeFilter1 = 96;
constexpr std::uint64_t kShapePose = 112;
// Offsets into the external block. Its pose starts at +0 and takes 28 bytes, so filter 1 follows
// directly at +28.
constexpr std::uint64_t kExternalFilter1 = 28;
constexpr std::uint64_t kExternalFlagByte = 52;
constexpr std::uint64_t kExternalGeometry = 56;
// Bits of the storage byte at +56. A set bit means the field is read from the block that the
// pointer at +64 leads to; a clear bit means it is inline. Storage 0x05, for example, puts
// geometry and pose in the block and leaves filter 1 and the flag byte in the record.
constexpr std::uint8_t kGeometryExternal = 1 << 0;
constexpr std::uint8_t kPoseExternal = 1 << 2;
constexpr std::uint8_t kFilter1External = 1 << 3;
constexpr std::uint8_t kFlagByteExternal = 1 << 6;
// Seven 32-bit floats: four for the rotation, then three for the position.
constexpr std::uint64_t kPoseBytes = 28;
// Must reach the end of the furthest field read from the geometry record, the mesh pointer at +40,
// which ends at byte 48.
constexpr std::uint64_t kGeometryBytes = 48;

// Used as a mask (entries - 1) on the table index, so it has to stay a power of two.
constexpr std::uint64_t kFlagTableEntries = 16;
// Upper limit for an offset taken from the flag offset table, so that a bad entry cannot send the
// flag read far from the actor.
constexpr std::uint64_t kMaxFlagOffset = 512;
// Has to cover the class word, the shape list pointer and the 16-bit shape count, since
// read_own_actor_shapes takes all of them from this one read.
constexpr std::uint64_t kOwnActorHeadBytes = 50;
constexpr std::uint64_t kMaxOwnShapes = 1024;
constexpr double kMaxDimension = 1000.0;
// The cache is emptied once it holds more than this, so it can reach 513 entries before an insert
// clears it.
constexpr std::size_t kWorldTriangleLimit = 512;

const Eut2PhysicsLayout& shape_layout() { return kEut2PhysicsLayout; }

double norm3(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Needs at least 16 bytes in the span; the length is not tested here, so callers pass slices of
// exactly that size.
std::array<std::uint32_t, 4> words4(std::span<const std::uint8_t> bytes) {
  std::array<std::uint32_t, 4> out{};
  std::memcpy(out.data(), bytes.data(), 16);
  return out;
}

// Copies through memcpy because the offset need not be aligned for a float. The caller guarantees
// offset + 4 bytes.
float f32_of(std::span<const std::uint8_t> bytes, std::size_t offset) {
  float f = 0;
  std::memcpy(&f, bytes.data() + offset, 4);
  return f;
}

// The fields the world-triangle cache is keyed by, as bytes.
class KeyBytes {
 public:
  // Appends the object's own bytes, so pass single scalars: a struct with padding would bring
  // indeterminate bytes into the key and equal inputs could miss. Equality is by bytes too, so 0.0
  // and -0.0 give different keys, which costs a recomputation and nothing else.
  template <class T>
  void add(const T& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  void add_pose(const NativePose& pose) {
    for (double v : pose.rotation) add(v);
    for (double v : pose.position) add(v);
  }
  void add_span(std::span<const std::uint8_t> s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  // Moves the buffer out, so the builder is finished after this call.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Has to contain everything the world triangles depend on: the mesh identity with its digest, both
// poses, the origin, and the geometry bytes with scale, scale rotation and mesh pointer. An input
// left out would let a stale entry match. Actor and shape addresses are not part of it, so two
// shapes with identical inputs share an entry.
std::vector<std::uint8_t> world_triangle_key(const MeshIdentity& id, const NativePose& actor_pose,
                                             const NativePose& local, const Vec3& origin,
                                             std::span<const std::uint8_t> geometry, std::uint32_t type) {
  KeyBytes k;
  k.add(id.geometry_type);
  k.add(id.address);
  k.add(id.index_flags);
  k.add(id.vertex_count);
  k.add(id.triangle_count);
  k.add(id.vertex_address);
  k.add(id.index_address);
  k.add(id.polygon_count);
  k.add(id.edge_field);
  k.add(id.hull_address);
  k.add_span(id.digest);
  k.add_pose(actor_pose);
  k.add_pose(local);
  for (double v : origin) k.add(v);
  k.add_span(geometry);
  k.add(type);
  return k.take();
}

// Writes each triangle as nine numbers, corner by corner: corner c, axis a goes to c * 3 + a, so
// the z of the second corner is at index 5. Every index must be below vertices.size().
std::vector<std::array<double, 9>> expand_triangles(const std::vector<Vec3>& vertices,
                                                    const std::vector<std::array<std::uint32_t, 3>>& triangles) {
  std::vector<std::array<double, 9>> out(triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    for (std::size_t c = 0; c < 3; ++c) {
      const Vec3& v = vertices[triangles[t][c]];
      for (std::size_t a = 0; a < 3; ++a) out[t][c * 3 + a] = v[a];
    }
  }
  return out;
}

// Reads up to three sizes after the type word and sets `bound`, the radius of a sphere about the
// centre that holds the shape in any rotation. Type 0 uses its radius. Type 2 adds radius and half
// length, so 0.5 and 1.5 give 2. The remaining case takes the half diagonal, so 1, 2, 2 give 3.
util::Status primitive_dimensions(std::uint32_t type, std::span<const std::uint8_t> geometry, SceneObstacle& out,
                                  double& bound) {
  const double a = f32_of(geometry, 4);
  const double b = f32_of(geometry, 8);
  const double c = f32_of(geometry, 12);
  const auto inside = [](double v) { return v > 0 && v < kMaxDimension; };
  if (type == 0) {
    if (!std::isfinite(a)) return util::fail(kNonfiniteGeometry);
    if (!inside(a)) return util::fail("invalid primitive dimensions");
    out.kind = 0;
    out.dims = {a, 0, 0};
    bound = a;
  } else if (type == 2) {
    if (!std::isfinite(a) || !std::isfinite(b)) return util::fail(kNonfiniteGeometry);
    // The second size may be zero here, unlike the first: the shape then shrinks to a ball of
    // radius a.
    if (!inside(a) || !(b >= 0 && b < kMaxDimension)) return util::fail("invalid primitive dimensions");
    out.kind = 1;
    out.dims = {a, b, 0};
    bound = a + b;
  } else {
    if (auto finite = check_finite_vector({a, b, c}); !finite) return finite;
    if (!inside(a) || !inside(b) || !inside(c)) return util::fail("invalid primitive dimensions");
    out.kind = 2;
    out.dims = {a, b, c};
    bound = norm3({a, b, c});
  }
  return {};
}

// `geometry` is a view, so its bytes must outlive the call. `world` is the composed pose before
// the scene origin is added; the shifted position travels in the obstacle's `position`.
struct MeshShapeInput {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> geometry;
  NativePose world;
  NativePose local;
};

// Fills triangles, bounds, the convex flag, kind and dims. out.position must already hold the
// world position with the origin added, because the vertices are moved by it. The obstacle's
// rotation is left alone, since the triangles are already rotated.
util::Status mesh_triangles(const NativeRead& reader, const MeshShapeInput& in, const ShapeContext& where,
                            std::uint64_t module_base, NativeMeshCache& meshes, WorldTriangleCache& world_triangles,
                            GeometryBudget* budget, DependencyList* recorder, SceneObstacle& out) {
  const Vec3 scale{f32_of(in.geometry, 4), f32_of(in.geometry, 8), f32_of(in.geometry, 12)};
  if (auto finite = check_finite_vector(scale); !finite) return finite;
  NativePose scale_rotation;
  // The scale's rotation follows the three scale factors, at +16 to +32. It goes into a pose only
  // so that validate_pose can check that it is finite and of unit length.
  for (std::size_t i = 0; i < 4; ++i) scale_rotation.rotation[i] = f32_of(in.geometry, 16 + 4 * i);
  auto checked_rotation = validate_pose(scale_rotation);
  if (!checked_rotation) return pass_failure(std::move(checked_rotation));
  for (double s : scale) {
    // A triangle mesh may be mirrored; a convex hull may not.
    if (!(std::fabs(s) >= 1e-6 && std::fabs(s) <= kMaxDimension) || (in.type == kConvexMeshGeometry && !(s > 0))) {
      return util::fail("invalid mesh scale");
    }
  }
  std::uint64_t mesh_address = 0;
  // The mesh pointer sits at +32 for a convex mesh and at +40 for a triangle mesh.
  std::memcpy(&mesh_address, in.geometry.data() + (in.type == kConvexMeshGeometry ? 32 : 40), 8);
  // Runs before the triangle cache is consulted, because the mesh identity is part of the key. A
  // cache hit therefore saves only the transform and expansion, not this call.
  auto mesh = read_native_mesh(reader, mesh_address, in.type, module_base, meshes, budget, recorder);
  if (!mesh) return pass_failure(std::move(mesh));

  auto key = world_triangle_key(mesh->identity, where.actor_pose, in.local, where.origin, in.geometry, in.type);
  if (const auto hit = world_triangles.find(key); hit != world_triangles.end()) {
    out.triangles = hit->second.triangles;
    out.bounds_min = hit->second.bounds_min;
    out.bounds_max = hit->second.bounds_max;
    out.convex = hit->second.convex;
  } else {
    const auto& qs = scale_rotation.rotation;
    const std::array<double, 4> qs_conjugate{-qs[0], -qs[1], -qs[2], qs[3]};
    // The bounds start inverted, so the first ordinary vertex sets both. A mesh without vertices
    // would keep plus infinity as minimum and minus infinity as maximum.
    Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
    Vec3 hi{-lo[0], -lo[1], -lo[2]};
    std::vector<Vec3> world_vertices(mesh->vertices.size());
    for (std::size_t i = 0; i < mesh->vertices.size(); ++i) {
      // Scales along rotated axes: turn into the scale's frame, multiply per axis, turn back, and
      // only then apply the world rotation. With scale (2, 1, 1) and a quarter turn about z, (0,
      // 1, 0) becomes (-1, 0, 0), then (-2, 0, 0), then (0, 2, 0), so the mesh is stretched along
      // its own y.
      Vec3 v = rotate_vector(qs, mesh->vertices[i]);
      for (std::size_t a = 0; a < 3; ++a) v[a] *= scale[a];
      v = rotate_vector(in.world.rotation, rotate_vector(qs_conjugate, v));
      for (std::size_t a = 0; a < 3; ++a) {
        v[a] += out.position[a];
        // A NaN never replaces a bound: the comparisons are false for it.
        if (v[a] < lo[a]) lo[a] = v[a];
        if (v[a] > hi[a]) hi[a] = v[a];
      }
      world_vertices[i] = v;
    }
    WorldTriangleEntry entry{expand_triangles(world_vertices, mesh->triangles), lo, hi,
                             in.type == kConvexMeshGeometry};
    // The obstacle takes a copy here, since the entry itself is moved into the cache below.
    out.triangles = entry.triangles;
    out.bounds_min = lo;
    out.bounds_max = hi;
    out.convex = entry.convex;
    if (world_triangles.size() > kWorldTriangleLimit) world_triangles.clear();
    world_triangles.emplace(std::move(key), std::move(entry));
  }
  out.kind = 3;
  out.dims = {0, 0, 0};
  return {};
}

}  // namespace

util::Result<Vec3> read_world_position(const NativeRead& reader, std::uint64_t address) {
  auto bytes = memory_text(reader.read_bytes(address, kWorldPositionBytes));
  if (!bytes) return pass_failure(std::move(bytes));
  return world_position_of(*bytes);
}

// Coordinates are floats within a 512-unit sector, with signed 16-bit sector numbers for x and z
// at +12 and +14; y has no sector. Sector -2 with x = 10.5 gives -1013.5. The sum is made in
// double to keep precision far from the origin. Needs at least 16 bytes.
util::Result<Vec3> world_position_of(std::span<const std::uint8_t> bytes) {
  std::int16_t sector_x = 0;
  std::int16_t sector_z = 0;
  std::memcpy(&sector_x, bytes.data() + 12, 2);
  std::memcpy(&sector_z, bytes.data() + 14, 2);
  const Vec3 p{sector_x * 512.0 + f32_of(bytes, 0), static_cast<double>(f32_of(bytes, 4)),
               sector_z * 512.0 + f32_of(bytes, 8)};
  if (auto finite = check_finite_vector(p); !finite) return pass_failure(std::move(finite));
  return p;
}

namespace {

// The flag byte found from the actor's flag word. What `record` (the actor's record from its
// start, read and recorded already) holds is taken from it and recorded as its own read would
// record it; the rest is read. The flag offset table's entries, module data, are remembered in
// `offsets` for the rest of one walk.
util::Result<std::uint8_t> flags_after_word(const NativeRead& reader, std::uint64_t actor, std::uint32_t word,
                                            std::span<const std::uint8_t> record, std::uint64_t module_base,
                                            DependencyList* recorder, ActorFlagOffsets* offsets) {
  const auto& layout = shape_layout();
  // True when the whole range lies inside the record. It compares by subtraction, so a huge
  // address from the game cannot wrap around and pass. With an empty record it is false for any
  // nonzero length, and everything is read from memory.
  const auto held = [&](std::uint64_t at, std::uint64_t len) {
    return at >= actor && at - actor <= record.size() && len <= record.size() - (at - actor);
  };
  std::uint64_t flag_at = 0;
  if ((word & 1) != 0) {
    // Actor + 0x70 holds the flag block here; for other actors the same field is the pose link.
    if (held(actor + layout.actor_link, 8)) {
      const auto link = record.subspan(layout.actor_link, 8);
      record_dependency(recorder, actor + layout.actor_link, link);
      std::memcpy(&flag_at, link.data(), 8);
    } else {
      auto block = detail::recorded_u64_at(reader, actor, layout.actor_link, recorder);
      if (!block) return pass_failure(std::move(block));
      flag_at = *block;
    }
  } else {
    auto table = field_address(module_base, layout.actor_flag_offset_table);
    if (!table) return pass_failure(std::move(table));
    // Bits 24 to 27 of the flag word choose one of 16 eight-byte entries: a word of 0x05000000
    // picks entry 5, at table + 40.
    auto entry = memory_text(checked_element(*table, (word >> 24) & (kFlagTableEntries - 1), 8));
    if (!entry) return pass_failure(std::move(entry));
    std::optional<std::uint64_t> k;
    if (offsets != nullptr) {
      if (const auto known = offsets->find(*entry); known != offsets->end()) k = known->second;
    }
    if (!k) {
      // A plain read that adds nothing to the dependency list, unlike the actor's own fields.
      auto read = memory_text(reader.read_u64(*entry));
      if (!read) return pass_failure(std::move(read));
      k = *read;
      if (offsets != nullptr) offsets->emplace(*entry, *k);
    }
    // Tested on remembered offsets as well, because an entry is stored before this check.
    if (*k > kMaxFlagOffset) return util::fail("actor flag layout");
    auto at = field_address(actor, layout.actor_flag_bytes + *k);
    if (!at) return pass_failure(std::move(at));
    flag_at = *at;
  }
  // The address may come from a pointer in the actor, so it can lie inside or outside the record;
  // both cases end up in the dependency list.
  if (held(flag_at, 1)) {
    const auto flag = record.subspan(flag_at - actor, 1);
    record_dependency(recorder, flag_at, flag);
    return flag[0];
  }
  auto flag = recorded_read(reader, flag_at, 1, recorder);
  if (!flag) return pass_failure(std::move(flag));
  return (*flag)[0];
}

}  // namespace

// For callers without the actor's record: reads and records the flag word itself, then passes an
// empty record and no offset memory, so each further step goes to memory.
util::Result<std::uint8_t> read_actor_flags(const NativeRead& reader, std::uint64_t actor, std::uint64_t module_base,
                                            DependencyList* recorder) {
  const auto& layout = shape_layout();
  auto word_at = field_address(actor, layout.actor_flag_word);
  if (!word_at) return pass_failure(std::move(word_at));
  auto word_bytes = recorded_read(reader, *word_at, 4, recorder);
  if (!word_bytes) return pass_failure(std::move(word_bytes));
  std::uint32_t word = 0;
  std::memcpy(&word, word_bytes->data(), 4);
  return flags_after_word(reader, actor, word, {}, module_base, recorder, nullptr);
}

// Takes the flag word from a record the caller already read, and does not record that word itself.
// The record must start at `actor` and reach past the flag word.
util::Result<std::uint8_t> actor_flags_of(const NativeRead& reader, std::uint64_t actor,
                                          std::span<const std::uint8_t> record, std::uint64_t module_base,
                                          DependencyList* recorder, ActorFlagOffsets& offsets) {
  const auto& layout = shape_layout();
  if (record.size() < layout.actor_flag_word + 4) return util::fail("actor record too short");
  std::uint32_t word = 0;
  std::memcpy(&word, record.data() + layout.actor_flag_word, 4);
  return flags_after_word(reader, actor, word, record, module_base, recorder, &offsets);
}

util::Status check_finite_vector(const Vec3& v) {
  if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return util::fail(kNonfiniteGeometry);
  return {};
}

// Accepts a squared quaternion length within 0.002 of 1 and returns the pose unchanged, without
// normalising it. A lone w of 1.0005 passes (squared about 1.001); 1.002 fails (about 1.004). The
// finite test must come first, because a NaN would make the length comparison false and slip
// through.
util::Result<NativePose> validate_pose(const NativePose& pose) {
  for (double v : pose.rotation) {
    if (!std::isfinite(v)) return util::fail(kNonfiniteGeometry);
  }
  if (auto finite = check_finite_vector(pose.position); !finite) return pass_failure(std::move(finite));
  const auto& q = pose.rotation;
  if (std::fabs(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] - 1.0) > 0.002) {
    return util::fail("invalid native pose");
  }
  return pose;
}

// Rotates by v + w * t + u x t with t = 2 * (u x v), which holds only for a unit quaternion stored
// as x, y, z, w. For a quarter turn about z and v = (1, 0, 0), t is (0, 1.414, 0) and the result
// is (0, 1, 0).
Vec3 rotate_vector(const std::array<double, 4>& q, const Vec3& v) {
  const Vec3 u{q[0], q[1], q[2]};
  Vec3 t = cross3(u, v);
  for (double& c : t) c *= 2;
  const Vec3 ut = cross3(u, t);
  return {v[0] + q[3] * t[0] + ut[0], v[1] + q[3] * t[1] + ut[1], v[2] + q[3] * t[2] + ut[2]};
}

// Applies b first and then a, so the order of arguments matters: b is given in a's frame. The
// result is validated again because length errors multiply: two squared lengths of 1.0015 each
// pass, but their product of about 1.003 is refused.
util::Result<NativePose> compose_pose(const NativePose& a, const NativePose& b) {
  if (auto va = validate_pose(a); !va) return va;
  if (auto vb = validate_pose(b); !vb) return vb;
  const auto& p = a.rotation;
  const auto& q = b.rotation;
  NativePose out;
  out.rotation = {p[3] * q[0] + p[0] * q[3] + p[1] * q[2] - p[2] * q[1],
                  p[3] * q[1] - p[0] * q[2] + p[1] * q[3] + p[2] * q[0],
                  p[3] * q[2] + p[0] * q[1] - p[1] * q[0] + p[2] * q[3],
                  p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2]};
  const Vec3 moved = rotate_vector(a.rotation, b.position);
  out.position = {moved[0] + a.position[0], moved[1] + a.position[1], moved[2] + a.position[2]};
  return validate_pose(out);
}

// The conjugate is the inverse only for a unit quaternion, and this function does not check that,
// so pass a validated pose. The position is the old one turned back and negated: with no rotation,
// (3, 0, 0) becomes (-3, 0, 0).
NativePose invert_pose(const NativePose& pose) {
  const auto& q = pose.rotation;
  const Vec3 u{q[0], q[1], q[2]};
  const Vec3& p = pose.position;
  const Vec3 up = cross3(u, p);
  const Vec3 uup = cross3(u, up);
  NativePose out;
  out.rotation = {-q[0], -q[1], -q[2], q[3]};
  for (std::size_t a = 0; a < 3; ++a) out.position[a] = 2 * (q[3] * up[a] - uup[a]) - p[a];
  return out;
}

// Reads 28 bytes from `offset`, rotation first and position after it, and returns only a pose that
// passes validate_pose.
util::Result<NativePose> read_pose_at(std::span<const std::uint8_t> buffer, std::uint64_t offset) {
  std::array<double, 7> values{};
  for (std::size_t i = 0; i < 7; ++i) {
    auto v = memory_text(field_f32(buffer, offset + 4 * i));
    if (!v) return pass_failure(std::move(v));
    values[i] = *v;
  }
  NativePose pose;
  for (std::size_t i = 0; i < 4; ++i) pose.rotation[i] = values[i];
  for (std::size_t i = 0; i < 3; ++i) pose.position[i] = values[4 + i];
  return validate_pose(pose);
}

// Filter 1 and the flag byte each follow their own storage bit; filter 2 is always inline.
// `record` governs only the inline filters: reads from the external block go to the recorder
// either way. The inline flag byte is not recorded here, so read_own_actor_shapes does that
// itself.
util::Result<ShapeFilter> read_shape_filter(const NativeRead& reader, std::span<const std::uint8_t> shape,
                                            std::uint64_t shape_address, bool record, DependencyList* recorder) {
  if (shape.size() < kShapeRecordBytes) {
    return memory_text(MemoryResult<ShapeFilter>(memory_failure(SliceOutOfBounds{0, kShapeRecordBytes, shape.size()})));
  }
  const std::uint8_t storage = shape[kShapeStorage];
  std::uint64_t external = 0;
  std::memcpy(&external, shape.data() + kShapeExternal, 8);
  ShapeFilter out;
  if ((storage & kFilter1External) != 0) {
    auto at = field_address(external, kExternalFilter1);
    if (!at) return pass_failure(std::move(at));
    auto block = recorded_read(reader, *at, 16, recorder);
    if (!block) return pass_failure(std::move(block));
    out.filter_1 = words4(*block);
  } else {
    out.filter_1 = words4(shape.subspan(kShapeFilter1, 16));
  }
  if ((storage & kFlagByteExternal) != 0) {
    auto at = field_address(external, kExternalFlagByte);
    if (!at) return pass_failure(std::move(at));
    auto flag = recorded_read(reader, *at, 1, recorder);
    if (!flag) return pass_failure(std::move(flag));
    out.shape_flags = (*flag)[0];
  } else {
    out.shape_flags = shape[kShapeFlagByte];
  }
  out.filter_2 = words4(shape.subspan(kShapeFilter2, 16));
  if (record) {
    record_dependency(recorder, shape_address + kShapeFilter2, shape.subspan(kShapeFilter2, 16));
    if ((storage & kFilter1External) == 0) {
      record_dependency(recorder, shape_address + kShapeFilter1, shape.subspan(kShapeFilter1, 16));
    }
  }
  return out;
}

std::string obstacle_id(std::uint64_t actor, std::uint64_t shape) { return fmt::format("{:x}/{:x}", actor, shape); }

// `shape` must be the bytes found at where.shape, because dependencies are recorded at that
// address plus the field offset. The obstacle is returned only if every step succeeds, though
// dependencies recorded before a failure stay in the list.
util::Result<SceneObstacle> read_shape_obstacle(const NativeRead& reader, std::span<const std::uint8_t> shape,
                                                const ShapeContext& where, std::uint64_t module_base,
                                                NativeMeshCache& meshes, WorldTriangleCache& world_triangles,
                                                GeometryBudget* budget, DependencyList* recorder) {
  if (shape.size() < kShapeRecordBytes) {
    return memory_text(
        MemoryResult<SceneObstacle>(memory_failure(SliceOutOfBounds{0, kShapeRecordBytes, shape.size()})));
  }
  // 1. What lives inline is recorded from the bytes the walk read.
  const std::uint8_t storage = shape[kShapeStorage];
  std::uint64_t external = 0;
  std::memcpy(&external, shape.data() + kShapeExternal, 8);
  if ((storage & kPoseExternal) == 0) {
    record_dependency(recorder, where.shape + kShapePose, shape.subspan(kShapePose, kPoseBytes));
  }
  if ((storage & kGeometryExternal) == 0) {
    record_dependency(recorder, where.shape + kShapeGeometry, shape.subspan(kShapeGeometry, kGeometryBytes));
  }

  // 2, 3. The shape's pose in the world.
  util::Result<NativePose> local = util::fail("");
  if ((storage & kPoseExternal) != 0) {
    // The external pose is at the very start of the block, so the pointer is used without an
    // offset.
    auto pose_bytes = recorded_read(reader, external, kPoseBytes, recorder);
    if (!pose_bytes) return pass_failure(std::move(pose_bytes));
    local = read_pose_at(*pose_bytes, 0);
  } else {
    local = read_pose_at(shape, kShapePose);
  }
  if (!local) return pass_failure(std::move(local));
  auto world = compose_pose(where.actor_pose, *local);
  if (!world) return pass_failure(std::move(world));

  // 4. The scene's origin shifts the whole scene.
  if (auto finite = check_finite_vector(where.origin); !finite) return pass_failure(std::move(finite));
  SceneObstacle out;
  // The origin is added after composing, so it is not turned by the actor's rotation.
  // mesh_triangles relies on this position being set.
  for (std::size_t a = 0; a < 3; ++a) out.position[a] = world->position[a] + where.origin[a];

  // 5, 6. The geometry record.
  Bytes external_geometry;
  // Points either into the shape record or into external_geometry, which is declared outside the
  // branch so that its bytes live as long as this view.
  std::span<const std::uint8_t> geometry;
  if ((storage & kGeometryExternal) != 0) {
    auto at = field_address(external, kExternalGeometry);
    if (!at) return pass_failure(std::move(at));
    auto read = recorded_read(reader, *at, kGeometryBytes, recorder);
    if (!read) return pass_failure(std::move(read));
    external_geometry = std::move(*read);
    geometry = external_geometry;
  } else {
    geometry = shape.subspan(kShapeGeometry, kGeometryBytes);
  }
  std::uint32_t type = 0;
  std::memcpy(&type, geometry.data(), 4);
  // Leaves 0, 2, 3, 4 and 5. This check is what lets primitive_dimensions treat whatever is
  // neither 0 nor 2 as a box.
  if (type == 1 || type > 5) return util::fail(fmt::format("unsupported geometry type {}", type));

  if (type == kConvexMeshGeometry || type == kTriangleMeshGeometry) {
    // 8. Meshes become world-space triangles.
    if (auto m = mesh_triangles(reader, {type, geometry, *world, *local}, where, module_base, meshes,
                                world_triangles, budget, recorder, out);
        !m) {
      return pass_failure(std::move(m));
    }
  } else {
    // 7. Primitives keep their rotation; the box around them covers any rotation.
    double bound = 0;
    if (auto dims = primitive_dimensions(type, geometry, out, bound); !dims) return pass_failure(std::move(dims));
    out.rotation = world->rotation;
    for (std::size_t a = 0; a < 3; ++a) {
      out.bounds_min[a] = out.position[a] - bound;
      out.bounds_max[a] = out.position[a] + bound;
    }
  }

  // 9, 10.
  auto filter = read_shape_filter(reader, shape, where.shape, true, recorder);
  if (!filter) return pass_failure(std::move(filter));
  out.filter = *filter;
  out.id = obstacle_id(where.actor, where.shape);
  out.actor = where.actor;
  out.shape = where.shape;
  out.scene = where.scene;
  out.actor_type = where.actor_type;
  out.actor_flags = where.actor_flags;
  out.flag_a = true;
  out.flag_b = true;
  return out;
}

// Reads one dynamic actor and returns the filters and flags of its shapes, with no pose or
// geometry. A wrong class on the actor or on any shape fails the whole call, so a partial list is
// never returned. An actor without shapes gives an empty list.
util::Result<std::vector<OwnRigShape>> read_own_actor_shapes(const NativeRead& reader, std::uint64_t actor,
                                                             std::uint64_t module_base, DependencyList* recorder) {
  const auto& layout = shape_layout();
  auto head = memory_text(reader.read_bytes(actor, kOwnActorHeadBytes));
  if (!head) return pass_failure(std::move(head));
  std::uint64_t class_word = 0;
  // Checked before anything is recorded or followed, so the pointers of an object of another class
  // are not used.
  std::memcpy(&class_word, head->data(), 8);
  if (class_word != module_base + layout.dynamic_actor_class) return util::fail("own filter actor class");
  record_dependency(recorder, actor, std::span(*head).subspan(0, 16));
  record_dependency(recorder, actor + layout.actor_shapes, std::span(*head).subspan(layout.actor_shapes, 10));

  std::uint16_t count = 0;
  std::memcpy(&count, head->data() + layout.actor_shape_count, 2);
  if (count > kMaxOwnShapes) return util::fail("own shape budget");
  std::uint64_t list = 0;
  std::memcpy(&list, head->data() + layout.actor_shapes, 8);
  std::vector<std::uint64_t> shapes;
  // With a single shape the list field holds the shape's address itself; with more it points to an
  // array of addresses. Treating the first case as an array would read the shape's own bytes as
  // pointers.
  if (count == 1) {
    shapes.push_back(list);
  } else if (count > 1) {
    auto array = recorded_read(reader, list, std::uint64_t{count} * 8, recorder);
    if (!array) return pass_failure(std::move(array));
    shapes.resize(count);
    std::memcpy(shapes.data(), array->data(), array->size());
  }

  // Read once, as the flags belong to the actor, and copied into each of its shapes.
  auto flags = read_actor_flags(reader, actor, module_base, recorder);
  if (!flags) return pass_failure(std::move(flags));
  std::vector<OwnRigShape> out;
  out.reserve(shapes.size());
  for (const std::uint64_t address : shapes) {
    auto record = memory_text(reader.read_bytes(address, kShapeRecordBytes));
    if (!record) return pass_failure(std::move(record));
    std::uint64_t shape_class = 0;
    std::memcpy(&shape_class, record->data(), 8);
    if (shape_class != module_base + layout.shape_class) return util::fail("own filter shape class");
    const std::span<const std::uint8_t> bytes(*record);
    const std::uint8_t storage = bytes[kShapeStorage];
    record_dependency(recorder, address, bytes.subspan(0, 8));
    record_dependency(recorder, address + kShapeStorage, bytes.subspan(kShapeStorage, 1));
    // The block pointer matters here only if filter 1 or the flag byte is external. External pose
    // or geometry alone does not record it, since neither is read in this function.
    if ((storage & (kFlagByteExternal | kFilter1External)) != 0) {
      record_dependency(recorder, address + kShapeExternal, bytes.subspan(kShapeExternal, 8));
    }
    if ((storage & kFlagByteExternal) == 0) {
      record_dependency(recorder, address + kShapeFlagByte, bytes.subspan(kShapeFlagByte, 1));
    }
    auto filter = read_shape_filter(reader, bytes, address, true, recorder);
    if (!filter) return pass_failure(std::move(filter));
    OwnRigShape s;
    s.filter_1 = filter->filter_1;
    s.filter_2 = filter->filter_2;
    s.actor = actor;
    s.shape = address;
    s.actor_flags = *flags;
    s.shape_flags = filter->shape_flags;
    out.push_back(s);
  }
  return out;
}

// Compares two readings of one pose and fails if the body turned or moved beyond the limits
// between them; a difference exactly at a limit passes. The returned position comes from the first
// reading plus the origin, and the second serves only for the comparison.
util::Result<SceneMotion> compare_dynamic_pose(std::span<const std::uint8_t> first,
                                               std::span<const std::uint8_t> second, const Vec3& origin) {
  auto a = read_pose_at(first, 0);
  if (!a) return pass_failure(std::move(a));
  auto b = read_pose_at(second, 0);
  if (!b) return pass_failure(std::move(b));
  double minus = 0;
  double plus = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    minus += (a->rotation[i] - b->rotation[i]) * (a->rotation[i] - b->rotation[i]);
    plus += (a->rotation[i] + b->rotation[i]) * (a->rotation[i] + b->rotation[i]);
  }
  // q and -q are one rotation.
  const double d_q = std::sqrt(std::min(minus, plus));
  const double d_p = norm3({a->position[0] - b->position[0], a->position[1] - b->position[1],
                            a->position[2] - b->position[2]});
  if (d_q > kMovedQuaternionLimit || d_p > kMovedPositionLimit) return util::fail(kDynamicMoved);
  SceneMotion motion;
  motion.x = a->position[0] + origin[0];
  motion.y = a->position[1] + origin[1];
  motion.z = a->position[2] + origin[2];
  return motion;
}

}  // namespace drovara::native::scene
