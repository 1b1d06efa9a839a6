// One shape to one obstacle, the pose arithmetic, the actor flag byte, world positions, the own
// actors' shapes and the dynamic pose read twice, on the fake game memory.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "native/eut2_physics_layout.hpp"
#include "native/scene_shapes.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::scene {
namespace {

using testing::ImageBuilder;
using drovara::test::kBase;

// The read result is dereferenced unchecked, so all 256 bytes from shape onward must exist in the
// fake memory. The inline fields the box test looks for, at +80, +112 and +152, start inside this
// span.
std::vector<std::uint8_t> shape_bytes_of(const ImageBuilder& b, std::uint64_t shape) {
  return *b.memory()->read_bytes(shape, 256);
}

// The caches, the budget and the dependency list outlive a single read() and are shared by later
// reads on the same bench. Tests use this both ways: a second read finds the triangles cached by
// the first, and a fresh bench per case keeps one case from influencing the next.
struct ShapeBench {
  ImageBuilder b;
  NativeMeshCache meshes;
  WorldTriangleCache triangles;
  GeometryBudget budget;
  DependencyList deps;

  // The context carries four distinct constants, 0x1A2B for the actor, 7 for its type, 0x21 for
  // its flags and 0x5CE for the scene, so the box test can tell that each one lands in its own
  // field of the obstacle.
  util::Result<SceneObstacle> read(std::uint64_t shape, NativePose actor_pose = {}, Vec3 origin = {}) {
    const auto memory = b.memory();
    const ShapeContext where{shape, 0x1A2B, 7, 0x21, 0x5CE, actor_pose, origin};
    return read_shape_obstacle(*memory, shape_bytes_of(b, shape), where, kBase, meshes, triangles, &budget, &deps);
  }
};

TEST(SceneShapes, PrimitiveDimensionsAndGeometryTypes) {
  struct Case {
    std::uint32_t type;
    std::array<float, 3> values;
    const char* error;  // nullptr: accepted
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Type 0 passes with zeros after its first value, type 2 passes with a zero second value but not
  // with -0.1, and type 3 refuses a zero in the middle. The upper limit is exclusive: 999.9 passes
  // and 1000 does not. NaN must get its own message, so finiteness has to be decided separately
  // from the range. Types 4 and 5 need a mesh and are covered further down.
  const std::vector<Case> cases = {
      {0, {0, 0, 0}, "invalid primitive dimensions"},   {0, {1000, 0, 0}, "invalid primitive dimensions"},
      {0, {999.9f, 0, 0}, nullptr},                     {0, {nan, 0, 0}, "nonfinite native geometry"},
      {2, {0.5f, 0, 0}, nullptr},                       {2, {0.5f, -0.1f, 0}, "invalid primitive dimensions"},
      {2, {0.5f, 1000, 0}, "invalid primitive dimensions"}, {3, {3, 4, 12}, nullptr},
      {3, {3, 0, 12}, "invalid primitive dimensions"},  {3, {3, 4, nan}, "nonfinite native geometry"},
      {1, {1, 1, 1}, "unsupported geometry type 1"},    {7, {1, 1, 1}, "unsupported geometry type 7"},
      {6, {1, 1, 1}, "unsupported geometry type 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.type) + " " + ::testing::PrintToString(c.values[0]));
    ShapeBench s;
    testing::ShapeSpec spec;
    spec.geometry_type = c.type;
    spec.values = c.values;
    const auto o = s.read(testing::scene_shape(s.b, spec));
    if (c.error != nullptr) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message, c.error);
    } else {
      ASSERT_TRUE(o) << o.error().message;
    }
  }
}

// The bound is the length of (3, 4, 12), sqrt(9 + 16 + 144) = 13, applied on each axis. It does
// not depend on the rotation, so the quarter turn must leave it unchanged. Both storage layouts,
// inline and external, have to give the same obstacle.
TEST(SceneShapes, ABoxOf3By4By12IsBoundedBy13AroundItsWorldPosition) {
  for (const bool external : {false, true}) {
    ShapeBench s;
    testing::ShapeSpec spec;
    spec.values = {3, 4, 12};
    spec.local = {{0, 0, 0, 1}, {1, 2, 3}};
    spec.external = external;
    spec.shape_flags = 0x11;
    const std::uint64_t shape = testing::scene_shape(s.b, spec);
    // The actor turned a quarter about y: its local x becomes world -z.
    const double h = std::sqrt(0.5);
    // The turn takes the local offset (1, 2, 3) to (3, 2, -1). Adding the actor's (10, 0, 20) and
    // the origin (1000, 5, -512) gives (1013, 7, -493).
    const auto o = s.read(shape, NativePose{{0, h, 0, h}, {10, 0, 20}}, {1000, 5, -512});
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->kind, 2);
    EXPECT_NEAR(o->position[0], 1000 + 10 + 3, 1e-9);
    EXPECT_NEAR(o->position[1], 5 + 2, 1e-9);
    EXPECT_NEAR(o->position[2], -512 + 20 - 1, 1e-9);
    for (std::size_t a = 0; a < 3; ++a) {
      EXPECT_NEAR(o->bounds_max[a] - o->position[a], 13, 1e-12);
      EXPECT_NEAR(o->position[a] - o->bounds_min[a], 13, 1e-12);
    }
    EXPECT_EQ(o->dims, (std::array<double, 3>{3, 4, 12}));
    // The shape's local rotation is the identity, so the world rotation is the actor's own and h
    // comes back in the y component.
    EXPECT_NEAR(o->rotation[1], h, 1e-12);
    EXPECT_EQ(o->id, obstacle_id(0x1A2B, shape));
    // The spec above leaves the filters alone, so 1 to 8 are the fixture's values. Eight different
    // words reveal a swapped word as well as a swapped pair of filters.
    EXPECT_EQ(o->filter.filter_1, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(o->filter.filter_2, (std::array<std::uint32_t, 4>{5, 6, 7, 8}));
    EXPECT_EQ(o->filter.shape_flags, 0x11);
    EXPECT_EQ(o->actor_flags, 0x21);
    EXPECT_EQ(o->actor_type, 7);
    EXPECT_EQ(o->scene, 0x5CEu);
    EXPECT_TRUE(o->flag_a && o->flag_b);
    EXPECT_FALSE(o->motion);
    // Inline fields are recorded from the given bytes, external ones by their reads.
    std::set<std::uint64_t> recorded;
    // Only start addresses are collected, so a dependency that merely covers +112 from a lower
    // address would not count as recording it.
    for (const auto& d : s.deps) recorded.insert(d.address);
    EXPECT_EQ(recorded.contains(shape + 112), !external);
    EXPECT_EQ(recorded.contains(shape + 152), !external);
    EXPECT_TRUE(recorded.contains(shape + 80));
  }
}

TEST(SceneShapes, MeshScalesAndTheWorldTriangleCache) {
  struct Case {
    std::uint32_t type;
    std::array<float, 3> scale;
    const char* error;
  };
  // Type 4 refuses a negative factor, while type 5 accepts it as a mirror image. The size limits
  // are shown on type 5: 5e-7 is too small and 1001 too large.
  const std::vector<Case> cases = {
      {4, {1, -1, 1}, "invalid mesh scale"}, {5, {1, -1, 1}, nullptr},          {5, {5e-7f, 1, 1}, "invalid mesh scale"},
      {5, {1, 1, 1001}, "invalid mesh scale"}, {4, {2, 2, 2}, nullptr},
  };
  const std::vector<testing::MeshVertex> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.type) + " " + ::testing::PrintToString(c.scale[1]));
    ShapeBench s;
    testing::ShapeSpec spec;
    spec.geometry_type = c.type;
    spec.values = c.scale;
    // The mesh record has to match the geometry type: two triangles for type 5, and for type 4 a
    // closed tetrahedron over the same four vertices.
    spec.mesh = c.type == 5 ? testing::write_triangle_mesh(s.b, vertices, std::vector<std::array<std::uint32_t, 3>>{
                                                                              {0, 1, 2}, {0, 2, 3}})
                                  .address
                            : testing::write_convex_mesh(s.b, vertices, {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}})
                                  .address;
    const std::uint64_t shape = testing::scene_shape(s.b, spec);
    const auto o = s.read(shape, NativePose{{0, 0, 0, 1}, {10, 0, 0}}, {100, 0, 0});
    if (c.error != nullptr) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->kind, 3);
    EXPECT_EQ(o->convex, c.type == 4);
    EXPECT_EQ(o->dims, (std::array<double, 3>{0, 0, 0}));
    ASSERT_FALSE(o->triangles.empty());
    // Vertex 1 of the first triangle is (1, 0, 0) scaled, then placed at 110.
    EXPECT_DOUBLE_EQ(o->triangles[0][3], 110 + c.scale[0]);
    // A triangle stores its corners one after another as x, y, z, so index 7 is the y of vertex 2,
    // here (0, 1, 0) scaled by -1. The mesh's y range of 0 to 1 becomes -1 to 0, so the lower
    // bound has to reflect the scaled vertices.
    if (c.type == 5) {
      EXPECT_DOUBLE_EQ(o->triangles[0][7], -1.0);  // mirrored in y
      EXPECT_DOUBLE_EQ(o->bounds_min[1], -1.0);
    }
    EXPECT_EQ(s.triangles.size(), 1u);
    // The same shape again is served from the cache, equal in every field.
    const auto again = s.read(shape, NativePose{{0, 0, 0, 1}, {10, 0, 0}}, {100, 0, 0});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *o);
    // Shape, pose and origin are unchanged, so no second entry appears. A different pose would add
    // one, which the next test relies on.
    EXPECT_EQ(s.triangles.size(), 1u);
  }
}

