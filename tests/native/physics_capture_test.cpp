// The physics scene capture on the fake game memory, with the scene readers stubbed: the build
// pinning, the cache key, the verification word and the final re-check of recorded reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "native/eut2_physics_layout.hpp"
#include "native/physics_capture.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::scene {
namespace {

using testing::ImageBuilder;
using Read = testing::FakeGameMemory::Read;

using drovara::test::kBase;
// These addresses lie apart from the module. They stand for objects on the game's heap and need
// only be readable where a stub records them.
constexpr std::uint64_t kScene = 0x20'0000'0000;
constexpr std::uint64_t kTruck = 0x20'0000'1000;   // a dynamic actor of the own rig
constexpr std::uint64_t kOther = 0x20'0000'2000;   // a dynamic actor of a traffic vehicle

// The filter function is the address at which the code window starts, relative to the module.
PhysicsSceneEntry scene_entry() {
  PhysicsSceneEntry e;
  e.scene_address = kScene;
  e.filter_function = 0x1664C40;
  return e;
}

// Only the address is set, which is enough to make a distinct key for the mesh cache.
MeshIdentity mesh_at(std::uint64_t address) {
  MeshIdentity id;
  id.address = address;
  return id;
}

// The scene readers, scripted. Each records the 8 bytes at its address so the final re-check
// has something to prove.
class StubSteps final : public PhysicsSceneSteps {
 public:
  // The defaults describe a capture that succeeds: one scene and two dynamic actors, one claimed
  // by a traffic vehicle and one by the own rig. A test changes only the part it is about, and
  // assigning a new StubSteps restores the rest.
  std::vector<PhysicsSceneEntry> scenes{scene_entry()};
  std::optional<std::string> list_failure;
  std::function<void(std::vector<PhysicsSceneEntry>&)> second_list;  // alters the re-read list
  // The actors known to belong to others, and whether the walk that found them was complete.
  SceneOwnership ownership{{kOther}, true};
  std::optional<std::string> own_rig_failure;
  // What the walk reports as the dynamic actors present. The verification word depends on whether
  // each of them has a known owner.
  std::set<std::uint64_t> dynamic_actors{kTruck, kOther};
  std::vector<std::string> walk_messages;
  bool walk_adds_mesh = false;

  // Mutable because the interface's methods are const, while the stub has to note what it was
  // called with.
  mutable std::vector<std::string> calls;
  mutable std::vector<bool> window_flags;
  mutable std::set<std::uint64_t> excluded;
  mutable bool include = false;

