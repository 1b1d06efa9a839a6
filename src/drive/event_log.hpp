#pragma once
// EventLog: the controller's short history of event lines ("HH:MM:SS message", local time),
// shared between the state, the journal's event sink and every reader. It has its own lock, so
// readers and the journal need not take the state lock; lock order: state lock, then this one.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace drovara::drive {

class EventLog {
 public:
  static constexpr std::size_t kCapacity = 60;

  // `clock` gives the wall time of each line and must outlive the log.
  explicit EventLog(platform::Clock& clock, std::size_t capacity = kCapacity);

  // Appends "HH:MM:SS message", dropping the oldest line when full.
  void append(std::string_view message);
  // All lines, oldest first.
  std::vector<std::string> lines() const;
  // The newest min(n, size) lines, oldest first.
  std::vector<std::string> newest(std::size_t n) const;
  std::size_t size() const;
  // Lines appended since construction, dropped ones included: a reader can tell the log changed.
  std::uint64_t appended() const;

 private:
  platform::Clock* clock_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::uint64_t appended_ = 0;
};

namespace autopilot {

inline constexpr std::string_view kLogTarget = "drovara_drive::autopilot";

// Appends the event and logs the message at INFO under kLogTarget. Any thread, with or without
// the state lock.
void push_event(EventLog& log, std::string_view message);
void push_event(const std::shared_ptr<EventLog>& log, std::string_view message);

}  // namespace autopilot
}  // namespace drovara::drive