// The limit is tested before the new entry goes in. With 513 entries the cache is emptied and ends
// at 1; with exactly 512 it is kept and ends at 513. A test after the insertion would empty it in
// the second case too.
TEST(SceneShapes, TheWorldTriangleCacheIsEmptiedAbove512Entries) {
  ShapeBench s;
  const std::vector<testing::MeshVertex> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  testing::ShapeSpec spec;
  spec.geometry_type = 5;
  spec.mesh = testing::write_triangle_mesh(s.b, vertices, std::vector<std::array<std::uint32_t, 3>>{{0, 1, 2}}).address;
  const std::uint64_t shape = testing::scene_shape(s.b, spec);
  // Two key bytes keep the filler keys distinct: i = 300 becomes {44, 1}. The low byte alone would
  // repeat after 256 keys and leave the map too small.
  for (int i = 0; i < 513; ++i) s.triangles[{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}] = {};
  ASSERT_TRUE(s.read(shape));
  EXPECT_EQ(s.triangles.size(), 1u);
  for (int i = 0; i < 511; ++i) s.triangles[{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 9}] = {};
  ASSERT_EQ(s.triangles.size(), 512u);
  // The pose is moved by 1 so that the lookup misses. A hit would leave the size at 512 and say
  // nothing about the limit.
  ASSERT_TRUE(s.read(shape, NativePose{{0, 0, 0, 1}, {1, 0, 0}}));
  EXPECT_EQ(s.triangles.size(), 513u);
}