  util::Result<std::vector<PhysicsSceneEntry>> read_scene_list(const NativeRead& r, std::uint64_t, bool verified,
                                                               DependencyList* deps) const override {
    // A capture reads the list twice. Only the first call passes a dependency list, and the stub
    // uses that to tell the two apart.
    calls.push_back(deps != nullptr ? "list" : "list again");
    window_flags.push_back(verified);
    if (list_failure) return util::fail(*list_failure);
    // The second reading records nothing, so the scene address is recorded once and appears once
    // more in the final re-check.
    if (deps != nullptr && !recorded_read(r, kScene, 8, deps)) return util::fail("scene unreadable");
    auto out = scenes;
    // Changes only the copy returned by the second call, which imitates a game that alters its
    // scenes during the walk.
    if (deps == nullptr && second_list) second_list(out);
    return out;
  }
  util::Result<SceneOwnership> read_scene_ownership(const NativeRead&, std::uint64_t, const GameBuild&,
                                                    const SceneCaptureScope&, const std::set<std::uint64_t>& known,
                                                    DependencyList*) const override {
    calls.push_back("ownership");
    // The capture must pass on one known scene for each entry of the list.
    EXPECT_EQ(known.size(), scenes.size());
    return ownership;
  }
  util::Result<OwnRigIdentity> read_own_rig(const NativeRead& r, std::uint64_t, const GameBuild&,
                                            const SceneCaptureScope&, DependencyList* deps) const override {
    calls.push_back("own rig");
    // Fails before its read, so a rig that is not found leaves no range behind for the final
    // re-check.
    if (own_rig_failure) return util::fail(*own_rig_failure);
    if (!recorded_read(r, kTruck, 8, deps)) return util::fail("own rig unavailable: unreadable");
    return OwnRigIdentity{{kTruck}};
  }
  util::Result<SceneWalk> walk_scenes(const NativeRead&, std::uint64_t, const std::vector<PhysicsSceneEntry>&,
                                      const std::set<std::uint64_t>& excl, bool inc, NativeMeshCache& meshes,
                                      WorldTriangleCache& triangles, GeometryBudget& budget, DependencyList*,
                                      PhysicsSceneCapture& result) const override {
    calls.push_back("walk");
    excluded = excl;
    include = inc;
    // Each capture must start the walk with its full budget, also when the cache has been used
    // before.
    EXPECT_EQ(budget.bytes, 16'000'000);
    EXPECT_EQ(budget.triangles, 250'000);
    if (walk_adds_mesh) {
      // Written into the caches that the caller passed in. This is how a test sees whether they
      // last from one capture to the next.
      meshes[mesh_at(1)] = NativeMesh{};
      triangles[{1}] = WorldTriangleEntry{};
    }
    SceneObstacle obstacle;
    // The first part is the scene's address in hexadecimal, without a prefix.
    obstacle.id = "2000000000/1";
    result.obstacles.push_back(obstacle);
    // The walk reports what it rejected through messages and does not fail, which makes the
    // capture partial and not unavailable.
    for (const auto& m : walk_messages) result.messages.push_back(m);
    SceneWalk walk;
    walk.dynamic_actors = dynamic_actors;
    return walk;
  }
  util::Status read_own_shapes(const NativeRead&, std::uint64_t, const std::vector<std::uint64_t>& ids,
                               const SceneWalk&, DependencyList*, PhysicsSceneCapture& result) const override {
    calls.push_back("own shapes");
    // One shape for each id it is given, so the shapes in the result show which ids the capture
    // settled on.
    for (const auto id : ids) {
      OwnRigShape shape;
      shape.actor = id;
      shape.scene = kScene;
      shape.actor_type = 6;
      result.own_shapes.push_back(shape);
    }
    return {};
  }
  util::Status check_motion(const NativeRead&, const SceneWalk&, PhysicsSceneCapture&) const override {
    calls.push_back("motion");
    return {};
  }
};

// The full order of a capture that succeeds with the own rig present. The second reading of the
// list comes after the walk, so that it covers the time the walk took.
const std::vector<std::string> kAllSteps = {"list", "ownership", "own rig", "walk", "list again", "own shapes",
                                            "motion"};

class PhysicsCapture : public ::testing::Test {
 protected:
  // The image must be written before the build is made from its data. The member order below
  // ensures that, since b and data are declared ahead of build.
  PhysicsCapture() : data(testing::write_capture_identity(b)), build(testing::eut2_build_with(data)) {
    b.u64(kScene, 0x5CE7E);
    b.u64(kTruck, 0x7B0C);
    b.u64(kOther, 0x07E4);
  }

  // Makes the memory on first use and keeps it, so the reads of several captures add up in one
  // log. A test that changes b afterwards has to reset or replace the memory, or the change goes
  // unseen.
  PhysicsSceneCapture capture(const SceneCaptureOptions& options = {}) {
    if (!memory) memory = b.memory();
    return capture_physics_scene(cache, *memory, kBase, build, scope, options, steps);
  }

