// The rig metadata file: its bytes, its place, its replacement and the retry from frame end, and
// the controller's reader accepting what the plug-in writes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "plugin/rig_metadata.hpp"
#include "plugin_fixture.hpp"
#include "shm/rig.hpp"
#include "shm/snapshot.hpp"

namespace drovara::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::AttributeList;
using tools::value_fvector;
using tools::value_u32;

// The announced wheel count and the number of positions are separate, so a test can make them
// disagree. Wheel w gets x = 1 when even and -1 when odd, y = 0.5 and z = 1.5 * w, with w passed
// as the attribute's index.
AttributeList unit(const std::string& id, std::uint32_t count, std::uint32_t positions, bool hook = true) {
  AttributeList a;
  a.add_string("id", id).add("wheels.count", value_u32(count));
  for (std::uint32_t w = 0; w < positions; ++w)
    a.add("wheel.position", value_fvector(w % 2 ? -1.0f : 1.0f, 0.5f, 1.5f * static_cast<float>(w)), w);
  if (hook) a.add("hook.position", value_fvector(0.0f, 1.0f, 3.5f));
  return a;
}

// Ends the expected unit list: the file holds 11 units, so first = 3 yields the eight entries 3 to
// 10. Each entry begins with a comma, so at least one unit must stand before it.
std::string absent_units_from(std::size_t first) {
  std::string s;
  for (std::size_t i = first; i < 11; ++i)
    s += ",{\"hook_position\":null,\"index\":" + std::to_string(i) +
         ",\"model_id\":\"\",\"present\":false,\"wheel_count\":0,\"wheel_positions\":null}";
  return s;
}

// Starts each test with telemetry initialized and the game running, but with no rig configuration
// sent. The path variable is set before init, yet a test may still change it later:
// PrivateSectionWithoutExplicitPathWritesNothing unsets it after this and the plug-in follows.
class PluginRigFileTest : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    // The "rig" folder is not created here; the plug-in has to make it with the first write, which
    // also lets tests block it by putting a file in its place.
    rig_path_ = dir_ / "rig" / "rig-eut2.json";
    env_.set("TARVOSSA_RIG_METADATA", rig_path_.string());
    ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
    host().start();
  }

  // Reads the session id from the section at the time of the call, so it must run after init. The
  // process id is our own because the host loads the plug-in into this process.
  std::string head(std::uint32_t config_seq) {
    return "{\"config_seq\":" + std::to_string(config_seq) + ",\"game_id\":\"eut2\",\"game_process_id\":" +
           std::to_string(platform::current_process_id()) + ",\"schema\":1,\"session_id\":" +
           std::to_string(field<std::uint64_t>(shm::off::session_id)) + ",\"units\":[";
  }
  // Number of the rig configuration that was last written to the file, not of the last one
  // received; 0 until a write has succeeded.
  std::uint32_t announced() { return field<std::uint32_t>(shm::off::rig_metadata_seq); }
  std::uint32_t schema() { return field<std::uint32_t>(shm::off::rig_metadata_schema); }
  shm::TelemetrySnapshot snapshot() {
    std::array<std::uint8_t, shm::kLayoutSize> raw{};
    EXPECT_TRUE(shm::read_telemetry_copy(section(), raw));
    return shm::decode_telemetry_block(raw);
  }
  // The iterator throws when the folder is missing, so call this only after a write has made it.
  bool temp_files_left() {
    for (const auto& e : fs::directory_iterator(rig_path_.parent_path()))
      if (e.path().extension() == ".tmp") return true;
    return false;
  }

  TempDir dir_;
  fs::path rig_path_;
};

TEST_F(PluginRigFileTest, NothingIsWrittenBeforeARigConfiguration) {
  host().configuration("job", AttributeList().add_string("cargo", "x"));
  clock_.advance(1s);
  host().frame();
  EXPECT_FALSE(fs::exists(rig_path_));
  EXPECT_EQ(announced(), 0u);
  EXPECT_EQ(schema(), 0u);
}

