#pragma once
// Collects the records logged while it lives, whether or not the file logger is installed.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/logging.hpp"

namespace drovara::testing {

class LogCapture {
 public:
  struct Record {
    config::LogLevel level;
    std::string target;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  // The messages of one level, in logging order.
  std::vector<std::string> messages(config::LogLevel level) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::uint64_t id_ = 0;
};

}  // namespace drovara::testing
