// The driving report's exit status, which CI reads: a world whose drive fails a figure (here one
// that cannot even be loaded) ends the program with 1, its table naming the world as failed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "support/temp_env.hpp"

namespace drovara::tools {
namespace {

TEST(DriveReport, ExitsWithOneWhenAWorldFails) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "worlds");
  std::ofstream(dir.path() / "worlds" / "broken.json") << R"({"schema": 1, "name": "broken", "roads": 3})";
  platform::SpawnOptions options;
  options.stdout_file = dir.path() / "report.out";
  options.stderr_file = dir.path() / "report.err";
  platform::OsError error;
  auto report = platform::ChildProcess::spawn(
      DROVARA_DRIVE_REPORT_PATH,
      {"--scenario-dir", (dir.path() / "worlds").string(), "--out", (dir.path() / "out").string()}, options, error);
  ASSERT_TRUE(report) << error.message;
  EXPECT_EQ(report->wait(), 1);
  std::ostringstream printed;
  printed << std::ifstream(dir.path() / "report.out").rdbuf();
  EXPECT_NE(printed.str().find(fmt::format("{:<28} FAILED", "broken (user)")), std::string::npos) << printed.str();
  EXPECT_NE(printed.str().find("roads"), std::string::npos) << "the load error is the failed figure's note";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "figures.json"));
}

}  // namespace
}  // namespace drovara::tools
