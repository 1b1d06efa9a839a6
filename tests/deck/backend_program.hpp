/*
 * Spawns the backend executable and gathers what it leaves behind: exit code, standard error and
 * log. The fixture's constructor points the environment into a temporary folder before any spawn,
 * and run() reads the results back from that same folder. error_lines() then narrows standard
 * error to the lines that begin with "error: ", so a test can compare them exactly.
 */
#pragma once
// Runs of the built drovara_backend, each with its own log folder, app data, service port and
// shared-section name.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_spawn.hpp"
#include "service/line_socket.hpp"
#include "support/temp_env.hpp"

namespace drovara::deck {

struct BackendRun {
  std::uint32_t status = 0;
  std::string err;
  std::string log;
};

// The lines of standard error that the backend itself writes (the log's copies start otherwise).
inline std::vector<std::string> error_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    // A last line without a newline still counts; end + 1 then lies past the text and ends the
    // loop.
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("error: ")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class BackendProgramTest : public ::testing::Test {
 protected:
  BackendProgramTest() {
    env_.set("DROVARA_LOG_DIR", (tmp_ / "logs").string());
    env_.set("TARVOSSA_TUNING", (tmp_ / "tuning.json").string());
    env_.set("TARVOSSA_CONFIG", (tmp_ / "config.json").string());
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "localappdata").string());
    env_.set("TARVOSSA_SHM", testing::unique_name("drovara-deck"));
    // Port 0 lets the system pick a free port. The listener is local and closes with the
    // constructor, which leaves the number for the backend to bind.
    auto free = service::LoopbackListener::bind(0);
    service_port_ = free.listener ? free.listener->address().port : 0;
    env_.set("TARVOSSA_PORT", std::to_string(service_port_));
  }

  BackendRun run(const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.stdout_file = tmp_ / "out.txt";
    options.stderr_file = tmp_ / "err.txt";
    platform::OsError error;
    const auto exit = platform::run_process(DROVARA_BACKEND_PATH, args, error, options);
    EXPECT_TRUE(exit) << error.message;
    BackendRun r;
    // 255 marks a process that could not be run, so a check for code 1 or 2 fails as well.
    r.status = exit ? exit->code : 255;
    r.err = testing::read_file(tmp_ / "err.txt");
    const auto log = tmp_ / "logs" / "drovara-backend.log";
    if (std::filesystem::exists(log)) r.log = testing::read_file(log);
    return r;
  }

  // Declared before env_ and so destroyed after it: the folder outlasts the environment that
  // points into it.
  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  std::uint16_t service_port_ = 0;
};

}  // namespace drovara::deck
