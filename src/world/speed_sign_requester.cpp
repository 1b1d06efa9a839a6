#include "world/speed_sign_requester.hpp"

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "config/logging.hpp"
#include "platform/thread_name.hpp"
#include "world/speed_sign_cap.hpp"
#include "world/speed_sign_clock.hpp"

namespace drovara::world::speed_signs {

namespace detail {

struct SpeedSignResult {
  SpeedSignKey key;
  double cap = std::numeric_limits<double>::infinity();
  double finished_at = 0;  // speed-sign clock, s
};

struct SpeedSignShared {
  explicit SpeedSignShared(SpeedSignJobFunction f) : job(std::move(f)) {}
  const SpeedSignJobFunction job;
  std::mutex mu;  // held only to move a job, store or read a result, or set stop; never while a job runs
  std::condition_variable wake;
  std::optional<SpeedSignJob> slot;
  std::optional<SpeedSignResult> result;
  bool stop = false;
  bool worker_ended = false;  // the worker's body has returned
};

}  // namespace detail

namespace {

constexpr double kPostInterval = 0.2;  // s of tick time
constexpr double kResultMaxAge = 2.5;  // s of speed-sign clock
constexpr const char* kSignWorkerName = "drovara-speed-signs";
constexpr const char* kSignLogTarget = "drovara_world::speed_signs";

SpeedSignKey sign_key_of(const shm::TelemetrySnapshot& s, std::string_view vehicle_kind) {
  return SpeedSignKey{s.game_id, s.session_id, s.game_process_id, std::string(vehicle_kind)};
}

// A job that throws yields no cap for that job only: the worker goes on with the next.
double run_sign_job(const detail::SpeedSignShared& shared, const SpeedSignJob& job) {
  try {
    return shared.job(job);
  } catch (const std::exception& e) {
    config::log_warn(kSignLogTarget, "speed-sign job failed: {}", e.what());
  } catch (...) {
    config::log_warn(kSignLogTarget, "speed-sign job failed with an unknown exception");
  }
  return std::numeric_limits<double>::infinity();
}

void sign_worker_loop(detail::SpeedSignShared& shared) {
  for (;;) {
    std::optional<SpeedSignJob> job;
    {
      std::unique_lock lock(shared.mu);
      shared.wake.wait(lock, [&shared] { return shared.stop || shared.slot.has_value(); });
      if (shared.stop) return;
      job = std::move(shared.slot);
      shared.slot.reset();
    }
    const double cap = run_sign_job(shared, *job);
    const double finished_at = speed_sign_clock_now();
    std::lock_guard lock(shared.mu);
    if (shared.stop) return;
    shared.result = detail::SpeedSignResult{std::move(job->key), cap, finished_at};
  }
}

void sign_worker_main(std::shared_ptr<detail::SpeedSignShared> shared) {
  platform::set_current_thread_name(kSignWorkerName);
  try {
    sign_worker_loop(*shared);
  } catch (...) {
    // Only a failure outside a job (the clock, an allocation) gets here; the next post replaces
    // this worker.
    config::log_warn(kSignLogTarget, "speed-sign worker ended by an exception");
  }
  std::lock_guard lock(shared->mu);
  shared->worker_ended = true;
}

}  // namespace

SpeedSignRequester::SpeedSignRequester() : SpeedSignRequester(game_speed_sign_job()) {}

SpeedSignRequester::SpeedSignRequester(SpeedSignJobFunction job)
    : shared_(std::make_shared<detail::SpeedSignShared>(std::move(job))),
      last_post_s_(-std::numeric_limits<double>::infinity()) {}

SpeedSignRequester::~SpeedSignRequester() { stop(); }

void SpeedSignRequester::ensure_worker() {
  if (worker_.joinable()) {
    bool ended = false;
    {
      std::lock_guard lock(shared_->mu);
      ended = shared_->worker_ended;
    }
    if (!ended) return;
    worker_.join();
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->worker_ended = false;
  }
  try {
    // The platform's default stack (at least 2 MiB on the systems we run on) serves the job.
    worker_ = std::thread(sign_worker_main, shared_);
  } catch (const std::system_error&) {
    // No thread now: the next post tries again; the job is posted all the same.
  }
}

double SpeedSignRequester::request_cap(const shm::TelemetrySnapshot& snapshot, std::string_view vehicle_kind,
                                       double offset_ms, double now_s) {
  constexpr double kNoCap = std::numeric_limits<double>::infinity();
  if (!sign_cap_preconditions(snapshot)) return kNoCap;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stop) return kNoCap;
  }
  if (now_s - last_post_s_ >= kPostInterval) {
    ensure_worker();
    SpeedSignJob job{snapshot, std::string(vehicle_kind), sign_key_of(snapshot, vehicle_kind), offset_ms};
    {
      std::lock_guard lock(shared_->mu);
      shared_->slot = std::move(job);  // only the newest job is kept
    }
    shared_->wake.notify_one();
    last_post_s_ = now_s;
  }
  const double now = speed_sign_clock_now();
  const SpeedSignKey key = sign_key_of(snapshot, vehicle_kind);
  std::lock_guard lock(shared_->mu);
  const auto& r = shared_->result;
  if (r && r->key == key && now - r->finished_at <= kResultMaxAge) return r->cap;
  return kNoCap;
}

std::optional<double> SpeedSignRequester::latest_cap() const {
  std::lock_guard lock(shared_->mu);
  if (!shared_->result) return std::nullopt;
  return shared_->result->cap;
}

void SpeedSignRequester::reset() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->slot.reset();
    shared_->result.reset();
  }
  last_post_s_ = -std::numeric_limits<double>::infinity();
}

void SpeedSignRequester::stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
    shared_->slot.reset();
  }
  shared_->wake.notify_all();
  if (worker_.joinable()) worker_.join();
}

}  // namespace drovara::world::speed_signs
