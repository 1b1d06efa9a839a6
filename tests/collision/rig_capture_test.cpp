// The rig read from the game's physics proxies in a fake image, the minimal frame, the scene
// conversion and the rig capture's JSON.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "collision/capture/rig_bodies.hpp"
#include "collision/capture/rig_capture.hpp"
#include "collision/capture/scene_snapshot.hpp"
#include "native/physics_capture.hpp"
#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"
#include "support/test_numbers.hpp"
#include "util/json.hpp"

namespace drovara::collision::capture {
namespace {

using drovara::test::kBase;
using drovara::test::kNaN;
using testing::ImageBuilder;

// The telemetry position given to every scope. Proxies are placed by their offset from it, so a
// test states only how far a unit is from where telemetry puts the truck.
constexpr std::array<double, 3> kTruckAt{1000.5, 12.0, -700.25};

// A fake game image with one telemetry scope. A test creates units with proxy or rig, enters them
// with list, may then damage single fields through b, and finally calls read or text. Damage to
// the registry has to come after list, which sets its address.
struct RigImage {
  RigImage() {
    b.pe_header(build);
    scope.game_id = "eut2";
    scope.pos_x = kTruckAt[0];
    scope.pos_y = kTruckAt[1];
    scope.pos_z = kTruckAt[2];
  }
  // A proxy `dz` metres behind the truck position (and `dx` beside it), unit rotation, bounds.
  std::uint64_t proxy(bool truck, double dx, double dz, std::uint64_t back = 0) {
    const std::uint64_t p =
        testing::physics_proxy(b, build, truck, {kTruckAt[0] + dx, kTruckAt[1], kTruckAt[2] + dz}, 0, back);
    // Only the first of the four rotation floats is written here, and the reader is expected to
    // return (1, 0, 0, 0) for it.
    b.f32(p + 56, 1);
    const float bounds[6] = {-1.25f, 0.3f, -3.0f, 1.25f, 3.6f, 3.0f};
    // Minimum x, y, z and then maximum x, y, z fill offsets 72 to 95. The back-link that a test
    // below overwrites follows directly at 96.
    for (int i = 0; i < 6; ++i) b.f32(p + 72 + 4 * i, bounds[i]);
    return p;
  }
  // Truck and `trailers` trailers, each 8 m behind the one before, linked both ways.
  std::vector<std::uint64_t> rig(int trailers) {
    std::vector<std::uint64_t> units{proxy(true, 0, 1.0)};
    // The truck sits at 1 m, so the trailers come at 9 m, 17 m and so on. Each is given the
    // address of the unit before it as its back-link.
    for (int i = 0; i < trailers; ++i) units.push_back(proxy(false, 0, 1.0 + 8.0 * (i + 1), units.back()));
    testing::chain_proxies(b, units);
    return units;
  }
  void list(const std::vector<std::uint64_t>& proxies) { registry = testing::physics_registry(b, {}, proxies); }
  // Without an argument the memory is taken from b during the call, so edits must be finished by
  // then. A test that needs reads to change over time passes its own.
  util::Result<std::vector<RigBody>> read(const testing::FakeGameMemory* memory = nullptr) {
    const auto own = b.memory();
    return read_rig_bodies(memory != nullptr ? *memory : *own, kBase, build, scope);
  }
  // Folds success and failure into one string so that a table can compare both: a truck with four
  // trailers gives "ok 5", a failure gives its message.
  std::string text() {
    auto r = read();
    return r ? "ok " + std::to_string(r->size()) : r.error().message;
  }

