#pragma once
// Runs of the built program as a process, each with its own folders, service port and
// shared-section name, so runs never meet each other or the user's programs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_spawn.hpp"
#include "service/line_socket.hpp"
#include "support/temp_env.hpp"

namespace drovara::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kBanner = "ETS/ATS Drovara v2.0.0.0 headless service running. Press Ctrl+C to stop.\n";

// What a program printed, with the line ends a Windows console program writes ("\r\n") read as
// plain "\n", so one expectation serves both systems.
inline std::string text_output(const fs::path& file) {
  std::string text = testing::read_file(file);
#ifdef _WIN32
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  text = std::move(plain);
#endif
  return text;
}

struct ProgramRun {
  std::uint32_t status = 0;
  std::string out;
  std::string err;
};

// A polling wait for a child's output, bounded so that a broken child fails the test instead of
// hanging it; the bound is no claim about speed.
inline bool wait_for_text(const fs::path& file, const std::string& text, platform::ChildProcess* child = nullptr) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(file) && text_output(file).find(text) != std::string::npos) return true;
    if (child != nullptr && child->try_wait()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline std::optional<int> wait_for_exit(platform::ChildProcess& child) {
  for (int i = 0; i < 3000; ++i) {
    if (auto code = child.try_wait()) return code;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

inline bool port_is_free(std::uint16_t port) {
  return service::LoopbackListener::bind(port).kind == service::LoopbackListener::Kind::listener;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    env_.set("DROVARA_LOG_DIR", (tmp_ / "logs").string());
    env_.set("TARVOSSA_TUNING", (tmp_ / "tuning.json").string());
    env_.set("TARVOSSA_CONFIG", (tmp_ / "config.json").string());
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "localappdata").string());
    env_.set("TARVOSSA_SHM", testing::unique_name("drovara-program"));
    auto free = service::LoopbackListener::bind(0);
    port_ = free.listener ? free.listener->address().port : 0;
    env_.set("TARVOSSA_PORT", std::to_string(port_));
  }

  ProgramRun run(const std::vector<std::string>& args, std::optional<fs::path> stdin_file = std::nullopt) {
    platform::SpawnOptions options;
    options.stdin_file = stdin_file ? *stdin_file : empty_input();
    options.stdout_file = tmp_ / "out.txt";
    options.stderr_file = tmp_ / "err.txt";
    platform::OsError error;
    const auto exit = platform::run_process(DROVARA_PROGRAM_PATH, args, error, options);
    EXPECT_TRUE(exit.has_value()) << error.message;
    EXPECT_FALSE(exit && exit->signalled);
    return ProgramRun{exit ? exit->code : 255, text_output(tmp_ / "out.txt"), text_output(tmp_ / "err.txt")};
  }

  // A program left running; its output goes to `<tag>.out` and `<tag>.err`.
  std::unique_ptr<platform::ChildProcess> start(const std::string& tag, const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.stdin_file = empty_input();
    options.stdout_file = out_file(tag);
    options.stderr_file = err_file(tag);
    platform::OsError error;
    auto child = platform::ChildProcess::spawn(DROVARA_PROGRAM_PATH, args, options, error);
    EXPECT_TRUE(child) << error.message;
    return child;
  }
  // An empty standard input unless the test gives one: a mode that reads it ends at once.
  fs::path empty_input() const {
    const fs::path file = tmp_ / "empty-in.txt";
    if (!fs::exists(file)) testing::write_file(file, "");
    return file;
  }
  fs::path out_file(const std::string& tag) const { return tmp_ / (tag + ".out"); }
  fs::path err_file(const std::string& tag) const { return tmp_ / (tag + ".err"); }

  // Starts a headless program and waits for its banner; null (and a failure) when none comes.
  std::unique_ptr<platform::ChildProcess> start_headless(const std::string& tag) {
    auto child = start(tag, {"--headless"});
    if (!child) return nullptr;
    if (!wait_for_text(out_file(tag), kBanner, child.get())) {
      ADD_FAILURE() << tag << " never printed its banner: " << testing::read_file(err_file(tag));
      return nullptr;
    }
    return child;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  std::uint16_t port_ = 0;
};

}  // namespace drovara::app
