/*
 * Installs small text files as plug-ins into throwaway game folders and checks the outcome's
 * state, message and target together with what is left on disk. An install goes ahead when the
 * source's SHA-256 equals the expected digest; a differing old file is then backed up under a name
 * made from its own digest and replaced. Failures come back as a deferred outcome with the reason.
 * The second fixture builds a nested program folder and checks in which order places are searched
 * for the copy. The last test repeats an install with the plug-in this build produced, where there
 * is one.
 */
#include "app/plugin_installer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "installer_fixture.hpp"

namespace drovara::app::installer::test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Holds a source file, its digest and a fake game that has no plug-in yet; a test changes one of
// them and calls install().
class PluginInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_env(env_, tmp_.path());
    source_ = tmp_ / "build" / std::string(kPluginFileName);
    fs::create_directories(source_.parent_path());
    write_source("plug-in v2");
    game_ = make_game(tmp_ / "games" / "ets2", kEts2);
  }
  // The bytes and expected_ change together. Writing source_ directly would leave the old digest
  // behind, and install() would be refused as the wrong plug-in.
  void write_source(const std::string& bytes) {
    testing::write_file(source_, bytes);
    expected_ = sha256_hex(bytes);
  }
  InstallOutcome install() { return install_plugin_dll(game_, source_, expected_); }
  fs::path plugin_dir() const { return plugin_dll_path(game_).parent_path(); }
  // A backup is named after what it holds: the file name, the first 16 hex digits of the content's
  // SHA-256 and .bak. Equal contents share one name, which keeps repeated installs from piling up
  // copies.
  std::string backup_name(const std::string& content) const {
    return std::string(kPluginFileName) + "." + sha256_hex(content).substr(0, 16) + ".bak";
  }
  // Spells out the full message, so the tests also check that both paths appear in it and that the
  // reason stands in brackets at the end.
  std::string deferred_text(const std::string& why) const {
    return "Close the game and retry. If access is denied, copy " + source_.string() + " to " +
           plugin_dll_path(game_).string() + " manually. (" + why + ")";
  }

  // Declared first and so destroyed last, after env_, whose variables point into this folder.
  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  fs::path source_;
  fs::path game_;
  std::string expected_;
};

TEST_F(PluginInstall, PluginPathIsPureJoining) {
  EXPECT_EQ(plugin_dll_path("/nowhere/game"), fs::path("/nowhere/game") / kGameBinDir[0] / kGameBinDir[1] /
                                                  "plugins" / kPluginFileName);
}

TEST_F(PluginInstall, FreshInstallCopiesAndLeavesNoStaging) {
  const auto out = install();
  EXPECT_EQ(out.state, "ok");
  EXPECT_EQ(out.message, "Game bridge is installed and verified");
  EXPECT_EQ(out.target, plugin_dll_path(game_));
  EXPECT_EQ(testing::read_file(plugin_dll_path(game_)), "plug-in v2");
  EXPECT_EQ(folder_names(plugin_dir()), std::vector<std::string>{std::string(kPluginFileName)});
}

TEST_F(PluginInstall, ReinstallOfIdenticalFileWritesNothing) {
  put_plugin(game_, "plug-in v2");
  // An equal write time shows that the file was not rewritten, even with the same bytes, and the
  // folder list shows that no backup was made.
  const auto before = fs::last_write_time(plugin_dll_path(game_));
  const auto out = install();
  EXPECT_EQ(out.state, "ok");
  EXPECT_EQ(fs::last_write_time(plugin_dll_path(game_)), before);
  EXPECT_EQ(folder_names(plugin_dir()), std::vector<std::string>{std::string(kPluginFileName)});
}

TEST_F(PluginInstall, ReplacingKeepsOneBackupPerReplacedContent) {
  put_plugin(game_, "plug-in v1");
  ASSERT_EQ(install().state, "ok");
  EXPECT_EQ(testing::read_file(plugin_dll_path(game_)), "plug-in v2");
  EXPECT_EQ(testing::read_file(plugin_dir() / backup_name("plug-in v1")), "plug-in v1");

  // v3 replaces v2, so a second backup appears beside that of v1: the name depends on the replaced
  // content, not on the new one.
  write_source("plug-in v3");
  ASSERT_EQ(install().state, "ok");
  EXPECT_EQ(testing::read_file(plugin_dir() / backup_name("plug-in v2")), "plug-in v2");

  // The same replaced content again: its backup is kept as first written.
  testing::write_file(plugin_dir() / backup_name("plug-in v1"), "first backup");
  testing::write_file(plugin_dll_path(game_), "plug-in v1");
  ASSERT_EQ(install().state, "ok");
  EXPECT_EQ(testing::read_file(plugin_dir() / backup_name("plug-in v1")), "first backup");
  std::vector<std::string> expected_files = {std::string(kPluginFileName), backup_name("plug-in v1"),
                                             backup_name("plug-in v2")};
  // The backups' names follow from digests, so their order is not known when the list is written;
  // sorting brings it into the order of folder_names.
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(folder_names(plugin_dir()), expected_files);
}

