/*
 * Feeds a wheel's steering axis from a background thread to its users through a shared G29Input.
 * The thread takes the process-wide lock, then repeats open, read, publish and wait until it is
 * told to stop. Users call fresh_axis, which copies the value under state_lock and refuses an old
 * one. Stopping needs two wake-ups, since the thread may be waiting either for its next pass or
 * for the process lock.
 */
#include "world/g29_reader.hpp"

#include <exception>
#include <system_error>

#include "config/logging.hpp"
#include "platform/thread_name.hpp"

namespace drovara::world::g29 {
namespace {

using namespace std::chrono_literals;

constexpr const char* kG29LogTarget = "drovara_world::g29";
constexpr auto kG29FreshFor = 150ms;
constexpr auto kG29ValueCadence = 20ms;
constexpr auto kG29IdleCadence = 250ms;
constexpr auto kG29ReopenEvery = 5s;
// Bounds one read, so a stop waits for at most this beyond the thread's wait.
constexpr auto kG29ReadTimeout = 10ms;

// The process-wide reader lock: one reader thread works with the wheel at a time. A later reader
// waits for it, but gives up the moment it is told to stop, so its stop never hangs behind a
// reader that still runs.
class G29ProcessLock {
 public:
  bool acquire(const G29Input& input) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || input.stop.load(); });
    // Still busy means that the wait ended because of the stop. If the lock is free, a stopped
    // reader takes it and its poll loop ends at once.
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
  // Wakes waiting readers so that a stopped one sees its stop.
  void poke() {
    { std::lock_guard lock(mu_); }
    // The stop flag is set without mu_. Passing through the mutex first means a waiter that has
    // just tested the flag is asleep by now and gets this notification.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

G29ProcessLock& g29_process_lock() {
  static G29ProcessLock lock;
  return lock;
}

void publish_g29_pass(G29Input& input, platform::Clock::SteadyTime now, const std::optional<double>& value,
                      const std::optional<std::string>& error) {
  std::lock_guard lock(input.state_lock);
  // The time moves on even without a value; the status, not the time, then keeps the old steering
  // value from being used.
  input.updated_at = now;
  input.status = value ? G29Status::valid : G29Status::no_value;
  input.connected = value.has_value();
  if (value) input.steering = *value;
  if (error) {
    // A pass that only waits for the next open has neither value nor error and leaves the last
    // error in place.
    input.last_error = error;
  } else if (value) {
    input.last_error.reset();
  }
}

void poll_g29_wheel(G29Input& input, platform::WheelBackend& wheel, platform::Clock& clock) {
  bool open = false;
  std::optional<platform::Clock::SteadyTime> next_attempt;
  while (!input.stop.load()) {
    std::optional<double> value;
    std::optional<std::string> error;
    const auto started = clock.steady_now();
    if (!open) {
      if (!next_attempt || *next_attempt <= started) {
        // Counted from the start of the attempt. A wheel lost after a minute of reading is
        // therefore reopened on the next pass, while one that fails to open waits out the 5 s.
        next_attempt = started + kG29ReopenEvery;
        error = wheel.open();
        open = !error;
      }
    }
    if (open) {
      auto read = wheel.read_axis(kG29ReadTimeout);
      if (read.value) {
        value = read.value;
      } else {
        error = std::move(read.error);
        wheel.close();
        open = false;
      }
    }
    // Taken again because the open and the read take time; the value's age counts from here.
    const auto now = clock.steady_now();
    publish_g29_pass(input, now, value, error);
    if (input.stop.load()) break;
    std::unique_lock lock(input.wake_lock);
    // A pass every 20 ms lets several be missed before a value exceeds the 150 ms limit.
    clock.wait_until(lock, input.wake, now + (value ? kG29ValueCadence : kG29IdleCadence),
                     [&] { return input.stop.load(); });
  }
  // Also reached with the wheel closed or never opened, so a backend's close must allow that.
  wheel.close();
}

void g29_thread_main(std::shared_ptr<G29Input> input, std::unique_ptr<platform::WheelBackend> wheel,
                     platform::Clock* clock) {
  platform::set_current_thread_name(kReaderThreadName);
  auto& process_lock = g29_process_lock();
  if (process_lock.acquire(*input)) {
    // An exception leaving the thread function would terminate the process; caught here, it also
    // lets the lock be released.
    try {
      poll_g29_wheel(*input, *wheel, *clock);
    } catch (const std::exception& e) {
      config::log_warn(kG29LogTarget, "{} ended by an exception: {}", kReaderThreadName, e.what());
    } catch (...) {
      config::log_warn(kG29LogTarget, "{} ended by an unknown exception", kReaderThreadName);
    }
    // The wheel is destroyed before the lock is released, so the next reader can't open it while
    // this one still holds it.
    wheel.reset();
    process_lock.release();
  }
  input->running.store(false);
}

}  // namespace

G29Reader::G29Reader(std::shared_ptr<G29Input> input, platform::Clock& clock)
    : input_(std::move(input)), clock_(clock) {}

G29Reader::~G29Reader() { stop_reader(*this); }

std::unique_ptr<G29Reader> start_reader() { return start_reader(platform::make_wheel_backend(), platform::system_clock()); }

std::unique_ptr<G29Reader> start_reader(std::unique_ptr<platform::WheelBackend> backend, platform::Clock& clock) {
  auto reader = std::make_unique<G29Reader>(std::make_shared<G29Input>(), clock);
  try {
    // The platform's default stack for new threads (at least 2 MiB on the systems we run on).
    reader->thread_.emplace(g29_thread_main, reader->input_, std::move(backend), &clock);
  } catch (const std::system_error& e) {
    reader->input_->stop.store(true);
    reader->input_->running.store(false);
    config::log_warn(kG29LogTarget, "cannot start {}: {}", kReaderThreadName, e.what());
  }
  return reader;
}

std::optional<double> fresh_axis(G29Input& input, platform::Clock::SteadyTime now) {
  if (input.stop.load()) return std::nullopt;
  std::lock_guard lock(input.state_lock);
  if (input.status != G29Status::valid) return std::nullopt;
  // A value exactly 150 ms old still counts.
  if (now - input.updated_at > kG29FreshFor) return std::nullopt;
  return input.steering;
}

std::optional<double> fresh_axis(const G29Reader& reader) {
  return fresh_axis(*reader.input(), reader.clock().steady_now());
}

void stop_reader(G29Reader& reader) {
  G29Input& input = *reader.input_;
  {
    // Changing the flag under the wait's mutex keeps the reader from testing it and then sleeping
    // through the notification.
    std::lock_guard lock(input.wake_lock);
    input.stop.store(true);
  }
  input.running.store(false);
  input.wake.notify_all();
  g29_process_lock().poke();
  std::optional<std::thread> thread;
  {
    // Moving the thread out under the lock gives it to one caller only, so a second stop finds
    // none and joins nothing. The join itself runs without the lock.
    std::lock_guard lock(reader.join_lock_);
    thread.swap(reader.thread_);
  }
  if (thread && thread->joinable()) {
    // A thread can't join itself, so a stop made on the reader thread detaches it.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

}  // namespace drovara::world::g29
