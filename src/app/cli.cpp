/*
 * Turns an argument vector into either a filled Cli record or the text and exit status to end
 * with, then checks the game and vehicle values in a separate step. A Grammar binds CLI11's
 * options to its own fields; parse_cli runs it, turns parse errors and left-over arguments into a
 * CliExit, and answers the help subcommand before it copies the fields out. Values given on the
 * command line stay raw text until check_cli_values maps them to enums, so that call has to come
 * after a successful parse.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <sstream>

#include "util/utf8.hpp"

namespace drovara::app {

namespace {

constexpr std::string_view kDefaultBinaryName = "ets_ats_drovara";

// Only the last path component is kept, so "/opt/bin/tool" shows as "tool". An empty vector, or a
// path ending in a separator, has no such component and falls back to the default name.
std::string binary_name(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(kDefaultBinaryName);
  auto name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? std::string(kDefaultBinaryName) : name;
}

// The parser's declarations bound to the fields they fill. Options with a value land in plain
// texts first; their count tells whether they were given at all.
struct Grammar {
  // The options registered on app hold references to the fields below, and the failure callback
  // captures this. A Grammar must therefore stay at one address from construction until its
  // results are read.
  CLI::App app;
  Cli cli;
  std::string game, vehicle, script;
  CLI::Option* game_opt = nullptr;
  CLI::Option* vehicle_opt = nullptr;
  CLI::Option* script_opt = nullptr;
  CliCommand::SelfImprove self_improve;
  CliCommand::Gui gui;
  std::vector<std::string> help_topics;
  CLI::App* mcp_cmd = nullptr;
  CLI::App* self_improve_cmd = nullptr;
  CLI::App* gui_cmd = nullptr;
  CLI::App* headless_cmd = nullptr;
  CLI::App* selftest_cmd = nullptr;
  CLI::App* help_cmd = nullptr;

  explicit Grammar(const std::string& name) : app(std::string(kProgramDescription), name) {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kProgramVersion),
                         "Print version");
    // Between zero and one subcommand: plain options alone are valid, and code that reads the
    // selected subcommand may look at the first entry only.
    app.require_subcommand(0, 1);
    // A subcommand accepts only its own options; the program's options come before it.
    app.fallthrough(false);

    auto* selftest = app.add_flag("--selftest", cli.selftest,
                                  "Run offline component and DIB overlay self-test, then exit cleanly");
    auto* headless =
        app.add_flag("--headless", cli.headless, "Run headless autopilot controller and IPC server until Ctrl-C");
    selftest->excludes(headless);
    headless->excludes(selftest);
    game_opt = app.add_option("--game", game, "Optional preferred game filter (eut2, ets2, ats, or auto)")
                   ->type_name("GAME");
    vehicle_opt =
        app.add_option("--vehicle", vehicle, "Optional initial vehicle profile (truck or car)")->type_name("PROFILE");

    mcp_cmd = app.add_subcommand("mcp", "Run the Model Context Protocol stdio JSON-RPC server");
    self_improve_cmd =
        app.add_subcommand("self-improve", "Inspect or run the autonomous recursive self-improvement loop");
    self_improve_cmd->add_flag("--status", self_improve.status, "Print live inner self-improve status JSON and exit");
    self_improve_cmd->add_flag("--once", self_improve.once, "Run a single outer-loop check/improvement cycle and exit");
    self_improve_cmd->add_flag("--dry-run", self_improve.dry_run, "Diagnose and verify without installing changes");
    script_opt = self_improve_cmd->add_option("--script", script, "Optional path to outer self-improve-loop.ps1 script")
                     ->type_name("SCRIPT");
    gui_cmd = app.add_subcommand("gui", "Launch the desktop GUI control center");
    gui_cmd->add_flag("--selftest", gui.selftest, "Run offline initialization and rendering checks, then exit");
    headless_cmd =
        app.add_subcommand("headless", "Run the autopilot service loop cleanly in headless mode until Ctrl-C");
    selftest_cmd =
        app.add_subcommand("selftest", "Run offline configuration, theme, autopilot, and overlay DIB self-test");
    help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand");
    help_cmd->add_option("subcommand", help_topics, "The subcommand whose help to print")->type_name("SUBCOMMAND");

    // Left-over arguments are collected rather than thrown on, so that the error can name them
    // in the order they were written.
    app.allow_extras();
    // The empty filter makes CLI11 return every registered subcommand, whereas the call without
    // arguments in usage_error returns those that were parsed. This loop must come after the last
    // add_subcommand, or a later one would miss these settings.
    for (auto* sub : app.get_subcommands({})) {
      sub->set_help_flag("-h,--help", "Print help");
      sub->fallthrough(false);
      sub->allow_extras();
    }
    // CLI11 calls this from app.exit() in parse_cli for real errors; help and version requests
    // print their own text instead.
    app.failure_message([this](const CLI::App* top, const CLI::Error& e) { return usage_error(top, e); });
  }

  // The error, the usage line of the (sub)command being parsed, and where to look for more.
  std::string usage_error(const CLI::App* top, const CLI::Error& e) const {
    const CLI::App* where = top;
    std::string name = top->get_name();
    // With "gui" selected the usage line is made for that subcommand and the name grows to
    // "<program> gui"; with none selected it stays that of the whole program.
    if (auto selected = top->get_subcommands(); !selected.empty()) {
      where = selected.front();
      name += " " + where->get_name();
    }
    std::ostringstream out;
    out << "error: " << e.what() << "\n\n"
        << CLI::Formatter().make_usage(where, name) << "\n"
        << "For more information, try '--help'.\n";
    return out.str();
  }

  // Empty when no subcommand was written; the top-level flags in Cli are then all that describes
  // the request.
  std::optional<CliCommand> chosen_command() const {
    if (mcp_cmd->parsed()) return CliCommand{CliCommand::Mcp{}};
    if (self_improve_cmd->parsed()) {
      auto command = self_improve;
      // The count decides, not the text, so an option that was not given stays absent rather than
      // becoming an empty string.
      if (script_opt->count() > 0) command.script = script;
      return CliCommand{command};
    }
    if (gui_cmd->parsed()) return CliCommand{gui};
    if (headless_cmd->parsed()) return CliCommand{CliCommand::Headless{}};
    if (selftest_cmd->parsed()) return CliCommand{CliCommand::Selftest{}};
    return std::nullopt;
  }

  // `help [subcommand]`: the help of the program or of that subcommand, like --help.
  CliExit help_text() const {
    if (help_topics.empty()) return {kExitSuccess, app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal), {}};
    const std::string& topic = help_topics.front();
    for (const auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == topic && sub != help_cmd) {
        if (help_topics.size() == 1) return {kExitSuccess, sub->get_formatter()->make_help(sub, app.get_name() + " " + topic, CLI::AppFormatMode::Normal), {}};
      }
    }
    const CLI::Error error("UnknownSubcommand", "unrecognized subcommand '" + topic + "'",
                           CLI::ExitCodes::ExtrasError);
    return {kExitUsage, {}, usage_error(&app, error)};
  }
};

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unaltered.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CliParse parse_cli(const std::vector<std::string>& args) {
  auto grammar = std::make_unique<Grammar>(binary_name(args));
  // CLI11 takes the arguments after the program name in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // After the reversal the program's own path is the last element: {"tool", "--game", "ats"}
  // becomes {"ats", "--game", "tool"}, and dropping the end leaves the two arguments CLI11
  // expects.
  if (!reversed.empty()) reversed.pop_back();
  try {
    grammar->app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // exit() writes help and version text to out and returns 0. Its various error codes are folded
    // into kExitUsage below, so callers see just the two statuses.
    const int status = grammar->app.exit(e, out, err);
    return CliExit{status == 0 ? kExitSuccess : kExitUsage, out.str(), err.str()};
  }
  // Passing true also collects what the subcommands left over. Because extras are allowed during
  // parsing, this check is what refuses an unknown argument, and it has to run before any result
  // is returned.
  if (auto extras = grammar->app.remaining(true); !extras.empty()) {
    const CLI::Error error("ExtrasError", "unexpected argument '" + extras.front() + "'", CLI::ExitCodes::ExtrasError);
    return CliExit{kExitUsage, {}, grammar->usage_error(&grammar->app, error)};
  }
  if (grammar->help_cmd->parsed()) return grammar->help_text();

  Cli cli = grammar->cli;
  if (grammar->game_opt->count() > 0) cli.game = grammar->game;
  if (grammar->vehicle_opt->count() > 0) cli.vehicle = grammar->vehicle;
  cli.command = grammar->chosen_command();
  return cli;
}

// Any value other than eut2 yields "ats", so a new GameId needs its own case here.
std::string_view game_id_text(GameId game) { return game == GameId::eut2 ? "eut2" : "ats"; }

std::string_view vehicle_profile_text(VehicleProfile profile) {
  return profile == VehicleProfile::truck ? "truck" : "car";
}

std::variant<StartupValues, CliValueError> check_cli_values(const Cli& cli) {
  StartupValues values;
  if (cli.game) {
    // Trimming and lower-casing happen on a copy: " ETS2 " matches "ets2" and gives eut2, while
    // the error text quotes the value as it was typed.
    const std::string game = ascii_lower(util::trim_unicode_whitespace(*cli.game));
    if (game == "eut2" || game == "ets2") {
      values.game = GameId::eut2;
    } else if (game == "ats") {
      // A blank value and "auto" pass the next test without setting anything, which leaves the
      // game absent. The vehicle check has no such exception, so a blank vehicle is refused.
      values.game = GameId::ats;
    } else if (!game.empty() && game != "auto") {
      return CliValueError{"Invalid --game value '" + *cli.game + "' (expected eut2, ets2, ats, or auto)"};
    }
  }
  if (cli.vehicle) {
    const std::string vehicle = ascii_lower(util::trim_unicode_whitespace(*cli.vehicle));
    if (vehicle == "truck") {
      values.vehicle = VehicleProfile::truck;
    } else if (vehicle == "car") {
      values.vehicle = VehicleProfile::car;
    } else {
      return CliValueError{"Invalid --vehicle value '" + *cli.vehicle + "' (expected truck or car)"};
    }
  }
  return values;
}

}  // namespace drovara::app
