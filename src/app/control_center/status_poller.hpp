#pragma once
// The status poller: a background thread that reads the controller's status and the newest
// telemetry frame (through a shared-memory link of its own) about every 85 ms and publishes both
// in one shared record, so the GUI thread never waits on the controller or the game.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::app {

inline constexpr std::chrono::milliseconds kPollerSleep{85};

// One poller cycle's view. The status is shared and never changed after publishing, so the
// frame's copy costs a reference count.
struct PollerSnapshot {
  std::optional<shm::TelemetrySnapshot> telemetry;
  std::shared_ptr<const util::Json> status;
};

class SharedSnapshot {
 public:
  explicit SharedSnapshot(PollerSnapshot first) : value_(std::move(first)) {}
  void publish(PollerSnapshot next);
  PollerSnapshot copy() const;

 private:
  mutable std::mutex mu_;  // held only for the swap or the copy; no other lock is taken under it
  PollerSnapshot value_;
};

// The status published when the controller's status cannot be read: only these keys, so every
// reader falls back to its own default, and the controls are disabled.
util::Json substitute_status(std::string_view error);

// The poller's own telemetry link: it only reads, never takes control.
class TelemetrySource {
 public:
  virtual ~TelemetrySource() = default;
  virtual util::Status connect() = 0;  // one attempt, no waiting
  virtual bool is_connected() = 0;
  virtual util::Result<shm::TelemetrySnapshot> read() = 0;
  virtual void disconnect() = 0;
};
using TelemetrySourceFactory =
    std::function<util::Result<std::unique_ptr<TelemetrySource>>(const std::optional<std::string>& game)>;

// Links over the game plug-in's shared section (shm::ShmLink).
TelemetrySourceFactory shm_telemetry_sources();

struct PollerState {
  std::optional<std::string> game;
  std::shared_ptr<std::atomic<bool>> stop;
  std::function<util::Result<std::shared_ptr<const util::Json>>()> read_status;
  std::shared_ptr<SharedSnapshot> snapshot;
  std::function<void()> request_redraw;
  TelemetrySourceFactory make_link;
  platform::Clock* clock = nullptr;
};

// Cycles until the stop flag is seen at the top of a cycle; then disconnects its link.
void status_poller_loop(PollerState& state);

}  // namespace drovara::app
