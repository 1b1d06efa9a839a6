/*
 * Runs the polling loop: each cycle joins one telemetry read and one status read into a snapshot,
 * publishes it, asks for a redraw and sleeps. The two reads fail separately: missing telemetry
 * leaves its field empty, while an unreadable status is replaced by a substitute. Readers copy the
 * snapshot under the same mutex that publishing uses, and the last one stays in place after the
 * loop ends.
 */
#include "app/control_center/status_poller.hpp"

#include <nlohmann/json.hpp>

#include "shm/shm_link.hpp"

namespace drovara::app {

namespace {

class ShmTelemetrySource final : public TelemetrySource {
 public:
  explicit ShmTelemetrySource(shm::ShmLink link) : link_(std::move(link)) {}
  ~ShmTelemetrySource() override { link_.disconnect(); }

  util::Status connect() override {
    auto result = link_.connect(false);
    if (!result) return util::fail(result.error().message);
    return {};
  }
  bool is_connected() override { return link_.is_connected(); }
  util::Result<shm::TelemetrySnapshot> read() override {
    auto frame = link_.read_telemetry();
    if (!frame) return util::fail(frame.error().message);
    return std::move(*frame);
  }
  void disconnect() override { link_.disconnect(); }

 private:
  shm::ShmLink link_;
};

}  // namespace

void SharedSnapshot::publish(PollerSnapshot next) {
  // Declared outside the locked block so that it outlives the lock guard; readers then wait only
  // for the swap.
  PollerSnapshot old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(value_, std::move(next));
  }
  // The old values are freed outside the lock.
}

PollerSnapshot SharedSnapshot::copy() const {
  std::lock_guard lock(mu_);
  return value_;
}

util::Json substitute_status(std::string_view error) {
  return util::Json{{"controller_available", false},
                    {"assistance", util::Json{{"state", "error"}, {"ready", false}, {"message", std::string(error)}}}};
}

TelemetrySourceFactory shm_telemetry_sources() {
  return [](const std::optional<std::string>& game) -> util::Result<std::unique_ptr<TelemetrySource>> {
    auto link = shm::ShmLink::create(game);
    if (!link) return util::fail(link.error().message);
    return std::unique_ptr<TelemetrySource>(std::make_unique<ShmTelemetrySource>(std::move(*link)));
  };
}

void status_poller_loop(PollerState& state) {
  std::unique_ptr<TelemetrySource> link;
  // A failure here is not final: the loop makes a missing link and connects an unconnected one in
  // each cycle.
  if (auto made = state.make_link(state.game)) {
    link = std::move(*made);
    (void)link->connect();
  }
  while (!state.stop->load()) {
    std::optional<shm::TelemetrySnapshot> telemetry;
    if (!link) {
      if (auto made = state.make_link(state.game)) link = std::move(*made);
    }
    if (link) {
      if (!link->is_connected()) (void)link->connect();
      // The optional is new in each cycle, so a failed read publishes no telemetry instead of
      // repeating the previous frame.
      if (auto frame = link->read()) telemetry = std::move(*frame);
    }
    auto status = state.read_status();
    auto published = status ? std::move(*status) : std::make_shared<const util::Json>(substitute_status(status.error().message));
    state.snapshot->publish(PollerSnapshot{std::move(telemetry), std::move(published)});
    if (state.request_redraw) state.request_redraw();
    // The stop flag is not looked at during the sleep, so stopping can take the rest of a cycle,
    // up to 85 ms of it asleep.
    state.clock->sleep_for(kPollerSleep);
  }
  if (link) link->disconnect();
}

}  // namespace drovara::app
