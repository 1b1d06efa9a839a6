#pragma once
// Connections that say nothing, held open against a loopback port and reopened as fast as they
// go: the flood a listener must not let keep its real clients out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace drovara::testing {

class SilentFlood {
 public:
  // Four threads, each holding `held / 4` connections: every new one closes its oldest.
  SilentFlood(std::uint16_t port, std::size_t held);
  ~SilentFlood();  // stop()
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // Connections opened so far, and how many are held open now (it reaches `held` once).
  std::uint64_t opened() const { return opened_.load(); }
  std::size_t held() const { return held_.load(); }
  // Ends the threads. A connect still waiting on a full queue ends when the listener goes, so
  // stop the server first to end at once.
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::size_t> held_{0};
  std::vector<std::thread> threads_;
};

}  // namespace drovara::testing
