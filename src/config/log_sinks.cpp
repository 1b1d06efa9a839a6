/*
 * Turns spdlog messages into finished text lines and delivers them to standard error or to a
 * size-limited file. Both sinks build their text through line_of, so a record reads the same in
 * either place. The file sink decides under its mutex, before each append, whether the open file
 * must be reopened or rotated. The private helpers that do this work take no lock themselves and
 * rely on append_line holding it.
 */
#include "config/log_sinks.hpp"

#include <cstdio>
#include <system_error>

#include "config/log_line.hpp"

namespace drovara::config {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::off: return spdlog::level::off;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

// The default branch takes err, critical and off alike, so no message converts to LogLevel::off,
// which has no printable name.
LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::trace;
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warn;
    default: return LogLevel::error;
  }
}

namespace {

std::string line_of(const spdlog::details::log_msg& msg) {
  return format_log_line(msg.time, from_spdlog(msg.level), {msg.logger_name.data(), msg.logger_name.size()},
                         {msg.payload.data(), msg.payload.size()});
}

// Appends to the whole file name without a separator, unlike operator/: "app.log" with 2 gives
// "app.log.2".
std::filesystem::path numbered(const std::filesystem::path& path, std::uint64_t n) {
  std::filesystem::path out = path;
  out += "." + std::to_string(n);
  return out;
}

}  // namespace

void StderrLineSink::log(const spdlog::details::log_msg& msg) {
  const std::string line = line_of(msg);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void StderrLineSink::flush() { (void)std::fflush(stderr); }

RotatingLogFileSink::RotatingLogFileSink(std::filesystem::path path, std::uint64_t max_bytes, std::uint64_t keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {
  std::error_code ec;
  const auto existing = std::filesystem::file_size(path_, ec);
  // A file that cannot be measured, such as one that does not exist yet, counts as empty. An
  // existing file's length counts towards the limit, so a full one is rotated before the first new
  // line.
  size_ = ec ? 0 : static_cast<std::uint64_t>(existing);
  file_ = platform::AppendFile::open(path_);
}

void RotatingLogFileSink::log(const spdlog::details::log_msg& msg) { append_line(line_of(msg)); }

void RotatingLogFileSink::append_line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!file_) return;
  // The test comes before the write, so a line is never split and a file may pass the limit by its
  // last line: with a limit of 100 and 90 counted, a 20-byte line makes 110, and the next line
  // rotates.
  if (size_ >= max_bytes_) {
    if (rotated_elsewhere()) reopen();
    // reopen may have replaced both file_ and size_, so both are tested again; the newer file is
    // rotated only if it is full itself.
    if (file_ && size_ >= max_bytes_) rotate();
    if (!file_) return;
  }
  if (file_->write_all(line)) size_ += line.size();
}

bool RotatingLogFileSink::is_open() const {
  std::lock_guard lock(mu_);
  return file_ != nullptr;
}

std::uint64_t RotatingLogFileSink::counted_size() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool RotatingLogFileSink::rotated_elsewhere() const {
  const auto mine = file_->identity();
  if (!mine) return false;  // cannot tell: rotate as usual
  const auto named = platform::file_identity(path_);
  // A path that names nothing counts as rotated too, which leads to a reopen.
  return !named || *named != *mine;
}

void RotatingLogFileSink::reopen() {
  file_ = platform::AppendFile::open(path_);
  size_ = file_ ? file_->size().value_or(0) : 0;
}

void RotatingLogFileSink::rotate() {
  // Closed before the renames, because some platforms can refuse to rename an open file.
  file_.reset();
  // Goes from the oldest file down so that each target is free before it is filled. With keep_ at
  // 3: .2 becomes .3, .1 becomes .2, then the live file becomes .1; the former .3 is removed.
  for (std::uint64_t n = keep_; n >= 1; --n) {
    const std::filesystem::path source = n == 1 ? path_ : numbered(path_, n - 1);
    const std::filesystem::path target = numbered(path_, n);
    std::error_code ec;
    if (!std::filesystem::exists(source, ec)) continue;
    std::filesystem::remove(target, ec);
    std::filesystem::rename(source, target, ec);
  }
  // Opened without truncation: another process may already have started the fresh file and
  // written to it, and its lines must stay. Normally the path is new and empty here.
  reopen();
}

}  // namespace drovara::config
