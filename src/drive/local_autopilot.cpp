#include "drive/local_autopilot.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "config/interventions.hpp"
#include "config/deferred_save.hpp"
#include "config/logging.hpp"
#include "config/store.hpp"
#include "config/tuning_file.hpp"
#include "drive/self_improve.hpp"
#include "drive/shared_status.hpp"
#include "drive/status_limits.hpp"
#include "drive/status_snapshot.hpp"
#include "util/json.hpp"

namespace drovara::drive {

AutopilotShared::AutopilotShared(platform::Clock& clock) : loop_clock(clock) {}

AutopilotShared::~AutopilotShared() {
  // Only a stop on the loop thread itself leaves a handle behind, and that thread has let go.
  if (loop_thread.joinable()) loop_thread.detach();
  if (watch_thread.joinable()) watch_thread.detach();
}

void AutopilotShared::serve_deferred_saves() {
  if (journal_saves) journal_saves->serve();
  if (config_saves) config_saves->serve();
}

void AutopilotShared::stop() {
  // Read before the stop request: a woken loop ends at once and would no longer count as running.
  const bool loop_was_running = loop_running.load();
  stop_requested.store(true);
  wake.notify_all();
  if (settle_cleanup_on_stop) {
    bool on_loop_thread = false;
    {
      std::lock_guard lock(worker_mu);
      on_loop_thread = loop_thread.get_id() == std::this_thread::get_id();
    }
    // Only a controller whose loop was running has a clean-up under way; the passes below are
    // then the only ones.
    if (!on_loop_thread) {
      end_loop_thread();
      if (loop_was_running) {
        stop_truck_before_release();
        settle_release_cleanup();
      }
    }
  }
  {
    const double t = now();
    std::lock_guard lock(state_mu);
    state.release_all(engaged, t);
  }
  serve_deferred_saves();
  stop_requested.store(true);
  wake.notify_all();
  end_loop_thread();
  // A loop that was still ending served its own asks; an operation may have asked since.
  serve_deferred_saves();
}

void AutopilotShared::wake_loop() {
  wake_requested.store(true);
  { std::lock_guard lock(wait_mu); }  // a loop between its check and its wait cannot miss it
  wake.notify_all();
}

bool AutopilotShared::end_loop_thread() {
  std::thread thread, watcher;
  bool was_running = false;
  {
    std::lock_guard lock(worker_mu);
    thread = std::move(loop_thread);
    watcher = std::move(watch_thread);
    was_running = loop_running.load();
  }
  // The stop request is set: the watcher ends at its next look or at once.
  if (watcher.joinable()) watcher.join();
  if (!thread.joinable()) return false;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // ends by itself once its cycle sees the stop request
  } else {
    thread.join();
  }
  return was_running;
}

void AutopilotShared::stop_truck_before_release() {
  platform::Clock& clock = loop_clock.clock();
  platform::Clock::Duration period{};
  double until = 0;
  {
    std::lock_guard lock(state_mu);
    AutopilotState& s = state;
    if (!s.tick_state.last_frame || !s.owes_a_stop(*s.tick_state.last_frame)) return;
    config::log_info(autopilot::kLogTarget, "Stopping the truck before giving the controls back: {:.1f} m/s",
                     s.tick_state.last_frame->speed_ms);
    period = AutopilotWorker::period(s.settings.loop_hz);
    until = now() + kStopBeforeReleaseS;
  }
  for (;;) {
    {
      std::lock_guard lock(state_mu);
      AutopilotState& s = state;
      s.link->note_alive();
      auto frame = s.read_frame();
      if (!frame && frame.error().kind != shm::ShmErrorKind::SeqlockTimeout) return;  // the game has gone
      if (frame && s.brake_to_standstill(*frame)) return;
      if (now() > until) {
        config::log_warn(autopilot::kLogTarget, "the truck still rolls after {:.0f} s of braking; giving the controls back",
                         kStopBeforeReleaseS);
        return;
      }
    }
    clock.sleep_until(clock.steady_now() + period);
  }
}

