/*
 * Filters log records by level and target and passes the accepted ones to the sinks. Records
 * arrive either through write_record, with an explicit target, or through spdlog's own logging
 * calls, which end in the sink_it_ override; both paths apply record_enabled once.
 */
#include "config/file_logger.hpp"

namespace drovara::config {

FileLogger::FileLogger(std::filesystem::path path, LogLevelSetting setting, std::uint64_t max_bytes,
                       std::uint64_t keep, bool echo_to_stderr)
    : spdlog::logger("drovara"),
      setting_(setting),
      file_sink_(std::make_shared<RotatingLogFileSink>(std::move(path), max_bytes, keep)) {
  // Standard error first: it is written outside the file's lock, and a line reaches it even when
  // the file is gone.
  if (echo_to_stderr) sinks().push_back(std::make_shared<StderrLineSink>());
  sinks().push_back(file_sink_);
  // spdlog drops records below this level before they reach sink_it_, which then checks the target
  // too.
  set_level(to_spdlog(setting.level));
}

bool FileLogger::record_enabled(LogLevel level, std::string_view target) const {
  return level_and_target_enabled(setting_, level, target);
}

void FileLogger::write_record(LogLevel level, std::string_view target, std::string_view message) {
  write_record_at(std::chrono::system_clock::now(), level, target, message);
}

void FileLogger::write_record_at(std::chrono::system_clock::time_point time, LogLevel level,
                                 std::string_view target, std::string_view message) {
  if (!record_enabled(level, target)) return;
  // The message only views the caller's target and text, so both must outlive this call.
  const spdlog::details::log_msg msg(time, spdlog::source_loc{}, {target.data(), target.size()}, to_spdlog(level),
                                     {message.data(), message.size()});
  // The qualified call skips the override, which would repeat the filter.
  spdlog::logger::sink_it_(msg);
}

void FileLogger::sink_it_(const spdlog::details::log_msg& msg) {
  if (!record_enabled(from_spdlog(msg.level), {msg.logger_name.data(), msg.logger_name.size()})) return;
  spdlog::logger::sink_it_(msg);
}

}  // namespace drovara::config
