/*
 * Turns the actor lists of physics scenes into obstacles for a capture. walk_physics_scenes builds
 * one WalkContext and passes it down through scene, actor and shape, so budgets, duplicate
 * detection and recorded dependencies span the whole walk. A shape that read_shape_obstacle
 * rejects becomes a message, while other failures end the walk. The returned SceneWalk then feeds
 * append_own_shapes, which looks up scenes in it, and check_dynamic_motion, which needs both its
 * pose snapshots and the obstacles already in the result. BuiltinSceneSteps offers the same steps
 * through an interface.
 */
#include "native/scene_walk.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "native/eut2_physics_layout.hpp"
#include "native/own_rig.hpp"
#include "native/scene_list.hpp"
#include "native/scene_read_support.hpp"
#include "native/scene_shapes.hpp"

namespace drovara::native::scene {

namespace {

using detail::field_address;
using detail::memory_text;
using detail::pass_failure;

// These limits are tested before a count read from memory sizes a read: 8192 actors make a list of
// at most 65536 bytes, and 1024 shapes one of 8192.
constexpr std::uint64_t kMaxSceneActors = 8192;
constexpr std::uint64_t kMaxActorShapes = 1024;
// Applied twice in walk_shape: to the shapes examined in the whole walk and to the obstacles held
// by the result.
constexpr std::uint64_t kMaxCaptureShapes = 4096;
// Offsets from the shape's external pointer, used in place of the inline fields when storage bit
// 0x40 (flag byte) or bit 0x01 (geometry) is set.
constexpr std::uint64_t kWalkExternalFlagByte = 0x34;
constexpr std::uint64_t kWalkExternalGeometry = 0x38;
constexpr std::uint16_t kDynamicActor = 6;
constexpr std::uint16_t kStaticActor = 7;
constexpr std::uint8_t kActorNotColliding = 1 << 3;
constexpr const char* kSceneShapeBudget = "scene shape budget";

const Eut2PhysicsLayout& walk_layout() { return kEut2PhysicsLayout; }

// memcpy keeps the read valid at an unaligned offset. No bounds are tested here, so the caller
// must have at least at + 4 bytes (at + 8 for walk_u64).
std::uint32_t walk_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint64_t walk_u64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// State of one walk. The reference members borrow the arguments of walk_physics_scenes, so a
// context must not outlive that call. It is initialised by position there, so a new or moved field
// must be matched in that list.
struct WalkContext {
  const NativeRead& reader;
  std::uint64_t module_base;
  const std::set<std::uint64_t>& excluded;
  bool include_static_meshes;
  NativeMeshCache& meshes;
  WorldTriangleCache& world_triangles;
  GeometryBudget& budget;
  DependencyList* dependencies;
  PhysicsSceneCapture& result;
  SceneWalk walk;
  // Spans all scenes of the walk, so an actor listed by two scenes counts as a duplicate just like
  // one listed twice in the same scene.
  std::set<std::uint64_t> seen;
  std::uint64_t shapes_examined = 0;
  ActorFlagOffsets flag_offsets;  // module data: read once a walk
};

// A pose in a recorded 28-byte read at (the pose link) + offset.
util::Result<NativePose> linked_pose(WalkContext& c, std::uint64_t actor, std::span<const std::uint8_t> record,
                                     std::uint64_t offset) {
  // The link pointer is recorded as well as the 28 bytes it leads to, since a change in either one
  // changes the pose.
  const auto& layout = walk_layout();
  record_dependency(c.dependencies, actor + layout.actor_link, record.subspan(layout.actor_link, 8));
  auto at = field_address(walk_u64(record, layout.actor_link), offset);
  if (!at) return pass_failure(std::move(at));
  auto bytes = recorded_read(c.reader, *at, 28, c.dependencies);
  if (!bytes) return pass_failure(std::move(bytes));
  return read_pose_at(*bytes, 0);
}

// A pose in the actor record itself, recorded.
util::Result<NativePose> record_pose(WalkContext& c, std::uint64_t actor, std::span<const std::uint8_t> record,
                                     std::uint64_t offset) {
  // The size test keeps subspan within the record; a record too short is passed on to read_pose_at
  // without being recorded.
  if (record.size() >= offset + 28) record_dependency(c.dependencies, actor + offset, record.subspan(offset, 28));
  return read_pose_at(record, offset);
}

// The actor's world pose (actor step 7).
util::Result<NativePose> actor_world_pose(WalkContext& c, std::uint64_t actor, std::uint16_t type,
                                          std::span<const std::uint8_t> record, const Vec3& origin) {
  const auto& layout = walk_layout();
  if (type == kDynamicActor) {
    // The word is recorded because its bit 9 decides where the body-to-actor pose comes from.
    const std::uint64_t word_at = layout.dynamic_pose_word;
    record_dependency(c.dependencies, actor + word_at, record.subspan(word_at, 4));
    SceneWalk::PoseSnapshot snapshot;
    // Keeps the raw 28 bytes so that check_dynamic_motion can compare them exactly. The body pose
    // is not recorded as a dependency here, unlike the other fields the result rests on; its
    // movement is judged by that later check instead.
    std::memcpy(snapshot.pose.data(), record.data() + layout.dynamic_body_pose, 28);
    snapshot.origin = origin;
    c.walk.poses[actor] = snapshot;
    // Bit 9 of +0x17C: actor + 0x70 is the pose link holding the body-to-actor pose.
    auto body_to_actor = (walk_u32(record, word_at) & (1u << 9)) != 0
                             ? linked_pose(c, actor, record, layout.dynamic_linked_pose)
                             : record_pose(c, actor, record, layout.dynamic_body_to_actor_pose);
    if (!body_to_actor) return body_to_actor;
    auto body = read_pose_at(record, layout.dynamic_body_pose);
    if (!body) return body;
    // The body pose equals the actor pose followed by body-to-actor, so applying the inverse on
    // the right leaves the actor pose. Without rotation, a body at x = 10 with a body-to-actor
    // offset of x = 2 gives an actor at x = 8.
    return compose_pose(*body, invert_pose(*body_to_actor));
  }
  // Bit 6 of +0x68: actor + 0x70 is the pose link holding the world pose.
  if ((walk_u32(record, layout.actor_flag_word) & (1u << 6)) != 0) {
    return linked_pose(c, actor, record, layout.static_linked_pose);
  }
  // A static actor leaves no entry in walk.poses, so the motion check passes it by; its pose bytes
  // are recorded as a dependency instead, here or through the link.
  return record_pose(c, actor, record, layout.static_pose);
}

// One shape of an actor (actor step 9); only the shape reader's reasons become messages.
util::Status walk_shape(WalkContext& c, std::uint64_t shape, const ShapeContext& where) {
  const auto& layout = walk_layout();
  // Counts shapes before any filter, so those skipped later use up the budget too. The 4096th
  // shape passes and the 4097th ends the walk.
  if (++c.shapes_examined > kMaxCaptureShapes) return util::fail(kSceneShapeBudget);
  // The record is read in one piece, but only the fields that decide the outcome are recorded, so
  // that a change elsewhere in it is not taken for a change of the shape.
  auto read = memory_text(c.reader.read_bytes(shape, detail::kShapeRecordBytes));
  if (!read) return pass_failure(std::move(read));
  const std::span<const std::uint8_t> record(*read);
  const std::uint8_t storage = record[detail::kShapeStorage];
  record_dependency(c.dependencies, shape, record.subspan(0, 8));
  record_dependency(c.dependencies, shape + detail::kShapeStorage, record.subspan(detail::kShapeStorage, 1));
  // The external pointer matters only when one of the bits 0x01, 0x04, 0x08 or 0x40 is set.
  // Storage 0x41 records the pointer and not the inline flag byte; storage 0x02 records the flag
  // byte and not the pointer.
  if ((storage & 0x4D) != 0) {
    record_dependency(c.dependencies, shape + detail::kShapeExternal, record.subspan(detail::kShapeExternal, 8));
  }
  if ((storage & 0x40) == 0) {
    record_dependency(c.dependencies, shape + detail::kShapeFlagByte, record.subspan(detail::kShapeFlagByte, 1));
  }
  // An unexpected class fails the whole walk instead of adding a message, since the offsets used
  // below hold only for this class.
  if (walk_u64(record, 0) != c.module_base + layout.shape_class) return util::fail("unknown native shape class");

  const std::uint64_t external = walk_u64(record, detail::kShapeExternal);
  std::uint8_t shape_flags = record[detail::kShapeFlagByte];
  // With bit 0x40 set the inline flag byte is not the one in force, so it is replaced by the
  // external one.
  if ((storage & 0x40) != 0) {
    auto at = field_address(external, kWalkExternalFlagByte);
    if (!at) return pass_failure(std::move(at));
    auto flag = recorded_read(c.reader, *at, 1, c.dependencies);
    if (!flag) return pass_failure(std::move(flag));
    shape_flags = (*flag)[0];
  }
  if ((shape_flags & 1) == 0) return {};  // not a collision shape

  // Static triangle meshes are dropped before read_shape_obstacle, so none of its work is spent on
  // them. They leave no message, and meshes on dynamic actors still go through.
  if (where.actor_type == kStaticActor && !c.include_static_meshes) {
    std::uint32_t geometry_type = 0;
    if ((storage & 1) != 0) {
      auto at = field_address(external, kWalkExternalGeometry);
      if (!at) return pass_failure(std::move(at));
      auto type = recorded_read(c.reader, *at, 4, c.dependencies);
      if (!type) return pass_failure(std::move(type));
      geometry_type = walk_u32(*type, 0);
    } else {
      record_dependency(c.dependencies, shape + detail::kShapeGeometry, record.subspan(detail::kShapeGeometry, 4));
      geometry_type = walk_u32(record, detail::kShapeGeometry);
    }
    if (geometry_type == kTriangleMeshGeometry) return {};
  }
  // This walk alone cannot reach the limit here, because shapes_examined stops it first; the test
  // matters when the caller's result already held obstacles.
  if (c.result.obstacles.size() >= kMaxCaptureShapes) return util::fail(kSceneShapeBudget);

  // `where` is shared by all shapes of the actor and arrives with shape 0, so the address is set
  // on a copy.
  ShapeContext at_shape = where;
  at_shape.shape = shape;
  auto obstacle = read_shape_obstacle(c.reader, record, at_shape, c.module_base, c.meshes, c.world_triangles,
                                      &c.budget, c.dependencies);
  if (obstacle) {
    c.result.obstacles.push_back(std::move(*obstacle));
  } else {
    // The only failure that does not stop the walk: the shape is left out, its reason is kept and
    // the next shape follows.
    c.result.messages.push_back(std::move(obstacle).error().message);
  }
  return {};
}

// The actor's type from its head: dynamic or static, else none.
std::optional<std::uint16_t> rigid_actor_type(const MemoryResult<Bytes>& head) {
  // A failed read or an unknown type is not reported here. walk_actor meets the same head later
  // and returns the error in list order.
  if (!head) return std::nullopt;
  std::uint16_t type = 0;
  std::memcpy(&type, head->data() + walk_layout().actor_type, 2);
  if (type != kDynamicActor && type != kStaticActor) return std::nullopt;
  return type;
}

// Expects one of the two rigid types; any other value would get the static size.
std::uint64_t actor_record_size(std::uint16_t type) {
  return type == kDynamicActor ? walk_layout().dynamic_record_size : walk_layout().static_record_size;
}

// One actor of a scene (actor steps 1 to 9); its record as read with the others of the scene,
// or none when it was not read ahead.
util::Status walk_actor(WalkContext& c, std::uint64_t actor, MemoryResult<Bytes> head_read, std::uint64_t scene,
                        const Vec3& origin, std::optional<MemoryResult<Bytes>> record_read) {
  const auto& layout = walk_layout();
  // Inserted before any other test, so even an excluded actor may appear only once.
  if (!c.seen.insert(actor).second) return util::fail("duplicate actor");
  auto head = memory_text(std::move(head_read));
  if (!head) return pass_failure(std::move(head));
  std::uint16_t type = 0;
  std::memcpy(&type, head->data() + layout.actor_type, 2);
  if (type != kDynamicActor && type != kStaticActor) return util::fail("unknown rigid actor type");
  // Type and class must agree: a head of type 6 with the static actor's class is refused.
  const std::uint64_t expected = type == kDynamicActor ? layout.dynamic_actor_class : layout.static_actor_class;
  if (walk_u64(*head, 0) != c.module_base + expected) return util::fail("unknown rigid actor vtable");
  // Noted before the exclusion test, so excluded actors are known to the SceneWalk too and
  // append_own_shapes can find their scene.
  if (type == kDynamicActor) c.walk.dynamic_actors.insert(actor);
  c.walk.actor_scene[actor] = scene;
  if (c.excluded.contains(actor)) return {};

  // walk_scene reads ahead for every actor that gets this far, so the direct read serves only a
  // call without a record.
  auto read = memory_text(record_read ? std::move(*record_read) : c.reader.read_bytes(actor, actor_record_size(type)));
  if (!read) return pass_failure(std::move(read));
  const std::span<const std::uint8_t> record(*read);
  record_dependency(c.dependencies, actor, *head);
  record_dependency(c.dependencies, actor + layout.actor_shapes, record.subspan(layout.actor_shapes, 10));
  // actor_flags_of leaves the recording of this word to its caller.
  record_dependency(c.dependencies, actor + layout.actor_flag_word, record.subspan(layout.actor_flag_word, 4));

  auto flags = actor_flags_of(c.reader, actor, record, c.module_base, c.dependencies, c.flag_offsets);
  if (!flags) return pass_failure(std::move(flags));
  // Returns before the pose is taken, so a non-colliding actor has neither shapes nor a snapshot
  // for the motion check.
  if ((*flags & kActorNotColliding) != 0) return {};

  auto pose = actor_world_pose(c, actor, type, record, origin);
  if (!pose) return pass_failure(std::move(pose));

  std::uint16_t count = 0;
  std::memcpy(&count, record.data() + layout.actor_shape_count, 2);
  if (count > kMaxActorShapes) return util::fail("actor shape budget");
  const std::uint64_t list = walk_u64(record, layout.actor_shapes);
  std::vector<std::uint64_t> shapes;
  // With a single shape the field holds that shape's address itself; with more it points to an
  // array of addresses, so a count of 3 reads 24 bytes. A count of 0 leaves the list empty and the
  // actor succeeds without obstacles.
  if (count == 1) {
    shapes.push_back(list);
  } else if (count > 1) {
    auto array = recorded_read(c.reader, list, std::uint64_t{count} * 8, c.dependencies);
    if (!array) return pass_failure(std::move(array));
    shapes.resize(count);
    std::memcpy(shapes.data(), array->data(), array->size());
  }
  const ShapeContext where{0, actor, type, *flags, scene, *pose, origin};
  for (const std::uint64_t shape : shapes) {
    if (auto s = walk_shape(c, shape, where); !s) return s;
  }
  return {};
}

// One scene (walk steps 1 to 5).
util::Status walk_scene(WalkContext& c, const PhysicsSceneEntry& entry) {
  const auto& layout = walk_layout();
  const std::uint64_t scene = entry.scene_address;
  const std::uint64_t origin_object = entry.origin_address;
  auto scene_class = memory_text(c.reader.read_address(scene));
  if (!scene_class) return pass_failure(std::move(scene_class));
  auto origin_class = memory_text(c.reader.read_address(origin_object));
  if (!origin_class) return pass_failure(std::move(origin_class));
  // The entry was made before this walk, so both objects are identified again before their fields
  // are used.
  if (*scene_class != c.module_base + layout.scene_class ||
      *origin_class != c.module_base + layout.scene_origin_class) {
    return util::fail("physics scene identity changed");
  }
  auto position_at = field_address(origin_object, layout.origin_position);
  if (!position_at) return pass_failure(std::move(position_at));
  // These raw bytes are kept for the comparison at the end; read_world_position makes its own read
  // for the decoded origin.
  auto origin_bytes = memory_text(c.reader.read_bytes(*position_at, 16));
  if (!origin_bytes) return pass_failure(std::move(origin_bytes));
  auto origin = read_world_position(c.reader, *position_at);
  if (!origin) return pass_failure(std::move(origin));

  auto header_at = field_address(scene, layout.scene_actor_list);
  if (!header_at) return pass_failure(std::move(header_at));
  // Twelve bytes hold the array's address (8) and the actor count (4).
  auto header = recorded_read(c.reader, *header_at, 12, c.dependencies);
  if (!header) return pass_failure(std::move(header));
  const std::uint64_t array = walk_u64(*header, 0);
  const std::uint32_t count = walk_u32(*header, 8);
  if (count > kMaxSceneActors) return util::fail("physics actor budget");
  auto actors = recorded_read(c.reader, array, std::uint64_t{count} * 8, c.dependencies);
  if (!actors) return pass_failure(std::move(actors));
  // Every actor's head in one copy; each actor is then walked in list order.
  std::vector<ByteRange> heads;
  // The 16 bytes must cover the class pointer at 0 and the two-byte type field, which are all that
  // is read from a head.
  for (std::size_t i = 0; i + 8 <= actors->size(); i += 8) heads.push_back({walk_u64(*actors, i), 16});
  auto head_reads = c.reader.read_records(heads);
  // Then the records of the actors the walk reads, together as well.
  std::vector<ByteRange> records;
  // Maps an actor's place in the list to its place in `records`, since skipped actors leave no
  // record. For three actors with the second excluded it holds 0, none, 1.
  std::vector<std::optional<std::size_t>> record_of(heads.size());
  for (std::size_t k = 0; k < heads.size(); ++k) {
    const auto type = rigid_actor_type(head_reads[k]);
    if (!type || c.excluded.contains(heads[k].address)) continue;
    record_of[k] = records.size();
    records.push_back({heads[k].address, actor_record_size(*type)});
  }
  auto record_reads = c.reader.read_records(records);
  for (std::size_t k = 0; k < heads.size(); ++k) {
    std::optional<MemoryResult<Bytes>> record;
    // Each record index belongs to one actor, so moving the result out is done once per entry.
    if (record_of[k]) record = std::move(record_reads[*record_of[k]]);
    if (auto a = walk_actor(c, heads[k].address, std::move(head_reads[k]), scene, *origin, std::move(record)); !a) {
      return a;
    }
  }

  // The scene must still hold the actors just walked: the header, the actor list and the origin
  // copied again together.
  const ByteRange again[] = {{*header_at, 12}, {array, std::uint64_t{count} * 8}, {*position_at, 16}};
  // The results come back in the order of the ranges: header, list, origin.
  auto read_again = c.reader.read_records(again);
  auto header_again = memory_text(std::move(read_again[0]));
  if (!header_again) return pass_failure(std::move(header_again));
  auto actors_again = memory_text(std::move(read_again[1]));
  if (!actors_again) return pass_failure(std::move(actors_again));
  auto origin_again = memory_text(std::move(read_again[2]));
  if (!origin_again) return pass_failure(std::move(origin_again));
  // Comparing the list as well as the header catches an actor replaced while the count stayed the
  // same. The origin is included because every obstacle and snapshot of this scene was built with
  // it.
  if (*header_again != *header || *actors_again != *actors || *origin_again != *origin_bytes) {
    return util::fail("scene changed during read");
  }
  return {};
}

// Holds no state: each override forwards to a function of the namespace, which is why one const
// instance can serve every caller.
class BuiltinSceneSteps final : public PhysicsSceneSteps {
 public:
  util::Result<std::vector<PhysicsSceneEntry>> read_scene_list(const NativeRead& reader, std::uint64_t module_base,
                                                               bool code_window_verified,
                                                               DependencyList* dependencies) const override {
    // The qualifier is needed: the member hides the free function of the same name, so an
    // unqualified call would call this override again.
    return scene::read_scene_list(reader, module_base, code_window_verified, dependencies);
  }
  util::Result<SceneOwnership> read_scene_ownership(const NativeRead& reader, std::uint64_t module_base,
                                                    const GameBuild& build, const SceneCaptureScope& scope,
                                                    const std::set<std::uint64_t>& known_scenes,
                                                    DependencyList* dependencies) const override {
    return scene::read_scene_ownership(reader, module_base, build, scope, known_scenes, dependencies);
  }
  util::Result<OwnRigIdentity> read_own_rig(const NativeRead& reader, std::uint64_t module_base,
                                            const GameBuild& build, const SceneCaptureScope& scope,
                                            DependencyList* dependencies) const override {
    return scene::read_own_rig(reader, module_base, build, scope, dependencies);
  }
  util::Result<SceneWalk> walk_scenes(const NativeRead& reader, std::uint64_t module_base,
                                      const std::vector<PhysicsSceneEntry>& scenes,
                                      const std::set<std::uint64_t>& excluded, bool include_static_meshes,
                                      NativeMeshCache& meshes, WorldTriangleCache& world_triangles,
                                      GeometryBudget& budget, DependencyList* dependencies,
                                      PhysicsSceneCapture& result) const override {
    return walk_physics_scenes(reader, module_base, scenes, excluded, include_static_meshes, meshes,
                               world_triangles, budget, dependencies, result);
  }
  util::Status read_own_shapes(const NativeRead& reader, std::uint64_t module_base,
                               const std::vector<std::uint64_t>& own_ids, const SceneWalk& walk,
                               DependencyList* dependencies, PhysicsSceneCapture& result) const override {
    return append_own_shapes(reader, module_base, own_ids, walk, dependencies, result);
  }
  util::Status check_motion(const NativeRead& reader, const SceneWalk& walk,
                            PhysicsSceneCapture& result) const override {
    return check_dynamic_motion(reader, walk, result);
  }
};

}  // namespace

// Stops at the first scene that fails. Obstacles and messages appended until then stay in
// `result`, so it is complete only on success.
util::Result<SceneWalk> walk_physics_scenes(const NativeRead& reader, std::uint64_t module_base,
                                            const std::vector<PhysicsSceneEntry>& scenes,
                                            const std::set<std::uint64_t>& excluded, bool include_static_meshes,
                                            NativeMeshCache& meshes, WorldTriangleCache& world_triangles,
                                            GeometryBudget& budget, DependencyList* dependencies,
                                            PhysicsSceneCapture& result) {
  WalkContext c{reader, module_base, excluded, include_static_meshes, meshes, world_triangles,
                budget, dependencies, result, {}, {}, 0, {}};
  for (const auto& entry : scenes) {
    if (auto s = walk_scene(c, entry); !s) return pass_failure(std::move(s));
  }
  // The explicit move is needed because a member of a local is not moved by a plain return;
  // without it the maps and sets would be copied.
  return std::move(c.walk);
}

// Completes the shapes from read_own_actor_shapes with the scene and type it leaves open. The ids
// must name dynamic actors, as that type is set without a test, and an id given twice adds its
// shapes twice.
util::Status append_own_shapes(const NativeRead& reader, std::uint64_t module_base,
                               const std::vector<std::uint64_t>& own_ids, const SceneWalk& walk,
                               DependencyList* dependencies, PhysicsSceneCapture& result) {
  for (const std::uint64_t actor : own_ids) {
    auto shapes = read_own_actor_shapes(reader, actor, module_base, dependencies);
    if (!shapes) return pass_failure(std::move(shapes));
    const auto scene = walk.actor_scene.find(actor);
    for (auto& shape : *shapes) {
      // An actor the walk did not meet gets scene 0, which is not an error.
      shape.scene = scene != walk.actor_scene.end() ? scene->second : 0;
      shape.actor_type = kDynamicActor;
      result.own_shapes.push_back(shape);
    }
  }
  return {};
}

// Runs after the walk has filled the obstacles. Each snapshot is compared, even for an actor that
// yielded no obstacle, so such an actor can fail the check as well.
util::Status check_dynamic_motion(const NativeRead& reader, const SceneWalk& walk, PhysicsSceneCapture& result) {
  const auto& layout = walk_layout();
  // Every pose again in one copy, judged in actor order.
  std::vector<FieldRange> poses;
  for (const auto& [actor, snapshot] : walk.poses) {
    poses.push_back({actor, layout.dynamic_body_pose, snapshot.pose.size()});
  }
  const FieldReads again = read_fields(reader, poses);
  std::map<std::uint64_t, SceneMotion> moved;
  // Pairs results with snapshots by position, which holds because both loops go through the same
  // unchanged map in address order.
  std::size_t i = 0;
  for (const auto& [actor, snapshot] : walk.poses) {
    auto now = memory_text(again.bytes(i++));
    if (!now) return pass_failure(std::move(now));
    // Identical bytes mean no movement, so the actor gets no entry and its obstacles keep the
    // motion they have.
    if (std::equal(now->begin(), now->end(), snapshot.pose.begin())) continue;
    auto motion = compare_dynamic_pose(snapshot.pose, *now, snapshot.origin);
    if (!motion) return pass_failure(std::move(motion));
    moved[actor] = *motion;
  }
  // Done only once all poses have passed, so a failed check leaves the obstacles untouched. All
  // obstacles of a moved actor get the same motion.
  for (auto& obstacle : result.obstacles) {
    if (const auto m = moved.find(obstacle.actor); m != moved.end()) obstacle.motion = m->second;
  }
  return {};
}

// The local static is built once on the first call, even with several threads, and the reference
// stays valid until the program's static objects are destroyed.
const PhysicsSceneSteps& builtin_scene_steps() {
  static const BuiltinSceneSteps steps;
  return steps;
}

}  // namespace drovara::native::scene
