#pragma once
// GameLink: the interface through which the controller talks to the game (connect, read a
// telemetry frame, take and give back the controls, write axes, press and tap buttons, switch the
// camera). ShmGameLink implements it over a ShmLink; UnavailableLink answers as if no game ran
// and carries the reason why the link could not be created.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shm/shm_error.hpp"
#include "shm/shm_link.hpp"
#include "shm/snapshot.hpp"

namespace drovara::shm {

class GameLink {
 public:
  using Duration = platform::Clock::Duration;

  virtual ~GameLink() = default;

  virtual bool is_connected() const = 0;
  // The connect error is returned (a layout mismatch or two live games must reach the caller).
  virtual ShmStatus connect(bool wait, std::optional<Duration> timeout) = 0;
  virtual ShmResult<TelemetrySnapshot> read_telemetry() const = 0;
  // The same read decoded into a snapshot the caller keeps from one read to the next: only the
  // texts that changed since the last frame are copied. A failed read leaves `frame` as it was.
  virtual ShmStatus read_telemetry_into(TelemetrySnapshot& frame) const = 0;
  virtual bool has_control() const = 0;
  virtual std::optional<std::string> live_game_id() const = 0;
  virtual std::optional<std::string> selected_game() const = 0;
  // A bad game id leaves the link as it was.
  virtual void select_game(const std::optional<std::string>& game) = 0;
  virtual ShmStatus acquire_control(bool keepalive) = 0;
  virtual void release_control() = 0;
  virtual bool release_if_no_buttons() = 0;
  virtual ShmStatus set_controls(std::optional<double> steer, std::optional<double> throttle,
                                 std::optional<double> brake, std::optional<double> clutch) = 0;
  virtual ShmStatus set_button(std::string_view name, bool pressed) = 0;
  virtual ShmStatus tap_button(std::string_view name, Duration hold) = 0;
  virtual ShmStatus set_camera(std::uint8_t preset) = 0;
  // The controller loop calls this every cycle (see ShmLink::note_alive).
  virtual void note_alive() = 0;
};

class ShmGameLink final : public GameLink {
 public:
  explicit ShmGameLink(ShmLink link) : link_(std::move(link)) {}

  bool is_connected() const override { return link_.is_connected(); }
  ShmStatus connect(bool wait, std::optional<Duration> timeout) override { return link_.connect(wait, timeout); }
  ShmResult<TelemetrySnapshot> read_telemetry() const override { return link_.read_telemetry(); }
  ShmStatus read_telemetry_into(TelemetrySnapshot& frame) const override { return link_.read_telemetry_into(frame); }
  bool has_control() const override { return link_.has_control(); }
  std::optional<std::string> live_game_id() const override { return link_.live_game_id(); }
  std::optional<std::string> selected_game() const override { return link_.selected_game(); }
  void select_game(const std::optional<std::string>& game) override { (void)link_.select_game(game); }
  ShmStatus acquire_control(bool keepalive) override { return link_.acquire_control(keepalive); }
  void release_control() override { link_.release_control(); }
  bool release_if_no_buttons() override { return link_.release_if_no_buttons(); }
  ShmStatus set_controls(std::optional<double> steer, std::optional<double> throttle, std::optional<double> brake,
                         std::optional<double> clutch) override {
    return link_.set_controls(steer, throttle, brake, clutch);
  }
  ShmStatus set_button(std::string_view name, bool pressed) override { return link_.set_button(name, pressed); }
  ShmStatus tap_button(std::string_view name, Duration hold) override { return link_.tap_button(name, hold); }
  ShmStatus set_camera(std::uint8_t preset) override { return link_.set_camera(preset); }
  void note_alive() override { link_.note_alive(); }

  const ShmLink& link() const { return link_; }

 private:
  ShmLink link_;
};

class UnavailableLink final : public GameLink {
 public:
  explicit UnavailableLink(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  bool is_connected() const override { return false; }
  ShmStatus connect(bool, std::optional<Duration>) override { return {}; }
  ShmResult<TelemetrySnapshot> read_telemetry() const override { return unavailable(); }
  ShmStatus read_telemetry_into(TelemetrySnapshot&) const override { return unavailable(); }
  bool has_control() const override { return false; }
  std::optional<std::string> live_game_id() const override { return std::nullopt; }
  std::optional<std::string> selected_game() const override;
  void select_game(const std::optional<std::string>& game) override;  // stored as given
  ShmStatus acquire_control(bool) override { return unavailable(); }
  void release_control() override {}
  bool release_if_no_buttons() override { return true; }
  ShmStatus set_controls(std::optional<double>, std::optional<double>, std::optional<double>,
                         std::optional<double>) override {
    return unavailable();
  }
  ShmStatus set_button(std::string_view, bool) override { return unavailable(); }
  ShmStatus tap_button(std::string_view, Duration) override { return unavailable(); }
  ShmStatus set_camera(std::uint8_t) override { return unavailable(); }
  void note_alive() override {}

 private:
  util::Unexpected<ShmError> unavailable() const { return shm_fail(ShmErrorKind::Unavailable, message_); }

  const std::string message_;
  mutable std::mutex mu_;  // guards selected_game_ only
  std::optional<std::string> selected_game_;
};

// The controller's game link: a ShmGameLink for the game choice, or, when the link cannot be
// created, an UnavailableLink carrying the display text of that error.
std::shared_ptr<GameLink> make_game_link(const std::optional<std::string>& game, LinkOptions options = {});

}  // namespace drovara::shm
