#pragma once
// One collision shape of a physics actor to one obstacle, and the small readers the scene walk
// and the own-rig reader share: poses and their arithmetic, the actor's flag byte, a game
// object's world position, the own actors' shapes and a dynamic pose read twice.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "native/native_mesh.hpp"
#include "native/native_read.hpp"
#include "native/physics_scene.hpp"
#include "native/recorded_read.hpp"
#include "util/result.hpp"

namespace drovara::native::scene {

using Vec3 = std::array<double, 3>;

inline constexpr const char* kNonfiniteGeometry = "nonfinite native geometry";
inline constexpr const char* kDynamicMoved = "dynamic obstacle moved during scan";

// The capture refuses a dynamic pose that moved farther than this between its two reads. These
// are not SceneMotion's tolerances, which the collision side applies to what it is handed.
inline constexpr double kMovedQuaternionLimit = 0.0005;
inline constexpr double kMovedPositionLimit = 0.005;  // m

// Sector position of a game object (not recorded): (sector x * 512 + x, y, sector z * 512 + z).
inline constexpr std::uint64_t kWorldPositionBytes = 16;
util::Result<Vec3> read_world_position(const NativeRead& reader, std::uint64_t address);
// The same position from its 16 bytes already read.
util::Result<Vec3> world_position_of(std::span<const std::uint8_t> bytes);

// The actor's flag byte, inline at +108 + k (k from the module's offset table) or in its block.
util::Result<std::uint8_t> read_actor_flags(const NativeRead& reader, std::uint64_t actor, std::uint64_t module_base,
                                            DependencyList* recorder);
// The flag offset table's entries read during one walk, by the entry's address.
using ActorFlagOffsets = std::map<std::uint64_t, std::uint64_t>;
// The same answer from the actor's record, read from its start and its flag word recorded by the
// caller: the fields it holds (the flag block pointer, an inline flag byte) are taken from it and
// recorded as their own reads would record them, and a table entry read once a walk.
util::Result<std::uint8_t> actor_flags_of(const NativeRead& reader, std::uint64_t actor,
                                          std::span<const std::uint8_t> record, std::uint64_t module_base,
                                          DependencyList* recorder, ActorFlagOffsets& offsets);

util::Status check_finite_vector(const Vec3& v);
// All seven values finite and the quaternion of squared length 1 within 0.002.
util::Result<NativePose> validate_pose(const NativePose& pose);
// `a` applied to `b`; inputs and result validated.
util::Result<NativePose> compose_pose(const NativePose& a, const NativePose& b);
// A unit quaternion (x, y, z, w) applied to v.
Vec3 rotate_vector(const std::array<double, 4>& q, const Vec3& v);
NativePose invert_pose(const NativePose& pose);
// Seven f32 at `offset`, widened and validated.
util::Result<NativePose> read_pose_at(std::span<const std::uint8_t> buffer, std::uint64_t offset);

// The shape's filter words; with `record`, the inline blocks it used are recorded too.
util::Result<ShapeFilter> read_shape_filter(const NativeRead& reader, std::span<const std::uint8_t> shape,
                                            std::uint64_t shape_address, bool record, DependencyList* recorder);

// Where the shape sits: whose shape it is and the actor's placement.
struct ShapeContext {
  std::uint64_t shape = 0;
  std::uint64_t actor = 0;
  std::uint16_t actor_type = 0;
  std::uint8_t actor_flags = 0;
  std::uint64_t scene = 0;
  NativePose actor_pose;  // world
  Vec3 origin{};          // the scene's
};

// The 256 shape bytes to one obstacle, or the reason the shape is left out.
util::Result<SceneObstacle> read_shape_obstacle(const NativeRead& reader, std::span<const std::uint8_t> shape,
                                                const ShapeContext& where, std::uint64_t module_base,
                                                NativeMeshCache& meshes, WorldTriangleCache& world_triangles,
                                                GeometryBudget* budget, DependencyList* recorder);

// The shapes of one of the own rig's dynamic actors (scene and type left for the capture).
util::Result<std::vector<OwnRigShape>> read_own_actor_shapes(const NativeRead& reader, std::uint64_t actor,
                                                             std::uint64_t module_base, DependencyList* recorder);

// The body pose read during the walk against the one read at the end.
util::Result<SceneMotion> compare_dynamic_pose(std::span<const std::uint8_t> first,
                                               std::span<const std::uint8_t> second, const Vec3& origin);

// The obstacle id: actor and shape in lower-case hex, joined by a slash.
std::string obstacle_id(std::uint64_t actor, std::uint64_t shape);

}  // namespace drovara::native::scene
