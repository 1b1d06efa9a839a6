#pragma once
// The two destinations of the file logger, as spdlog sinks: standard error, and the log file that
// is moved aside when it reaches its size limit. Each writes the line of format_log_line; the
// patterns and formatters of spdlog are not used.

#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "config/logging.hpp"
#include "platform/append_file.hpp"

namespace drovara::config {

spdlog::level::level_enum to_spdlog(LogLevel level);
// spdlog's critical counts as error.
LogLevel from_spdlog(spdlog::level::level_enum level);

// Writes each line whole with one stdio call, which holds the stream's own lock; failures are
// ignored.
class StderrLineSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// Appends lines to `path`; before a line, once the counted size has reached `max_bytes`, moves
// path -> path.1 -> ... -> path.<keep> and starts a fresh file. Once the file cannot be opened
// it stays closed and the sink writes nothing more.
//
// Another process (a second program logging under the same name) may have rotated the file
// already: then the path names a newer file than the open one, and the sink reopens the path
// instead of rotating again, which would push the other process's fresh file aside.
class RotatingLogFileSink final : public spdlog::sinks::sink {
 public:
  RotatingLogFileSink(std::filesystem::path path, std::uint64_t max_bytes, std::uint64_t keep);

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Appends one finished line (rotating first when due).
  void append_line(std::string_view line);

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const;
  std::uint64_t counted_size() const;

 private:
  bool rotated_elsewhere() const;
  void reopen();
  void rotate();

  const std::filesystem::path path_;
  const std::uint64_t max_bytes_;
  const std::uint64_t keep_;
  mutable std::mutex mu_;  // guards file_ and size_; taken after standard error was written
  std::unique_ptr<platform::AppendFile> file_;
  std::uint64_t size_ = 0;  // the file's length when opened plus every line written since
};

}  // namespace drovara::config
