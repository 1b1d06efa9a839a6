// ShmLink control ownership and output: acquiring the control lock, publishing axes and buttons
// with the heartbeat, the keepalive thread, and graceful and immediate release.
#include <cmath>

#include "platform/thread_name.hpp"
#include "shm/control_lock.hpp"
#include "shm/layout.hpp"
#include "shm/link_state.hpp"
#include "shm/shm_link.hpp"

namespace drovara::shm {

using detail::Keepalive;
using detail::LinkState;

namespace {

// How long stopping waits for a keepalive thread before leaving it to end on its own. The thread
// notices its stop flag at once unless another caller holds the link's mutex (a graceful release
// holds it for at most about 120 ms).
constexpr std::chrono::seconds kKeepaliveJoinWait{2};

bool controller_lapsed(const LinkState& st) {
  if (!st.alive_noted.load(std::memory_order_acquire)) return false;  // not driven by a controller loop
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(st.clock->steady_now().time_since_epoch());
  const auto age = now_ns - std::chrono::nanoseconds(st.alive_at_ns.load(std::memory_order_acquire));
  return age >= kControllerLivenessLimit;
}

// One beat, with the link's mutex held. False ends the thread.
bool keepalive_beat(LinkState& st) {
  if (controller_lapsed(st)) {
    // The controller loop stopped signalling: write neutral inputs once, then let the heartbeat
    // stall so the plug-in's watchdog takes over. Nothing stale is kept for a later write either.
    if (st.liveness_lapsed) return true;
    st.liveness_lapsed = true;
    st.clear_inputs();
    return st.publish_controls().has_value();
  }
  st.liveness_lapsed = false;
  return st.publish_controls().has_value();
}

void keepalive_loop(const std::shared_ptr<LinkState>& st, const std::shared_ptr<Keepalive>& ka) {
  platform::set_current_thread_name(kKeepaliveThreadName);
  platform::Clock& clock = *st->clock;
  try {
    while (!ka->stop.load()) {
      {
        std::unique_lock lock(ka->mu);
        clock.wait_until(lock, ka->cv, clock.steady_now() + kKeepaliveInterval, [&] { return ka->stop.load(); });
      }
      if (ka->stop.load()) break;
      std::lock_guard lock(st->mu);
      if (!st->active || ka->stop.load()) break;
      if (!keepalive_beat(*st)) break;  // the publish has already dropped control where needed
    }
  } catch (...) {  // nothing leaves the thread; the plug-in's heartbeat rule covers a dead keepalive
  }
  {
    std::lock_guard lock(ka->mu);
    ka->finished = true;
  }
  ka->cv.notify_all();
}

void start_keepalive(LinkState& st) {
  if (st.keepalive) {
    std::lock_guard lock(st.keepalive->mu);
    if (!st.keepalive->finished) return;  // one runs already
  }
  if (st.keepalive) st.stop_keepalive();  // ended on its own: retire it
  auto ka = std::make_shared<Keepalive>();
  try {
    ka->thread = std::thread([state = st.shared_from_this(), ka] { keepalive_loop(state, ka); });
  } catch (...) {
    return;  // the controls stay active without a keepalive; the next acquire tries again
  }
  st.keepalive = std::move(ka);
}

float clamp_to(double v, double lo, double hi) { return static_cast<float>(v < lo ? lo : (v > hi ? hi : v)); }

}  // namespace

namespace detail {

Keepalive::~Keepalive() {
  if (!thread.joinable()) return;
  // The thread shares this record, so it can be the last owner, ending here on its own stack.
  if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  else thread.join();
}

void LinkState::clear_inputs() {
  buttons.fill(0);
  steer = throttle = brake = clutch = 0.0f;
}

void LinkState::stop_keepalive() {
  if (!keepalive) return;
  keepalive->stop.exchange(true);
  {
    std::lock_guard lock(keepalive->mu);
  }
  keepalive->cv.notify_all();
  retired.push_back(std::move(keepalive));
  keepalive.reset();
}

void LinkState::reap_keepalives() {
  std::vector<std::shared_ptr<Keepalive>> stopped;
  {
    std::lock_guard lock(mu);
    stopped.swap(retired);
  }
  for (auto& ka : stopped) {
    if (!ka->thread.joinable()) continue;
    if (ka->thread.get_id() == std::this_thread::get_id()) {
      ka->thread.detach();
      continue;
    }
    bool finished;
    {
      std::unique_lock lock(ka->mu);
      finished = ka->cv.wait_for(lock, kKeepaliveJoinWait, [&] { return ka->finished; });
    }
    if (finished) ka->thread.join();
    else ka->thread.detach();  // it holds its own shares of the link state and of this record
  }
}

ShmStatus LinkState::publish_controls() {
  if (!mapping) return shm_fail(ShmErrorKind::Unavailable, msg::kNotConnected);
  std::uint8_t* s = mapping->data();
  if (!session_id || load<std::uint64_t>(s, off::session_id) != *session_id) {
    drop_control();
    return shm_fail(ShmErrorKind::SessionChanged, msg::kSessionChanged);
  }
  if (!control_lock) return shm_fail(ShmErrorKind::ControlOwnership, msg::kOwnershipRequired);

  bool went_stale = false;
  if (active && !session_fresh()) {
    clear_inputs();
    active = false;
    went_stale = true;
  }
  ControlBlock block;
  block.flags = active ? kControlActive : 0;
  block.session_id = *session_id;
  block.steering = steer;
  block.throttle = throttle;
  block.brake = brake;
  block.clutch = clutch;
  block.buttons = buttons;
  publish_control(s, block);

  if (went_stale) {
    drop_control();
    return shm_fail(ShmErrorKind::Unavailable, msg::kSessionStaleReleased);
  }
  return {};
}

void LinkState::drop_control() {
  active = false;
  stop_keepalive();
  clear_inputs();
  control_lock.reset();
}

void LinkState::release_control() {
  clear_inputs();
  if (mapping && control_lock && active && mapping->data()[off::paused] == 0 && session_fresh()) {
    (void)publish_controls();  // still active, now neutral; a refusal may have dropped control
    // Let the game see the neutral inputs for two of its frames before the active flag drops.
    if (active && control_lock) {
      const std::uint8_t* s = mapping->data();
      const auto c = load<std::uint32_t>(s, off::frame);
      const auto deadline = clock->steady_now() + kReleaseFrameWait;
      while (clock->steady_now() <= deadline) {
        const auto h = load<std::uint32_t>(s, off::frame);
        if (static_cast<std::uint32_t>(h - c) > 1) break;
        clock->sleep_for(kReleasePollStep);
      }
    }
  }
  active = false;
  if (control_lock && mapping) (void)publish_controls();  // inactive, neutral
  stop_keepalive();
  control_lock.reset();
}

ShmStatus LinkState::acquire_control(bool with_keepalive) {
  if (!session_fresh()) return shm_fail(ShmErrorKind::Unavailable, msg::kSessionUnavailable);
  if (!control_lock) {
    auto lock = acquire_control_lock(mapping->name());
    if (!lock) return util::unexpected(lock.error());
    control_lock = std::move(*lock);
  }
  active = true;
  if (auto published = publish_controls(); !published) {
    drop_control();
    return published;
  }
  if (with_keepalive) start_keepalive(*this);
  return {};
}

}  // namespace detail

ShmStatus ShmLink::acquire_control(bool keepalive) {
  ShmStatus result;
  {
    std::lock_guard lock(state_->mu);
    result = state_->acquire_control(keepalive);
  }
  state_->reap_keepalives();
  return result;
}

bool ShmLink::has_control() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

ShmStatus ShmLink::set_controls(std::optional<double> steer, std::optional<double> throttle,
                                std::optional<double> brake, std::optional<double> clutch) {
  const std::pair<const char*, const std::optional<double>*> axes[] = {
      {"steer", &steer}, {"throttle", &throttle}, {"brake", &brake}, {"clutch", &clutch}};
  for (const auto& [name, value] : axes)
    if (*value && !std::isfinite(**value))
      return shm_fail(ShmErrorKind::InvalidArgument, std::string(name) + " must be a finite number");

  ShmStatus result;
  {
    std::lock_guard lock(state_->mu);
    LinkState& st = *state_;
    if (steer) st.steer = clamp_to(*steer, -1.0, 1.0);
    if (throttle) st.throttle = clamp_to(*throttle, 0.0, 1.0);
    if (brake) st.brake = clamp_to(*brake, 0.0, 1.0);
    if (clutch) st.clutch = clamp_to(*clutch, 0.0, 1.0);
    result = st.active ? st.publish_controls() : st.acquire_control(true);
  }
  state_->reap_keepalives();
  return result;
}

ShmStatus ShmLink::set_button(std::string_view name, bool pressed) {
  const auto index = button_index(name);
  if (!index) return shm_fail(ShmErrorKind::UnknownButton, std::string(name));
  ShmStatus result;
  {
    std::lock_guard lock(state_->mu);
    LinkState& st = *state_;
    const std::uint32_t bit = 1u << (*index % 32);
    if (pressed) st.buttons[*index / 32] |= bit;
    else st.buttons[*index / 32] &= ~bit;
    result = st.active ? st.publish_controls() : st.acquire_control(true);
  }
  state_->reap_keepalives();
  return result;
}

ShmStatus ShmLink::tap_button(std::string_view name, Duration hold) {
  if (auto pressed = set_button(name, true); !pressed) return pressed;
  state_->clock->sleep_for(hold);
  return set_button(name, false);
}

ShmStatus ShmLink::set_camera(std::uint8_t preset) {
  if (preset != 1 && preset != 5) return shm_fail(ShmErrorKind::InvalidArgument, msg::kBadCameraPreset);
  return tap_button(preset == 1 ? "cam1" : "cam5", kCameraTapHold);
}

void ShmLink::release_control() {
  {
    std::lock_guard lock(state_->mu);
    state_->release_control();
  }
  state_->reap_keepalives();
}

bool ShmLink::release_if_no_buttons() {
  bool released = false;
  {
    std::lock_guard lock(state_->mu);
    LinkState& st = *state_;
    bool any = false;
    for (const auto word : st.buttons) any = any || word != 0;
    if (!any) {
      st.release_control();
      released = true;
    }
  }
  state_->reap_keepalives();
  return released;
}

void ShmLink::note_alive() {
  LinkState& st = *state_;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(st.clock->steady_now().time_since_epoch());
  st.alive_at_ns.store(now_ns.count(), std::memory_order_release);
  st.alive_noted.store(true, std::memory_order_release);
  // A new cycle: the game's liveness is asked again at its first look.
  st.cycle_mark.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace drovara::shm