TEST(SceneShapes, PoseValidationCompositionAndInverse) {
  // Builds a rotation whose squared length is s2. The tolerance of about 0.002 applies to the
  // squared length: were it applied to the length itself, sqrt(1.0021), about 1.00105, would pass.
  const auto squared = [](double s2) {
    NativePose p;
    p.rotation = {0, 0, 0, std::sqrt(s2)};
    return p;
  };
  EXPECT_EQ(validate_pose(squared(1.0021)).error().message, "invalid native pose");
  EXPECT_TRUE(validate_pose(squared(1.0019)));
  EXPECT_TRUE(validate_pose(squared(0.9981)));
  NativePose inf;
  inf.position[2] = test::kInf;
  EXPECT_EQ(validate_pose(inf).error().message, "nonfinite native geometry");
  EXPECT_EQ(check_finite_vector({0, test::kNaN, 0}).error().message, "nonfinite native geometry");

  const double h = std::sqrt(0.5);
  const NativePose a{{0, h, 0, h}, {1, 2, 3}};  // a quarter turn about y
  const Vec3 turned = rotate_vector(a.rotation, {1, 0, 0});
  EXPECT_NEAR(turned[0], 0, 1e-12);
  EXPECT_NEAR(turned[2], -1, 1e-12);
  const NativePose b{{h, 0, 0, h}, {4, 5, 6}};
  // The second pose is applied first: a turns b's position (4, 5, 6) into (6, 5, -4) and then adds
  // (1, 2, 3), giving (7, 7, -1). The opposite order would give (5, 2, 8).
  const auto ab = compose_pose(a, b);
  ASSERT_TRUE(ab);
  EXPECT_NEAR(ab->position[0], 1 + 6, 1e-12);
  EXPECT_NEAR(ab->position[1], 2 + 5, 1e-12);
  EXPECT_NEAR(ab->position[2], 3 - 4, 1e-12);
  // A pose composed with its inverse is the identity.
  const auto identity = compose_pose(ab.value(), invert_pose(ab.value()));
  ASSERT_TRUE(identity);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(identity->position[i], 0, 1e-12);
  // A quaternion and its negation are the same rotation, so w may come out as 1 or -1.
  EXPECT_NEAR(std::fabs(identity->rotation[3]), 1, 1e-12);
  EXPECT_EQ(compose_pose(a, squared(1.01)).error().message, "invalid native pose");

  const auto bytes = testing::scene_pose_bytes({{0, 0, 0, 1}, {1, 2, 3}});
  EXPECT_EQ(read_pose_at(bytes, 0)->position, (std::array<double, 3>{1, 2, 3}));
  // A pose is seven floats, 28 bytes, rotation first. Started at byte 4, the seventh float would
  // begin at 28, just past the end, and the error names that 4-byte read.
  EXPECT_EQ(read_pose_at(bytes, 4).error().message, describe_memory_error(SliceOutOfBounds{28, 4, 28}));
}

