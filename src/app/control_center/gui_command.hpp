#pragma once
// What the window asks of the controller: one GuiCommand per user action, carried to the one
// command worker thread with the session context and the command epoch of the status on screen.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "drive/autopilot.hpp"
#include "util/channel.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::app {

namespace gui {
struct ToggleEngage {};
struct Engage {};
struct Disengage {};
struct SpeedAssist {};
struct ReleaseAll {};
struct SetFeature {
  std::string name;
  bool on = false;
};
struct ToggleFeature {
  std::string name;
};
struct AdjustSetSpeed {
  double delta_kmh = 0;
};
struct UpdateSettings {
  std::shared_ptr<const util::Json> settings;  // an object of the keys to change
  bool autosave = false;
};
struct SelectGame {
  std::optional<std::string> game;
};
struct SelectVehicleProfile {
  std::string profile;
};
struct Tap {
  std::string name;
  double duration_s = 0;
};
struct Hold {
  std::string name;
  bool pressed = false;
};
struct SetCamera {
  std::uint8_t preset = 0;
};
struct ToggleCamera {};
struct CaptureHeading {};
struct MarkProblem {};
struct SetSelfImprove {
  bool enabled = false;
};
struct SaveProfile {};
}  // namespace gui

using GuiCommand =
    std::variant<gui::ToggleEngage, gui::Engage, gui::Disengage, gui::SpeedAssist, gui::ReleaseAll, gui::SetFeature,
                 gui::ToggleFeature, gui::AdjustSetSpeed, gui::UpdateSettings, gui::SelectGame,
                 gui::SelectVehicleProfile, gui::Tap, gui::Hold, gui::SetCamera, gui::ToggleCamera,
                 gui::CaptureHeading, gui::MarkProblem, gui::SetSelfImprove, gui::SaveProfile>;

// Disengage, ReleaseAll and a Hold release: letting go is never refused.
bool is_release(const GuiCommand& command);

// The session a status object describes; absent members compare equal only to absent ones.
struct CommandContext {
  std::optional<std::uint64_t> session_id;
  std::optional<std::string> game_id;
  std::optional<std::string> vehicle_id;
  std::optional<std::string> profile;

  static CommandContext from_status(const util::Json& status);
  friend bool operator==(const CommandContext&, const CommandContext&) = default;
};

// A confirmation that commands queued together share: written once, after the last of them, and
// only when every one of them ran and succeeded. Touched by the worker thread only.
struct JointNotice {
  std::string line;
  std::size_t remaining = 0;  // members not yet accepted; a failed one never counts down
};

struct GuiCommandEnvelope {
  CommandContext context;
  GuiCommand command;
  std::uint64_t epoch = 0;
  // The event line that confirms the command; written only once the controller has accepted it.
  std::optional<std::string> notice = std::nullopt;
  std::shared_ptr<JointNotice> joint_notice = nullptr;
};

using CommandChannel = util::Channel<GuiCommandEnvelope>;
using ErrorChannel = util::Channel<std::string>;
using NoticeChannel = util::Channel<std::string>;

inline constexpr const char* kSessionChangedText = "Vehicle or game session changed; repeat this action";
// "Controller status unavailable: {}" with the failed read's text.
std::string status_unavailable_text(std::string_view error);

// The worker's fallible reads of the controller. A remote controller reports a lost connection
// here instead of answering with a stand-in value.
struct ControllerReads {
  // Shared and never changed after the read: the poller publishes it as it came.
  std::function<util::Result<std::shared_ptr<const util::Json>>()> status;
  std::function<util::Result<bool>()> engaged;

  // service::checked_shared_status and service::checked_engaged on `autopilot`.
  static ControllerReads of(const drive::AutopilotHandle& autopilot);
};

struct CommandWorkerState {
  std::shared_ptr<ErrorChannel> errors;
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<std::atomic<std::uint64_t>> epoch;
  drive::AutopilotHandle autopilot;
  ControllerReads reads;
  // Confirmation lines of the commands that succeeded; none: they are not reported.
  std::shared_ptr<NoticeChannel> notices;
};

// What the worker did with one envelope (for tests and the trace log).
enum class CommandOutcome : std::uint8_t { Ran, Dropped, Refused };

// One envelope: the release exemption, the epoch, the fail-closed status check, the context
// check, then the operation. Refusals and operation failures go to the error channel; the
// envelope's notice goes to the notice channel only when its operation succeeded.
CommandOutcome run_gui_command(CommandWorkerState& state, const GuiCommandEnvelope& envelope);

// Runs envelopes until the command channel is closed and drained.
void command_worker_loop(CommandWorkerState& state);

}  // namespace drovara::app
