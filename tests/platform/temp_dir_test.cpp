/*
 * Checks that each request for an exclusive temporary folder yields a new one, and that a missing
 * parent is reported as an error. Both tests first point the temporary-folder variables at a
 * folder of their own, so nothing depends on the machine's real one.
 */
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/temp_env.hpp"

namespace drovara::platform {
namespace {

namespace fs = std::filesystem;

// Every variable either system reads for its temporary folder.
void point_temp_folder_at(testing::ScopedEnv& env, const fs::path& folder) {
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.set(name, folder.string());
}

TEST(ExclusiveTempDir, EachCallMakesAFreshEmptyPrivateFolderInTheTempFolder) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  point_temp_folder_at(env, tmp.path());
  // A folder with the bare prefix as its name is someone else's and is never handed out.
  fs::create_directory(tmp / "drovara_probe_");

  std::set<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    OsError error;
    const auto dir = create_exclusive_temp_dir("drovara_probe_", error);
    ASSERT_TRUE(dir) << error.message;
    // Compares the folders themselves, so a different spelling of the same path still passes.
    EXPECT_TRUE(fs::equivalent(dir->parent_path(), tmp.path())) << dir->string();
    const std::string name = dir->filename().string();
    EXPECT_EQ(name.rfind("drovara_probe_", 0), 0u) << name;
    EXPECT_GT(name.size(), std::string("drovara_probe_").size()) << name;
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_TRUE(fs::is_empty(*dir));
#ifndef _WIN32
    // Exactly 0700: group and others get no access at all.
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    made.insert(*dir);
  }
  // The set drops duplicates, so three entries mean three different folders.
  EXPECT_EQ(made.size(), 3u);
}

TEST(ExclusiveTempDir, MissingTempFolderIsTheSystemsError) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  point_temp_folder_at(env, tmp / "missing");
  OsError error;
  EXPECT_FALSE(create_exclusive_temp_dir("drovara_probe_", error));
  EXPECT_NE(error.code, 0);
  EXPECT_FALSE(error.message.empty());
  // The failed call must not have created the missing parent either.
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace drovara::platform
