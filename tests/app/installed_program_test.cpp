// `cmake --install` of this build, and the installed program's own plug-in copy.

#include <gtest/gtest.h>

#include "installer_fixture.hpp"
#include "platform/process_spawn.hpp"

namespace drovara::app::installer::test {
namespace {

TEST(InstalledProgram, FindsTheVerifiedPlugInBesideItAndInstallsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "installs with the build machine's cmake, which cannot be run from inside Wine";
#endif
  testing::TempDir tmp;
  testing::ScopedEnv env;
  // A plug-in path set in the user's environment must not stand in for the installed copy.
  env.unset("TARVOSSA_DLL");
  // The installed program's own run keeps to the test's folders.
  env.set("DROVARA_LOG_DIR", (tmp / "logs").string());
  env.set("APPDATA", (tmp / "appdata").string());
  env.set("LOCALAPPDATA", (tmp / "localappdata").string());
  env.set("TARVOSSA_CONFIG", (tmp / "config.json").string());
  const fs::path prefix = tmp / "prefix";
  platform::SpawnOptions quiet;
  quiet.stdout_file = tmp / "install.out";
  quiet.stderr_file = tmp / "install.err";
  platform::OsError error;
  // Installs into a prefix inside the test's folder, so nothing on the machine is changed.
  const auto installed =
      platform::run_process(DROVARA_CMAKE_COMMAND, {"--install", DROVARA_BUILD_DIR, "--prefix", prefix.string()}, error,
                            quiet);
  // Tests first that cmake could be started at all, and only then how it ended.
  ASSERT_TRUE(installed && installed->success()) << error.message << testing::read_file(tmp / "install.err");

  const fs::path bin = prefix / "bin";
  ASSERT_TRUE(fs::is_regular_file(bin / "ets_ats_drovara")) << testing::read_file(tmp / "install.out");
  // A shipped program looks beside itself only.
  SourceSearch search;
  // Only this field is filled in, so a copy in the build folder cannot be what the search finds.
  search.exe_dir = bin;
  const auto source = locate_plugin_source(search);
  ASSERT_EQ(source, bin / kPluginFileName);
  // Without a built digest the comparison below could not show that the installed copy is the
  // plug-in this build made.
  ASSERT_FALSE(built_plugin_sha256().empty());
  EXPECT_EQ(sha256_file_hex(*source).value(), built_plugin_sha256());

  const fs::path game = make_game(tmp / "game", kEts2);
  // Uses the copy found beside the program, so the chain is tested from cmake's install to the
  // file in the game folder.
  const InstallOutcome outcome = install_plugin_dll(game, *source);
  EXPECT_EQ(outcome.state, "ok") << outcome.message;
  EXPECT_TRUE(fs::is_regular_file(plugin_dll_path(game)));

  // Uses the same output files as the install did. The program's text replaces cmake's, which is
  // why install.out is expected to hold the version line and nothing else.
  const auto version = platform::run_process(bin / "ets_ats_drovara", {"--version"}, error, quiet);
  ASSERT_TRUE(version) << error.message;
  EXPECT_TRUE(version->success());
  EXPECT_EQ(testing::read_file(tmp / "install.out"), "ETS-ATS Drovara 2.0.0.0\n");
}

}  // namespace
}  // namespace drovara::app::installer::test