void AutopilotShared::settle_release_cleanup() {
  platform::Clock& clock = loop_clock.clock();
  double deadline = 0;
  platform::Clock::Duration period{};
  {
    const double t = now();
    std::lock_guard lock(state_mu);
    AutopilotState& s = state;
    s.tick_state.tick_time = t;
    // Opens the clean-up of whatever the autopilot still owns, as the release below would; the
    // release would then let go of the link before any press reached the game.
    s.disengage(engaged, false, t);
    if (!s.tick_state.last_frame || s.cleanup_settled()) return;
    // Every entry ends by its own rules within the give-up time of its first evaluation; the
    // margin covers that first pass and the frames of a confirmation. A paused game stops the
    // entries' clocks, so the bound is kept here as well.
    deadline = t + kCleanupGiveUpAfterS + kSettleMarginS;
    period = AutopilotWorker::period(s.settings.loop_hz);
  }
  serve_deferred_saves();
  // One pass under the lock; false when the passes are over.
  const auto pass = [this](double t, double until) {
    std::lock_guard lock(state_mu);
    AutopilotState& s = state;
    if (t > until) {
      config::log_warn(autopilot::kLogTarget, "release clean-up still pending at shutdown; giving up");
      return false;
    }
    s.link->note_alive();  // keeps the keepalive refreshing the heartbeat between the presses
    auto frame = s.read_frame();
    if (!frame) {
      // A seqlock timeout: the next pass reads again. Otherwise the game has gone: nothing can
      // confirm a restore any more.
      return frame.error().kind == shm::ShmErrorKind::SeqlockTimeout;
    }
    return !s.settle_cleanup_pass(*frame, t);
  };
  for (;;) {
    clock.sleep_until(clock.steady_now() + period);
    const bool more = pass(now(), deadline);
    serve_deferred_saves();
    if (!more) return;
  }
}

StopGuard::~StopGuard() {
  if (shared_) shared_->stop();
}

LocalAutopilot LocalAutopilot::create(Options options) {
  platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  std::shared_ptr<shm::GameLink> link = options.link;
  if (!link) link = shm::make_game_link(std::nullopt, shm::LinkOptions{});
  const auto* unavailable = dynamic_cast<const shm::UnavailableLink*>(link.get());

  std::optional<std::string> game_text = link->selected_game();
  if (!game_text) game_text = link->live_game_id();
  std::optional<config::GameId> game;
  if (game_text) {
    if (auto parsed = config::parse_game_id(*game_text)) game = parsed.value();
  }
  const config::ProfileConfig loaded = config::load_config(game, config::VehicleProfile::truck);
  const auto journal_path = config::interventions::journal_path_for(config::config_path());

  auto shared = std::make_shared<AutopilotShared>(clock);
  shared->settle_cleanup_on_stop = options.settle_cleanup_on_stop;
  shared->event_log = std::make_shared<EventLog>(clock);
  AutopilotState& s = shared->state;
  s.event_log = shared->event_log;
  s.link = link;
  s.features = loaded.features;
  s.settings = loaded.settings;
  s.game_input.journal = config::interventions::open_journal(journal_path, autopilot::journal_event_sink(shared->event_log));
  shared->journal_saves = std::make_shared<config::DeferredSave>();
  s.game_input.journal.files = shared->journal_saves;
  shared->config_saves = std::make_shared<config::DeferredSave>();
  s.config_saves = shared->config_saves;
  if (unavailable) {
    s.state_id = "error";
    s.last_error = unavailable->message();
  }
  s.game_input.retarder_owned = s.game_input.journal.owned.contains("retarder");
  s.live_tuning = config::open_live_tuning(config::tuning_path());
  s.tuning = s.live_tuning.active;
  s.neighbours.guard_switches = guard_switches_from_env();
  s.neighbours.guard_tuning = std::make_shared<GuardTuningSlot>();
  autopilot::share_guard_tuning(*s.neighbours.guard_tuning, s.tuning);
  s.tick_state.incidents = std::make_unique<config::IncidentRecorder>();
  s.neighbours.self_improve = std::make_shared<SelfImprove>(clock);
  s.neighbours.self_improve->defer_tick_writes(true);  // the loop writes them with the state lock released

  const DriveNeighbours n = options.neighbours.with_stand_ins();
  s.neighbours.control_step = n.control_step;
  s.neighbours.traffic = n.traffic;
  s.neighbours.guard = n.guard;
  s.neighbours.guard->share_tuning(s.neighbours.guard_tuning);
  s.neighbours.speed_signs = n.speed_signs;
  s.neighbours.service_stops = n.service_stops;
  s.arrival = n.arrival;
  s.gps_drive = n.gps_drive;
  s.neighbours.wheel_readers = n.wheel_readers;
  s.reset_drive_state(false);

  auto guard = std::make_shared<StopGuard>(shared);
  {
    const double t = shared->now();
    std::lock_guard lock(shared->state_mu);
    if (game_text) s.identify_game(*game_text, shared->engaged, t);
  }
  return LocalAutopilot(std::move(shared), std::move(guard));
}