TEST_F(PluginRigFileTest, ExactBytes) {
  // Two numbers check the formatting: -0.0f must come out as 0.0, and 0.1f is widened to double
  // first, which prints as 0.10000000149011612.
  host().configuration("truck", AttributeList()
                                    .add_string("id", "vehicle.scania.s")
                                    .add("wheels.count", value_u32(2))
                                    .add("wheel.position", value_fvector(1.5f, 0.0f, -2.25f), 0)
                                    .add("wheel.position", value_fvector(-1.5f, -0.0f, 0.1f), 1)
                                    .add("hook.position", value_fvector(0.0f, 1.0f, 3.5f)));
  // Six wheels announced, five reported: the positions are unknown.
  host().configuration("trailer", unit("box", 6, 5, false));
  // An unusable attribute: written as not present although its model was reported.
  host().configuration("trailer.1", unit("flatbed", 17, 0));
  // config_seq is 3 because each of the three events counts, the unusable one included. The truck
  // has index 0, "trailer" lands at index 1 and "trailer.1" at index 2.
  const std::string expected =
      head(3) +
      "{\"hook_position\":[0.0,1.0,3.5],\"index\":0,\"model_id\":\"vehicle.scania.s\",\"present\":true,"
      "\"wheel_count\":2,\"wheel_positions\":[[1.5,0.0,-2.25],[-1.5,0.0,0.10000000149011612]]},"
      "{\"hook_position\":null,\"index\":1,\"model_id\":\"box\",\"present\":true,\"wheel_count\":6,"
      "\"wheel_positions\":null},"
      "{\"hook_position\":null,\"index\":2,\"model_id\":\"\",\"present\":false,\"wheel_count\":0,"
      "\"wheel_positions\":null}" +
      absent_units_from(3) + "]}\n";
  EXPECT_EQ(read_file(rig_path_), expected);
  EXPECT_EQ(announced(), 3u);
  EXPECT_EQ(schema(), 1u);
  EXPECT_FALSE(temp_files_left());
}

TEST_F(PluginRigFileTest, TheReaderAcceptsWhatIsWritten) {
  host().configuration("truck", unit("vehicle.daf.xf", 6, 6));
  host().configuration("truck", AttributeList().add_string("id", "vehicle.daf.xf"));  // block truck_id
  host().configuration("truck", unit("vehicle.daf.xf", 6, 6));
  host().configuration("trailer.0", unit("trailer.box", 4, 4));
  host().frame();

  const auto frame = snapshot();
  EXPECT_EQ(frame.rig_metadata_seq, 4u);
  const auto rig = shm::rig::load_rig_metadata(frame);  // the path from TARVOSSA_RIG_METADATA
  ASSERT_TRUE(rig) << rig.error().message;
  EXPECT_EQ(rig->game_id, "eut2");
  EXPECT_EQ(rig->game_process_id, platform::current_process_id());
  EXPECT_EQ(rig->session_id, frame.session_id);
  EXPECT_EQ(rig->config_seq, 4u);
  ASSERT_EQ(rig->units.size(), 11u);
  EXPECT_EQ(rig->units[0].model_id, "vehicle.daf.xf");
  ASSERT_EQ(rig->units[0].wheel_positions.size(), 6u);
  // Wheel 5 is odd, so x is -1, and z is 1.5 * 5 = 7.5. These values are exact in float, so they
  // compare equal after the trip through text.
  EXPECT_EQ(rig->units[0].wheel_positions[5], (shm::rig::Point{-1.0, 0.5, 7.5}));
  EXPECT_EQ(rig->units[0].hook_position, (shm::rig::Point{0.0, 1.0, 3.5}));
  EXPECT_TRUE(rig->units[1].present);
  EXPECT_EQ(rig->units[1].model_id, "trailer.box");
  EXPECT_FALSE(rig->units[2].present);

  // A later rig configuration that is not written yet makes the reader see the file behind.
  fs::remove(rig_path_);
  fs::create_directory(rig_path_);
  write_file(rig_path_ / "keep", "x");  // a folder in the way: the move fails
  host().configuration("trailer", unit("trailer.box", 4, 4));
  // The fifth event was received but its file never arrived, so the announced number stays with
  // the fourth, and the temporary file is gone again.
  EXPECT_EQ(announced(), 4u);
  EXPECT_FALSE(temp_files_left());
}

TEST_F(PluginRigFileTest, FailedWriteIsRetriedFromFrameEndEvery250Ms) {
  // A file where the folder should be: creating the folder fails.
  write_file(rig_path_.parent_path(), "in the way");
  host().configuration("truck", unit("vehicle.man.tgx", 4, 4));
  EXPECT_EQ(announced(), 0u);
  fs::remove(rig_path_.parent_path());

  // The failed attempt was made at the event itself, at 0 ms. A frame end at 249 ms is too early;
  // the one at exactly 250 ms writes.
  clock_.advance(249ms);
  host().frame();
  EXPECT_FALSE(fs::exists(rig_path_));
  clock_.advance(1ms);
  host().frame();
  ASSERT_TRUE(fs::exists(rig_path_));
  EXPECT_EQ(announced(), 1u);
  EXPECT_EQ(schema(), 1u);

  // Written: frame end has nothing left to do.
  fs::remove(rig_path_);
  clock_.advance(1s);
  host().frame();
  EXPECT_FALSE(fs::exists(rig_path_));
}

