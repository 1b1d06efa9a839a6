#pragma once
// ShmLink: the controller side's handle on the game plug-in's shared section. It finds and maps
// the section of a running game, reads consistent telemetry frames, owns the game's controls
// through a lock file, and writes axes and buttons into the control block with a heartbeat that a
// keepalive thread refreshes.
//
// A ShmLink is a shared handle: copies share one link state, and when the last copy goes away
// the link is disconnected (controls released gracefully). Every operation serialises on the
// link's own reentrant mutex, so any thread may call any operation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "shm/shm_error.hpp"
#include "shm/snapshot.hpp"

namespace drovara::shm {

namespace detail {
struct LinkState;
struct LinkOwner;
}  // namespace detail

inline constexpr std::string_view kSectionBaseName = "Local\\Tarvossa";
inline constexpr std::string_view kSectionEnvVar = "TARVOSSA_SHM";

inline constexpr std::chrono::milliseconds kConnectRetryInterval{250};
inline constexpr std::chrono::milliseconds kSessionFreshLimit{2000};
inline constexpr std::chrono::milliseconds kKeepaliveInterval{500};
// The keepalive refreshes the heartbeat only while the controller's liveness signal is younger
// than this; past it the plug-in is allowed to see the heartbeat stall and neutralise.
inline constexpr std::chrono::milliseconds kControllerLivenessLimit{1000};
inline constexpr std::chrono::milliseconds kReleaseFrameWait{120};
inline constexpr std::chrono::milliseconds kReleasePollStep{2};
inline constexpr std::chrono::milliseconds kCameraTapHold{100};
inline constexpr const char* kKeepaliveThreadName = "tarvossa-keepalive";

struct LinkOptions {
  // Time source for waits, freshness and the keepalive cadence; null means the system clock.
  // It must outlive the link and its keepalive thread.
  platform::Clock* clock = nullptr;
  // The games' sections are this name with ".eut2" and ".ats" appended; the name itself is the
  // section of plug-ins of an earlier layout, probed only to explain a failure.
  std::string section_base{kSectionBaseName};
};

// Validates a game choice: none, "ets2" or "eut2" (stored as "eut2"), or "ats"; exact and
// case-sensitive. Anything else is kind 6.
ShmResult<std::optional<std::string>> normalize_game_choice(const std::optional<std::string>& game);

class ShmLink {
 public:
  using Duration = platform::Clock::Duration;

  // A new, unconnected link for a game choice (see normalize_game_choice).
  static ShmResult<ShmLink> create(const std::optional<std::string>& game, LinkOptions options = {});

  // ---- Connection and telemetry ----
  std::optional<std::string> selected_game() const;
  // Validates, then closes the link and stores the choice (even when it is unchanged).
  ShmStatus select_game(const std::optional<std::string>& game);
  // Finds and maps the section of a running game and adopts its session. Without `wait` one
  // attempt; with it attempts every 250 ms until success, an error that ends the search, or the
  // timeout (none: for ever; too large to represent: for ever).
  ShmStatus connect(bool wait, std::optional<Duration> timeout = std::nullopt);
  // The adopted session is live: valid header, telemetry active, same session, game process alive.
  bool is_connected() const;
  // One consistent frame of whatever the mapped section holds (no liveness test).
  ShmResult<TelemetrySnapshot> read_telemetry() const;
  // The same read written over `frame` (left as it was on an error); a reader that keeps its
  // snapshot between reads copies only the texts that changed.
  ShmStatus read_telemetry_into(TelemetrySnapshot& frame) const;
  // The game id of a frame read now; none without a mapping or when the read fails.
  std::optional<std::string> live_game_id() const;
  void disconnect();

  // ---- Control ownership and output ----
  ShmStatus acquire_control(bool keepalive);
  bool has_control() const;
  // Stores the given axes (steer clamped to [-1, 1], the others to [0, 1]) and writes them; on a
  // link without control this acquires it with keepalive. Non-finite values are kind 6.
  ShmStatus set_controls(std::optional<double> steer, std::optional<double> throttle,
                         std::optional<double> brake, std::optional<double> clutch);
  ShmStatus set_button(std::string_view name, bool pressed);
  // Press, hold (without the link's lock), release.
  ShmStatus tap_button(std::string_view name, Duration hold);
  // Taps "cam1" for preset 1 (interior) or "cam5" for preset 5 (hood).
  ShmStatus set_camera(std::uint8_t preset);
  // Graceful release: neutral inputs while still active for two game frames (at most 120 ms),
  // then inactive, then the lock file is given up.
  void release_control();
  // Releases gracefully when no button is held; true when it did.
  bool release_if_no_buttons();
  // The controller loop's liveness signal, called every cycle. Once a link has received it, the
  // keepalive refreshes the heartbeat only while the latest signal is younger than 1000 ms; when
  // it lapses the keepalive writes neutral inputs once and stops refreshing, so the plug-in's
  // heartbeat watchdog can catch a hung controller. Lock-free.
  void note_alive();

  // The name of the mapped section, if any.
  std::optional<std::string> section_name() const;

 private:
  ShmLink(std::shared_ptr<detail::LinkState> state, std::shared_ptr<detail::LinkOwner> owner);
  std::shared_ptr<detail::LinkState> state_;
  std::shared_ptr<detail::LinkOwner> owner_;  // the last user handle disconnects the link
};

}  // namespace drovara::shm
