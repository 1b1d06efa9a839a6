// The loop thread "ets2-autopilot": waits one period, then runs one cycle under the state lock and
// serves the file work the cycle's step asked for, and writes its event lines to the log file,
// with the lock released.
// A failure that unwinds out of any cycle ends the loop after giving the controls back.

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string_view>

#include "config/logging.hpp"
#include "drive/assistance_status.hpp"
#include "drive/local_autopilot.hpp"
#include "drive/shared_status.hpp"
#include "drive/step_start.hpp"
#include "platform/thread_cpu_time.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_priority.hpp"

namespace drovara::drive {
namespace {

constexpr const char* kCrashMessage = "autopilot loop crashed - control released";
// A late cycle that had the processor for less than this share of its wall time was mostly kept
// waiting rather than working.
constexpr double kWorkingShare = 0.5;

// The stall's lines: what the controller does about it, then the late cycle's wall time against
// the loop thread's processor time since its last completed cycle, which tells a loop that a busy
// machine kept off the processor (starved) from one busy with its own work.
void log_stall(const AutopilotShared& sh, double gap_s, std::string_view action) {
  config::log_warn(autopilot::kLogTarget, "autopilot loop stalled for {:.1f} s; {}", gap_s, action);
  const auto clock = sh.loop_cpu_clock.load();
  const std::optional<double> cpu_now = clock ? clock->seconds() : std::nullopt;
  if (!cpu_now) {
    config::log_warn(autopilot::kLogTarget,
                     "the late cycle took {:.2f} s of wall time; the loop thread's processor time is unknown", gap_s);
    return;
  }
  const double cpu = std::max(0.0, *cpu_now - sh.loop_progress_cpu_s.load());
  config::log_warn(autopilot::kLogTarget,
                   "the late cycle took {:.2f} s of wall time and {:.3f} s of the loop thread's processor time: {}", gap_s,
                   cpu,
                   cpu < kWorkingShare * gap_s
                       ? "it was kept waiting (other programs held the processor, a call it made blocked, or the process "
                         "was stopped)"
                       : "it was working for most of it");
}

// A seqlock timeout passes only while driving on controls published less than 0.25 s ago:
// the game keeps the controls it was last given for this one cycle.
bool read_error_passes(const AutopilotState& s, const shm::ShmError& error, double t) {
  if (error.kind != shm::ShmErrorKind::SeqlockTimeout || !s.engagement.engaged || !s.step.outputs.last_output_at) return false;
  const double age = t - *s.step.outputs.last_output_at;
  return age >= 0 && age < 0.25;
}

// One look for the game a cycle while none is attached: a look reads the headers of the sections
// and checks that their names still name them, and asks whether a game that wrote one still runs.
// None while a game is attached; else why not: no game (kind Unavailable), or what keeps the
// game's section from being used (refused, another layout, both games), which the driver must
// read rather than wait for a game that is already there.
std::optional<shm::ShmError> not_attached(AutopilotState& s, double t) {
  if (!s.link->is_connected()) {
    auto connected = s.link->connect(false, std::nullopt);
    if (!s.link->is_connected()) {
      s.game_looked_for_at = t;
      if (!connected) return connected.error();
      return shm::ShmError{shm::ShmErrorKind::Unavailable, std::string(shm::msg::kPluginNotActive)};
    }
  }
  s.game_looked_for_at.reset();
  return std::nullopt;
}

// The wait before the next cycle: one period, or while no game is attached the longest period
// the loop has (kNoGamePeriodHz), so a controller waiting for the game wakes 5 times a second
// instead of up to 50. A stop, or an operation that needs a cycle now (wake_loop), ends either
// wait at once; only the no-game wait ends on the latter, so a running drive keeps its pace.
void wait_for_next_cycle(AutopilotShared& sh, std::unique_lock<std::mutex>& wait_lock, double loop_hz, bool no_game) {
  platform::Clock& clock = sh.loop_clock.clock();
  const auto period = AutopilotWorker::period(no_game ? kNoGamePeriodHz : loop_hz);
  clock.wait_until(wait_lock, sh.wake, clock.steady_now() + period, [&sh, no_game] {
    return sh.stop_requested.load() || (no_game && sh.wake_requested.load());
  });
  sh.wake_requested.store(false);
}

void fail_cycle(AutopilotState& s, std::string text, std::atomic<bool>& engaged_flag, double t) {
  s.last_error = std::move(text);
  s.stop_with("error", engaged_flag, t);
}

void handle_crash(AutopilotShared& sh, const std::string& message, double t) {
  config::log_error(autopilot::kLogTarget, "autopilot loop panicked: {}; releasing control", message);
  const FileLineDeferral deferral(sh.event_log);  // ends after the lock: the line is written then
  std::lock_guard lock(sh.state_mu);
  AutopilotState& s = sh.state;
  if (s.engagement.engaged) s.engagement.auto_disengage_alert_until = t + kAutoDisengageAlertS;
  if (s.journal_owns_controls() || s.game_input.retarder_owned) s.restore_toggles(t);
  s.engagement.engaged = false;
  sh.engaged.store(false);
  s.stop_wheel();
  s.braking.independent_braking_active = false;
  s.game_input.held_inputs.clear();
  s.decisions.speed_source = "off";
  s.engagement.red_rearm_required = true;
  s.state_id = "error";
  s.last_error = kCrashMessage;
  s.engagement.suspended_since.reset();
  s.engagement.suspension_released_control = false;
  for (auto& entry : s.game_input.journal.observed) entry.second.reset();
  if (!s.game_input.journal.pending.empty()) {
    s.game_input.journal.cleanup_state = "unconfirmed";
    for (auto& entry : s.game_input.journal.pending) entry.second.state = "unconfirmed";
  }
  s.game_input.cleanup_holds_control = false;
  s.link->release_control();
  autopilot::push_event(s.event_log, kCrashMessage);
}

// A stopping loop still writes what its cycles asked for: the replies are handed in (a tuning
// write completes, which may ask for the write again with a newer record) and what is then asked
// is served, until nothing is left or after a few rounds. The last round's replies are dropped
// only when a round limit ends it.
void serve_what_is_left(AutopilotShared& sh, autopilot::StepFileReplies replies) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    autopilot::StepFileWork work;
    {
      const FileLineDeferral deferral(sh.event_log);
      std::lock_guard lock(sh.state_mu);
      autopilot::hand_in_replies(sh.state, std::move(replies));
      work = autopilot::take_file_work(sh.state);
    }
    // A rig read and a poll are only looks: a stopping loop has no cycle left to take them in.
    work.rig_read.reset();
    work.tuning_poll.reset();
    if (!work.tuning_write && !work.self_improve_files && !work.journal_save &&
        !work.config_save) {
      return;
    }
    replies = autopilot::serve_file_work(work);
  }
}