  ImageBuilder b;
  PhysicsBuildData data;
  GameBuild build;
  std::unique_ptr<testing::FakeGameMemory> memory;
  SceneCache cache{true};
  SceneCaptureScope scope{"eut2", 4242, 77, 10.0, 2.0, 30.0};
  StubSteps steps;
};

TEST_F(PhysicsCapture, AVerifiedBuildWithTheOwnRigInTheSceneIsVerifiedPresent) {
  SceneCaptureOptions options;
  options.capture_time = 12.5;
  const auto c = capture(options);
  EXPECT_EQ(c.status, "available");
  EXPECT_TRUE(c.complete);
  EXPECT_EQ(c.verification, "verified_present");
  EXPECT_TRUE(c.messages.empty());
  EXPECT_EQ(c.scene_count, 1u);
  EXPECT_EQ(c.scenes.size(), 1u);
  EXPECT_EQ(c.obstacles.size(), 1u);
  ASSERT_EQ(c.own_shapes.size(), 1u);
  EXPECT_EQ(c.own_shapes[0].actor, kTruck);
  EXPECT_EQ(c.capture_time, 12.5);
  EXPECT_EQ(c.game_id, "eut2");
  EXPECT_EQ(c.game_process_id, 4242u);
  EXPECT_EQ(c.session_id, 77u);
  EXPECT_EQ(steps.calls, kAllSteps);
  // The walk leaves out the own rig's actor as well as those of traffic vehicles, so neither turns
  // up as an obstacle.
  EXPECT_EQ(steps.excluded, (std::set<std::uint64_t>{kTruck, kOther}));
  EXPECT_TRUE(steps.include);  // the cache's default
  // One entry for each reading of the scene list: both are told the result of the window check.
  EXPECT_EQ(steps.window_flags, (std::vector<bool>{true, true}));
  EXPECT_TRUE(cache.state.code_window_verified);
  // Fingerprints, the code window, then the scene; the recorded ranges are re-read at the end.
  const auto reads = memory->reads();
  // In order: 14 scene getters, 9 own-rig getters, the code window, the two reads recorded by the
  // stubs and the same two again, 28 in all. Index 22 is thus the last getter, 23 the window, and
  // 26 and 27 the re-check, which follows the order of recording.
  ASSERT_EQ(reads.size(), 14u + 9u + 1u + 2u + 2u);
  EXPECT_EQ(reads[0], (Read{kBase + 0x1B1D230, 5}));
  EXPECT_EQ(reads[22], (Read{kBase + 0x76FBBF, 7}));
  EXPECT_EQ(reads[23], (Read{kBase + 0x1664C40, 161}));
  EXPECT_EQ(reads[26], (Read{kScene, 8}));
  EXPECT_EQ(reads[27], (Read{kTruck, 8}));
}

TEST_F(PhysicsCapture, AnotherGameOrBuildIsRefusedBeforeAnyReadAndLeavesTheCacheAlone) {
  // A key unlike the fixture's scope, with a mesh beside it, so that any handling of the cache by
  // a refused capture would show.
  cache.state.key = SceneCacheKey{"eut2", 1, 2, true};
  cache.state.meshes[mesh_at(1)] = NativeMesh{};
  const SceneCacheKey before = *cache.state.key;
  struct Case {
    const char* game;
    GameBuild build;
  };
  GameBuild stamp = build;
  stamp.time_stamp += 1;
  GameBuild size = build;
  size.image_size -= 0x1000;
  GameBuild ats_record = compiled_ats_build();
  // Gives the other game's record sound physics data, so that it is refused for the build itself
  // and not for want of data.
  ats_record.physics = data;
  // The rows cover a wrong game, a wrong time stamp, a wrong image size and an id in capitals,
  // since ids are compared exactly. The vector copies the builds before the loop starts, so
  // assigning to build inside it does not change the later rows.
  for (const auto& c : std::vector<Case>{{"ats", ats_record}, {"ats", build}, {"eut2", stamp}, {"eut2", size},
                                         {"eut2", ats_record}, {"EUT2", build}}) {
    SCOPED_TRACE(c.game);
    scope.game_id = c.game;
    build = c.build;
    const auto result = capture();
    EXPECT_EQ(result.status, "unavailable");
    EXPECT_EQ(result.verification, "unverified");
    EXPECT_EQ(result.messages, (std::vector<std::string>{"unverified physics build"}));
    EXPECT_FALSE(result.complete);
    // The memory is shared by all rows, so the count also covers the rows before.
    EXPECT_EQ(memory->read_count(), 0u);
    EXPECT_TRUE(steps.calls.empty());
    EXPECT_EQ(*cache.state.key, before);
    EXPECT_EQ(cache.state.meshes.size(), 1u);
  }
}

TEST_F(PhysicsCapture, AnEqualKeyKeepsTheCachesAndAnyChangeEmptiesThemBeforeTheFingerprints) {
  steps.walk_adds_mesh = true;
  ASSERT_EQ(capture().status, "available");
  ASSERT_EQ(cache.state.meshes.size(), 1u);
  // The second walk adds nothing, so the entries still found after it must have survived from the
  // first capture.
  steps.walk_adds_mesh = false;
  ASSERT_EQ(capture().status, "available");
  EXPECT_EQ(cache.state.meshes.size(), 1u);
  EXPECT_EQ(cache.state.world_triangles.size(), 1u);

  // Each change meets a build whose code no longer matches, so the fingerprints stop the read:
  // the caches were emptied before that.
  b.u8(kBase + kSceneGetterSites[0].relative_address, 0x90);
  // The fixture would otherwise go on using the memory made before the getter was changed.
  memory = b.memory();
  struct Change {
    const char* name;
    std::function<void(SceneCaptureScope&, SceneCaptureOptions&)> apply;
  };
  const std::vector<Change> changes = {
      {"same key", [](SceneCaptureScope&, SceneCaptureOptions&) {}},
      {"session", [](SceneCaptureScope& s, SceneCaptureOptions&) { s.session_id = 78; }},
      {"process", [](SceneCaptureScope& s, SceneCaptureOptions&) { s.game_process_id = 4243; }},
      {"include flag", [](SceneCaptureScope&, SceneCaptureOptions& o) { o.include_static_meshes = false; }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    SceneCaptureScope s = scope;
    SceneCaptureOptions options;
    change.apply(s, options);
    // Filled again for each change, because the change before it may have emptied the caches. The
    // key matches the fixture's scope with static meshes included.
    cache.state.key = SceneCacheKey{scope.game_id, scope.game_process_id, scope.session_id, true};
    cache.state.meshes[mesh_at(1)] = NativeMesh{};
    cache.state.world_triangles[{1}] = WorldTriangleEntry{};
    // Called directly, since the fixture's capture would use its own scope and not the changed
    // one.
    const auto c = capture_physics_scene(cache, *memory, kBase, build, s, options, steps);
    EXPECT_EQ(c.messages.back(), "physics getter fingerprint mismatch");
    const bool same = std::string(change.name) == "same key";
    EXPECT_EQ(cache.state.meshes.size(), same ? 1u : 0u);
    EXPECT_EQ(cache.state.world_triangles.size(), same ? 1u : 0u);
    // The new key is stored although the capture fails, so the emptied caches already belong to
    // the new scope. A missing include option counts as true and gives the same key as asking for
    // it.
    EXPECT_EQ(*cache.state.key,
              (SceneCacheKey{s.game_id, s.game_process_id, s.session_id, options.include_static_meshes.value_or(true)}));
  }
}

TEST_F(PhysicsCapture, OneChangedByteAtAnyGetterStopsBeforeTheScene) {
  std::vector<CodeSite> sites(kSceneGetterSites.begin(), kSceneGetterSites.end());
  sites.insert(sites.end(), kOwnRigGetterSites.begin(), kOwnRigGetterSites.end());
  for (const auto& site : sites) {
    // Takes the first and the last byte of each site, so a comparison that starts late or stops
    // early is found out.
    for (const std::uint64_t at : {site.relative_address, site.relative_address + site.length - 1}) {
      SCOPED_TRACE(at);
      // The change is made in a copy of the image, so exactly one byte is wrong in each run.
      ImageBuilder changed = b;
      const auto was = *changed.memory()->read_u8(kBase + at);
      // Flipping a bit of the present value is sure to change it, whatever the byte was.
      changed.u8(kBase + at, static_cast<std::uint8_t>(was ^ 0x01));
      memory = changed.memory();
      steps.calls.clear();
      const auto c = capture();
      EXPECT_EQ(c.status, "unavailable");
      EXPECT_EQ(c.messages, (std::vector<std::string>{"physics getter fingerprint mismatch"}));
      EXPECT_TRUE(steps.calls.empty());
      const auto reads = memory->reads();
      // The changed site itself must have been read. The message alone could also come from a
      // mismatch at another one.
      EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                              [&](const auto& r) { return r.address == kBase + site.relative_address; }));
    }
  }
}

TEST_F(PhysicsCapture, WithoutBuildDataNothingIsVerifiedAndNoSceneIsRead) {
  // The data is spoiled in five ways: gone altogether, one list empty, one list an entry short,
  // one text empty and one text cut to four digits. Missing or short data must never count as a
  // match.
  for (auto strip : std::vector<std::function<void(PhysicsBuildData&)>>{
           [](PhysicsBuildData& d) { d = {}; },
           [](PhysicsBuildData& d) { d.own_rig_getter_codes.clear(); },
           [](PhysicsBuildData& d) { d.scene_getter_codes.pop_back(); },
           [](PhysicsBuildData& d) { d.scene_getter_codes[3] = ""; },
           [](PhysicsBuildData& d) { d.own_rig_getter_codes[8].resize(4); }}) {
    // Built anew from the sound data, so only one omission is in force at a time.
    build = testing::eut2_build_with(data);
    strip(build.physics);
    memory = b.memory();
    steps.calls.clear();
    const auto c = capture();
    EXPECT_EQ(c.status, "unavailable");
    EXPECT_EQ(c.messages, (std::vector<std::string>{"physics getter fingerprint mismatch"}));
    EXPECT_FALSE(cache.state.code_window_verified);
    EXPECT_TRUE(steps.calls.empty());
    // The code window is read only after the fingerprints have passed, so its 161-byte range must
    // not appear in the log.
    for (const auto& read : memory->reads()) EXPECT_NE(read, (Read{kBase + 0x1664C40, 161}));
  }
}

TEST_F(PhysicsCapture, AChangedCodeWindowByteOnlyWithholdsTheVerifiedMark) {
  // The window is 161 bytes long, so offset 160 is its last byte and the digest has to cover the
  // full length.
  b.u8(kBase + kCodeWindow.relative_address + 160, 0xCC);
  const auto c = capture();
  EXPECT_EQ(c.status, "available");
  EXPECT_FALSE(cache.state.code_window_verified);
  EXPECT_EQ(steps.window_flags, (std::vector<bool>{false, false}));
  EXPECT_EQ(steps.calls, kAllSteps);

  // And a digest text in the data that is not the window's does the same.
  b.u8(kBase + kCodeWindow.relative_address + 160, 0);
  build.physics.code_window_sha256 = std::string(64, '0');
  // Drops the memory made from the changed image, so the next capture sees the byte put back above
  // and only the digest text is wrong.
  memory.reset();
  EXPECT_EQ(capture().status, "available");
  EXPECT_FALSE(cache.state.code_window_verified);
}

TEST_F(PhysicsCapture, ARecordedRangeThatChangesRefusesTheCaptureAndKeepsWhatWasGathered) {
  memory = b.memory();
  // After the 24 fingerprint and window reads and the scene list's read, the game writes there.
  memory->after_read(25, kScene, {0xFF});
  const auto c = capture();
  EXPECT_EQ(c.status, "unavailable");
  EXPECT_EQ(c.verification, "unverified");
  EXPECT_FALSE(c.complete);
  // The count returns to 0, while the obstacles and shapes gathered so far stay in the result. A
  // reader of it has to go by the status and not by whether the lists are filled.
  EXPECT_EQ(c.scene_count, 0u);
  EXPECT_EQ(c.messages.back(), "native dependency changed during read");
  EXPECT_EQ(c.obstacles.size(), 1u);  // what the walk had found
  EXPECT_EQ(c.own_shapes.size(), 1u);
  // All steps but the last: the re-check comes after the own shapes and stops the capture before
  // the motion step.
  EXPECT_EQ(steps.calls, (std::vector<std::string>(kAllSteps.begin(), kAllSteps.end() - 1)));
}

// The word is "verified_present" when the own rig is identified with certainty and is in the
// scene, "verified_absent" when every dynamic actor is known to belong to others, and "unverified"
// when neither can be shown.
TEST_F(PhysicsCapture, TheVerificationWord) {
  struct Case {
    const char* name;
    std::function<void(StubSteps&, SceneCaptureOptions&)> set;
    const char* verification;
    std::vector<std::string> messages;
    // False in the rows where the caller names the bodies, since the rig is then not looked for.
    bool own_rig_read = true;
  };
  const std::vector<Case> cases = {
      {"no dynamic actor, complete ownership",
       [](StubSteps& s, SceneCaptureOptions&) {
         // Without any dynamic actor the own rig cannot be in the scene. The reader's failure is
         // then of no consequence and leaves no message.
         s.dynamic_actors.clear();
         s.own_rig_failure = "own rig unavailable: no player proxy";
       },
       "verified_absent", {}},
      {"every dynamic actor owned by others",
       [](StubSteps& s, SceneCaptureOptions&) {
         // The one actor left is claimed by a traffic vehicle, so absence is proved although the
         // rig was not found.
         s.dynamic_actors = {kOther};
         s.own_rig_failure = "own rig unavailable: no player proxy";
       },
       "verified_absent", {}},
      {"own rig not in the scene, an unowned actor",
       [](StubSteps& s, SceneCaptureOptions&) { s.dynamic_actors = {kOther, kOther + 8}; }, "unverified",
       {"own rig identity unverified"}},
      {"own rig reader fails",
       [](StubSteps& s, SceneCaptureOptions&) { s.own_rig_failure = "own rig unavailable: no player proxy"; },
       "unverified", {"own rig unavailable: no player proxy"}},
      {"incomplete ownership walk",
       [](StubSteps& s, SceneCaptureOptions&) {
         s.dynamic_actors = {kOther};
         // The same single actor as in the row above, but an incomplete walk cannot vouch for the
         // owners, so absence is no longer proved and the reader's failure is reported.
         s.ownership.complete = false;
         s.own_rig_failure = "own rig unavailable: no player proxy";
       },
       "unverified", {"own rig unavailable: no player proxy"}},
      {"caller's ids, not verified",
       [](StubSteps&, SceneCaptureOptions& o) { o.own_body_ids = {kTruck}; }, "unverified",
       {"own rig identity unverified"}, false},
      {"caller's ids, not verified, nothing unowned",
       [](StubSteps& s, SceneCaptureOptions& o) {
         o.own_body_ids = {kTruck};
         // Absence rests on the owners of the actors present, so it can be verified even with ids
         // that are not.
         s.dynamic_actors = {kOther};
       },
       "verified_absent", {}, false},
      {"caller's ids, verified",
       [](StubSteps&, SceneCaptureOptions& o) {
         o.own_body_ids = {kTruck};
         // With this flag the caller's ids count as much as an identification by the reader.
         o.own_ids_verified = true;
       },
       "verified_present", {}, false},
      {"a rejected shape", [](StubSteps& s, SceneCaptureOptions&) { s.walk_messages = {"unsupported geometry 1"}; },
       "verified_present", {"unsupported geometry 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the settings and the notes of the row before are cleared, so the counts of calls below
    // belong to this row alone.
    steps = StubSteps{};
    SceneCaptureOptions options;
    c.set(steps, options);
    memory.reset();
    const auto result = capture(options);
    EXPECT_EQ(result.verification, c.verification);
    EXPECT_EQ(result.messages, c.messages);
    // Any message, even about a single rejected shape, turns "available" into "partial" and clears
    // the complete flag. The obstacles and the scene count are still given.
    EXPECT_EQ(result.status, c.messages.empty() ? "available" : "partial");
    EXPECT_EQ(result.complete, c.messages.empty());
    EXPECT_EQ(result.obstacles.size(), 1u);
    EXPECT_EQ(result.scene_count, 1u);
    // Own shapes are read only once the rig is verified as present, so ids in doubt never lead to
    // shapes in the result.
    EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), "own rig"), c.own_rig_read ? 1 : 0);
    EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), "own shapes"),
              std::string(c.verification) == "verified_present" ? 1 : 0);
  }
}

