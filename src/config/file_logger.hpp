#pragma once
// The process's logger: an spdlog logger whose records carry their target as the logger name,
// filtered by level and by the GUI-stack target table, written to standard error and to the
// rotating log file. init_logging installs one as spdlog's default logger, so records of
// libraries that log through spdlog pass through the same filter and files.

#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "config/log_line.hpp"
#include "config/log_sinks.hpp"

namespace drovara::config {

class FileLogger final : public spdlog::logger {
 public:
  // Opens (or creates) `path` for appending; a failed open leaves only standard error.
  // `echo_to_stderr` is off only in tests that write megabytes.
  FileLogger(std::filesystem::path path, LogLevelSetting setting, std::uint64_t max_bytes = kMaxLogBytes,
             std::uint64_t keep = kKeptLogFiles, bool echo_to_stderr = true);

  bool record_enabled(LogLevel level, std::string_view target) const;
  void write_record(LogLevel level, std::string_view target, std::string_view message);
  void write_record_at(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
                       std::string_view message);

  const LogLevelSetting& setting() const { return setting_; }
  RotatingLogFileSink& file_sink() { return *file_sink_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;

 private:
  LogLevelSetting setting_;
  std::shared_ptr<RotatingLogFileSink> file_sink_;
};

}  // namespace drovara::config
