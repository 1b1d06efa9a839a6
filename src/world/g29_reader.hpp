#pragma once
// The G29 wheel reader: a thread, "Drovara-G29", keeps the wheel open, reads its steering axis
// every 20 ms (every 250 ms while it has no value), and publishes the latest value with its time
// and status in G29Input. The controller starts it, takes the value when it is at most 0.15 s
// old, and stops it. A failed open is retried at most every 5 s; the thread never ends on an
// error. At most one reader thread in the process works with the wheel at a time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/wheel_backend.hpp"

namespace drovara::world::g29 {

inline constexpr const char* kReaderThreadName = "Drovara-G29";

enum class G29Status : std::uint8_t { no_value = 0, valid = 1, never_published = 2 };

// Shared by the reader thread and the controller; freed with its last holder.
struct G29Input {
  std::condition_variable wake;  // ends the reader's wait early (stop)
  std::mutex state_lock;         // guards the five fields below
  platform::Clock::SteadyTime updated_at{};
  G29Status status = G29Status::never_published;
  double steering = 0;                    // in [-1, 1], meaningful with status valid
  std::optional<std::string> last_error;  // the last open or read error; cleared by a valid read
  bool connected = false;                 // status == valid
  std::atomic<bool> stop{false};          // set by the controller to end the thread
  std::atomic<bool> running{true};        // true from creation until the thread ends
  std::mutex wake_lock;                   // the mutex of `wake`; never held with state_lock
};

// The controller's handle: the shared block and, behind its own lock, the reader thread. Dropping
// it stops and joins the thread.
class G29Reader {
 public:
  G29Reader(std::shared_ptr<G29Input> input, platform::Clock& clock);
  G29Reader(const G29Reader&) = delete;
  G29Reader& operator=(const G29Reader&) = delete;
  ~G29Reader();

  const std::shared_ptr<G29Input>& input() const { return input_; }
  platform::Clock& clock() const { return clock_; }

 private:
  friend std::unique_ptr<G29Reader> start_reader(std::unique_ptr<platform::WheelBackend>, platform::Clock&);
  friend void stop_reader(G29Reader& reader);

  std::shared_ptr<G29Input> input_;
  platform::Clock& clock_;
  std::mutex join_lock_;
  std::optional<std::thread> thread_;  // absent when it could not be made or was joined
};

// Starts the reader on the platform's wheel and the system clock.
std::unique_ptr<G29Reader> start_reader();
// Starts the reader on `backend`, which the reader thread then owns, and `clock`, which must
// outlive the reader. When no thread can be made the block says stop, not running, and the
// handle has no thread.
std::unique_ptr<G29Reader> start_reader(std::unique_ptr<platform::WheelBackend> backend, platform::Clock& clock);

// The axis when the block holds a valid value published at most 0.15 s before `now`; none when
// the reader was stopped or has not published yet.
std::optional<double> fresh_axis(G29Input& input, platform::Clock::SteadyTime now);
std::optional<double> fresh_axis(const G29Reader& reader);

// Sets stop, clears running, wakes the thread and joins it. Returns within one wait of the
// thread, plus one bounded read.
void stop_reader(G29Reader& reader);

}  // namespace drovara::world::g29