TEST_F(PhysicsCapture, AnotherSceneListAfterTheWalkRefusesTheCapture) {
  // The lists must agree in every respect tried here: the number of scenes, the filter word, the
  // origin and the filter constants.
  for (auto alter : std::vector<std::function<void(std::vector<PhysicsSceneEntry>&)>>{
           [](auto& l) { l.clear(); }, [](auto& l) { l[0].filter_word = 1; },
           [](auto& l) { l[0].origin_x = NAN; }, [](auto& l) { l[0].filter_constants.push_back(3); }}) {
    steps = StubSteps{};
    steps.second_list = alter;
    memory.reset();
    const auto c = capture();
    EXPECT_EQ(c.status, "unavailable");
    EXPECT_EQ(c.messages.back(), "physics scene mapping changed");
  }
  // A NaN origin in both lists is a change too: NaN equals nothing.
  steps = StubSteps{};
  // Set in the scripted scenes and not through second_list, so both readings return the same value
  // and still count as different.
  steps.scenes[0].origin_y = NAN;
  EXPECT_EQ(capture().messages.back(), "physics scene mapping changed");
}

TEST_F(PhysicsCapture, AFailedStepIsTheLastMessageAndTheBuiltInReadersReadTheGamesScene) {
  // Fails the very first step, so its message is the only one and is passed on word for word.
  steps.list_failure = "physics scene budget";
  auto c = capture();
  EXPECT_EQ(c.messages, (std::vector<std::string>{"physics scene budget"}));
  EXPECT_EQ(c.status, "unavailable");

  // The singleton's global names an object of another class here.
  b.u64(kBase + kEut2PhysicsLayout.physics_singleton_global, kScene);
  // The capture above has already made the memory, so it has to be built again to hold the changed
  // global.
  memory = b.memory();
  // Called without the stubs, so the default readers run on the image. They check the class of the
  // singleton before following it and refuse this one.
  c = capture_physics_scene(cache, *memory, kBase, build, scope, {});
  EXPECT_EQ(c.status, "unavailable");
  EXPECT_EQ(c.messages, (std::vector<std::string>{"unknown physics singleton"}));
  // The window was checked before the scene was looked at, so its mark stands even though the
  // capture is refused.
  EXPECT_TRUE(cache.state.code_window_verified);
}

}  // namespace
}  // namespace drovara::native::scene