void LocalAutopilot::start() {
  std::lock_guard lock(shared_->worker_mu);
  if (shared_->loop_thread.joinable()) {
    if (shared_->loop_running.load()) return;
    shared_->loop_thread.join();
  }
  if (shared_->watch_thread.joinable()) shared_->watch_thread.join();  // ended with its loop
  shared_->stop_requested.store(false);
  shared_->loop_progress_at.store(shared_->now());  // before the watcher's first look
  shared_->loop_cpu_clock.store(nullptr);            // the ended thread's; the new one sets its own
  shared_->loop_running.store(true);
  try {
    shared_->loop_thread = std::thread(&AutopilotWorker::run_loop, shared_);
  } catch (const std::system_error&) {
    // No thread could be made; a later start tries again.
    shared_->loop_running.store(false);
    return;
  }
  try {
    shared_->watch_thread = std::thread(&AutopilotWorker::watch_loop, shared_);
  } catch (const std::system_error&) {
    // The loop runs unwatched, with its own check between cycles; a later start tries again.
  }
}

void LocalAutopilot::stop() { shared_->stop(); }

bool LocalAutopilot::wait_for_game_link(platform::Clock::Duration bound) const {
  // Real time: the bound is how long the caller may be kept waiting, whatever clock the loop
  // runs on.
  platform::Clock& clock = platform::system_clock();
  const auto deadline = clock.steady_now() + bound;
  const std::uint64_t before = cycles();
  shared_->wake_loop();  // a loop waiting out a no-game period looks now
  for (;;) {
    if (with_state([](const AutopilotState& s) { return s.link->is_connected(); })) return true;
    // A cycle that ended since the wait began has tried to connect: no game to wait for.
    if (cycles() != before || !loop_running() || clock.steady_now() >= deadline) return false;
    clock.sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

platform::Clock::Duration seconds_of(double s) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(s));
}

// With the state lock held: the snapshot of the state as it is now. `changes` is the change
// count the state will have once this holder releases the lock.
std::shared_ptr<SharedStatus> build_status(AutopilotShared& sh, double t, std::uint64_t changes,
                                           platform::Clock::SteadyTime now_steady) {
  auto built = std::make_shared<SharedStatus>();
  built->changes = changes;
  built->appended = sh.event_log->appended();
  built->json = autopilot::state_status_json(sh.state, t);
  built->until = now_steady + seconds_of(AutopilotWorker::period_s(sh.state.settings.loop_hz));
  sh.status_builds.fetch_add(1, std::memory_order_relaxed);
  return built;
}

// Swapped in whole, its text written first, and the readers waiting for it woken.
void publish(AutopilotShared& sh, std::shared_ptr<SharedStatus> status) {
  status->text = util::dump_compact(status->json);
  sh.status_published.store(std::move(status));
  { std::lock_guard lock(sh.status_wait_mu); }  // a reader between its look and its wait cannot miss it
  sh.status_published_cv.notify_all();
}

// A state lock this thread took for a read, released unchanged.
struct HeldForRead {
  StateMutex& mu;
  ~HeldForRead() { mu.unlock_unchanged(); }
};

// Built from the state as it still is: no change of the state and no event since.
bool unchanged(const AutopilotShared& sh, const SharedStatus& status) {
  return status.changes == sh.state_mu.changes() && status.appended == sh.event_log->appended();
}

bool current(const AutopilotShared& sh, const std::shared_ptr<const SharedStatus>& status,
             platform::Clock::SteadyTime now_steady) {
  if (!status) return false;
  return stalled_status(sh) == status || (unchanged(sh, *status) && now_steady < status->until);
}

// Unchanged, and not past its period by more than a busy cycle may take.
bool unchanged_and_recent(const AutopilotShared& sh, const std::shared_ptr<const SharedStatus>& status,
                          platform::Clock::SteadyTime now_steady) {
  return status && unchanged(sh, *status) && now_steady < status->until + seconds_of(kStatusUnchangedServedS);
}

}  // namespace

