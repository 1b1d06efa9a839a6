/*
 * Keeps a bounded history of time-stamped lines in memory and, beside it, a queue of bare messages
 * bound for the log file. A push fills both, then drains the queue unless the calling thread is
 * the one marked as deferring. mu_ guards the history, queue and mark; file_mu_ spans a whole
 * drain.
 */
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
  // At capacity 0 the loop below would call pop_front on an empty deque, since 0 >= 0 holds.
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
  // Asking for 8 of 5 lines takes 5, so the start iterator cannot fall before begin().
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

void EventLog::push(std::string_view message) {
  append(message);
  {
    std::lock_guard lock(mu_);
    unwritten_.emplace_back(message);
    // Only the marked thread returns here; a push from another thread drains the whole queue,
    // deferred messages included.
    if (deferring_ == std::this_thread::get_id()) return;
  }
  write_file_lines();
}

void EventLog::write_file_lines() {
  std::lock_guard file_lock(file_mu_);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the queue in one short step, so pushes can go on while the file is written.
    lines.swap(unwritten_);
  }
  // Logged after the log's lock is released; the logger filters by level itself.
  for (const std::string& message : lines) config::log_info(autopilot::kLogTarget, message);
}

FileLineDeferral::FileLineDeferral(const std::shared_ptr<EventLog>& log) : log_(log) {
  if (!log_) return;
  std::lock_guard lock(log_->mu_);
  log_->deferring_ = std::this_thread::get_id();
}

FileLineDeferral::~FileLineDeferral() {
  if (!log_) return;
  {
    std::lock_guard lock(log_->mu_);
    // The mark is cleared before the drain, and mu_ released, because write_file_lines locks it
    // again.
    log_->deferring_ = std::thread::id{};
  }
  try {
    log_->write_file_lines();
  } catch (...) {
    // A line that cannot be logged is still in the event log; the loop must not end for it.
  }
}

namespace autopilot {

void push_event(EventLog& log, std::string_view message) { log.push(message); }

void push_event(const std::shared_ptr<EventLog>& log, std::string_view message) {
  if (log) push_event(*log, message);
}

}  // namespace autopilot
}  // namespace drovara::drive