  ImageBuilder b;
  native::GameBuild build = native::compiled_eut2_build();
  RigTelemetryScope scope;
  std::uint64_t registry = 0;
};

TEST(ReadRigBodies, TheTruckAndItsTrailerAsRead) {
  RigImage w;
  const auto units = w.rig(1);
  // The trailer is listed ahead of the truck, yet the truck must come out as index 0: the order of
  // the result follows the rig and not the registry.
  w.list({0, 0x10000, units[1], units[0]});  // empty slots are passed over
  const auto bodies = w.read();
  ASSERT_TRUE(bodies) << bodies.error().message;
  ASSERT_EQ(bodies->size(), 2u);
  const RigBody& truck = (*bodies)[0];
  EXPECT_EQ(truck.index, 0u);
  EXPECT_NEAR(truck.position.x, kTruckAt[0], 1e-3);
  EXPECT_NEAR(truck.position.z, kTruckAt[2] + 1.0, 1e-3);
  EXPECT_EQ(truck.rotation, (path::Quat{1, 0, 0, 0}));
  // 0.3 has no exact float, so the expected value is the widened float and not the double 0.3. The
  // 3.0 below is exact in both.
  EXPECT_EQ(truck.bounds_min.y, static_cast<double>(0.3f));
  EXPECT_EQ(truck.bounds_max.z, 3.0);
  EXPECT_EQ((*bodies)[1].index, 1u);
  EXPECT_NEAR((*bodies)[1].position.z, kTruckAt[2] + 9.0, 1e-3);
}

TEST(ReadRigBodies, EveryReason) {
  struct Case {
    const char* name;
    std::function<void(RigImage&)> build;
    std::string text;
  };
  // Most cases list only the truck, so trailers can be found only by following the links. Each
  // case starts from a rig that would be accepted and spoils one thing, or lists units that break
  // one rule.
  const std::vector<Case> cases = {
      {"truck alone", [](RigImage& w) { w.list(w.rig(0)); }, "ok 1"},
      {"four trailers", [](RigImage& w) { w.list({w.rig(4)[0]}); }, "ok 5"},
      {"a sixth unit", [](RigImage& w) { w.list({w.rig(5)[0]}); }, "incomplete rig proxy chain"},
      {"a loop",
       [](RigImage& w) {
         const auto u = w.rig(2);
         // Offset 104 holds the link to the next unit. Pointing the last trailer's at the truck
         // closes a ring, which is refused with the same message as a chain that is too long.
         w.b.u64(u[2] + 104, u[0]);
         w.list({u[0]});
       },
       "incomplete rig proxy chain"},
      {"back-link elsewhere",
       [](RigImage& w) {
         const auto u = w.rig(2);
         // Offset 96 holds the back-link. The truck does belong to this chain, but it is not the
         // unit directly before the second trailer, so the link is refused.
         w.b.u64(u[2] + 96, u[0]);
         w.list({u[0]});
       },
       "rig proxy backlink"},
      {"a truck behind the truck",
       [](RigImage& w) {
         const auto t = w.proxy(true, 0, 1);
         // Both units have the truck's class, and the position in the chain decides which class is
         // wanted: the second unit has to be a trailer.
         testing::chain_proxies(w.b, {t, w.proxy(true, 0, 9)});
         w.list({t});
       },
       "rig proxy type"},
      {"no proxy", [](RigImage& w) { w.list({}); }, "own active proxy count"},
      {"513 proxies",
       [](RigImage& w) {
         w.list(w.rig(0));
         // Count and capacity are both 513, so the two agree and it is the count itself that gets
         // refused.
         w.b.raw_header(w.registry + 0x218, w.b.alloc(513 * 8), 513, 513);
       },
       "own active proxy count"},
      {"capacity below count",
       [](RigImage& w) {
         const auto u = w.rig(0);
         // Listing one truck twice gives a count of 2 without a second vehicle. The capacity is
         // then lowered to 1, below that count.
         w.list({u[0], u[0]});
         w.b.u64(w.registry + 0x218 + 16, 1);
       },
       "own active proxy count"},
      {"3.01 m away", [](RigImage& w) { w.list({w.proxy(true, 3.01, 0)}); }, "rig telemetry scope"},
      {"no truck class", [](RigImage& w) { w.list({w.proxy(false, 0, 1)}); }, "rig proxy type"},
      {"no telemetry position",
       [](RigImage& w) {
         w.list(w.rig(0));
         // One missing coordinate is enough to refuse the read, although the truck stands where it
         // should.
         w.scope.pos_y.reset();
       },
       "rig telemetry scope"},
      {"NaN rotation",
       [](RigImage& w) {
         const auto u = w.rig(1);
         // The NaN goes into the trailer's rotation while the truck stays valid, so the check has
         // to cover every unit and not just the first.
         w.b.f32(u[1] + 64, static_cast<float>(kNaN));
         w.list({u[0]});
       },
       "nonfinite rig bounds or orientation"},
      {"ats",
       [](RigImage& w) {
         w.list(w.rig(0));
         // The image has already been laid out with the other build. Only the build handed to the
         // reader changes, so the refusal comes from that build and not from the memory.
         w.build = native::compiled_ats_build();
       },
       "rig proxy vtables unavailable for this game"},
  };
  for (const Case& c : cases) {
    // The builders write to the image, the scope and even the build, so each case needs a fresh
    // one.
    RigImage w;
    c.build(w);
    EXPECT_EQ(w.text(), c.text) << c.name;
  }
}

TEST(ReadRigBodies, TheNearestTruckWinsAndTheFirstOnATie) {
  struct Case {
    double first_dx, second_dx;
    double chosen_dx;
  };
  // The first two rows swap the order of listing and still choose 1.2, so distance decides. In the
  // last two both trucks are 1.5 m away on opposite sides, and the one listed first wins. All
  // offsets stay under 3 m, since 3.01 m is refused above.
  for (const Case& c : {Case{2.9, 1.2, 1.2}, Case{1.2, 2.9, 1.2}, Case{1.5, -1.5, 1.5}, Case{-1.5, 1.5, -1.5}}) {
    RigImage w;
    w.list({w.proxy(true, c.first_dx, 0), w.proxy(true, c.second_dx, 0)});
    const auto bodies = w.read();
    ASSERT_TRUE(bodies) << bodies.error().message;
    EXPECT_NEAR((*bodies)[0].position.x, kTruckAt[0] + c.chosen_dx, 1e-3) << c.first_dx << " " << c.second_dx;
  }
}

TEST(ReadRigBodies, ARigThatChangesBetweenReadAndReReadIsRefused) {
  RigImage w;
  const auto units = w.rig(1);
  w.list({units[0]});
  auto memory = w.b.memory();
  // The second read of the trailer's record (the re-read) sees it moved on by 2 cm.
  native::Bytes moved = *memory->read_bytes(units[1], 112);
  const float z = *native::field_f32(moved, 48) - 0.02f;
  std::memcpy(moved.data() + 48, &z, 4);
  // The first read still returns the original record. Only the comparison with the second can
  // reveal the change, since the moved record is valid in itself.
  memory->on_read(units[1], 2, moved);
  const auto bodies = w.read(memory.get());
  ASSERT_FALSE(bodies);
  EXPECT_EQ(bodies.error().message, "rig geometry changed during read");
}

// Fields the scope leaves unset come out as zero. The metadata schema becomes 1 only when a
// sequence is present and capability bit 8 is set, so the test tries each condition without the
// other.
TEST(ScopeSnapshot, OnlyTheScopesValues) {
  RigTelemetryScope s;
  s.game_id = "eut2";
  s.truck_id = "vehicle.scania";
  s.pos_x = 1;
  s.speed_ms = 12.5;
  s.capabilities = 8 | 1;
  s.frame = 77;
  s.trailer_connected = true;
  shm::TelemetrySnapshot f = scope_snapshot(s);
  EXPECT_EQ(f.truck_id, "vehicle.scania");
  EXPECT_EQ(f.pos_x, 1.0);
  EXPECT_EQ(f.pos_y, 0.0);
  EXPECT_EQ(f.heading, 0.0f);
  EXPECT_EQ(f.speed_ms, 12.5f);
  EXPECT_EQ(f.frame, 77u);
  EXPECT_EQ(f.truck_flags, 0u);
  EXPECT_EQ(f.rig_metadata_schema, 0u);  // no sequence, capability 8 or not
  s.rig_metadata_seq = 5;
  f = scope_snapshot(s);
  EXPECT_EQ(f.rig_metadata_seq, 5u);
  EXPECT_EQ(f.rig_metadata_schema, 1u);
  // The sequence is still 5 here, so the missing bit 8 alone brings the schema back to 0.
  s.capabilities = 1;
  EXPECT_EQ(scope_snapshot(s).rig_metadata_schema, 0u);
}

// Converts one obstacle of each kind and checks which optional fields are filled. Kind 2 becomes a
// box, 1 a capsule and 3 triangles, and a field that does not belong to the kind must stay empty.
TEST(SceneSnapshotConversion, KindsDescriptorAndShapeClass) {
  native::scene::PhysicsSceneCapture c;
  c.game_id = "eut2";
  c.game_process_id = 9;
  c.session_id = 3;
  c.status = "available";
  c.messages = {"partial scene"};
  c.verification = "verified_present";
  c.capture_time = 55.5;
  c.scene_count = 2;
  c.complete = true;
  native::scene::SceneObstacle box;
  box.id = "a/1";
  box.kind = 2;
  box.dims = {1, 2, 3};
  // The order is x, y, z, w: the 0.5 is expected back as qy and the last value as qw.
  box.rotation = {0, 0.5, 0, 0.8660254};
  box.position = {10, 0, 5};
  box.bounds_min = {8, -2, 2};
  box.bounds_max = {12, 2, 8};
  box.actor_type = 6;
  box.motion = native::scene::SceneMotion{10, 0, 5, 0.005, 0.002};
  native::scene::SceneObstacle capsule = box;
  capsule.kind = 1;
  // For a capsule the first value is the radius and the second the half height. The third is not
  // used by any expectation.
  capsule.dims = {0.4, 1.5, 0};
  capsule.motion.reset();
  native::scene::SceneObstacle mesh;
  mesh.id = "b/2";
  mesh.kind = 3;
  mesh.convex = true;
  mesh.shape = 0xABC;
  mesh.actor_type = 7;
  mesh.triangles = {{0, 0, 0, 1, 0, 0, 0, 0, 1}};
  mesh.bounds_min = {0, 0, 0};
  // The NaN shows how a bound that JSON cannot express enters the descriptor: as null, without
  // failing the conversion.
  mesh.bounds_max = {1, kNaN, 1};
  c.obstacles = {box, capsule, mesh};
  c.own_shapes.resize(2);
  c.own_shapes[0].actor_type = 6;
  c.own_shapes[0].shape_flags = 0xFF;

  const SceneSnapshot s = scene_snapshot(c);
  EXPECT_EQ(s.status, "available");
  EXPECT_EQ(s.reasons, c.messages);
  EXPECT_EQ(s.own_rig_status, "verified_present");
  EXPECT_EQ(s.observed_at, 55.5);
  EXPECT_TRUE(s.coverage_verified);
  ASSERT_EQ(s.own_shapes.size(), 2u);
  EXPECT_EQ(s.own_shapes[0].actor_kind, 6u);
  EXPECT_EQ(s.own_shapes[0].shape_flags, 255u);
  ASSERT_EQ(s.obstacles.size(), 3u);

  const SceneObstacleEntry& b = s.obstacles[0];
  EXPECT_EQ(b.shape_kind, "box");
  ASSERT_TRUE(b.pose && b.half_extents && b.motion_uncertainty);
  EXPECT_EQ(b.pose->qy, 0.5);
  EXPECT_EQ(b.pose->qw, 0.8660254);
  EXPECT_EQ(b.half_extents->z, 3.0);
  EXPECT_FALSE(b.radius);
  EXPECT_EQ(b.motion_uncertainty->translation_m, 0.005);
  EXPECT_EQ(b.actor_kind, 6u);
  EXPECT_EQ(b.shape_class, kShapeClassUnknown);
  EXPECT_FALSE(b.source_descriptor);
  EXPECT_FALSE(b.triangles);
  EXPECT_EQ(b.verified, 1);
  EXPECT_EQ(b.excluded_from_support, 0);

  const SceneObstacleEntry& cap = s.obstacles[1];
  EXPECT_EQ(cap.shape_kind, "capsule");
  EXPECT_EQ(cap.radius, 0.4);
  EXPECT_EQ(cap.half_height, 1.5);
  EXPECT_FALSE(cap.half_extents);
  EXPECT_FALSE(cap.motion_uncertainty);

  const SceneObstacleEntry& m = s.obstacles[2];
  EXPECT_EQ(m.shape_kind, "triangles");
  EXPECT_FALSE(m.pose);
  EXPECT_EQ(m.shape_class, kShapeClassConvex);
  ASSERT_TRUE(m.triangles);
  EXPECT_EQ((*m.triangles)[0].b, (math::Vec3{1, 0, 0}));
  // The descriptor lists the shape address (0xABC is 2748), the six bounds with minimum first, the
  // convex flag as 1 and the actor type 7. The triangles themselves are not part of it.
  EXPECT_EQ(m.source_descriptor, "[2748,[0.0,0.0,0.0,1.0,null,1.0],1,7]");
}

// Expected JSON is compared as parsed values, so the spacing of a literal does not matter.
util::Json parsed(const char* text) { return util::Json::parse(text); }

// A filled capture that each test may alter in its own copy. Path curves, obstacles and own shapes
// are only resized, because the JSON reports just their counts: 3, 4 and 1.
RigCapture sample_capture() {
  RigCapture c;
  c.scope.game_id = "eut2";
  c.scope.truck_id = "vehicle.daf";
  c.scope.game_process_id = 9;
  c.scope.session_id = 3;
  c.scope.capabilities = 8;
  c.scope.rig_metadata_seq = 4;
  c.scope.pos_x = 1.5;
  c.scope.pos_y = 2;
  c.scope.pos_z = -3;
  c.scope.heading = 0.25;
  c.scope.speed_ms = 10;
  c.scope.nav_distance_m = 500;
  c.scope.frame = 12;
  c.path_curves.resize(3);
  c.rig_bodies = {{{1, 0, 0, 0}, {1.5, 2, -3}, {-1, 0, -3}, {1, 3.5, 3}, 0}};
  c.scene.game_id = "eut2";
  c.scene.game_process_id = 9;
  c.scene.session_id = 3;
  c.scene.status = "partial";
  c.scene.reasons = {"static meshes skipped"};
  c.scene.own_rig_status = "verified_present";
  c.scene.observed_at = 99.5;
  c.scene.scene_count = 2;
  c.scene.obstacles.resize(4);
  c.scene.own_shapes.resize(1);
  shm::rig::RigMetadata m;
  m.game_id = "eut2";
  m.game_process_id = 9;
  m.session_id = 3;
  m.config_seq = 4;
  shm::rig::RigUnit u;
  u.index = 0;
  u.present = true;
  u.model_id = "daf";
  u.wheel_count = 1;
  u.wheel_positions = {{1, 0.5, 2}};
  m.units = {u};
  c.metadata = m;
  c.fraction = 0.25;
  c.shift = -0.5;
  c.captured_at_s = 100;
  return c;
}

// What default scan statistics look like as JSON. Both expectations that include diagnostics
// splice it in.
constexpr const char* kEmptyStats =
    R"({"last_scan_ms":0.0,"last_slow_scan":null,"race_retries":0,"slow_scans":0,"total_scans":0})";

// A null capture is a valid input: the statistics are still reported, and no other key besides the
// availability flag appears.
TEST(RigCaptureJson, NoCaptureIsTwoKeys) {
  EXPECT_EQ(rig_capture_json(nullptr, GuardScanStats{}),
            parsed((std::string(R"({"available":false,"diagnostics":)") + kEmptyStats + "}").c_str()));
}

// Values the sample never sets appear with their defaults, such as a null hook position,
// coverage_verified false and trailer_connected false.
TEST(RigCaptureJson, AFullCaptureAgainstItsGoldenObject) {
  const RigCapture c = sample_capture();
  const util::Json j = rig_capture_json(&c, GuardScanStats{});
  const std::string golden = std::string(R"({"available":true,"captured_at_s":100.0,"diagnostics":)") + kEmptyStats +
                             R"(,"fraction":0.25,)"
                             R"("metadata":{"config_seq":4,"scope":["eut2",9,3],"status":"available","unit_count":1,)"
                             R"("units":[{"hook_position":null,"index":0,"model_id":"daf","present":true,)"
                             R"("wheel_count":1,"wheel_positions":[[1.0,0.5,2.0]]}]},)"
                             R"("path_curves":3,)"
                             R"("rig_bodies":[{"bounds_max":[1.0,3.5,3.0],"bounds_min":[-1.0,0.0,-3.0],"index":0,)"
                             R"("position_xyz":[1.5,2.0,-3.0],"rotation_wxyz":[1.0,0.0,0.0,0.0]}],)"
                             R"("shift":-0.5,)"
                             R"("snapshot":{"coverage_verified":false,"observed_at":99.5,)"
                             R"("own_rig_status":"verified_present","own_shape_count":1,)"
                             R"("reasons":["static meshes skipped"],"scene_count":2,"scope":["eut2",9,3],)"
                             R"("shape_count":4,"status":"partial"},)"
                             R"("telemetry":{"capabilities":8,"frame":12,"game_id":"eut2","game_process_id":9,)"
                             R"("heading":0.25,"nav_distance_m":500.0,"pos_x":1.5,"pos_y":2.0,"pos_z":-3.0,)"
                             R"("rig_metadata_seq":4,"session_id":3,"speed_ms":10.0,"trailer_connected":false,)"
                             R"("truck_id":"vehicle.daf"}})";
  EXPECT_EQ(j, parsed(golden.c_str()));
  // Keys come out in byte order.
  const std::string text = util::dump_compact(j);
  // The parsed comparison above does not look at the text, so the key order is checked on the
  // dumped string.
  EXPECT_LT(text.find("\"captured_at_s\""), text.find("\"diagnostics\""));
  EXPECT_LT(text.find("\"shift\""), text.find("\"snapshot\""));
}

// A metadata failure becomes a status with its message as the reason, and it leaves the rest of
// the object in place.
TEST(RigCaptureJson, UnavailableMetadataAbsentValuesAndANaNRotation) {
  RigCapture c = sample_capture();
  c.metadata = util::fail("rig metadata unavailable or wrong scope");
  c.scope.heading.reset();
  c.scope.pos_x.reset();
  c.scope.pos_y.reset();
  c.scope.pos_z.reset();
  c.scope.rig_metadata_seq.reset();
  // The rotation is written as w, x, y, z, so y is the third element. Only that element turns
  // null, and the other three keep their values.
  c.rig_bodies[0].rotation.y = kNaN;
  const util::Json j = rig_capture_json(&c, GuardScanStats{});
  EXPECT_EQ(j["metadata"], parsed(R"({"reason":"rig metadata unavailable or wrong scope","status":"unavailable"})"));
  for (const char* key : {"heading", "pos_x", "pos_y", "pos_z", "rig_metadata_seq"}) {
    EXPECT_TRUE(j["telemetry"][key].is_null()) << key;
  }
  EXPECT_EQ(j["rig_bodies"][0]["rotation_wxyz"], parsed("[1.0,0.0,null,0.0]"));
}

}  // namespace
}  // namespace drovara::collision::capture