std::shared_ptr<const SharedStatus> LocalAutopilot::shared_status() const {
  AutopilotShared& sh = *shared_;
  platform::Clock& clock = sh.loop_clock.clock();
  const auto now_steady = clock.steady_now();
  if (auto published = sh.status_published.load(); current(sh, published, now_steady)) return published;
  // Held across the build, so readers that miss together build it once.
  std::lock_guard cache(sh.status_mu);
  if (auto published = sh.status_published.load(); current(sh, published, now_steady)) return published;
  // A cycle holding the state lock builds the status as it ends once asked. Until then a status
  // that nothing has changed since, only its period run out, is served rather than waited for;
  // a cycle that holds the lock longer than kStatusUnchangedServedS is a stall, and its readers
  // wait for the lock or for the stall watcher's status, whichever comes first.
  constexpr auto kLook = std::chrono::milliseconds(2);
  sh.status_wanted.store(true);
  for (;;) {
    if (sh.state_mu.try_lock()) {
      if (!sh.status_loop_building.load()) break;
      sh.state_mu.unlock_unchanged();  // the cycle that just ended is publishing what was asked
    }
    auto published = sh.status_published.load();
    if (current(sh, published, now_steady) || unchanged_and_recent(sh, published, now_steady)) return published;
    if (auto stalled = stalled_status(sh)) return stalled;
    std::unique_lock wait(sh.status_wait_mu);
    sh.status_published_cv.wait_for(wait, kLook, [&] { return sh.status_published.load() != published; });
  }
  std::shared_ptr<SharedStatus> built;
  {
    const HeldForRead held{sh.state_mu};
    sh.status_wanted.store(false);  // this one answers every reader that asked so far
    built = build_status(sh, now(), sh.state_mu.changes(), now_steady);
  }
  publish(sh, built);
  return built;
}

std::shared_ptr<SharedStatus> AutopilotWorker::status_for_readers(AutopilotShared& sh, double t) {
  // The first one is built even without readers: a stall watcher says its release in it.
  const bool none_yet = !sh.status_published.load();
  if (!sh.status_wanted.exchange(false) && !none_yet) return nullptr;
  sh.status_loop_building.store(true);
  // The holder's own release of the lock is the next change.
  return build_status(sh, t, sh.state_mu.changes() + 1, sh.loop_clock.clock().steady_now());
}

void AutopilotWorker::publish_status(AutopilotShared& sh, std::shared_ptr<SharedStatus> status) {
  if (!status) return;
  // Cleared even when the text cannot be written: readers must not wait for a status never coming.
  struct Published {
    AutopilotShared& sh;
    ~Published() { sh.status_loop_building.store(false); }
  } published{sh};
  publish(sh, std::move(status));
}

std::shared_ptr<const SharedStatus> stalled_status(const AutopilotShared& sh) {
  auto published = sh.status_published.load();
  if (published && published->stalled && published->changes == sh.state_mu.changes()) return published;
  return nullptr;
}

std::shared_ptr<const SharedStatus> lock_unless_stalled(AutopilotShared& sh) {
  constexpr auto kLook = std::chrono::milliseconds(2);
  while (!sh.state_mu.try_lock()) {
    if (auto stalled = stalled_status(sh)) return stalled;
    std::this_thread::sleep_for(kLook);
  }
  return nullptr;
}

void AutopilotWorker::publish_stalled_status(AutopilotShared& sh, const AssistanceStatus& shown) {
  const auto last = sh.status_published.load();
  if (!last) return;  // no cycle has ended yet: readers still find the lock of the first one
  auto stalled = std::make_shared<SharedStatus>(*last);
  util::Json& j = stalled->json;
  j["engaged"] = false;
  j["assistance"] = shown.to_json();
  j["target_reason"] = nullptr;
  if (j.contains("interventions") && j["interventions"].is_object()) {
    j["interventions"]["commands"] = util::Json::array();
  }
  std::vector<std::string> lines = sh.event_log->newest(status_limits::kLogLines);
  for (std::string& line : lines) line = bounded_text(line, status_limits::kMessageText);
  j["log"] = lines;
  stalled->text = util::dump_compact(j);
  stalled->changes = sh.state_mu.changes();
  stalled->appended = sh.event_log->appended();
  stalled->stalled = true;
  sh.status_published.store(std::move(stalled));
  { std::lock_guard lock(sh.status_wait_mu); }
  sh.status_published_cv.notify_all();
}

AssistanceStatus LocalAutopilot::assistance() const {
  // Said without the lock a stalled holder keeps.
  if (auto published = lock_unless_stalled(*shared_)) {
    AssistanceStatus shown;
    const util::Json& a = published->json["assistance"];
    shown.state = a.value("state", "");
    shown.message = a.value("message", "");
    shown.requires_engage = a.value("requires_engage", false);
    shown.ready = a.value("ready", false);
    shown.speed_control_enabled = a.value("speed_control_enabled", false);
    return shown;
  }
  const StateReadLock held(shared_->state_mu, std::adopt_lock);
  return shared_->state.status_text();
}

}  // namespace drovara::drive
