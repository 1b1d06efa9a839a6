/*
 * Checks that attach_build_data merges the physics data of a JSON file into the compiled game
 * builds when the data fits, and otherwise leaves those builds without physics data and logs one
 * warning with the reason. The fixture gives each test its own folder and log capture. A test
 * writes game-builds.json there, attaches it to compiled_game_builds(), then looks at the returned
 * builds and at the captured warnings. The last test covers how the path of that file is chosen
 * from the environment.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "native/game_build.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::native {
namespace {

using drovara::testing::LogCapture;
using drovara::testing::TempDir;

// Gives one text per site, in site order, with the two digits of byte repeated once for each byte
// of the site's length. A site of length 5 with "4c" becomes "4c4c4c4c4c", so the text is twice as
// long as the code it stands for.
template <std::size_t N>
util::Json codes(const std::array<CodeSite, N>& sites, const char* byte) {
  util::Json list = util::Json::array();
  for (const auto& s : sites) {
    std::string text;
    for (std::uint64_t i = 0; i < s.length; ++i) text += byte;
    list.push_back(text);
  }
  return list;
}

// A complete entry that attaches without a warning; the refusal tests copy it and spoil one field
// at a time, so the warning can be traced to that field. The digest is in upper case because the
// attached one is expected in lower case.
util::Json entry(const GameBuild& b) {
  return {{"game", b.game},
          {"time_stamp", b.time_stamp},
          {"image_size", b.image_size},
          {"scene_getters", codes(kSceneGetterSites, "4c")},
          {"own_rig_getters", codes(kOwnRigGetterSites, "8B")},
          {"code_window_sha256", std::string(64, 'A')}};
}

class BuildData : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto file = dir / "game-builds.json";
    drovara::testing::write_file(file, text);
    return file;
  }
  std::vector<std::string> warnings() const { return log.messages(config::LogLevel::warn); }

  TempDir dir;
  LogCapture log;
};

// What another program may put at game-builds.json: refused at once with the reason, and the
// builds keep the data they had.
TEST_F(BuildData, OversizedDeepOrNonRegularDataIsRefusedAtOnce) {
  const auto file = dir / "game-builds.json";
  struct Case {
    const char* what;
    std::function<void()> put;
    std::string warning;
  };
  // The padding is 5 << 20 = 5242880 spaces, above the limit of 4194304 bytes, in a text that is
  // otherwise valid JSON. The deep text nests 40 arrays inside the object, past the limit of 32
  // levels, and closes them all, so its depth is the only reason to refuse it.
  std::vector<Case> cases = {
      {"oversized", [&] { write("{\"builds\":[],\"pad\":\"" + std::string(5 << 20, ' ') + "\"}"); },
       "Failed reading game build data " + file.string() + " (larger than 4194304 bytes); ignored"},
      {"deep", [&] { write("{\"builds\":" + std::string(40, '[') + std::string(40, ']') + "}"); },
       "game build data " + file.string() + " is not JSON (nested 32 levels deep or more); ignored"},
  };
#ifndef _WIN32
  cases.push_back({"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                   "Failed reading game build data " + file.string() + " (not a regular file); ignored"});
#endif
  for (const auto& c : cases) {
    // Each case needs a free path: mkfifo fails when the name exists, and a file left from the
    // case before would otherwise be what is read.
    std::filesystem::remove(file);
    c.put();
    log.clear();
    const auto start = std::chrono::steady_clock::now();
    const GameBuilds builds = attach_build_data(compiled_game_builds(), file);
    // Generous for a loaded machine, yet a FIFO blocks for ever and the unbounded reads took 13-15 s;
    // the bench has the figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_TRUE(builds.find("eut2")->physics.empty()) << c.what;
    // Comparing the whole list also proves that nothing else was logged at warning level.
    EXPECT_EQ(warnings(), std::vector<std::string>{c.warning}) << c.what;
  }
}

TEST_F(BuildData, ValidDataIsAttachedToItsBuildOnly) {
  const util::Json doc = {{"builds", {entry(compiled_eut2_build())}}};
  const GameBuilds builds = attach_build_data(compiled_game_builds(), write(doc.dump()));
  const auto& eut2 = builds.find("eut2")->physics;
  ASSERT_EQ(eut2.scene_getter_codes.size(), 14u);
  ASSERT_EQ(eut2.own_rig_getter_codes.size(), 9u);
  EXPECT_EQ(eut2.scene_getter_codes[0], "4c4c4c4c4c");
  // The second own rig site is 10 bytes long, hence 20 digits. Codes keep the case they were
  // written in, unlike the digest below, which goes in as 'A' and comes out as 'a'.
  EXPECT_EQ(eut2.own_rig_getter_codes[1], "8B8B8B8B8B8B8B8B8B8B");
  EXPECT_EQ(eut2.code_window_sha256, std::string(64, 'a'));  // kept as the digest prints
  EXPECT_TRUE(builds.find("ats")->physics.empty());
  EXPECT_TRUE(warnings().empty());
  // The compiled records stay as they were.
  EXPECT_TRUE(compiled_eut2_build().physics.empty());
}

TEST_F(BuildData, MissingMalformedOrForeignDataLeavesTheDataEmptyAndSaysWhy) {
  util::Json other_build = entry(compiled_eut2_build());
  // The image size stays right, so a matching size alone does not make an entry fit a build.
  other_build["time_stamp"] = 1;
  util::Json short_list = entry(compiled_eut2_build());
  // Index 13 is the last of the 14 texts, so the remaining ones still line up with their sites and
  // the count alone is wrong.
  short_list["scene_getters"].erase(13);
  util::Json wrong_length = entry(compiled_eut2_build());
  // Valid hex for one byte, where the first own rig site wants 9 bytes, that is 18 digits.
  wrong_length["own_rig_getters"][0] = "4c";
  util::Json not_hex = entry(compiled_eut2_build());
  // The length is the required 64, so the single "g" at the end must be caught by the digit check.
  not_hex["code_window_sha256"] = std::string(63, 'a') + "g";
  util::Json ats_stamp_for_eut2 = entry(compiled_ats_build());
  // This stamp belongs to a compiled build, but to the other game's. The entry has to match in
  // game and stamp together.
  ats_stamp_for_eut2["game"] = "eut2";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::string warning;              // a part of the one warning
  };
  const auto doc = [](const util::Json& e) { return util::Json{{"builds", {e}}}.dump(); };
  // The entries for the unknown game and for the missing stamp carry no code lists, yet their
  // warnings speak of the build or the stamp: an entry is identified before its lists are looked
  // at.
  const Case cases[] = {
      {"missing", std::nullopt, "no game build data at"},
      {"not JSON", "{\"builds\": [", "is not JSON"},
      {"no list", "{\"builds\": 3}", "has no \"builds\" list"},
      {"other build", doc(other_build), "is for eut2 (1, 60784640), which is not a supported build"},
      {"other game's build", doc(ats_stamp_for_eut2), "is for eut2 (1793691899, 60665856)"},
      {"unknown game", doc(util::Json{{"game", "ets2"}, {"time_stamp", 1}, {"image_size", 2}}), "is for ets2 (1, 2)"},
      {"13 scene getters", doc(short_list), "\"scene_getters\" is not a list of 14 texts"},
      {"wrong code length", doc(wrong_length), "\"own_rig_getters\" entry 0 is not 18 hex digits"},
      {"digest not hex", doc(not_hex), "\"code_window_sha256\" is not 64 hex digits"},
      {"no stamp", doc(util::Json{{"game", "eut2"}}), "lacks game, time_stamp or image_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Without this the "missing" case could find a file, and a later case could read its
    // predecessor's text if its own write failed.
    std::filesystem::remove(dir / "game-builds.json");
    const auto file = c.text ? write(*c.text) : dir / "game-builds.json";
    const GameBuilds builds = attach_build_data(compiled_game_builds(), file);
    EXPECT_TRUE(builds.find("eut2")->physics.empty());
    EXPECT_TRUE(builds.find("ats")->physics.empty());
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find(c.warning), std::string::npos) << w[0];
  }
}

TEST_F(BuildData, TheFileIsNamedByTheEnvironmentOrLivesInTheConfigurationFolder) {
  drovara::testing::ScopedEnv env;
  env.set("TARVOSSA_CONFIG", (dir / "conf" / "config.json").string());
  // A value inherited from the environment of the test run would win over the configuration folder
  // and break the next check.
  env.unset("DROVARA_GAME_BUILDS");
  EXPECT_EQ(game_builds_path(), dir / "conf" / "game-builds.json");
  // TARVOSSA_CONFIG is still set here, so this shows which variable takes precedence. Neither path
  // exists on disk; the function names a place without looking for the file.
  env.set("DROVARA_GAME_BUILDS", (dir / "mine.json").string());
  EXPECT_EQ(game_builds_path(), dir / "mine.json");
}

}  // namespace
}  // namespace drovara::native