// At the loop thread's start. The game beside it keeps every core busy: the loop, whose few
// milliseconds a period must come on time, asks to run ahead of ordinary threads (the threads it
// starts stay ordinary). Its processor clock goes where the stall's log reads it.
std::shared_ptr<const platform::ThreadCpuClock> start_loop_thread(AutopilotShared& sh) {
  const platform::ThreadPriorityGrant priority = platform::raise_current_thread_priority();
  config::log_info(autopilot::kLogTarget, "autopilot loop thread runs at {}", priority.description);
  auto cpu_clock = std::make_shared<const platform::ThreadCpuClock>(platform::ThreadCpuClock::of_current_thread());
  sh.loop_progress_cpu_s.store(cpu_clock->seconds().value_or(0));
  sh.loop_cpu_clock.store(cpu_clock);
  return cpu_clock;
}

}  // namespace

double AutopilotWorker::period_s(double loop_hz) {
  if (std::isnan(loop_hz)) loop_hz = 5.0;
  return 1.0 / std::min(std::max(loop_hz, 5.0), 50.0);
}

platform::Clock::Duration AutopilotWorker::period(double loop_hz) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(period_s(loop_hz)));
}

bool AutopilotWorker::release_after_stall(AutopilotShared& sh, double gap_s, double t) {
  AutopilotState& s = sh.state;
  if (sh.stall_released_unlocked.exchange(false)) {
    // The watcher let go and said it while this lock was held; the state follows without a
    // second announcement (the state id is already the one said).
    s.engagement.stopping_before_release_until.reset();
    s.state_id = "loop_stalled";
    s.release_with_state("loop_stalled", sh.engaged, t);
    return true;
  }
  if (s.engagement.stopping_before_release_until) {
    // The stop after an earlier stall runs; a loop stuck again past its bound lets go all the same.
    if (t <= *s.engagement.stopping_before_release_until) return true;
    s.engagement.stopping_before_release_until.reset();
    s.release_with_state("loop_stalled", sh.engaged, t);
    return true;
  }
  if (!(gap_s > kLoopStallAfterS)) return false;
  if (!s.engagement.engaged && !s.braking.independent_braking_active && !s.game_input.cleanup_holds_control && !s.link->has_control()) return false;
  if (sh.stall_said.exchange(true)) {
    // The watcher found this cycle holding the lock and has said the stall: follow quietly.
    s.state_id = "loop_stalled";
    s.release_with_state("loop_stalled", sh.engaged, t);
    return true;
  }
  if (s.tick_state.last_frame && s.owes_a_stop(*s.tick_state.last_frame)) {
    // Let go now and the truck coasts into what it was stopping for: the next cycles brake it to
    // a standstill first (stop_before_release).
    log_stall(sh, gap_s, "stopping the truck, then releasing control");
    s.engagement.stopping_before_release_until = t + kStopBeforeReleaseS;
    return true;
  }
  log_stall(sh, gap_s, "releasing control");
  s.release_with_state("loop_stalled", sh.engaged, t);
  return true;
}

