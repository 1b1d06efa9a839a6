#pragma once
// The controller of this process: AutopilotShared holds the state behind its lock, the loop
// thread "ets2-autopilot" and the flags that start and stop it; LocalAutopilot is the cheap,
// copyable handle every user interface holds. When the last handle goes, the controller gives
// the game's controls back and joins its loop thread.
//
// Locks: the state lock guards the state; the worker lock guards only the loop thread handle;
// the wait lock guards no data and goes with the wake-up condition variable. No path holds two
// of them at once. The state lock comes before the EventLog's and the game link's own locks.
// The status cache lock comes before the state lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive/autopilot.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/event_log.hpp"
#include "drive/loop_time.hpp"
#include "drive/neighbours.hpp"
#include "platform/clock.hpp"
#include "platform/thread_cpu_time.hpp"
#include "shm/game_link.hpp"
#include "util/result.hpp"

namespace drovara::drive {

inline constexpr const char* kLoopThreadName = "ets2-autopilot";
// The plug-in's liveness window: it neutralises controls whose heartbeat is older than this.
// A loop that went longer without completing a cycle (the process was stopped, a cycle or the
// state lock was blocked) has been overruled by the plug-in, so it does not take the truck back
// by itself.
inline constexpr double kLoopStallAfterS = 2.0;
// Loop time a stop before a hand-back may take before the controls go back all the same.
inline constexpr double kStopBeforeReleaseS = 6.0;
// How often the watcher outside the loop thread looks for a stall: the stall is released at most
// this much after kLoopStallAfterS.
inline constexpr std::chrono::milliseconds kStallWatchInterval{250};
inline constexpr const char* kStallWatchThreadName = "ets2-ap-watch";
// The loop's rate while no game is attached: its slowest, one look for the game a cycle.
inline constexpr double kNoGamePeriodHz = 5.0;
// How much longer than an entry's give-up time a stopping controller waits for the clean-up.
inline constexpr double kSettleMarginS = 1.0;

struct SharedStatus;

// The state lock. It counts its releases, so a reader of the state can tell whether anyone may
// have changed it since it last looked; a holder that only read releases it with
// unlock_unchanged.
class StateMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    changes_.fetch_add(1);
    mu_.unlock();
  }
  void unlock_unchanged() { mu_.unlock(); }
  std::uint64_t changes() const { return changes_.load(); }

 private:
  std::mutex mu_;
  std::atomic<std::uint64_t> changes_{0};
};

// The state lock held for a read: releasing it leaves the change count alone.
class StateReadLock {
 public:
  explicit StateReadLock(StateMutex& mu) : mu_(mu) { mu_.lock(); }
  StateReadLock(StateMutex& mu, std::adopt_lock_t) : mu_(mu) {}
  ~StateReadLock() { mu_.unlock_unchanged(); }
  StateReadLock(const StateReadLock&) = delete;
  StateReadLock& operator=(const StateReadLock&) = delete;

 private:
  StateMutex& mu_;
};

struct AutopilotShared {
  explicit AutopilotShared(platform::Clock& clock);
  ~AutopilotShared();
  AutopilotShared(const AutopilotShared&) = delete;
  AutopilotShared& operator=(const AutopilotShared&) = delete;

  double now() const { return loop_clock.now(); }
  // Gives everything back and ends the loop thread (joined unless this is that thread). With
  // settle_cleanup_on_stop it first lets the release clean-up finish, bounded by its own rules.
  void stop();

