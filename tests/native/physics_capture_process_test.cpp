// The capture's build identity in a second, real process: the stand-in game host lays out the
// eut2 header, the getter code and the code window, the Linux reader reads them, and the build
// data comes from a game-builds.json file as an installation supplies it.

#include <gtest/gtest.h>

#include "game_host_image.hpp"
#include "native/game_build.hpp"
#include "native/game_process.hpp"
#include "native/physics_capture.hpp"
#include "support/physics_image.hpp"

namespace drovara::native::scene {
namespace {

class PhysicsCaptureProcess : public testing::GameHostImage {};

TEST_F(PhysicsCaptureProcess, MatchingBuildDataPassesTheFingerprintsAndWindowAndOneWrongByteFailsThem) {
  testing::ImageBuilder b;
  const PhysicsBuildData data = testing::write_capture_identity(b);
  start(b);
  auto opened = open_game_process(info.pid);
  ASSERT_TRUE(opened) << describe_memory_error(opened.error());
  const ProcessMemory& game = **opened;

  // A hex digit turned into another one: still well-formed data, only no longer this build's.
  const auto flip = [](std::string& hex, std::size_t at) { hex[at] = hex[at] == '0' ? '1' : '0'; };
  struct Case {
    const char* name;
    void (*change)(PhysicsBuildData&, decltype(flip)&);
    const char* last_message;
    bool window_verified;
  };
  const std::vector<Case> cases = {
      {"matching", [](PhysicsBuildData&, decltype(flip)&) {}, "physics scene reader unavailable", true},
      {"scene getter", [](PhysicsBuildData& d, decltype(flip)& f) { f(d.scene_getter_codes[6], 15); },
       "physics getter fingerprint mismatch", false},
      {"own-rig getter", [](PhysicsBuildData& d, decltype(flip)& f) { f(d.own_rig_getter_codes[0], 0); },
       "physics getter fingerprint mismatch", false},
      {"code window digest", [](PhysicsBuildData& d, decltype(flip)& f) { f(d.code_window_sha256, 63); },
       "physics scene reader unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicsBuildData changed = data;
    c.change(changed, flip);
    const auto file = dir / (std::string(c.name) + ".json");
    testing::write_build_data_file(file, changed);
    const GameBuilds builds = attach_build_data(compiled_game_builds(), file);
    ASSERT_EQ(builds.find("eut2")->physics, changed);  // the file was taken as it stands

    const auto verified = verify_game_build(game, "eut2", builds);
    ASSERT_TRUE(verified) << describe_memory_error(verified.error());
    SceneCache cache(true);
    const SceneCaptureScope scope{"eut2", info.pid, 1, std::nullopt, std::nullopt, std::nullopt};
    const auto capture = capture_physics_scene(cache, game, verified->module_base, *verified->build, scope, {});
    EXPECT_EQ(capture.status, "unavailable");
    ASSERT_FALSE(capture.messages.empty());
    EXPECT_EQ(capture.messages.back(), c.last_message);
    EXPECT_EQ(cache.state.code_window_verified, c.window_verified);
  }
}

}  // namespace
}  // namespace drovara::native::scene
