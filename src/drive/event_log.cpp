#include "drive/event_log.hpp"

#include <fmt/format.h>

#include "config/logging.hpp"
#include "platform/local_time.hpp"

namespace drovara::drive {

EventLog::EventLog(platform::Clock& clock, std::size_t capacity) : clock_(&clock), capacity_(capacity) {}

void EventLog::append(std::string_view message) {
  const platform::TimeOfDay tod = platform::local_time_of_day(clock_->wall_now());
  std::string line = fmt::format("{:02}:{:02}:{:02} {}", tod.hour, tod.minute, tod.second, message);
  std::lock_guard lock(mu_);
  if (capacity_ == 0) return;
  while (lines_.size() >= capacity_) lines_.pop_front();
  lines_.push_back(std::move(line));
  ++appended_;
}

std::vector<std::string> EventLog::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> EventLog::newest(std::size_t n) const {
  std::lock_guard lock(mu_);
  const std::size_t take = n < lines_.size() ? n : lines_.size();
  return {lines_.end() - static_cast<std::ptrdiff_t>(take), lines_.end()};
}

std::size_t EventLog::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::uint64_t EventLog::appended() const {
  std::lock_guard lock(mu_);
  return appended_;
}

namespace autopilot {

void push_event(EventLog& log, std::string_view message) {
  log.append(message);
  // Logged after the log's lock is released; the logger filters by level itself.
  config::log_info(kLogTarget, message);
}

void push_event(const std::shared_ptr<EventLog>& log, std::string_view message) {
  if (log) push_event(*log, message);
}

}  // namespace autopilot
}  // namespace drovara::drive