  LoopClock loop_clock;  // start instant: origin of loop time
  std::shared_ptr<EventLog> event_log;
  // The writers of the journal file and the configuration (also held by the state), served
  // without the state lock: by the loop after each cycle and by stop() after its locked parts.
  std::shared_ptr<config::DeferredSave> journal_saves;
  std::shared_ptr<config::DeferredSave> config_saves;
  void serve_deferred_saves();
  StateMutex state_mu;  // the state lock
  AutopilotState state;
  // The newest shared status, swapped whole (never written in place). Built only when a reader
  // asks for it and finds it out of date: by that reader when the state lock is free, else by the
  // cycle holding the lock, as it ends; so at most once a cycle, and readers between two builds
  // share it. A cycle nobody asked in builds none. status_mu only makes readers that miss together
  // build it once, and is taken before the state lock.
  std::atomic<std::shared_ptr<const SharedStatus>> status_published;
  std::mutex status_mu;
  // A reader found the status out of date while the lock was held: the holding cycle builds it.
  std::atomic<bool> status_wanted{false};
  // The loop took the ask and publishes once it has written the text, after releasing the lock;
  // a reader that gets the lock meanwhile waits for that one rather than building its own.
  std::atomic<bool> status_loop_building{false};
  // Woken when a status is published; status_wait_mu holds no data.
  std::condition_variable status_published_cv;
  std::mutex status_wait_mu;
  std::atomic<std::uint64_t> status_builds{0};  // snapshots built for readers, for observers
  std::condition_variable wake;  // the loop waits on it between cycles
  std::mutex worker_mu;          // guards loop_thread and watch_thread
  std::thread loop_thread;
  // Watches the loop from outside: a loop blocked anywhere (a read from a hung network folder)
  // cannot notice its own stall.
  std::thread watch_thread;
  // Loop time at which the loop last finished a cycle and the file work after it; the loop's
  // start before its first.
  std::atomic<double> loop_progress_at{0.0};
  // The loop thread's processor clock (null until the loop has started) and its reading at the
  // last progress: a stall's log tells a loop that was kept off the processor from one that
  // was working.
  std::atomic<std::shared_ptr<const platform::ThreadCpuClock>> loop_cpu_clock;
  std::atomic<double> loop_progress_cpu_s{0.0};
  std::atomic<bool> loop_running{false};  // the loop thread has not ended yet
  // The watcher let go of a stall while the state lock was held by the blocked thread: the
  // game's controls are released and the stall is said; the state itself follows quietly the
  // next time the loop holds the lock.
  std::atomic<bool> stall_released_unlocked{false};
  // Who says a stall: the loop under the lock or the watcher without it, whichever claims it
  // first (both look at once when a frozen process runs on); cleared by the next cycle that
  // ends within the stall bound.
  std::atomic<bool> stall_said{false};
  std::atomic<bool> engaged{false};       // mirror of state.engaged, written with it
  std::atomic<bool> stop_requested{false};
  // An operation wants a cycle now: it ends the loop's wait for a game that is not attached.
  std::atomic<bool> wake_requested{false};
  std::mutex wait_mu;  // no data; used only with `wake`
  // Ends a no-game wait of the loop at once (an engage that found the game, a caller waiting to
  // see whether there is one).
  void wake_loop();
  std::atomic<std::uint64_t> cycles{0};  // finished loop cycles, for observers
  // Set at construction: stop waits for the release clean-up (a hosting program's shutdown).
  bool settle_cleanup_on_stop = false;

 private:
  // Takes the loop thread out and joins it; true when it had not ended yet.
  bool end_loop_thread();
  // Clean-up passes on fresh frames until nothing is pending, the game goes or the bound passes.
  void settle_release_cleanup();
  // Before the release at a stop: a truck still rolling toward a standing vehicle or a red light
  // it was stopping for is braked to a standstill and its parking brake set.
  void stop_truck_before_release();
};

// Runs AutopilotShared::stop when the last LocalAutopilot handle goes.
class StopGuard {
 public:
  explicit StopGuard(std::shared_ptr<AutopilotShared> shared) : shared_(std::move(shared)) {}
  ~StopGuard();
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

 private:
  std::shared_ptr<AutopilotShared> shared_;
};

