#pragma once
// Connections that never prove the RPC key, held open against a loopback port and reopened as
// soon as the server drops one: a third say a whole hello and then nothing, a third half a hello,
// a third nothing at all. The flood any local process can make, bounded in count and in time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace drovara::testing {

// The flood the tests hold against a host: the 1,024 connections of the figure; under Wine,
// whose wait on many sockets goes through its server and is far slower than either system's
// own, a quarter of that, so that the test measures the host rather than the emulation.
#ifdef _WIN32
inline constexpr std::size_t kTestFloodConnections = 256;
#else
inline constexpr std::size_t kTestFloodConnections = 1024;
#endif

class KeylessFlood {
 public:
  // Four threads share `held` connections; each ends by itself after `limit`.
  KeylessFlood(std::uint16_t port, std::size_t held, std::chrono::seconds limit);
  ~KeylessFlood();  // stop()
  KeylessFlood(const KeylessFlood&) = delete;
  KeylessFlood& operator=(const KeylessFlood&) = delete;

  // Connections opened so far, those the server has dropped, and how many are open now.
  std::uint64_t opened() const { return opened_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  std::size_t held() const { return held_.load(); }
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> held_{0};
  std::vector<std::thread> threads_;
};

}  // namespace drovara::testing
