// The whole capture with the built-in scene readers on the fake game memory: fixture (b), the
// full synthetic scene, the races the game can run against the walk, and the walk's own rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "native/eut2_physics_layout.hpp"
#include "native/physics_capture.hpp"
#include "native/scene_walk.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::scene {
namespace {

using testing::ImageBuilder;
using drovara::test::kBase;

// Builds synthetic physics scenes in fake game memory, runs capture_physics_scene over them and
// checks the obstacles, own shapes, status and messages that come back. FullWorld holds what one
// capture needs: the image builder, the scene laid out in it, the build, the scope and the cache.
// Its memory is taken from the builder at the first capture unless a test has set one before, so a
// test changes the builder first, or replaces reads on a memory it installs itself. Replaced reads
// imitate a game that alters data while the walk is under way, and the expected last message tells
// which check noticed it.
const Eut2PhysicsLayout& kWalkLayout = kEut2PhysicsLayout;

// The pointer refers into the capture's own vector, so it is good only while that capture lives
// and its obstacles stay unchanged. A shape that gave no obstacle yields nullptr, which callers
// test before they dereference.
const SceneObstacle* obstacle_of(const PhysicsSceneCapture& c, std::uint64_t shape) {
  for (const auto& o : c.obstacles) {
    if (o.shape == shape) return &o;
  }
  return nullptr;
}

TEST(SceneWalkCapture, FixtureBOneBoxIsAvailableAndVerifiedAbsent) {
  ImageBuilder b;
  const auto f = testing::box_scene(b);
  const auto memory = b.memory();
  SceneCache cache(true);
  const SceneCaptureScope scope{"eut2", 4242, 9, 0.0, 0.0, 0.0};
  const auto c = capture_physics_scene(cache, *memory, kBase, testing::eut2_build_with(f.data), scope, {});
  // The messages are compared first, so a failed capture prints its own reasons ahead of the wrong
  // status.
  EXPECT_EQ(c.messages, std::vector<std::string>{});
  EXPECT_EQ(c.status, "available");
  EXPECT_TRUE(c.complete);
  EXPECT_EQ(c.verification, "verified_absent");
  EXPECT_EQ(c.scene_count, 1u);
  ASSERT_EQ(c.scenes.size(), 1u);
  EXPECT_EQ(c.scenes[0].scene_address, f.scene.scene);
  EXPECT_TRUE(c.scenes[0].filter_verified);
  EXPECT_EQ(c.scenes[0].filter_constants, (std::vector<std::uint32_t>{7, 9}));
  ASSERT_EQ(c.obstacles.size(), 1u);
  const auto& o = c.obstacles[0];
  EXPECT_EQ(o.kind, 2);
  EXPECT_EQ(o.actor, f.actor);
  EXPECT_EQ(o.shape, f.shape);
  EXPECT_EQ(o.scene, f.scene.scene);
  EXPECT_EQ(o.actor_type, 7);
  EXPECT_EQ(o.position, (std::array<double, 3>{110, 1, 220}));
  // The box reaches 13 m from its centre on each axis: x 110 gives 97 to 123, y 1 gives -12 to 14,
  // z 220 gives 207 to 233.
  EXPECT_EQ(o.bounds_min, (std::array<double, 3>{97, -12, 207}));
  EXPECT_EQ(o.bounds_max, (std::array<double, 3>{123, 14, 233}));
  EXPECT_TRUE(c.own_shapes.empty());
}

struct FullWorld {
  FullWorld() : f(testing::full_scene(b)), build(testing::eut2_build_with(f.data)) {
    scope = {"eut2", 4242, 9, f.truck[0], f.truck[1], f.truck[2]};
  }
  // The first call fixes the memory and later calls reuse it together with the cache. A change
  // meant for the capture must therefore be in the builder, or in a memory set by hand, before
  // that first call.
  PhysicsSceneCapture capture(const SceneCaptureOptions& options = {}) {
    if (!memory) memory = b.memory();
    return capture_physics_scene(cache, *memory, kBase, build, scope, options);
  }
  // The bytes at `address` as they are, with one byte changed.
  std::vector<std::uint8_t> changed_bytes(std::uint64_t address, std::uint64_t len, std::size_t at) {
    // The bytes are read through a separate memory made from the builder, so this lookup adds
    // nothing to the read counts of the memory under test. The range must be readable, since the
    // result is dereferenced unchecked.
    auto bytes = *b.memory()->read_bytes(address, len);
    // Flipping a bit gives a different byte whatever was there, which a fixed value would not
    // guarantee. The index must be below len.
    bytes[at] ^= 0x01;
    return bytes;
  }