class LocalAutopilot final : public Autopilot {
 public:
  struct Options {
    // Loop time, waits and the event log's wall time; null means the system clock. It must
    // outlive the controller.
    platform::Clock* clock = nullptr;
    // The game link; null builds one for the automatic game choice (an UnavailableLink when it
    // cannot be created).
    std::shared_ptr<shm::GameLink> link;
    // Empty places get stand-ins.
    DriveNeighbours neighbours;
    // stop lets the release clean-up finish before it lets go of the link: the switches the
    // autopilot changed (the game's cruise control, the indicators) are back when the program
    // ends. A hosting program wants this; a test that never moves its clock does not.
    bool settle_cleanup_on_stop = false;
  };

  // A new controller; its loop is not started. Never fails.
  static LocalAutopilot create(Options options);
  static LocalAutopilot create() { return create(Options{}); }

  // A shared handle for the user interfaces; it keeps the controller alive like any copy.
  std::shared_ptr<Autopilot> handle() const { return std::make_shared<LocalAutopilot>(*this); }

  // ---- the control interface ----
  AutopilotStatus status() override;
  bool engaged() override { return shared_->engaged.load(); }
  config::Features features() override;
  config::Settings settings() override;
  // The event lines, oldest first.
  std::vector<std::string> log() override { return shared_->event_log->lines(); }
  std::uint8_t camera() override;
  // Starts the loop thread unless one runs; joins one that ended. Idempotent.
  void start() override;
  void stop() override;
  void disconnect() override;
  util::Status engage() override;
  util::Status disengage() override;
  util::Status speed_assist() override;
  util::Status select_game(const std::optional<std::string>& game) override;
  util::Status select_vehicle_profile(const std::string& profile) override;
  util::Status adjust_set_speed(double delta_kmh) override;
  util::Status release() override;
  util::Status neutral_controls() override;
  util::Status set_feature(const std::string& name, bool on) override;
  util::Result<bool> toggle_feature(const std::string& name) override;
  util::Status mark_problem() override;
  util::Status capture_heading() override;
  util::Status toggle_camera() override;
  util::Status set_camera(std::uint8_t preset) override;
  util::Status tap(const std::string& name, double duration_s) override;
  util::Status hold(const std::string& name, bool pressed) override;
  util::Status set_controls(const AnalogControls& controls) override;
  util::Status update_settings(const util::Json& settings, std::optional<bool> autosave) override;
  util::Status report_lead(std::optional<double> distance_m, std::optional<double> lead_speed_ms) override;
  util::Result<util::Json> telemetry() override;
  util::Status save_config() override;
  util::Status client_hold(const std::string& name, bool pressed) override { return hold(name, pressed); }
  util::Status client_set_controls(const AnalogControls& controls) override { return set_controls(controls); }
  util::Result<util::Json> collision_reload_capture() override;
  util::Result<util::Json> get_tuning() override;
  util::Result<util::Json> update_tuning(const util::Json& tuning, std::optional<bool> persist) override;
  util::Result<util::Json> reset_tuning(std::optional<bool> persist) override;
  util::Result<util::Json> get_self_improve() override;
  util::Result<util::Json> set_self_improve(std::optional<bool> enabled, bool reset_history) override;
  util::Result<util::Json> get_rest_stop() override;
  util::Result<util::Json> set_rest_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                         bool snooze) override;
  util::Result<util::Json> get_fuel_stop() override;
  util::Result<util::Json> set_fuel_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                         bool snooze) override;

  AssistanceStatus assistance() const;

  // The status snapshot with its text, built anew only when the state or the event log has
  // changed since the last one, or a loop period has passed (its time-dependent members age).
  std::shared_ptr<const SharedStatus> shared_status() const;

  // Right after start: waits until the loop's first cycle has looked for the game, at most
  // `bound` of real time, so the first operation that acts on the game does not
  // race the link's attach. True when the game link is connected.
  bool wait_for_game_link(platform::Clock::Duration bound) const;

  // Runs `f` on the state with the state lock held.
  template <class F>
  auto with_state(F&& f) const {
    std::lock_guard lock(shared_->state_mu);
    return std::forward<F>(f)(shared_->state);
  }

  double now() const { return shared_->now(); }
  bool loop_running() const { return shared_->loop_running.load(); }
  std::uint64_t cycles() const { return shared_->cycles.load(); }
  const std::shared_ptr<AutopilotShared>& shared() const { return shared_; }

 private:
  LocalAutopilot(std::shared_ptr<AutopilotShared> shared, std::shared_ptr<StopGuard> guard)
      : shared_(std::move(shared)), guard_(std::move(guard)) {}

  // The feature switch of set_feature, toggle_feature and speed_assist: identification, the
  // switch, and the loop started after the state lock is released when the switch asks for it.
  util::Status switch_feature(std::string_view name, std::optional<bool> on, bool* new_value);
  util::Result<util::Json> set_service_stop(bool fuel, std::optional<bool> auto_enabled,
                                            std::optional<bool> manual_armed, bool snooze);

  std::shared_ptr<AutopilotShared> shared_;
  std::shared_ptr<StopGuard> guard_;
};

