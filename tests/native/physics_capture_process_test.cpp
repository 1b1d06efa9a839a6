// The capture in a second, real process: the stand-in game host lays out the scene, the Linux
// reader reads it, and the build data comes from a game-builds.json file as an installation
// supplies it.

#include <gtest/gtest.h>

#include "game_host_image.hpp"
#include "native/game_build.hpp"
#include "native/game_process.hpp"
#include "native/physics_capture.hpp"
#include "support/physics_image.hpp"

namespace drovara::native::scene {
namespace {

// The base supplies start, info and dir, so the class adds nothing but the name of the suite.
class PhysicsCaptureProcess : public testing::GameHostImage {};

// Wrong getter code refuses the capture before any scene is read, whereas a wrong digest of the
// code window still gives the scene and only withholds its verified mark.
TEST_F(PhysicsCaptureProcess, MatchingBuildDataPassesTheFingerprintsAndWindowAndOneWrongByteFailsThem) {
  testing::ImageBuilder b;
  // The scene must be written into the image before start hands that image to the host process.
  // The data returned describes the code bytes placed there.
  const PhysicsBuildData data = testing::box_scene(b).data;
  start(b);
  auto opened = open_game_process(info.pid);
  ASSERT_TRUE(opened) << describe_memory_error(opened.error());
  // Refers to the object that opened owns, so opened has to outlive every read.
  const ProcessMemory& game = **opened;

  // A hex digit turned into another one: still well-formed data, only no longer this build's.
  const auto flip = [](std::string& hex, std::size_t at) { hex[at] = hex[at] == '0' ? '1' : '0'; };
  struct Case {
    const char* name;
    // The lambda flip is passed in because the rows, being plain function pointers, cannot capture
    // it.
    void (*change)(PhysicsBuildData&, decltype(flip)&);
    const char* last_message;  // nullptr: the scene was read
    bool window_verified;
  };
  // The digits changed lie at different places: the last one of the 64-digit digest, the first of
  // the own-rig getter and one inside a scene getter. The comparison must therefore cover more
  // than the start of a text.
  const std::vector<Case> cases = {
      {"matching", [](PhysicsBuildData&, decltype(flip)&) {}, nullptr, true},
      {"scene getter", [](PhysicsBuildData& d, decltype(flip)& f) { f(d.scene_getter_codes[6], 15); },
       "physics getter fingerprint mismatch", false},
      {"own-rig getter", [](PhysicsBuildData& d, decltype(flip)& f) { f(d.own_rig_getter_codes[0], 0); },
       "physics getter fingerprint mismatch", false},
      {"code window digest", [](PhysicsBuildData& d, decltype(flip)& f) { f(d.code_window_sha256, 63); }, nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the matching data and writes a file of its own, named after the row.
    PhysicsBuildData changed = data;
    c.change(changed, flip);
    const auto file = dir / (std::string(c.name) + ".json");
    testing::write_build_data_file(file, changed);
    const GameBuilds builds = attach_build_data(compiled_game_builds(), file);
    // Guards the meaning of the rows. If the file were rejected as malformed, the fingerprints
    // would fail for lack of data and a getter row would pass for the wrong reason.
    ASSERT_EQ(builds.find("eut2")->physics, changed);  // the file was taken as it stands

    const auto verified = verify_game_build(game, "eut2", builds);
    ASSERT_TRUE(verified) << describe_memory_error(verified.error());
    // A new cache for each row, so the flag checked at the end can come only from this capture.
    SceneCache cache(true);
    const SceneCaptureScope scope{"eut2", info.pid, 1, 0.0, 0.0, 0.0};
    const auto capture = capture_physics_scene(cache, game, verified->module_base, *verified->build, scope, {});
    if (c.last_message == nullptr) {
      EXPECT_EQ(capture.status, "available");
      EXPECT_EQ(capture.verification, "verified_absent");
      ASSERT_EQ(capture.scenes.size(), 1u);
      // The scene entry carries the result of the window check, so the digest row has status
      // "available" and this mark false at the same time.
      EXPECT_EQ(capture.scenes[0].filter_verified, c.window_verified);
      EXPECT_EQ(capture.obstacles.size(), 1u);
    } else {
      EXPECT_EQ(capture.status, "unavailable");
      ASSERT_FALSE(capture.messages.empty());
      EXPECT_EQ(capture.messages.back(), c.last_message);
    }
    // In the getter rows the data for the window is right, yet the flag is false: a capture
    // refused at the fingerprints never marks the window as verified.
    EXPECT_EQ(cache.state.code_window_verified, c.window_verified);
  }
}

// Runs the same capture twice, once on the host process and once on the image it was started from.
// Any difference must then come from the way the memory is read.
TEST_F(PhysicsCaptureProcess, TheFullSceneReadFromTheGameEqualsTheCaptureFromItsImage) {
  testing::ImageBuilder b;
  const auto f = testing::full_scene(b);
  start(b);
  auto opened = open_game_process(info.pid);
  ASSERT_TRUE(opened) << describe_memory_error(opened.error());
  const auto file = dir / "game-builds.json";
  testing::write_build_data_file(file, f.data);
  const GameBuilds builds = attach_build_data(compiled_game_builds(), file);
  const auto verified = verify_game_build(**opened, "eut2", builds);
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  // The image capture below uses the builder's own module base, so the two can be compared only if
  // the process has the module at the same address.
  ASSERT_EQ(verified->module_base, b.module_base());

  // One scope serves both captures. The image has no process of its own, and the host's id is
  // simply copied into the result.
  const SceneCaptureScope scope{"eut2", info.pid, 3, f.truck[0], f.truck[1], f.truck[2]};
  SceneCaptureOptions options;
  // The time is handed in and not taken from a clock, so it can be compared for equality too.
  options.capture_time = 4.5;
  SceneCache game_cache(true);
  const auto game =
      capture_physics_scene(game_cache, **opened, verified->module_base, *verified->build, scope, options);
  const auto image = b.memory();
  // A separate cache, so the second capture cannot use meshes that the first one read from the
  // process.
  SceneCache image_cache(true);
  const auto expected = capture_physics_scene(image_cache, *image, b.module_base(), testing::eut2_build_with(f.data),
                                              scope, options);

  // Fixed values come first, because two captures that both failed or both came back empty would
  // also be equal.
  EXPECT_EQ(game.status, "available");
  EXPECT_EQ(game.verification, "verified_present");
  EXPECT_EQ(game.obstacles.size(), 4u);
  EXPECT_EQ(game.own_shapes.size(), 2u);
  EXPECT_EQ(game.game_id, expected.game_id);
  EXPECT_EQ(game.game_process_id, expected.game_process_id);
  EXPECT_EQ(game.session_id, expected.session_id);
  EXPECT_EQ(game.status, expected.status);
  EXPECT_EQ(game.verification, expected.verification);
  EXPECT_EQ(game.messages, expected.messages);
  EXPECT_EQ(game.capture_time, expected.capture_time);
  EXPECT_EQ(game.scene_count, expected.scene_count);
  EXPECT_EQ(game.complete, expected.complete);
  EXPECT_TRUE(game.scenes == expected.scenes);
  // Asserted because the loop below uses one index for both lists.
  ASSERT_EQ(game.obstacles.size(), expected.obstacles.size());
  for (std::size_t i = 0; i < game.obstacles.size(); ++i) {
    SCOPED_TRACE(expected.obstacles[i].id);
    EXPECT_EQ(game.obstacles[i].id, expected.obstacles[i].id);
    EXPECT_EQ(game.obstacles[i].position, expected.obstacles[i].position);
    EXPECT_EQ(game.obstacles[i].bounds_min, expected.obstacles[i].bounds_min);
    EXPECT_EQ(game.obstacles[i].triangles, expected.obstacles[i].triangles);
    EXPECT_TRUE(game.obstacles[i] == expected.obstacles[i]);
  }
  EXPECT_TRUE(game.own_shapes == expected.own_shapes);
  // The separate comparisons above show which part differs. This one takes in the whole capture,
  // with any member they do not name.
  EXPECT_TRUE(game == expected);
}

}  // namespace
}  // namespace drovara::native::scene