void AutopilotWorker::stop_before_release(AutopilotShared& sh, double t) {
  AutopilotState& s = sh.state;
  s.link->note_alive();
  auto frame = s.read_frame();
  const bool gone = !frame && frame.error().kind != shm::ShmErrorKind::SeqlockTimeout;
  if (!gone && t <= *s.engagement.stopping_before_release_until && !(frame && s.brake_to_standstill(*frame))) return;
  s.engagement.stopping_before_release_until.reset();
  s.release_with_state("loop_stalled", sh.engaged, t);
}

void AutopilotWorker::release_stall_without_lock(AutopilotShared& sh, double gap_s) {
  // The link is set once before any thread starts and is safe to call from any thread; its own
  // lock is never held for long, and never after the state lock here.
  const std::shared_ptr<shm::GameLink>& link = sh.state.link;
  if (sh.stall_released_unlocked.load() || (!sh.engaged.load() && !link->has_control())) return;
  if (sh.stall_said.exchange(true)) return;  // the loop itself is saying it, under the lock
  sh.stall_released_unlocked.store(true);
  log_stall(sh, gap_s, "releasing control");
  sh.engaged.store(false);
  link->release_control();
  AssistanceInputs said;
  said.state_id = "loop_stalled";
  said.red_rearm_required = true;
  const AssistanceStatus shown = assistance_status(said);
  // Published before the event too: a reader who sees the event never finds the old status,
  // which would send it to wait for the lock.
  publish_stalled_status(sh, shown);
  autopilot::push_event(sh.event_log, shown.message);
  publish_stalled_status(sh, shown);
}

void AutopilotWorker::watch_loop(std::shared_ptr<AutopilotShared> shared) {
  platform::set_current_thread_name(kStallWatchThreadName);
  AutopilotShared& sh = *shared;
  // Real time between the looks, whatever clock the loop runs on: the stall is measured in loop
  // time, so a test on a virtual clock decides when one happens.
  platform::Clock& real = platform::system_clock();
  const auto ended = [&sh] { return sh.stop_requested.load() || !sh.loop_running.load(); };
  try {
    std::unique_lock wait_lock(sh.wait_mu);
    for (;;) {
      real.wait_until(wait_lock, sh.wake, real.steady_now() + kStallWatchInterval, ended);
      if (ended()) return;
      wait_lock.unlock();
      const double gap = sh.now() - sh.loop_progress_at.load();
      if (gap > kLoopStallAfterS) {
        // A thread blocked with the state lock held (the loop's own cycle, or an operation the
        // loop waits behind) must not hold up the release: it goes without the lock.
        std::unique_lock state_lock(sh.state_mu, std::try_to_lock);
        if (state_lock.owns_lock()) {
          release_after_stall(sh, gap, sh.now());
        } else {
          release_stall_without_lock(sh, gap);
        }
      }
      wait_lock.lock();
    }
  } catch (const std::exception& e) {
    config::log_error(autopilot::kLogTarget, "autopilot stall watcher failed: {}", e.what());
  } catch (...) {
    config::log_error(autopilot::kLogTarget, "autopilot stall watcher failed");
  }
}