// The body of the loop thread. Holds its own reference to the block (and no StopGuard), so a
// running loop never keeps the controller alive for its users.
struct AutopilotWorker {
  static void run_loop(std::shared_ptr<AutopilotShared> shared);
  // One cycle after the wait, with the state lock held.
  static void cycle(AutopilotShared& shared, double t);
  // The loop's period for a loop_hz setting: 5 to 50 cycles a second.
  static double period_s(double loop_hz);
  static platform::Clock::Duration period(double loop_hz);
  // With the state lock held: after a gap of `gap_s` since the last completed cycle beyond
  // kLoopStallAfterS, lets go of every control under "loop_stalled" (the user engages again to
  // drive), or, for a truck rolling toward something standing it was stopping for, starts the
  // stop before that release. True when it released something or the stop runs.
  static bool release_after_stall(AutopilotShared& shared, double gap_s, double t);
  // A cycle of the stop a stall asked for, with the state lock held: brakes the rolling truck
  // and, once it stands (or the game goes, or kStopBeforeReleaseS passes), releases it as the
  // stall would have.
  static void stop_before_release(AutopilotShared& shared, double t);
  // Without the state lock, which the blocked thread holds: lets go of the game's controls,
  // clears the engaged flag, says the stall in the event log and publishes a status that says
  // it. Once a stall; nothing when nothing is driven.
  static void release_stall_without_lock(AutopilotShared& shared, double gap_s);
  // The body of the watcher thread: every kStallWatchInterval of real time, a loop that has made
  // no progress for longer than kLoopStallAfterS is released: under the state lock when it is
  // free (release_after_stall), else without it (release_stall_without_lock). Ends with the loop.
  static void watch_loop(std::shared_ptr<AutopilotShared> shared);
  // With the state lock held at the end of a cycle: the status for readers, built when one asked
  // for it during the cycle (or none has been built yet); null otherwise. Publish it once the
  // lock is released.
  static std::shared_ptr<SharedStatus> status_for_readers(AutopilotShared& shared, double t);
  static void publish_status(AutopilotShared& shared, std::shared_ptr<SharedStatus> status);
  // Without the state lock: the last published status with what a stall release changed
  // (engaged, assistance, log, commands), served until the state lock's holder lets go.
  static void publish_stalled_status(AutopilotShared& shared, const AssistanceStatus& shown);
};

// The status the stall watcher published while the blocked holder still keeps the state lock;
// null otherwise.
std::shared_ptr<const SharedStatus> stalled_status(const AutopilotShared& shared);
// Takes the state lock for a reader, or gives up once the stall watcher has said that its holder
// is blocked: null with the lock held, else the stall's status without it.
std::shared_ptr<const SharedStatus> lock_unless_stalled(AutopilotShared& shared);

// How long past its period a status that nothing has changed since is still served to a reader
// that finds the state lock held, rather than waiting for the lock.
inline constexpr double kStatusUnchangedServedS = 2.0;

}  // namespace drovara::drive
