#pragma once
// The command set of the local control service on the hosting side: each request past the
// handshake is checked (command word, vehicle revision, parameters in their fixed order, each
// refused with a fixed English text) and carried out on the hosted controller, with the
// per-client hold and analog-ownership bookkeeping kept in step.
//
// Order of one dispatch: refuse while the server stops; read "cmd"; answer "engagement" at once
// without the dispatch lock; take the dispatch lock; reread the vehicle revision; refuse a stale
// "vehicle_revision" (except for the read-only and releasing words); read the parameters; call
// the operation; update the bookkeeping; read the status for the reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "drive/autopilot.hpp"
#include "service/arguments.hpp"
#include "service/client_holds.hpp"
#include "service/rpc_server.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::drive {
struct SharedStatus;
}

namespace drovara::service {

// The fixed refusal texts; the parameter templates are with the argument readers.
namespace refusal {
inline constexpr std::string_view kShuttingDown = "controller is shutting down";
inline constexpr std::string_view kVehicleContextChanged =
    "Vehicle context changed; refresh and retry the action deliberately";
inline constexpr std::string_view kBadGame = "game must be eut2, ats, or null";
inline constexpr std::string_view kPresetRange = "camera preset must fit in 0..=255";
inline constexpr std::string_view kTuningNotObject = "tuning must be a JSON object";

std::string tap_duration(std::string_view number_text);      // "{}; use hold for longer presses"
std::string unknown_command(std::string_view word);          // "unknown cmd '{}'"
std::string needs_staging(std::string_view word);            // "{} requires runtime reload staging configuration"
}  // namespace refusal

// `reply` (an object without "status") as compact text with "status" among its members in key
// order, the status given as the compact text it already has.
std::string reply_text_with_status(const util::Json& reply, const std::string& status_text);

// The commands that skip the vehicle-revision check: they only read, or they let go of control.
bool exempt_from_revision_check(std::string_view word);

// What the hold bookkeeping needs of the hosted controller, taken from its Autopilot operations.
class AutopilotHoldController final : public HoldController {
 public:
  explicit AutopilotHoldController(drive::Autopilot& autopilot) : autopilot_(autopilot) {}
  util::Result<util::Json> status() override;
  bool engaged() override { return autopilot_.engaged(); }
  util::Status client_hold(const std::string& name, bool pressed) override;
  util::Status neutral_controls() override { return autopilot_.neutral_controls(); }

 private:
  drive::Autopilot& autopilot_;
};

// Longer than the slowest loop period (200 ms at 5 Hz), short enough for a tool call to wait: how
// long a freshly hosted controller's first command waits for the loop's first look for the game.
inline constexpr std::chrono::milliseconds kGameLinkAttachWait{750};

// The dispatcher the host's RPC server runs every command through.
class CommandDispatcher final : public RpcDispatcher {
 public:
  explicit CommandDispatcher(drive::AutopilotHandle autopilot);

  util::Result<util::Json> dispatch(RpcServerState& server, const util::Json& request,
                                    std::uint64_t client_id) override;
  // Status replies carry the status text as the controller shared it, without writing it anew.
  util::Result<std::string> dispatch_text(RpcServerState& server, const util::Json& request,
                                          std::uint64_t client_id) override;
  void client_disconnected(RpcServerState& server, std::uint64_t client_id) override;
  util::Result<util::Json> status() override;
  util::Json session() override;

  // A reply, and the status that goes with it under "status" when the command answers with one.
  struct Outcome;

 private:
  util::Result<Outcome> run(RpcServerState& server, const util::Json& request, std::uint64_t client_id);

  drive::AutopilotHandle autopilot_;
  AutopilotHoldController controller_;
  // The status with its text: the in-process controller's shared one, or a fresh one.
  std::function<std::shared_ptr<const drive::SharedStatus>()> read_status_;
  // The server answers from the start; the first command that may act on the game waits once
  // (bounded) for the in-process controller's first look for the game instead of racing it.
  std::function<void()> await_first_attach_;
  std::once_flag first_attach_;
};

}  // namespace drovara::service
