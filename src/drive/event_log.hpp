#pragma once
// EventLog: the controller's short history of event lines ("HH:MM:SS message", local time),
// shared between the state, the journal's event sink and every reader. It has its own lock, so
// readers and the journal need not take the state lock; lock order: state lock, then this one.
// Each pushed line also goes to the log file. The loop defers its cycle's file writes until it
// has released the state lock (FileLineDeferral): the lines are in memory at once, so a status
// built at the end of the cycle shows them, while the file is written with no lock held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

  // Appends the line and queues its message for the log file, then writes the queue unless the
  // calling thread defers its file lines. Lines reach the file in the order they were pushed.
  void push(std::string_view message);
  // Writes the queued messages to the log file (INFO under kLogTarget), oldest first.
  void write_file_lines();

 private:
  friend class FileLineDeferral;

  platform::Clock* clock_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::uint64_t appended_ = 0;
  std::vector<std::string> unwritten_;  // pushed, not yet in the log file, oldest first
  std::thread::id deferring_;           // the thread whose lines wait; none when default
  // Held while the queue is written, so two writers cannot interleave their lines. Taken before
  // mu_, never while holding it.
  std::mutex file_mu_;
};

// While it lives, the lines the constructing thread pushes stay queued for the file; its end
// writes them (and any queued before). Declared before the state lock's guard, it ends after
// the lock is released. One deferring thread at a time: the loop's.
class FileLineDeferral {
 public:
  explicit FileLineDeferral(const std::shared_ptr<EventLog>& log);
  ~FileLineDeferral();
  FileLineDeferral(const FileLineDeferral&) = delete;
  FileLineDeferral& operator=(const FileLineDeferral&) = delete;

 private:
  std::shared_ptr<EventLog> log_;
};

namespace autopilot {

inline constexpr std::string_view kLogTarget = "drovara_drive::autopilot";

// Appends the event and logs the message at INFO under kLogTarget (EventLog::push). Any thread,
// with or without the state lock.
void push_event(EventLog& log, std::string_view message);
void push_event(const std::shared_ptr<EventLog>& log, std::string_view message);

}  // namespace autopilot
}  // namespace drovara::drive
