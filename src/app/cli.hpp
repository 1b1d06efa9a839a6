#pragma once
// The command line of the desktop program: its grammar (program identity, top-level options,
// subcommands, help texts), the parsed record, and the checks of the --game and --vehicle values.
// Parsing is a plain function from the argument vector to either the record or the text and exit
// status the program ends with, so it runs without a process.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drovara::app {

inline constexpr std::string_view kProgramName = "ETS-ATS Drovara";
inline constexpr std::string_view kProgramVersion = "2.0.0.0";
inline constexpr std::string_view kProgramDescription =
    "Desktop control center, click-through HUD, 3D route overlay, and service CLI for ETS2/ATS";

// Exit statuses of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitModeFailed = 1;
inline constexpr int kExitUsage = 2;

// The subcommand, one of five.
struct CliCommand {
  struct Mcp {
    friend bool operator==(const Mcp&, const Mcp&) = default;
  };
  struct SelfImprove {
    bool status = false;
    bool once = false;
    bool dry_run = false;
    std::optional<std::string> script;
    friend bool operator==(const SelfImprove&, const SelfImprove&) = default;
  };
  struct Gui {
    bool selftest = false;
    friend bool operator==(const Gui&, const Gui&) = default;
  };
  struct Headless {
    friend bool operator==(const Headless&, const Headless&) = default;
  };
  struct Selftest {
    friend bool operator==(const Selftest&, const Selftest&) = default;
  };

  std::variant<Mcp, SelfImprove, Gui, Headless, Selftest> value;
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

struct Cli {
  bool selftest = false;
  bool headless = false;
  // Taken as given; checked afterwards by check_cli_values.
  std::optional<std::string> game;
  std::optional<std::string> vehicle;
  std::optional<CliCommand> command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The program ends without running a mode: help or version (status 0, text for standard output)
// or a refused command line (status 2, text for standard error).
struct CliExit {
  int status = kExitSuccess;
  std::string out;
  std::string err;
};

using CliParse = std::variant<Cli, CliExit>;

// `args` is the whole argument vector, the program's own path first (its file name is shown in
// the usage line).
CliParse parse_cli(const std::vector<std::string>& args);

enum class GameId { eut2, ats };
enum class VehicleProfile { truck, car };

std::string_view game_id_text(GameId game);
std::string_view vehicle_profile_text(VehicleProfile profile);

// The checked start-up values handed to the modes.
struct StartupValues {
  std::optional<GameId> game;  // absent: automatic choice
  std::optional<VehicleProfile> vehicle;
};

// The error text of a refused value; the program ends with kExitUsage.
struct CliValueError {
  std::string message;
};

// --game first, then --vehicle; the first refused value stops the checks.
std::variant<StartupValues, CliValueError> check_cli_values(const Cli& cli);

}  // namespace drovara::app
