// The built program, run as a process.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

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

  ProgramRun run(const std::vector<std::string>& args, std::optional<fs::path> stdin_file = std::nullopt) {
    platform::SpawnOptions options;
    // An empty standard input unless the test gives one: a mode that reads it ends at once.
    if (!stdin_file) {
      stdin_file = tmp_ / "empty-in.txt";
      testing::write_file(*stdin_file, "");
    }
    options.stdin_file = stdin_file;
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
  const ProgramRun r = run({"--game", "ats", "--selftest"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_NE(r.err.find("the selftest mode is not available in this build yet\n"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, McpModeAnswersOnStandardOutputOnlyAndEndsWithItsInput) {
  // A checked but unused --game value; nothing here needs the controller or the game.
  testing::write_file(tmp_ / "in.txt",
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
                      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                      "not json\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  const ProgramRun r = run({"--game", "ats", "mcp"}, tmp_ / "in.txt");
  EXPECT_EQ(r.status, 0u) << r.err;
  const std::string version_line =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":)"
      R"("Tools for driving a truck in Euro Truck Simulator 2 / ATS. Steering is in [-1, 1] where positive )"
      R"(steers left. Analog values persist until changed or released.","protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"ets2","version":"2.0.0.0"}}})";
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3U) << r.out;
  EXPECT_EQ(lines[0], version_line);
  EXPECT_TRUE(lines[1].starts_with(R"({"error":{"code":-32700,"message":"Parse error: )")) << lines[1];
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(ProgramTest, SelfImproveStatusPrintsTheOfflineObject) {
  const ProgramRun r = run({"self-improve", "--status"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_NE(r.out.find("\"live_service\": false"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace drovara::app
