// The built program, run as a process.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process_spawn.hpp"
#include "support/temp_env.hpp"

namespace drovara::app {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  std::uint32_t status = 0;
  std::string out;
  std::string err;
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    env_.set("DROVARA_LOG_DIR", (tmp_ / "logs").string());
    env_.set("TARVOSSA_TUNING", (tmp_ / "tuning.json").string());
  }

  ProgramRun run(const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.stdout_file = tmp_ / "out.txt";
    options.stderr_file = tmp_ / "err.txt";
    platform::OsError error;
    const auto exit = platform::run_process(DROVARA_PROGRAM_PATH, args, error, options);
    EXPECT_TRUE(exit.has_value()) << error.message;
    EXPECT_FALSE(exit && exit->signalled);
    return ProgramRun{exit ? exit->code : 255, testing::read_file(tmp_ / "out.txt"), testing::read_file(tmp_ / "err.txt")};
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
};

TEST_F(ProgramTest, VersionPrintsNameAndVersion) {
  const ProgramRun r = run({"--version"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, "ETS-ATS Drovara 2.0.0.0\n");
  // The logger starts before the command line is read, in the log folder it was given.
  EXPECT_TRUE(fs::exists(tmp_ / "logs" / "drovara-app.log"));
}

TEST_F(ProgramTest, MisspeltGameIsRefusedWithStatusTwo) {
  const ProgramRun r = run({"--game", "eu2"});
  EXPECT_EQ(r.status, 2u);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("Invalid --game value 'eu2' (expected eut2, ets2, ats, or auto)\n"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, UsageErrorHasStatusTwo) {
  const ProgramRun r = run({"gui", "--game", "ats"});
  EXPECT_EQ(r.status, 2u);
  EXPECT_NE(r.err.find("unexpected argument '--game'"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, ModesNotInThisBuildFailWithStatusOne) {
  const ProgramRun r = run({"--game", "ats", "mcp"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_NE(r.err.find("the mcp mode is not available in this build yet\n"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, SelfImproveStatusPrintsTheOfflineObject) {
  const ProgramRun r = run({"self-improve", "--status"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_NE(r.out.find("\"live_service\": false"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace drovara::app
