/*
 * Plays the game's side of a link from scripted state: the setters store what to answer, and the
 * link methods count or record the call, consult that state and reply at once, without waiting. A
 * single mutex guards all of it, and the observers return copies, so a test can inspect results
 * while another thread drives the link. The mutex is not recursive, so a member that holds it must
 * not call another member that locks it. Scripted errors stay in force until they are replaced or
 * cleared, whereas queued reads are used up one by one.
 */
#include "support/fake_game_link.hpp"

namespace drovara::testing {

shm::TelemetrySnapshot live_frame(std::uint32_t frame, std::uint64_t session_id, std::string game_id) {
  shm::TelemetrySnapshot f;
  f.frame = frame;
  f.telemetry_active = 1;
  f.input_attached = 1;
  f.paused = 0;
  f.game_id = std::move(game_id);
  f.game_process_id = 4242;
  f.session_id = session_id;
  f.capabilities = shm::kCapTelemetry | shm::kCapInputAxes | shm::kCapInputButtons;
  // All ones marks every channel as present; mark_missing then clears single bits from this full
  // set.
  f.channel_fields.fill(0xFFFFFFFFu);
  f.channel_flags = 0xFFFFFFFFu;
  f.speed_ms = 20.0f;
  // The engine runs: a truck whose engine is off is not driven.
  f.truck_flags = (1u << *shm::truck_flag_bit("engine_enabled")) | (1u << *shm::truck_flag_bit("electric_enabled"));
  return f;
}

// Only the presence bit changes; the value stays in the frame. Truck flags are looked up first,
// and a name that neither lookup knows leaves the frame untouched.
void mark_missing(shm::TelemetrySnapshot& frame, std::string_view name) {
  if (auto bit = shm::truck_flag_bit(name)) {
    frame.channel_flags &= ~(1u << *bit);
    return;
  }
  if (auto field = shm::find_layout_field(name)) {
    // There is one presence bit per four bytes of layout, packed into 32-bit words: offset 140
    // gives bit 35, which is bit 3 of word 1.
    const std::size_t bit = field->offset / 4;
    frame.channel_fields[bit / 32] &= ~(1u << (bit % 32));
  }
}

void FakeGameLink::set_connect_error(std::optional<shm::ShmError> error) {
  std::lock_guard l(mu_);
  connect_error_ = std::move(error);
}
// Changes the flag alone. Reads and has_control do not look at it, so a test that wants reads to
// fail as well must script a read error.
void FakeGameLink::set_connected(bool connected) {
  std::lock_guard l(mu_);
  connected_ = connected;
}
void FakeGameLink::set_frame(const shm::TelemetrySnapshot& frame) {
  std::lock_guard l(mu_);
  frame_ = frame;
}
void FakeGameLink::queue_read(shm::ShmResult<shm::TelemetrySnapshot> result) {
  std::lock_guard l(mu_);
  queued_.push_back(std::move(result));
}
void FakeGameLink::set_read_error(std::optional<shm::ShmError> error) {
  std::lock_guard l(mu_);
  read_error_ = std::move(error);
}
void FakeGameLink::set_acquire_error(std::optional<shm::ShmError> error) {
  std::lock_guard l(mu_);
  acquire_error_ = std::move(error);
}
void FakeGameLink::fail_button(const std::string& name, bool fail) {
  std::lock_guard l(mu_);
  // Passing false keeps the entry with a false value, which is why set_button tests the value and
  // not just whether the name is in the map.
  failing_buttons_[name] = fail;
}

void FakeGameLink::set_controls_error(std::optional<shm::ShmError> error) {
  std::lock_guard l(mu_);
  controls_error_ = std::move(error);
}

int FakeGameLink::note_alive_calls() const { std::lock_guard l(mu_); return note_alive_; }
int FakeGameLink::connect_calls() const { std::lock_guard l(mu_); return connect_; }
int FakeGameLink::read_calls() const { std::lock_guard l(mu_); return read_; }
int FakeGameLink::acquire_calls() const { std::lock_guard l(mu_); return acquire_; }
int FakeGameLink::release_calls() const { std::lock_guard l(mu_); return release_; }
int FakeGameLink::release_if_no_buttons_calls() const { std::lock_guard l(mu_); return release_if_; }
std::vector<FakeGameLink::Axes> FakeGameLink::axes_written() const { std::lock_guard l(mu_); return axes_; }
std::vector<std::pair<std::string, bool>> FakeGameLink::buttons_written() const {
  std::lock_guard l(mu_);
  return buttons_;
}

int FakeGameLink::button_downs(std::string_view name) const {
  std::lock_guard l(mu_);
  int n = 0;
  // Each match adds 1. A refused set_button counts too, and a tap counts as one down and one up.
  for (const auto& [button, pressed] : buttons_) n += pressed && button == name;
  return n;
}
int FakeGameLink::button_ups(std::string_view name) const {
  std::lock_guard l(mu_);
  int n = 0;
  for (const auto& [button, pressed] : buttons_) n += !pressed && button == name;
  return n;
}

bool FakeGameLink::is_connected() const { std::lock_guard l(mu_); return connected_; }
// Never turns connected_ on: only set_connected does, so a test decides exactly when a retry
// succeeds. Both arguments are ignored, and calls made while already connected are counted as
// well.
shm::ShmStatus FakeGameLink::connect(bool, std::optional<Duration>) {
  std::lock_guard l(mu_);
  ++connect_;
  if (connected_) return {};
  if (connect_error_) return util::unexpected(*connect_error_);
  return shm::shm_fail(shm::ShmErrorKind::Unavailable, shm::msg::kPluginNotActive);
}
// Queued results come first, then the standing read error, then the current frame. With one queued
// frame and a read error set, the first read succeeds and the second fails.
shm::ShmResult<shm::TelemetrySnapshot> FakeGameLink::read_telemetry() const {
  std::lock_guard l(mu_);
  ++read_;
  if (!queued_.empty()) {
    auto next = std::move(queued_.front());
    queued_.pop_front();
    return next;
  }
  if (read_error_) return util::unexpected(*read_error_);
  return frame_;
}
// Takes no lock itself because read_telemetry locks mu_, and locking twice would deadlock. On
// failure the caller's frame is left as it was.
shm::ShmStatus FakeGameLink::read_telemetry_into(shm::TelemetrySnapshot& frame) const {
  auto read = read_telemetry();
  if (!read) return util::unexpected(std::move(read).error());
  frame = std::move(*read);
  return {};
}
bool FakeGameLink::has_control() const { std::lock_guard l(mu_); return control_; }
std::optional<std::string> FakeGameLink::live_game_id() const {
  std::lock_guard l(mu_);
  if (!connected_ || frame_.game_id.empty()) return std::nullopt;
  return frame_.game_id;
}
std::optional<std::string> FakeGameLink::selected_game() const { std::lock_guard l(mu_); return selected_; }
void FakeGameLink::select_game(const std::optional<std::string>& game) { std::lock_guard l(mu_); selected_ = game; }
// The call is counted even when it is refused, and a refusal leaves control_ at its earlier value.
shm::ShmStatus FakeGameLink::acquire_control(bool) {
  std::lock_guard l(mu_);
  ++acquire_;
  if (acquire_error_) return util::unexpected(*acquire_error_);
  control_ = true;
  return {};
}
void FakeGameLink::release_control() {
  std::lock_guard l(mu_);
  ++release_;
  control_ = false;
}
// Does not consult the recorded buttons: control is dropped and the answer is true on every call.
bool FakeGameLink::release_if_no_buttons() {
  std::lock_guard l(mu_);
  ++release_if_;
  control_ = false;
  return true;
}
shm::ShmStatus FakeGameLink::set_controls(std::optional<double> steer, std::optional<double> throttle,
                                          std::optional<double> brake, std::optional<double> clutch) {
  std::lock_guard l(mu_);
  // Checked before anything is recorded, so a refused write changes neither axes_ nor control_.
  if (controls_error_) return util::unexpected(*controls_error_);
  axes_.push_back(Axes{steer, throttle, brake, clutch});
  // A successful write takes control by itself, without adding to the acquire count.
  control_ = true;
  return {};
}
shm::ShmStatus FakeGameLink::set_button(std::string_view name, bool pressed) {
  std::lock_guard l(mu_);
  // Recorded before the refusal check, so buttons_written shows attempts: after
  // fail_button("horn"), a press of "horn" returns an error and button_downs("horn") is still 1.
  buttons_.emplace_back(std::string(name), pressed);
  if (auto it = failing_buttons_.find(std::string(name)); it != failing_buttons_.end() && it->second) {
    return shm::shm_fail(shm::ShmErrorKind::Unavailable, "button write failed");
  }
  return {};
}
shm::ShmStatus FakeGameLink::tap_button(std::string_view name, Duration) {
  std::lock_guard l(mu_);
  // Down and up are recorded back to back whatever the hold time, and fail_button has no effect on
  // taps.
  buttons_.emplace_back(std::string(name), true);
  buttons_.emplace_back(std::string(name), false);
  return {};
}
shm::ShmStatus FakeGameLink::set_camera(std::uint8_t preset) {
  std::lock_guard l(mu_);
  cameras_.push_back(preset);
  if (failing_camera_) return shm::shm_fail(shm::ShmErrorKind::Unavailable, "camera press failed");
  return {};
}
void FakeGameLink::fail_camera(bool fail) {
  std::lock_guard l(mu_);
  failing_camera_ = fail;
}
std::vector<int> FakeGameLink::cameras_requested() const {
  std::lock_guard l(mu_);
  return cameras_;
}
void FakeGameLink::note_alive() {
  std::lock_guard l(mu_);
  ++note_alive_;
}

}  // namespace drovara::testing
