#pragma once
// SpeedSignRequester: the control step's door to the sign cap. Computing a cap reads the game's
// memory, the cache file and the GPS route, which can take longer than a tick, so one worker
// thread ("drovara-speed-signs") does it. A request never waits: it hands the newest job over at
// most every 0.2 s of tick time and answers with the latest result of the same game session and
// vehicle kind that is at most 2.5 s old on the speed-sign clock, else +infinity (no cap).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "native/game_build.hpp"
#include "native/memory_error.hpp"
#include "native/native_read.hpp"
#include "shm/snapshot.hpp"
#include "world/road_lanes.hpp"

namespace drovara::world::speed_signs {

struct SpeedSignKey {
  std::string game_id;
  std::uint64_t session_id = 0;
  std::uint32_t game_process_id = 0;
  std::string vehicle_kind;
  friend bool operator==(const SpeedSignKey&, const SpeedSignKey&) = default;
};

struct SpeedSignJob {
  shm::TelemetrySnapshot snapshot;
  std::string vehicle_kind;  // "car" or "truck"
  SpeedSignKey key;
  double offset_ms = 0;  // added to every sign limit
};

// Turns a job into a cap (m/s, +infinity = none). Runs on the worker thread.
using SpeedSignJobFunction = std::function<double(const SpeedSignJob&)>;

// What a job reaches outside itself; each empty member takes the running game's own.
struct SpeedSignJobParts {
  // Opens the game process by id for reading.
  std::function<native::MemoryResult<std::unique_ptr<native::NativeRead>>(std::uint32_t pid)> open_process;
  // The path of the game's executable.
  std::function<std::optional<std::filesystem::path>(std::uint32_t pid)> image_path;
  std::function<std::filesystem::path()> cache_folder;
  std::shared_ptr<const native::GameBuilds> builds;
  std::shared_ptr<const RoadLanes> road_lanes;
};

// The job: the process opened by id, the cache file loaded from the cache folder against the
// game installation, the cap from the signs ahead.
SpeedSignJobFunction speed_sign_job(SpeedSignJobParts parts);
// The same with the running game's parts.
SpeedSignJobFunction game_speed_sign_job();

namespace detail {
struct SpeedSignShared;
}

class SpeedSignRequester {
 public:
  // With the running game's job.
  SpeedSignRequester();
  explicit SpeedSignRequester(SpeedSignJobFunction job);
  SpeedSignRequester(const SpeedSignRequester&) = delete;
  SpeedSignRequester& operator=(const SpeedSignRequester&) = delete;
  // Stops and joins the worker.
  ~SpeedSignRequester();

  double request_cap(const shm::TelemetrySnapshot& snapshot, std::string_view vehicle_kind, double offset_ms,
                     double now_s);
  // Drops the pending job and the latest result; the next request posts at once.
  void reset();
  // Sets the stop flag, drops the pending job, waits for a running one (whose result is not
  // stored) and joins the worker. Later requests answer +infinity without posting.
  void stop();

  // The cap of the most recently finished job, whatever its key and age; none before the first.
  std::optional<double> latest_cap() const;

  // Whether a worker thread has been started and not yet joined.
  bool has_worker() const { return worker_.joinable(); }

 private:
  void ensure_worker();

  std::shared_ptr<detail::SpeedSignShared> shared_;
  std::thread worker_;
  double last_post_s_;
};

}  // namespace drovara::world::speed_signs
