/*
 * Registers an observer for the object's lifetime that appends each record under the same mutex
 * the readers and clear() take.
 */
#include "support/log_capture.hpp"

namespace drovara::testing {

LogCapture::LogCapture() {
  id_ = config::add_log_observer([this](config::LogLevel level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(target), std::string(message)});
  });
}

LogCapture::~LogCapture() { config::remove_log_observer(id_); }

// Returns a copy made under the lock, so later logging or clear() does not change what the caller
// holds.
std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> LogCapture::messages(config::LogLevel level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Record& r : records_) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace drovara::testing
