#pragma once
// The error value of the game link: one of nine kinds with its English message.

#include <string>

#include "util/result.hpp"

namespace drovara::shm {

enum class ShmErrorKind {
  Unavailable = 0,       // no usable game session
  LayoutMismatch = 1,    // the plug-in speaks another layout
  BothGamesActive = 2,   // two games are live and none is selected
  SessionChanged = 3,    // the plug-in's session is no longer the adopted one
  ControlOwnership = 4,  // control ownership missing or taken
  SeqlockTimeout = 5,    // no consistent telemetry copy
  InvalidArgument = 6,   // bad argument
  UnknownButton = 7,     // the message is the button name that was passed
  Os = 8,                // an operating-system call failed
};

struct ShmError {
  ShmErrorKind kind = ShmErrorKind::Unavailable;
  std::string message;
  friend bool operator==(const ShmError&, const ShmError&) = default;
};

template <class T>
using ShmResult = util::Result<T, ShmError>;
using ShmStatus = util::Result<void, ShmError>;

inline util::Unexpected<ShmError> shm_fail(ShmErrorKind kind, std::string message) {
  return {ShmError{kind, std::move(message)}};
}

// The text shown to a user: the message itself, "unknown button '{}'" for kind 7 and
// "OS error: {}" for kind 8.
std::string display_error(const ShmError& error);

// The messages that more than one place produces or that callers compare against.
namespace msg {
inline constexpr const char* kNotConnected = "not connected - call connect() first";
inline constexpr const char* kPluginNotActive =
    "ETS2/ATS Drovara plugin is not active. Start the game with tarvossa.dll in bin\\win_x64\\plugins\\ and load a "
    "profile.";
inline constexpr const char* kWaitTimedOut = "timed out waiting for the game plugin";
inline constexpr const char* kSessionUnavailable = "game session is unavailable or telemetry is stale";
inline constexpr const char* kSessionStaleReleased =
    "game session is unavailable or telemetry is stale; control released";
inline constexpr const char* kLegacyPlugin =
    "shared memory layout mismatch: legacy game plugin; update the DLL and Drovara together";
inline constexpr const char* kBothGames = "Both ETS2 and ATS are active; select a game explicitly";
inline constexpr const char* kSessionChanged = "game session changed; reconnect and engage again";
inline constexpr const char* kOwnedElsewhere =
    "Another controller owns this game's controls; use the shared Drovara service";
inline constexpr const char* kOwnershipRequired = "control ownership is required before writing";
inline constexpr const char* kSeqlockNeverSettled = "telemetry seqlock never settled - plugin wedged?";
inline constexpr const char* kBadCameraPreset = "camera preset must be 1 (interior) or 5 (hood)";
}  // namespace msg

}  // namespace drovara::shm
