#include "app/program_main.hpp"

#include <iostream>
#include <variant>

#include "app/controller_acquisition.hpp"
#include "app/gui_mode.hpp"
#include "app/headless_mode.hpp"
#include "app/mcp_termination.hpp"
#include "app/self_improve_command.hpp"
#include "app/selftest.hpp"
#include "app/shutdown_request.hpp"
#include "config/logging.hpp"
#include "drive/game_controller.hpp"
#include "util/result.hpp"

namespace drovara::app {

namespace {

// The MCP session hosts the same in-process controller as the window and the headless service
// when no other process does.
util::Status run_mcp() { return run_mcp_with_termination(drive::make_game_controller); }

util::Status run_mode(Mode mode, const Cli& cli, const StartupValues& values) {
  switch (mode) {
    case Mode::gui:
      return run_gui(values);
    case Mode::headless:
      return run_headless(values);
    case Mode::selftest:
      return run_selftest(values);
    case Mode::mcp:
      return run_mcp();
    case Mode::self_improve: {
      // The self-improve mode is chosen only for that subcommand.
      const auto& command = std::get<CliCommand::SelfImprove>(cli.command->value);
      return run_self_improve_command(command.status, command.once, command.dry_run, command.script);
    }
  }
  return util::fail("unknown mode");
}

}  // namespace

Mode choose_mode(const Cli& cli) {
  if (cli.selftest) return Mode::selftest;
  if (cli.headless) return Mode::headless;
  if (!cli.command) return Mode::gui;
  struct Visitor {
    Mode operator()(const CliCommand::Mcp&) const { return Mode::mcp; }
    Mode operator()(const CliCommand::SelfImprove&) const { return Mode::self_improve; }
    Mode operator()(const CliCommand::Gui& gui) const { return gui.selftest ? Mode::selftest : Mode::gui; }
    Mode operator()(const CliCommand::Headless&) const { return Mode::headless; }
    Mode operator()(const CliCommand::Selftest&) const { return Mode::selftest; }
  };
  return std::visit(Visitor{}, cli.command->value);
}

int run_main(const std::vector<std::string>& args) {
  const auto log_path = config::init_logging("drovara-app");

  auto parsed = parse_cli(args);
  auto* ended = std::get_if<CliExit>(&parsed);
  // Help and version are answers on standard output; the logger's line would only clutter the
  // terminal around them, so it is written for every other run.
  if (ended == nullptr || ended->status != kExitSuccess) {
    config::log_info(kProgramLogTarget, "logging initialized at {}", log_path.string());
  }
  if (ended != nullptr) {
    std::cout << ended->out << std::flush;
    std::cerr << ended->err << std::flush;
    return ended->status;
  }
  const Cli& cli = std::get<Cli>(parsed);

  auto checked = check_cli_values(cli);
  if (auto* refused = std::get_if<CliValueError>(&checked)) {
    std::cerr << refused->message << std::endl;
    return kExitUsage;
  }

  const auto result = run_mode(choose_mode(cli), cli, std::get<StartupValues>(checked));
  if (!result) {
    std::cerr << result.error().message << std::endl;
    return kExitModeFailed;
  }
  return kExitSuccess;
}

}  // namespace drovara::app