TEST_F(PluginInstall, InstallsThroughResolvedLinksButReportsTheFolderAsGiven) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a folder symbolic link, which Wine cannot make and Windows allows only in developer mode";
#endif
  fs::create_directory_symlink(game_, tmp_ / "link-to-game");
  const auto out = install_plugin_dll(tmp_ / "link-to-game", source_, expected_);
  EXPECT_EQ(out.state, "ok");
  EXPECT_EQ(out.target, plugin_dll_path(tmp_ / "link-to-game"));
  EXPECT_TRUE(fs::is_regular_file(plugin_dll_path(game_)));
}

// Every way the install cannot complete: the outcome names both paths, the installed file (if
// any) stays as it was and no staging file is left.
TEST_F(PluginInstall, DeferredCases) {
  struct Case {
    const char* label;
    // Runs in the loop after game_ and the source are renewed; the lambdas refer to the fixture,
    // so they act on the current game and not on that of SetUp.
    std::function<void()> setup;
    std::string why_prefix;
  };
  const std::vector<Case> cases = {
      {"no binary folder",
       [&] { fs::remove_all(game_ / "bin"); },
       "Choose the game installation folder containing " + std::string(kGameBinDirText)},
      {"source missing", [&] { fs::remove(source_); }, "Bundled bridge DLL is missing: " + source_.string()},
      {"plugins folder cannot be created",
       [&] { testing::write_file(game_bin_dir(game_) / "plugins", "a file in the way"); },
       "Cannot create plugins folder: "},
      // Linux lets a running game's file be replaced, so a file that cannot be replaced right now
      // is played by a non-empty folder at the plug-in path: the move fails as it would on a file
      // the game holds open on Windows, whoever runs the test.
      {"destination cannot be replaced",
       [&] {
         fs::create_directories(plugin_dll_path(game_));
         testing::write_file(plugin_dll_path(game_) / "held", "x");
       },
       "Failed replacing plugin DLL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir fresh;
    game_ = make_game(fresh / "game", kEts2);
    write_source("plug-in v2");
    c.setup();
    const auto out = install();
    EXPECT_EQ(out.state, "deferred");
    EXPECT_EQ(out.target, plugin_dll_path(game_));
    // The text built here ends in "()"; dropping the last character leaves the advice up to the
    // opening bracket, which is common to these cases. The reason is then matched by its start,
    // since the system's own words may follow.
    const std::string advice = deferred_text("");  // "... manually. ()"
    EXPECT_TRUE(out.message.starts_with(advice.substr(0, advice.size() - 1))) << out.message;
    EXPECT_TRUE(contains(out.message, "(" + c.why_prefix)) << out.message;
    EXPECT_TRUE(out.message.ends_with(")"));
    if (fs::is_directory(plugin_dir())) {
      for (const auto& name : folder_names(plugin_dir())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
  }
}

TEST_F(PluginInstall, MissingBinaryFolderCreatesNothing) {
  fs::remove_all(game_ / "bin");
  const auto out = install();
  EXPECT_EQ(out.message, deferred_text("Choose the game installation folder containing " + std::string(kGameBinDirText)));
  // A mistyped folder must not be turned into something that looks like a game, so not even bin is
  // created.
  EXPECT_FALSE(fs::exists(game_ / "bin"));
}

TEST_F(PluginInstall, BusyDestinationIsLeftInPlace) {
  fs::create_directories(plugin_dll_path(game_));
  testing::write_file(plugin_dll_path(game_) / "held", "x");
  const auto out = install();
  EXPECT_EQ(out.state, "deferred");
  EXPECT_TRUE(contains(out.message, "(Failed replacing plugin DLL: ")) << out.message;
  EXPECT_TRUE(contains(out.message, "(os error ")) << out.message;
  EXPECT_EQ(testing::read_file(plugin_dll_path(game_) / "held"), "x");
  EXPECT_EQ(folder_names(plugin_dir()), std::vector<std::string>{std::string(kPluginFileName)});
}

TEST_F(PluginInstall, RefusesAPlugInThisProgramWasNotBuiltWith) {
  put_plugin(game_, "plug-in v1");
  const std::string wrong = sha256_hex("some other build");
  const auto out = install_plugin_dll(game_, source_, wrong);
  EXPECT_EQ(out.state, "deferred");
  EXPECT_EQ(out.message, "Refusing to install " + source_.string() + ": its SHA-256 " + sha256_hex("plug-in v2") +
                             " is not that of the plug-in this program was built with (" + wrong + ")");
  // A refusal over the digest leaves the game folder as it was: v1 stays in place and no backup is
  // made.
  EXPECT_EQ(testing::read_file(plugin_dll_path(game_)), "plug-in v1");
  EXPECT_EQ(folder_names(plugin_dir()), std::vector<std::string>{std::string(kPluginFileName)});

  // Even a copy identical to the wrong source is not called installed.
  put_plugin(game_, "plug-in v2");
  // The file in the game equals the source here, so a shortcut for identical files taken before
  // the digest check would answer ok.
  EXPECT_EQ(install_plugin_dll(game_, source_, wrong).state, "deferred");

  const auto none = install_plugin_dll(game_, source_, "");
  EXPECT_EQ(none.state, "deferred");
  EXPECT_TRUE(contains(none.message, "built without the game bridge plug-in")) << none.message;
}

TEST_F(PluginInstall, InstallToFolderRefusesEmptyAndRelativeFolders) {
  struct Case {
    const char* typed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "Enter the game installation folder"},
      {"   \t ", "Enter the game installation folder"},
      {"games/ets2", "Enter the full path of the game installation folder; games/ets2 is relative"},
      {" ./games/ets2 ", "Enter the full path of the game installation folder; ./games/ets2 is relative"},
  };
  // Relative to the working folder these would even name a real game.
  const fs::path cwd = fs::current_path();
  // SetUp made a game at games/ets2 below this folder, so the relative names would reach it if
  // they were resolved. The working folder belongs to the whole process and is put back after the
  // loop; the checks in between must be EXPECT_, because a failing ASSERT_ would return first.
  fs::current_path(tmp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto out = install_to_folder(c.typed, source_, expected_);
    EXPECT_EQ(out.state, "deferred");
    EXPECT_EQ(out.message, c.message);
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(plugin_dll_path(game_)));
  EXPECT_EQ(install_plugin_dll("", source_, expected_).message, "Enter the game installation folder");
}

TEST_F(PluginInstall, InstallToFolderTrimsTheTypedFolder) {
  const auto out = install_to_folder("  " + game_.string() + " \t", source_, expected_);
  EXPECT_EQ(out.state, "ok");
  EXPECT_EQ(out.target, plugin_dll_path(game_));
  EXPECT_EQ(testing::read_file(plugin_dll_path(game_)), "plug-in v2");
}

TEST_F(PluginInstall, TypedFolderThatDoesNotExistIsReportedAsTyped) {
  const fs::path typed = tmp_ / "no such" / "game";
  const auto out = install_to_folder(typed.string(), source_, expected_);
  EXPECT_EQ(out.state, "deferred");
  EXPECT_EQ(out.target, plugin_dll_path(typed));
  EXPECT_TRUE(contains(out.message, plugin_dll_path(typed).string())) << out.message;
  EXPECT_FALSE(fs::exists(tmp_ / "no such"));
}

TEST_F(PluginInstall, SourceLineShowsTheDigest) {
  EXPECT_EQ(plugin_source_line(std::nullopt, expected_),
            "No bundled " + std::string(kPluginFileName) +
                " found next to executable or dist/ (set TARVOSSA_DLL if needed).");
  EXPECT_EQ(plugin_source_line(source_, expected_),
            "Bundled DLL: " + source_.string() + " (SHA-256 " + expected_ + ")");
  // The text shows the digest read from the file first and the expected one after it, so a
  // mismatch names both.
  const std::string other = sha256_hex("other");
  EXPECT_EQ(plugin_source_line(source_, other), "Bundled DLL: " + source_.string() + " (SHA-256 " + expected_ +
                                                    "; not the plug-in this program was built with, " + other + ")");
  EXPECT_TRUE(contains(plugin_source_line(tmp_ / "gone", expected_), "unreadable: "));
}

class PluginSourceLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_env(env_, tmp_.path());
    // The depth matters: the upward search ends at b, and a, one step further, must still lie
    // inside tmp_.
    exe_dir_ = tmp_ / "a" / "b" / "c" / "d" / "e" / "bin";
    fs::create_directories(exe_dir_);
  }
  fs::path put(const fs::path& folder) {
    fs::create_directories(folder);
    testing::write_file(folder / kPluginFileName, folder.string());
    return folder / kPluginFileName;
  }
  SourceSearch search(bool developer) const { return {exe_dir_, developer, std::nullopt}; }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  fs::path exe_dir_;
};