void AutopilotWorker::cycle(AutopilotShared& sh, double t) {
  AutopilotState& s = sh.state;
  // The liveness signal: while it keeps coming, the link's keepalive may refresh the heartbeat;
  // a hung loop stops it and the plug-in neutralises the controls.
  s.link->note_alive();
  s.tick_state.tick_time = t;
  s.per_tick_housekeeping(t);
  if (s.tick_state.incidents && s.tick_state.incidents->marked() && t - s.tick_state.incidents->marked_at() >= kIncidentFlushAfterS) {
    s.tick_state.incidents->flush_incident();
  }
  if (auto missing = not_attached(s, t)) {
    if (missing->kind == shm::ShmErrorKind::Unavailable) {
      s.stop_with("disconnected", sh.engaged, t);
    } else {
      fail_cycle(s, shm::display_error(*missing), sh.engaged, t);
    }
    return;
  }
  // The watcher gave this cycle up while it was held up: it drives nothing more.
  if (sh.stall_released_unlocked.load()) return;
  auto read = s.read_frame_into(s.tick_state.cycle_frame);
  if (read) {
    if (auto ticked = s.tick(s.tick_state.cycle_frame, t, sh.engaged); !ticked) fail_cycle(s, ticked.error().message, sh.engaged, t);
    return;
  }
  if (read_error_passes(s, read.error(), t)) return;
  fail_cycle(s, shm::display_error(read.error()), sh.engaged, t);
}

void AutopilotWorker::run_loop(std::shared_ptr<AutopilotShared> shared) {
  platform::set_current_thread_name(kLoopThreadName);
  AutopilotShared& sh = *shared;
  double t = sh.now();
  sh.loop_progress_at.store(t);
  std::optional<double> last_done;  // loop time at which the last cycle completed
  // The file work the last step asked for, served between the cycles with the state lock
  // released, so no file access holds up the operations and the status.
  autopilot::StepFileReplies replies;
  std::string crash;
  try {
    const auto cpu_clock = start_loop_thread(sh);
    for (;;) {
      double loop_hz = 0;
      bool no_game = false;
      {
        StateReadLock lock(sh.state_mu);  // a look: the status published by the last cycle stays current
        loop_hz = sh.state.settings.loop_hz;
        no_game = sh.state.game_looked_for_at.has_value();
      }
      {
        std::unique_lock wait_lock(sh.wait_mu);
        if (sh.stop_requested.load()) break;
        wait_for_next_cycle(sh, wait_lock, loop_hz, no_game);
        if (sh.stop_requested.load()) break;
      }
      t = sh.now();
      autopilot::StepFileWork work;
      std::shared_ptr<SharedStatus> status;
      {
        // The cycle's event lines are in the event log at once (the status built below shows
        // them) and reach the log file when this ends, after the lock is released.
        const FileLineDeferral deferral(sh.event_log);
        std::lock_guard lock(sh.state_mu);
        autopilot::hand_in_replies(sh.state, std::move(replies));
        // Measured with the lock held, so an operation that kept the lock counts as well; and
        // once more at the end, for a cycle that itself was held up.
        const auto gap_to = [&](double now) { return last_done ? now - *last_done : 0.0; };
        const double locked_at = sh.now();
        const bool released = release_after_stall(sh, gap_to(locked_at), locked_at);
        if (sh.state.engagement.stopping_before_release_until) {
          stop_before_release(sh, t);
        } else {
          cycle(sh, t);
        }
        const double done = sh.now();
        if (!released) release_after_stall(sh, gap_to(done), done);
        if (!(gap_to(done) > kLoopStallAfterS)) sh.stall_said.store(false);
        last_done = done;
        work = autopilot::take_file_work(sh.state);
        status = status_for_readers(sh, done);
      }
      publish_status(sh, std::move(status));
      replies = autopilot::serve_file_work(work);
      sh.loop_progress_cpu_s.store(cpu_clock->seconds().value_or(0));
      sh.loop_progress_at.store(sh.now());
      sh.cycles.fetch_add(1);
    }
  } catch (const std::exception& e) {
    crash = e.what();
    if (crash.empty()) crash = "unknown panic payload";
  } catch (...) {
    crash = "unknown panic payload";
  }
  if (!crash.empty()) {
    try {
      handle_crash(sh, crash, t);
    } catch (...) {
      // Nothing may leave the thread; the controls were given back as far as it got.
    }
    sh.cycles.fetch_add(1);
  }
  try {
    serve_what_is_left(sh, std::move(replies));
  } catch (...) {
    // As above: the files keep what was written so far.
  }
  sh.loop_running.store(false);
  {
    std::lock_guard lock(sh.wait_mu);  // the watcher cannot miss the wake-up between its check and wait
  }
  sh.wake.notify_all();
}

}  // namespace drovara::drive
