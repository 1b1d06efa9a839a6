#pragma once
// A scriptable GameLink for controller tests that need what a real section cannot show on
// demand: a link that drops, reads that fail with a chosen error, buttons that refuse. It counts
// every call and records the axes it was given. Thread-safe.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shm/game_link.hpp"

namespace drovara::testing {

// A frame in which every channel is present, the game runs, input is attached and the truck's
// engine runs (every other truck flag off).
shm::TelemetrySnapshot live_frame(std::uint32_t frame = 1, std::uint64_t session_id = 0x5151,
                                  std::string game_id = "eut2");
// Clears the presence bit of one telemetry item (field or truck flag) of the frame.
void mark_missing(shm::TelemetrySnapshot& frame, std::string_view name);

class FakeGameLink final : public shm::GameLink {
 public:
  struct Axes {
    std::optional<double> steer, throttle, brake, clutch;
  };

  // ---- scripting ----
  void set_connected(bool connected);
  // Every read returns this frame until changed.
  void set_frame(const shm::TelemetrySnapshot& frame);
  // The next reads return these results first, in order.
  void queue_read(shm::ShmResult<shm::TelemetrySnapshot> result);
  void set_read_error(std::optional<shm::ShmError> error);
  void set_acquire_error(std::optional<shm::ShmError> error);
  // While not connected, connect fails with this error instead of "plug-in not active".
  void set_connect_error(std::optional<shm::ShmError> error);
  void fail_button(const std::string& name, bool fail = true);
  // Every set_controls fails with this error (and records nothing) until cleared.
  void set_controls_error(std::optional<shm::ShmError> error);
  // Camera presses fail with "camera press failed" while set.
  void fail_camera(bool fail = true);

  // ---- observations ----
  int note_alive_calls() const;
  int connect_calls() const;
  int read_calls() const;
  int acquire_calls() const;
  int release_calls() const;
  int release_if_no_buttons_calls() const;
  std::vector<Axes> axes_written() const;
  std::vector<std::pair<std::string, bool>> buttons_written() const;
  // How many button downs (ups) of this input were written.
  int button_downs(std::string_view name) const;
  int button_ups(std::string_view name) const;
  // Every set_camera preset, failed ones included.
  std::vector<int> cameras_requested() const;

  // ---- GameLink ----
  bool is_connected() const override;
  shm::ShmStatus connect(bool wait, std::optional<Duration> timeout) override;
  shm::ShmResult<shm::TelemetrySnapshot> read_telemetry() const override;
  // Counted and scripted as read_telemetry is.
  shm::ShmStatus read_telemetry_into(shm::TelemetrySnapshot& frame) const override;
  bool has_control() const override;
  std::optional<std::string> live_game_id() const override;
  std::optional<std::string> selected_game() const override;
  void select_game(const std::optional<std::string>& game) override;
  shm::ShmStatus acquire_control(bool keepalive) override;
  void release_control() override;
  bool release_if_no_buttons() override;
  shm::ShmStatus set_controls(std::optional<double> steer, std::optional<double> throttle,
                              std::optional<double> brake, std::optional<double> clutch) override;
  shm::ShmStatus set_button(std::string_view name, bool pressed) override;
  shm::ShmStatus tap_button(std::string_view name, Duration hold) override;
  shm::ShmStatus set_camera(std::uint8_t preset) override;
  void note_alive() override;

 private:
  mutable std::mutex mu_;
  bool connected_ = true;
  std::optional<shm::ShmError> connect_error_;
  bool control_ = false;
  std::optional<std::string> selected_;
  shm::TelemetrySnapshot frame_ = live_frame();
  mutable std::deque<shm::ShmResult<shm::TelemetrySnapshot>> queued_;
  std::optional<shm::ShmError> read_error_;
  std::optional<shm::ShmError> acquire_error_;
  std::map<std::string, bool> failing_buttons_;
  std::optional<shm::ShmError> controls_error_;
  bool failing_camera_ = false;
  std::vector<int> cameras_;
  int note_alive_ = 0, connect_ = 0, acquire_ = 0, release_ = 0, release_if_ = 0;
  mutable int read_ = 0;
  std::vector<Axes> axes_;
  std::vector<std::pair<std::string, bool>> buttons_;
};

}  // namespace drovara::testing