TEST_F(PluginSourceLookup, CandidatesInOrder) {
  EXPECT_EQ(locate_plugin_source(search(true)), std::nullopt);
  // Copies are added from the weakest place to the strongest and stay on disk, so each new answer
  // has beaten the earlier ones: dist, plugins, the program's own folder, and then the variable.
  const auto dist = put(exe_dir_ / "dist");
  EXPECT_EQ(locate_plugin_source(search(false)), dist);
  const auto plugins = put(exe_dir_ / "plugins");
  EXPECT_EQ(locate_plugin_source(search(false)), plugins);
  const auto beside = put(exe_dir_);
  EXPECT_EQ(locate_plugin_source(search(false)), beside);

  // The variable wins over the program's own folder; naming a folder it is passed over.
  env_.set("TARVOSSA_DLL", (tmp_ / "a").string());
  EXPECT_EQ(locate_plugin_source(search(false)), beside);
  const auto anywhere = put(tmp_ / "elsewhere");
  env_.set("TARVOSSA_DLL", anywhere.string());
  EXPECT_EQ(locate_plugin_source(search(false)), anywhere);
  EXPECT_EQ(locate_plugin_source(SourceSearch{}), anywhere);
  env_.set("TARVOSSA_DLL", "");
  EXPECT_EQ(locate_plugin_source(SourceSearch{}), std::nullopt);
}

