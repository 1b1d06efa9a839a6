/*
 * Takes GUI commands off a queue one at a time and runs each on the autopilot controller, sending
 * errors and notices back over channels. Releases run at once. Other commands must first match the
 * current epoch, and then the session and vehicle context they were issued under must equal the
 * one in a fresh controller status. Whatever passes goes through run_operation to the controller
 * and through finish to be reported. The controller is also read through ControllerReads, whose
 * callbacks hold it weakly.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/control_center/gui_command.hpp"
#include "config/logging.hpp"
#include "service/remote_autopilot.hpp"
#include "util/json_member.hpp"

namespace drovara::app {

namespace {

using util::Json;

constexpr const char* kWorkerLogTarget = "drovara_app::commands";

// Merges several lambdas into one visitor by inheriting their call operators. With std::visit, a
// command type that no lambda accepts is a compile error, so a new command cannot be forgotten in
// run_operation.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A null object, a missing member and a member that is not a string all give an empty result.
std::optional<std::string> context_text(const Json* object, const char* key) {
  if (object == nullptr) return std::nullopt;
  const Json* value = util::json_member(*object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-negative integer; a negative or fractional number counts as absent.
std::optional<std::uint64_t> context_session_id(const Json* session) {
  if (session == nullptr) return std::nullopt;
  const Json* value = util::json_member(*session, "session_id");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // JSON built in code may store a non-negative number as signed, so 7 is accepted in either form.
  // -1 is refused, and so is 7.0, because it is stored as a floating-point number.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Drops the returned JSON and keeps only success or the error, to match the other operations.
util::Status status_only(util::Result<Json> result) {
  if (!result) return util::unexpected(result.error());
  return {};
}

// The controller operation of each command (ToggleEngage is decided before, see run_gui_command).
util::Status run_operation(drive::Autopilot& autopilot, const GuiCommand& command) {
  return std::visit(
      Overloaded{
          [&](const gui::ToggleEngage&) { return autopilot.engage(); },
          [&](const gui::Engage&) { return autopilot.engage(); },
          [&](const gui::Disengage&) { return autopilot.disengage(); },
          [&](const gui::SpeedAssist&) { return autopilot.speed_assist(); },
          [&](const gui::ReleaseAll&) { return autopilot.release(); },
          [&](const gui::SetFeature& c) { return autopilot.set_feature(c.name, c.on); },
          [&](const gui::ToggleFeature& c) -> util::Status {
            auto result = autopilot.toggle_feature(c.name);
            if (!result) return util::unexpected(result.error());
            return {};
          },
          [&](const gui::AdjustSetSpeed& c) { return autopilot.adjust_set_speed(c.delta_kmh); },
          [&](const gui::UpdateSettings& c) {
            // Absent settings are sent as an empty object, so the autosave flag still reaches the
            // controller.
            return autopilot.update_settings(c.settings ? *c.settings : Json::object(), c.autosave);
          },
          [&](const gui::SelectGame& c) { return autopilot.select_game(c.game); },
          [&](const gui::SelectVehicleProfile& c) { return autopilot.select_vehicle_profile(c.profile); },
          [&](const gui::Tap& c) { return autopilot.tap(c.name, c.duration_s); },
          [&](const gui::Hold& c) { return autopilot.hold(c.name, c.pressed); },
          [&](const gui::SetCamera& c) { return autopilot.set_camera(c.preset); },
          [&](const gui::ToggleCamera&) { return autopilot.toggle_camera(); },
          [&](const gui::CaptureHeading&) { return autopilot.capture_heading(); },
          [&](const gui::MarkProblem&) { return autopilot.mark_problem(); },
          [&](const gui::SetSelfImprove& c) { return status_only(autopilot.set_self_improve(c.enabled, false)); },
          [&](const gui::SaveProfile&) { return autopilot.save_config(); },
      },
      command);
}

// Ran means the operation was attempted, not that it succeeded; a failure is reported through
// errors alone. The errors channel must be set, while notices may be null.
CommandOutcome finish(CommandWorkerState& state, const GuiCommandEnvelope& envelope, util::Status result) {
  if (!result) {
    state.errors->send(result.error().message);
    return CommandOutcome::Ran;
  }
  if (envelope.notice && state.notices) state.notices->send(*envelope.notice);
  // A failed, dropped or refused member never counts down, so its group stays silent.
  JointNotice* joint = envelope.joint_notice.get();
  // With three members, remaining goes 3, 2, 1, 0 and the last success sends the shared line once.
  // The test for a positive count stops a further member from counting below zero.
  if (joint != nullptr && joint->remaining > 0 && --joint->remaining == 0 && state.notices) {
    state.notices->send(joint->line);
  }
  return CommandOutcome::Ran;
}

}  // namespace

// Letting go of a held control counts as a release, pressing it does not. A command accepted here
// skips the epoch and context checks in run_gui_command.
bool is_release(const GuiCommand& command) {
  if (std::holds_alternative<gui::Disengage>(command) || std::holds_alternative<gui::ReleaseAll>(command)) return true;
  const auto* hold = std::get_if<gui::Hold>(&command);
  return hold != nullptr && !hold->pressed;
}

CommandContext CommandContext::from_status(const Json& status) {
  const Json* session = util::json_member(status, "session");
  const Json* vehicle = util::json_member(status, "vehicle");
  // A member of the wrong type is treated as missing, so its fields come out empty instead of
  // being looked up in a non-object.
  if (session != nullptr && !session->is_object()) session = nullptr;
  if (vehicle != nullptr && !vehicle->is_object()) vehicle = nullptr;
  return CommandContext{context_session_id(session), context_text(session, "game_id"),
                        context_text(vehicle, "vehicle_id"), context_text(vehicle, "profile")};
}

std::string status_unavailable_text(std::string_view error) {
  return fmt::format("Controller status unavailable: {}", error);
}

ControllerReads ControllerReads::of(const drive::AutopilotHandle& autopilot) {
  // Weak: the reads must not keep a controller alive that its owner has let go.
  std::weak_ptr<drive::Autopilot> weak = autopilot;
  ControllerReads reads;
  // The locked pointer keeps the controller alive for the length of this one read; afterwards the
  // owner alone decides again.
  reads.status = [weak]() -> util::Result<std::shared_ptr<const Json>> {
    auto held = weak.lock();
    if (!held) return util::fail("controller closed");
    return service::checked_shared_status(*held);
  };
  reads.engaged = [weak]() -> util::Result<bool> {
    auto held = weak.lock();
    if (!held) return util::fail("controller closed");
    return service::checked_engaged(*held);
  };
  return reads;
}

CommandOutcome run_gui_command(CommandWorkerState& state, const GuiCommandEnvelope& envelope) {
  drive::Autopilot& autopilot = *state.autopilot;
  if (is_release(envelope.command)) return finish(state, envelope, run_operation(autopilot, envelope.command));
  if (std::holds_alternative<gui::ToggleEngage>(envelope.command)) {
    // Engaged, or not known to be disengaged: the toggle lets go at once, like any release.
    const auto engaged = state.reads.engaged();
    if (!engaged || *engaged) return finish(state, envelope, autopilot.disengage());
  }
  // A command from an earlier epoch is discarded without a message. A toggle that would engage
  // also gets here and must pass the remaining checks.
  if (envelope.epoch != state.epoch->load()) return CommandOutcome::Dropped;
  const auto status = state.reads.status();
  if (!status) {
    // Fail closed: without the controller's word on the session nothing but a release may run.
    state.errors->send(status_unavailable_text(status.error().message));
    return CommandOutcome::Refused;
  }
  // A command issued under session 7 is refused once the controller reports session 8; a changed
  // game, vehicle or profile has the same effect.
  if (CommandContext::from_status(**status) != envelope.context) {
    state.errors->send(kSessionChangedText);
    return CommandOutcome::Refused;
  }
  return finish(state, envelope, run_operation(autopilot, envelope.command));
}

void command_worker_loop(CommandWorkerState& state) {
  // The loop ends when recv returns nothing.
  while (auto envelope = state.commands->recv()) {
    // The try block sits inside the loop so that one throwing command is logged and reported while
    // the worker goes on to the next.
    try {
      (void)run_gui_command(state, *envelope);
    } catch (const std::exception& e) {
      config::log_error(kWorkerLogTarget, "command failed with an exception: {}", e.what());
      state.errors->send(e.what());
    }
  }
}

}  // namespace drovara::app