TEST(SceneShapes, WorldPositionsActorFlagsAndTheIdText) {
  ImageBuilder b;
  testing::actor_flag_table(b, {0, 4, 513});
  testing::sector_position(b, testing::ImageBuilder::kHeapBase + 0x1000, -700.5, 3, 1030);
  testing::sector_position(b, testing::ImageBuilder::kHeapBase + 0x1100, 1, 2, 3);
  // Has to follow sector_position, since it overwrites a value written there.
  b.f32(testing::ImageBuilder::kHeapBase + 0x1100, std::numeric_limits<float>::infinity());
  const std::uint64_t inline_actor = b.alloc(200);
  // The top byte of the word at +104 selects a table entry k, and the flag byte sits at +108 + k.
  // Here k = 4 puts it at +112.
  b.u8(inline_actor + 108 + 4, 0x5A);
  b.u32(inline_actor + 104, 1u << 24);  // table entry 1: k = 4
  const std::uint64_t far_actor = b.alloc(200);
  b.u32(far_actor + 104, 2u << 24);  // table entry 2: k = 513
  const std::uint64_t block_actor = b.alloc(200);
  const std::uint64_t block = b.alloc(8);
  b.u8(block, 0xA5);
  // With the lowest bit set, the flag byte is the first byte of a separate block, whose pointer is
  // at +112.
  b.u32(block_actor + 104, 1);
  b.u64(block_actor + 112, block);
  const auto memory = b.memory();

  const auto p = read_world_position(*memory, testing::ImageBuilder::kHeapBase + 0x1000);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ((*p)[0], -700.5);
  EXPECT_DOUBLE_EQ((*p)[1], 3);
  EXPECT_DOUBLE_EQ((*p)[2], 1030);
  EXPECT_EQ(read_world_position(*memory, testing::ImageBuilder::kHeapBase + 0x1100).error().message,
            "nonfinite native geometry");

  DependencyList deps;
  EXPECT_EQ(*read_actor_flags(*memory, inline_actor, kBase, &deps), 0x5A);
  EXPECT_EQ(deps.size(), 2u);  // the word and the byte; the module's table is not recorded
  EXPECT_EQ(read_actor_flags(*memory, far_actor, kBase, nullptr).error().message, "actor flag layout");
  EXPECT_EQ(*read_actor_flags(*memory, block_actor, kBase, nullptr), 0xA5);
  EXPECT_EQ(obstacle_id(0x1A2B, 0x3C), "1a2b/3c");

  // From the actor's record (176 bytes, a static actor's): the same answers and the same
  // dependencies but the flag word's (the record's reader records it), with fewer reads; a table
  // entry is read once a walk.
  ActorFlagOffsets offsets;
  // The offsets object is shared by all three actors, so a table entry fetched for one is still
  // there for the next.
  for (const std::uint64_t actor : {inline_actor, far_actor, block_actor}) {
    SCOPED_TRACE(actor);
    const Bytes record = *memory->read_bytes(actor, 176);
    DependencyList alone, from_record;
    const auto expected = read_actor_flags(*memory, actor, kBase, &alone);
    // Drops the reads made for the record and for the expected answer, so that the count below
    // belongs to actor_flags_of alone.
    memory->clear_reads();
    const auto got = actor_flags_of(*memory, actor, record, kBase, &from_record, offsets);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*got, *expected);
    } else {
      EXPECT_EQ(got.error().message, expected.error().message);
    }
    // The flag word is recorded even when the layout is refused, as for far_actor, so there is a
    // first element to erase. For that actor both lists are then empty.
    ASSERT_FALSE(alone.empty());
    alone.erase(alone.begin());  // the flag word
    ASSERT_EQ(from_record.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(from_record[i].address, alone[i].address);
      EXPECT_EQ(from_record[i].bytes, alone[i].bytes);
    }
    // One read each: a new table entry, or the block outside the record.
    EXPECT_EQ(memory->read_count(), 1u);
  }
  // The table entry is not read again in the same walk.
  memory->clear_reads();
  EXPECT_EQ(*actor_flags_of(*memory, inline_actor, *memory->read_bytes(inline_actor, 176), kBase, nullptr, offsets),
            0x5A);
  EXPECT_EQ(memory->read_count(), 1u);  // the record's own read above
}