TEST_F(PluginSourceLookup, ParentDistFolderOnlyInDeveloperSearch) {
  // Two steps up from bin is d, so this copy is d/dist.
  const auto two_up = put(exe_dir_.parent_path().parent_path() / "dist");
  EXPECT_EQ(locate_plugin_source(search(true)), two_up);
  EXPECT_EQ(locate_plugin_source(search(false)), std::nullopt);
  // Removed, or this copy would still be found and hide the limit tested next.
  fs::remove(two_up);

  // The exe folder and four above it: tmp/a/b/c/d/e/bin -> e, d, c, b; a is five above.
  put(tmp_ / "a" / "dist");
  EXPECT_EQ(locate_plugin_source(search(true)), std::nullopt);
  const auto four_up = put(tmp_ / "a" / "b" / "dist");
  EXPECT_EQ(locate_plugin_source(search(true)), four_up);
}

TEST_F(PluginSourceLookup, BuildOutputOnlyInDeveloperSearch) {
  const auto built = put(tmp_ / "build-output");
  SourceSearch dev{exe_dir_, true, built};
  EXPECT_EQ(locate_plugin_source(dev), built);
  // The path stays set; without the developer flag it is ignored.
  dev.developer = false;
  EXPECT_EQ(locate_plugin_source(dev), std::nullopt);
}

}  // namespace
}  // namespace drovara::app::installer::test

namespace drovara::app::installer::test {
namespace {

// The compiled-in digest is that of the plug-in this build produced; without a plug-in target
// there is none and nothing is installed.
TEST_F(PluginInstall, DefaultsUseTheBuiltPlugIn) {
  if (built_plugin_sha256().empty()) {
    const auto out = install_plugin_dll(game_, source_);
    EXPECT_EQ(out.state, "deferred");
    EXPECT_TRUE(contains(out.message, "built without the game bridge plug-in")) << out.message;
    // The rest needs a real plug-in, so a build without one ends with the refusal.
    return;
  }
  const fs::path built(built_plugin_output().empty() ? "" : std::string(built_plugin_output()));
  if (built.empty() || !fs::is_regular_file(built)) GTEST_SKIP() << "release build: no plug-in output path";
  // Ties the compiled-in digest to the file on disk; the calls below pass no digest and so depend
  // on this one.
  EXPECT_EQ(sha256_file_hex(built).value(), built_plugin_sha256());
  EXPECT_EQ(install_plugin_dll(game_, built).state, "ok");
  EXPECT_EQ(testing::read_file(plugin_dll_path(game_)), testing::read_file(built));
  EXPECT_EQ(install_plugin_dll(game_, source_).state, "deferred");  // not the built plug-in
  EXPECT_EQ(plugin_source_line(built), "Bundled DLL: " + built.string() + " (SHA-256 " +
                                           std::string(built_plugin_sha256()) + ")");
}

}  // namespace
}  // namespace drovara::app::installer::test