TEST_F(PluginRigFileTest, EveryRigConfigurationWritesAtOnceAndTheRetryWaitsForTheLastAttempt) {
  host().configuration("truck", unit("vehicle.volvo.fh", 4, 4));
  ASSERT_EQ(announced(), 1u);
  // The first write is at 0 ms, the failed second one at 100 ms. The frame end at 349 ms must
  // still wait and the one at 350 ms writes; an interval counted from the first write would have
  // ended at 250 ms already.
  clock_.advance(100ms);
  fs::remove(rig_path_);
  fs::create_directory(rig_path_);  // in the way of the second write
  host().configuration("trailer", unit("trailer.box", 4, 4));
  EXPECT_EQ(announced(), 1u);  // still announcing the file that was written
  fs::remove(rig_path_);

  clock_.advance(249ms);
  host().frame();
  EXPECT_FALSE(fs::exists(rig_path_));
  clock_.advance(1ms);
  host().frame();
  EXPECT_EQ(announced(), 2u);
  EXPECT_EQ(shm::rig::load_rig_metadata(snapshot())->units[1].model_id, "trailer.box");
}

TEST_F(PluginRigFileTest, ShutdownForgetsThePendingWrite) {
  write_file(rig_path_.parent_path(), "in the way");
  host().configuration("truck", unit("vehicle.iveco.sway", 4, 4));
  host().telemetry_shutdown();
  // With the obstacle gone a write could now succeed, so a missing file after the new init shows
  // that the truck of the ended session was dropped.
  fs::remove(rig_path_.parent_path());
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  clock_.advance(1s);
  host().frame();
  EXPECT_FALSE(fs::exists(rig_path_));
  EXPECT_EQ(announced(), 0u);
}

TEST_F(PluginRigFileTest, PrivateSectionWithoutExplicitPathWritesNothing) {
  env_.unset("TARVOSSA_RIG_METADATA");
  env_.set("APPDATA", (dir_ / "appdata").string());
  host().configuration("truck", unit("vehicle.scania.r", 4, 4));
  clock_.advance(1s);
  host().frame();
  EXPECT_FALSE(fs::exists(dir_ / "appdata"));
  EXPECT_EQ(announced(), 0u);
}

// The order of the rules: a non-empty explicit path wins for any game; otherwise a non-empty
// TARVOSSA_SHM means no path; otherwise the game id must match exactly and the base is APPDATA,
// then USERPROFILE.
TEST(RigMetadataPath, FollowsTheEnvironment) {
  TempDir dir;
  ScopedEnv env;
  const fs::path appdata = dir / "roaming";
  const fs::path profile = dir / "home";
  struct Case {
    const char* what;
    const char* rig;      // TARVOSSA_RIG_METADATA, or null for unset
    const char* shm;      // TARVOSSA_SHM
    bool with_appdata;
    bool with_profile;
    const char* game;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"explicit path, unchanged", "../x/rig.json", "private", false, false, "eut2", fs::path("../x/rig.json")},
      {"explicit path for any id", "/tmp/r.json", nullptr, false, false, "bad", fs::path("/tmp/r.json")},
      {"private section", nullptr, "private", true, true, "eut2", std::nullopt},
      {"empty overrides count as unset", "", "", true, false, "ats", appdata / "tarvossa" / "rig-ats.json"},
      {"profile fallback", nullptr, nullptr, false, true, "eut2",
       profile / "AppData" / "Roaming" / "tarvossa" / "rig-eut2.json"},
      {"no base folder", nullptr, nullptr, false, false, "eut2", std::nullopt},
      {"another game id forms no path", nullptr, nullptr, true, true, "../../etc", std::nullopt},
      {"nor does a look-alike", nullptr, nullptr, true, true, "ETS2", std::nullopt},
  };
  // The environment carries over from row to row, so each pass sets or clears all four variables.
  for (const auto& c : cases) {
    if (c.rig) env.set("TARVOSSA_RIG_METADATA", c.rig); else env.unset("TARVOSSA_RIG_METADATA");
    if (c.shm) env.set("TARVOSSA_SHM", c.shm); else env.unset("TARVOSSA_SHM");
    // APPDATA is emptied, not unset, so the profile row also shows that an empty value falls
    // through to USERPROFILE.
    if (c.with_appdata) env.set("APPDATA", appdata.string()); else env.set("APPDATA", "");
    if (c.with_profile) env.set("USERPROFILE", profile.string()); else env.unset("USERPROFILE");
    EXPECT_EQ(plugin::rig_metadata::rig_metadata_path(c.game), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace drovara::testing