  // Members are initialised in the order they are declared. The builder must stay ahead of f,
  // which is laid out in it, and f ahead of build, which uses f.data.
  ImageBuilder b;
  testing::FullScene f;
  GameBuild build;
  SceneCaptureScope scope;
  SceneCache cache{true};
  std::unique_ptr<testing::FakeGameMemory> memory;
};

// FullWorld is a plain struct beside the fixture so that a test can also create further worlds of
// its own, as WalkRules does for each case.
class FullCapture : public ::testing::Test, public FullWorld {};

TEST_F(FullCapture, ReturnsTheObstaclesTheOwnShapesAndVerifiedPresent) {
  const auto c = capture();
  EXPECT_EQ(c.messages, std::vector<std::string>{});
  EXPECT_EQ(c.status, "available");
  EXPECT_EQ(c.verification, "verified_present");
  EXPECT_EQ(c.scene_count, 2u);
  ASSERT_EQ(c.scenes.size(), 2u);
  EXPECT_DOUBLE_EQ(c.scenes[0].origin_x, 1024);
  EXPECT_DOUBLE_EQ(c.scenes[0].origin_z, -512);

  // Box, sphere and the ground mesh of scene one, the free capsule of scene two; nothing of the
  // traffic vehicle, its trailer or the own rig.
  ASSERT_EQ(c.obstacles.size(), 4u);
  const auto* box = obstacle_of(c, f.box);
  const auto* sphere = obstacle_of(c, f.sphere);
  const auto* mesh = obstacle_of(c, f.mesh_shape);
  const auto* capsule = obstacle_of(c, f.capsule);
  ASSERT_TRUE(box && sphere && mesh && capsule);
  // Positions are in world coordinates: scene one's origin (1024, -512) plus the box's local x 10
  // and z 20 gives 1034 and -492.
  EXPECT_EQ(box->position, (std::array<double, 3>{1034, 1, -492}));
  EXPECT_EQ(sphere->kind, 0);
  EXPECT_EQ(sphere->dims[0], 2);
  EXPECT_EQ(mesh->kind, 3);
  EXPECT_FALSE(mesh->convex);
  ASSERT_EQ(mesh->triangles.size(), 2u);
  EXPECT_EQ(mesh->bounds_min, (std::array<double, 3>{1019, 0, -517}));
  EXPECT_EQ(mesh->bounds_max, (std::array<double, 3>{1023, 0, -513}));
  EXPECT_EQ(capsule->kind, 1);
  EXPECT_EQ(capsule->actor_type, 6);
  EXPECT_EQ(capsule->scene, f.two.scene);
  // A motion is attached only to a dynamic body whose pose differed between two reads, and here
  // the memory stays still.
  EXPECT_FALSE(capsule->motion);
  // The actor sits 0.5 m below its body along the body's turned frame: y is the turn's axis.
  EXPECT_NEAR(capsule->position[0], -300 + 50, 1e-5);
  // Scene height 5 plus body height 2, less the 0.5 m, gives 6.5.
  EXPECT_NEAR(capsule->position[1], 5 + 2 - 0.5, 1e-5);
  for (const auto& o : c.obstacles) {
    EXPECT_NE(o.actor, f.traffic_actor);
    EXPECT_NE(o.actor, f.traffic_trailer_actor);
    EXPECT_NE(o.actor, f.own_truck);
    EXPECT_NE(o.actor, f.own_trailer);
  }

  ASSERT_EQ(c.own_shapes.size(), 2u);
  for (const auto& s : c.own_shapes) {
    EXPECT_EQ(s.scene, f.two.scene);
    EXPECT_EQ(s.actor_type, 6);
    EXPECT_EQ(s.filter_1, (std::array<std::uint32_t, 4>{9, 9, 9, 9}));
  }
  // The own shape expected first belongs to the lower actor address, whichever of truck and
  // trailer that is.
  const auto first_actor = std::min(f.own_truck, f.own_trailer);
  EXPECT_EQ(c.own_shapes[0].actor, first_actor);

  // Without the include flag the static triangle mesh is left out silently.
  SceneCaptureOptions options;
  // The second capture runs on the same memory and cache, so the option alone accounts for the
  // drop from four obstacles to three.
  options.include_static_meshes = false;
  const auto without = capture(options);
  EXPECT_EQ(without.status, "available");
  EXPECT_EQ(without.obstacles.size(), 3u);
  EXPECT_EQ(obstacle_of(without, f.mesh_shape), nullptr);
}

TEST_F(FullCapture, RacesTheGameRunsAgainstTheCapture) {
  const auto& l = kWalkLayout;
  struct Case {
    const char* name;
    std::function<void(FullWorld&, testing::FakeGameMemory&)> race;
    const char* last_message;
  };
  const std::vector<Case> cases = {
      {"the actor list after its walk",
       [&l](FullWorld& t, testing::FakeGameMemory& m) {
         // The list is an 8-byte array address followed by the count. Byte 8 is the count's low
         // byte, so the later read shows a different number of actors at the same array.
         m.on_read(t.f.one.scene + l.scene_actor_list, 2, t.changed_bytes(t.f.one.scene + l.scene_actor_list, 12, 8));
       },
       "scene changed during read"},
      {"an actor address after its walk",
       [](FullWorld& t, testing::FakeGameMemory& m) {
         const auto array = *t.b.memory()->read_u64(t.f.two.scene + 0x2648);
         // The 24 bytes are three 8-byte actor addresses and byte 3 lies in the first. The count
         // stays equal, so the change shows up only when the addresses themselves are compared.
         m.on_read(array, 2, t.changed_bytes(array, 24, 3));
       },
       "scene changed during read"},
      {"the scene list's own re-check",
       [&l](FullWorld& t, testing::FakeGameMemory& m) {
         const auto singleton = *t.b.memory()->read_u64(kBase + l.physics_singleton_global);
         m.on_read(singleton + 8, 2, t.changed_bytes(singleton + 8, 16, 12));
       },
       "physics scene list changed"},
      {"the scene list after the walk",
       [&l](FullWorld& t, testing::FakeGameMemory& m) {
         m.on_read(t.f.two.scene + l.scene_filter_block, 2,
                   t.changed_bytes(t.f.two.scene + l.scene_filter_block, 32, 24));
       },
       "physics scene mapping changed"},
      {"a dynamic pose beyond the tolerance",
       [&l](FullWorld& t, testing::FakeGameMemory& m) {
         // A pose is seven floats, rotation in the first four and position after them, so offset
         // 16 is x. Moving it from 50 to 50.006 is 6 mm, more than the 5 mm allowed.
         auto pose = *t.b.memory()->read_bytes(t.f.free_actor + l.dynamic_body_pose, 28);
         const float x = 50.006f;
         std::memcpy(pose.data() + 16, &x, 4);
         m.on_read(t.f.free_actor + l.dynamic_body_pose, 1, pose);
       },
       "dynamic obstacle moved during scan"},
      {"a recorded range",
       [](FullWorld& t, testing::FakeGameMemory& m) {
         // The shape's storage byte, recorded by the walk, changes once the walk has read it.
         t.memory = t.b.memory();
         (void)t.capture();
         // The trial capture's log tells at which read the walk fetches the box shape. The change
         // can then be timed by position instead of by a number that shifts when the walk changes.
         const auto log = t.memory->reads();
         const auto it = std::find(log.begin(), log.end(), testing::FakeGameMemory::Read{t.f.box, 256});
         ASSERT_NE(it, log.end());
         // The log position counts from zero, so one is added to let that read finish first. The
         // byte at 0x98 + 4 lies past the geometry type at 152 but still within the 256 bytes
         // read.
         m.after_read(static_cast<std::uint64_t>(it - log.begin()) + 1, t.f.box + 0x98 + 4, {0x77});
       },
       "native dependency changed during read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto race = b.memory();
    c.race(*this, *race);
    // The memory is installed after the race is set up because the recorded-range case puts its
    // trial memory in the same member. In the opposite order the capture would run on the trial
    // memory, without the race.
    memory = std::move(race);
    const auto result = capture();
    EXPECT_EQ(result.status, "unavailable");
    EXPECT_EQ(result.verification, "unverified");
    ASSERT_FALSE(result.messages.empty());
    EXPECT_EQ(result.messages.back(), c.last_message);
  }
}

TEST_F(FullCapture, ADynamicPoseThatMovedWithinTheToleranceGivesItsObstaclesAMotion) {
  const auto& l = kWalkLayout;
  auto pose = *b.memory()->read_bytes(f.free_actor + l.dynamic_body_pose, 28);
  // From 50 to 50.003 is 3 mm, inside the 0.005 m position tolerance, so the capture stays
  // available and reports a motion instead of failing.
  const float x = 50.003f;
  std::memcpy(pose.data() + 16, &x, 4);
  memory = b.memory();
  memory->on_read(f.free_actor + l.dynamic_body_pose, 1, pose);
  const auto c = capture();
  ASSERT_EQ(c.status, "available") << c.messages.back();
  const auto* capsule = obstacle_of(c, f.capsule);
  ASSERT_TRUE(capsule && capsule->motion);
  // The motion is in world coordinates and keeps the pose at x 50, not 50.003: scene offset (-300,
  // 5, 700) plus body position (50, 2, 60).
  EXPECT_DOUBLE_EQ(capsule->motion->x, -300 + 50);
  EXPECT_DOUBLE_EQ(capsule->motion->y, 5 + 2);
  EXPECT_DOUBLE_EQ(capsule->motion->z, 700 + 60);
  EXPECT_EQ(capsule->motion->position_tolerance, 0.005);
  EXPECT_EQ(capsule->motion->rotation_tolerance, 0.002);
  for (const auto& o : c.obstacles) {
    if (o.actor != f.free_actor) {
      EXPECT_FALSE(o.motion);
    }
  }
}

TEST_F(FullCapture, WalkRules) {
  const auto& l = kWalkLayout;
  struct Case {
    const char* name;
    std::function<void(FullWorld&)> change;
    // A failure ends the walk but keeps what was found before it. An unknown type on the mesh's
    // actor leaves 2, box and sphere, because the capsule's scene is not reached. A rejected
    // geometry type costs just that shape: without the box, 3 of the 4 remain.
    std::size_t obstacles;
    const char* last_message;  // nullptr: available
  };
  const std::vector<Case> cases = {
      {"an actor in two scenes", [](FullWorld& t) {
         // Scene two gets its own actors plus the static box that scene one already lists. The
         // four obstacles are found by then, and the second listing adds none.
         testing::scene_actors(t.b, t.f.two.scene, {t.f.free_actor, t.f.own_truck, t.f.own_trailer, t.f.static_box});
       }, 4, "duplicate actor"},
      {"an actor marked not colliding", [&l](FullWorld& t) { t.b.u8(t.f.static_box + l.actor_flag_bytes, 0x08); }, 2,
       nullptr},
      {"a shape that does not collide", [](FullWorld& t) { t.b.u8(t.f.box + 144, 0x10); }, 3, nullptr},
      {"an unknown actor type", [&l](FullWorld& t) { t.b.u16(t.f.static_mesh + l.actor_type, 5); }, 2,
       "unknown rigid actor type"},
      {"an actor of the other type's class", [&l](FullWorld& t) { t.b.u16(t.f.static_mesh + l.actor_type, 6); }, 2,
       "unknown rigid actor vtable"},
      {"a shape of another class", [](FullWorld& t) { t.b.u64(t.f.sphere, kBase + 8); }, 1,
       "unknown native shape class"},
      {"1025 shapes on one actor", [&l](FullWorld& t) {
         const std::uint64_t array = t.b.alloc(1025 * 8);
         t.b.u64(t.f.static_mesh + l.actor_shapes, array);
         // One above the limit: the shape budget test below gives actors 1024 shapes each and gets
         // past this check.
         t.b.u16(t.f.static_mesh + l.actor_shape_count, 1025);
       }, 2, "actor shape budget"},
      {"8193 actors in a scene", [&l](FullWorld& t) { t.b.u32(t.f.two.scene + l.scene_actor_list + 8, 8193); }, 3,
       "physics actor budget"},
      {"a rejected shape is a message", [](FullWorld& t) { t.b.u32(t.f.box + 152, 1); }, 3,
       "unsupported geometry type 1"},
      {"a scene no longer of its class", [](FullWorld& t) {
         t.memory = t.b.memory();
         // Zeros replace the 8 bytes at the start of scene two, so its class no longer matches.
         // The 3 obstacles kept are those of scene one.
         t.memory->on_read(t.f.two.scene, 1, std::vector<std::uint8_t>(8, 0));
       }, 3, "physics scene identity changed"},
      {"an invalid pose", [&l](FullWorld& t) {
         // The fourth float of the rotation becomes 2, which no unit quaternion can contain. The
         // static box is walked first, so no obstacle is left.
         t.b.f32(t.f.static_box + l.static_pose + 12, 2.0f);
       }, 0, "invalid native pose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes the image, so each gets a world of its own and the fixture's stays unused.
    FullWorld t;
    c.change(t);
    const auto result = t.capture();
    EXPECT_EQ(result.obstacles.size(), c.obstacles);
    if (c.last_message == nullptr) {
      EXPECT_EQ(result.status, "available");
      EXPECT_EQ(result.messages, std::vector<std::string>{});
    } else {
      ASSERT_FALSE(result.messages.empty());
      EXPECT_EQ(result.messages.back(), c.last_message);
    }
  }
}

TEST_F(FullCapture, TheCapturesShapeBudget) {
  // 4097 shape addresses on one static actor: the 4097th examined fails the capture.
  const auto& l = kWalkLayout;
  testing::ShapeSpec quiet;
  quiet.shape_flags = 0;  // examined, never an obstacle
  const std::uint64_t shape = testing::scene_shape(b, quiet);
  // One address fills all 1024 slots and is counted each time it is examined. Four actors with
  // such a list make 4096, and the shapes of the actors listed before them take the total over the
  // budget.
  std::vector<std::uint64_t> shapes(1024, shape);
  std::vector<std::uint64_t> actors{f.static_box, f.static_mesh, f.traffic_actor, f.traffic_trailer_actor};
  for (int i = 0; i < 4; ++i) {
    testing::ActorSpec a;
    a.shapes = shapes;
    actors.push_back(testing::rigid_actor(b, a));
  }
  testing::scene_actors(b, f.one.scene, actors);
  const auto c = capture();
  EXPECT_EQ(c.messages.back(), "scene shape budget");
  (void)l;
}

}  // namespace
}  // namespace drovara::native::scene