TEST(SceneShapes, OwnActorShapes) {
  struct Case {
    const char* name;
    std::uint16_t count;
    bool wrong_actor_class;
    bool wrong_shape_class;
    const char* error;
  };
  // The second shape is stored externally and each filter starts with its index, so the
  // three-shape case checks both layouts and the order of the result. A wrong class on the last
  // shape must fail the whole call, not return the first two.
  for (const auto& c : std::vector<Case>{{"none", 0, false, false, nullptr},
                                         {"one", 1, false, false, nullptr},
                                         {"three", 3, false, false, nullptr},
                                         {"1025", 1025, false, false, "own shape budget"},
                                         {"actor class", 1, true, false, "own filter actor class"},
                                         {"shape class", 3, false, true, "own filter shape class"}}) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    testing::actor_flag_table(b);
    std::vector<std::uint64_t> shapes;
    for (std::uint16_t i = 0; i < std::min<std::uint16_t>(c.count, 3); ++i) {
      testing::ShapeSpec spec;
      spec.external = i == 1;
      spec.filter_1 = {i, 0, 0, 0};
      shapes.push_back(testing::scene_shape(b, spec));
    }
    testing::ActorSpec spec;
    spec.type = 6;
    spec.shapes = shapes;
    spec.flags = 0x44;
    const std::uint64_t actor = testing::rigid_actor(b, spec);
    // Only three shapes exist; the count field alone claims 1025. The budget therefore has to be
    // checked before the shape pointers are followed.
    if (c.count > 3) b.u16(actor + 0x30, c.count);
    if (c.wrong_actor_class) b.u64(actor, kBase + 0x255B618);
    if (c.wrong_shape_class) b.u64(shapes[2], kBase + 1);
    const auto memory = b.memory();
    DependencyList deps;
    const auto own = read_own_actor_shapes(*memory, actor, kBase, &deps);
    if (c.error != nullptr) {
      ASSERT_FALSE(own);
      EXPECT_EQ(own.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(own) << own.error().message;
    ASSERT_EQ(own->size(), c.count);
    for (std::size_t i = 0; i < own->size(); ++i) {
      EXPECT_EQ((*own)[i].shape, shapes[i]);
      EXPECT_EQ((*own)[i].actor, actor);
      EXPECT_EQ((*own)[i].filter_1[0], i);
      EXPECT_EQ((*own)[i].actor_flags, 0x44);
      EXPECT_EQ((*own)[i].shape_flags, 1);
    }
    // Memory has not changed since the read, so each recorded dependency must still match.
    EXPECT_TRUE(verify_dependencies(*memory, deps));
  }
}

TEST(SceneShapes, ADynamicPoseReadTwice) {
  struct Case {
    const char* name;
    testing::ScenePose second;
    bool moved;
  };
  const testing::ScenePose first{{0, 0.6f, 0, 0.8f}, {10, 0, 5}};
  // In the turned case the components differ by only 0.001 and 0.0008, yet the rotation differs by
  // about 0.0026 radians, above the 0.002 tolerance. The position is identical there, so the
  // rotation alone causes the refusal.
  const std::vector<Case> cases = {
      {"same", first, false},
      {"negated quaternion", {{0, -0.6f, 0, -0.8f}, {10, 0, 5}}, false},
      {"4 mm", {{0, 0.6f, 0, 0.8f}, {10.004f, 0, 5}}, false},
      {"6 mm", {{0, 0.6f, 0, 0.8f}, {10.006f, 0, 5}}, true},
      {"turned", {{0, 0.601f, 0, 0.7992f}, {10, 0, 5}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = compare_dynamic_pose(testing::scene_pose_bytes(first), testing::scene_pose_bytes(c.second),
                                        {100, 1, -200});
    if (c.moved) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message, "dynamic obstacle moved during scan");
    } else {
      ASSERT_TRUE(m) << m.error().message;
      // The reported position is the first read's plus the origin: 10 + 100 = 110. The 4 mm case
      // expects exactly 110 too, not 110.004.
      EXPECT_DOUBLE_EQ(m->x, 110);
      EXPECT_DOUBLE_EQ(m->y, 1);
      EXPECT_DOUBLE_EQ(m->z, -195);
      EXPECT_EQ(m->position_tolerance, 0.005);
      EXPECT_EQ(m->rotation_tolerance, 0.002);
    }
  }
  // Twenty bytes hold five floats, so the sixth, at byte 20, is the first that cannot be read.
  EXPECT_EQ(compare_dynamic_pose(std::vector<std::uint8_t>(20), testing::scene_pose_bytes(first), {}).error().message,
            describe_memory_error(SliceOutOfBounds{20, 4, 20}));
}

}  // namespace
}  // namespace drovara::native::scene

namespace drovara::native::scene {
namespace {

// The actor starts 0x80 bytes below the top of the address space. Adding 108 leaves 0x14 bytes,
// and k = 0x20 exceeds that, so a wrapped sum would be 0x0C. A readable byte is placed there so
// that wrapping would yield 0x11 instead of failing by chance.
TEST(SceneShapes, AFlagByteOffsetPastTheEndOfTheAddressSpaceIsTheArithmeticError) {
  ImageBuilder b;
  testing::actor_flag_table(b, {0x20});
  const std::uint64_t actor = 0xFFFF'FFFF'FFFF'FF80;
  b.place_at(actor);
  // 0x70 bytes are enough to cover the flag word at +104, so the read gets as far as the address
  // sum.
  b.alloc(0x70);
  b.bytes(0x0C, std::vector<std::uint8_t>{0x11});  // where actor + 108 + k would wrap to
  const auto memory = b.memory();
  const auto flags = read_actor_flags(*memory, actor, kBase, nullptr);
  ASSERT_FALSE(flags);
  EXPECT_EQ(flags.error().message, describe_memory_error(ArithmeticOverflow{}));
}

}  // namespace
}  // namespace drovara::native::scene
