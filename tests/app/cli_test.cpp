/*
 * Checks the command line in three stages: parse_cli turns arguments into a Cli record or a
 * CliExit with status and text, check_cli_values turns the raw game and vehicle strings into enum
 * values or an error, and choose_mode picks the mode to run from a parsed record. Most tests walk
 * a table and put the row's input in a SCOPED_TRACE, so a failure names its row. The helpers at
 * the top build argument vectors and expected records and unwrap the parser's two outcomes.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include "app/program_main.hpp"

namespace drovara::app {
namespace {

using Args = std::vector<std::string>;

// Puts a program path at index 0, as in C's argv, so a table row lists just what follows it;
// argv({}) is a start without arguments.
Args argv(std::initializer_list<std::string> rest) {
  Args args{"/opt/drovara/ets_ats_drovara"};
  args.insert(args.end(), rest);
  return args;
}

// For lines that must parse. A refusal is recorded as a failure without ending the test, and the
// default Cli returned lets the remaining rows run. Both texts are printed because help and
// version go to standard output, usage errors to standard error.
Cli parsed(const Args& args) {
  auto result = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << "refused: " << exit->err << exit->out;
    return {};
  }
  return std::get<Cli>(result);
}

// The counterpart of parsed, for lines that must end in an exit; a line that parses records a
// failure and yields a default CliExit.
CliExit exited(const Args& args) {
  auto result = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&result)) return *exit;
  ADD_FAILURE() << "parsed although it should not";
  return {};
}

// The record, built up field by field.
struct C {
  Cli cli;
  C& selftest() { cli.selftest = true; return *this; }
  C& headless() { cli.headless = true; return *this; }
  C& game(std::string g) { cli.game = std::move(g); return *this; }
  C& vehicle(std::string v) { cli.vehicle = std::move(v); return *this; }
  template <class T>
  C& command(T c) { cli.command = CliCommand{std::move(c)}; return *this; }
  // Lets a chain such as C().game("ats").command(...) stand where a table wants a Cli. The record
  // is copied out, so it outlives the temporary builder that the setters return by reference.
  operator Cli() const { return cli; }  // NOLINT implicit
};

// The script is optional so that a row can tell an option not given (nullopt) from one given an
// empty value ("").
CliCommand::SelfImprove self_improve(bool status, bool once, bool dry_run, std::optional<std::string> script) {
  CliCommand::SelfImprove c;
  c.status = status;
  c.once = once;
  c.dry_run = dry_run;
  c.script = std::move(script);
  return c;
}

CliCommand::Gui gui(bool selftest) {
  CliCommand::Gui g;
  g.selftest = selftest;
  return g;
}

// Fills the record directly, so the value checks are tested without going through the parser; the
// other fields keep their defaults.
Cli with_values(std::optional<std::string> game, std::optional<std::string> vehicle) {
  Cli c;
  c.game = std::move(game);
  c.vehicle = std::move(vehicle);
  return c;
}

struct Accepted {
  Args args;
  Cli expected;
};

TEST(CliParse, AcceptedCommandLinesFillTheRecord) {
  // The parser must not interpret values: " Car " keeps its blanks and capital, and an empty
  // --game is stored as "" and not as absent. A flag's place matters too: --headless sets a
  // top-level field, the word headless selects a subcommand, and --selftest after gui lands in the
  // Gui command, leaving the top-level flag unset.
  const Accepted cases[] = {
      {argv({}), C()},
      {argv({"--selftest"}), C().selftest()},
      {argv({"--headless"}), C().headless()},
      {argv({"--game", "ETS2"}), C().game("ETS2")},
      {argv({"--game=ats"}), C().game("ats")},
      {argv({"--game", ""}), C().game("")},
      {argv({"--vehicle", " Car "}), C().vehicle(" Car ")},
      {argv({"--game", "ats", "gui"}), C().game("ats").command(gui(false))},
      {argv({"gui", "--selftest"}), C().command(gui(true))},
      {argv({"--game", "ats", "mcp"}), C().game("ats").command(CliCommand::Mcp{})},
      {argv({"headless"}), C().command(CliCommand::Headless{})},
      {argv({"selftest"}), C().command(CliCommand::Selftest{})},
      {argv({"--headless", "mcp"}), C().headless().command(CliCommand::Mcp{})},
      {argv({"self-improve", "--status", "--once"}), C().command(self_improve(true, true, false, std::nullopt))},
      {argv({"self-improve", "--once", "--dry-run", "--script", "/x/loop.ps1"}),
       C().command(self_improve(false, true, true, "/x/loop.ps1"))},
      {argv({"self-improve", "--script", ""}), C().command(self_improve(false, false, false, ""))},
      // Values are taken as given; the value checks come afterwards.
      {argv({"--game", "eu2", "--vehicle", "bus"}), C().game("eu2").vehicle("bus")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parsed(c.args), c.expected);
  }
}

struct Refused {
  Args args;
  std::string message;  // part of standard error
};

TEST(CliParse, UsageErrorsGoToStandardErrorWithStatusTwo) {
  // Top-level options must come before the subcommand: "gui --game ats" is refused here, while
  // "--game ats gui" is accepted above. A second --game is refused and does not replace the first,
  // and a second subcommand counts as a stray argument. Rows for a missing value ask only that the
  // message names the option.
  const Refused cases[] = {
      {argv({"--selftest", "--headless"}), "--selftest excludes --headless"},
      {argv({"gui", "--game", "ats"}), "unexpected argument '--game'"},
      {argv({"mcp", "--game", "ats"}), "unexpected argument '--game'"},
      {argv({"self-improve", "--status", "--headless"}), "unexpected argument '--headless'"},
      {argv({"--bogus"}), "unexpected argument '--bogus'"},
      {argv({"launch"}), "unexpected argument 'launch'"},
      {argv({"gui", "mcp"}), "unexpected argument 'mcp'"},
      {argv({"--game"}), "--game"},
      {argv({"--vehicle"}), "--vehicle"},
      {argv({"self-improve", "--script"}), "--script"},
      {argv({"--game", "ats", "--game", "eut2"}), "--game"},
      {argv({"help", "launch"}), "unrecognized subcommand 'launch'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliExit exit = exited(c.args);
    EXPECT_EQ(exit.status, kExitUsage);
    EXPECT_TRUE(exit.out.empty());
    // Searches for a part of the message, so the wording around it may change; the usage line must
    // be there for every refusal.
    EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("Usage: ets_ats_drovara"), std::string::npos) << exit.err;
  }
}

TEST(CliParse, VersionGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"--version", "-V"}) {
    const CliExit exit = exited(argv({flag}));
    EXPECT_EQ(exit.status, kExitSuccess);
    EXPECT_EQ(exit.out, "ETS-ATS Drovara 2.0.0.0\n");
    EXPECT_TRUE(exit.err.empty());
  }
}

TEST(CliParse, HelpListsEveryOptionAndSubcommandInOrder) {
  for (const Args& args : {argv({"--help"}), argv({"-h"}), argv({"help"})}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliExit exit = exited(args);
    EXPECT_EQ(exit.status, kExitSuccess);
    EXPECT_TRUE(exit.err.empty());
    const std::string& help = exit.out;
    // rfind with start 0 can match at position 0 only, so this tests that the help begins with the
    // description.
    EXPECT_EQ(help.rfind(std::string(kProgramDescription), 0), 0u) << help;
    std::size_t at = 0;
    // The texts stand in the order in which the help must print them.
    for (const char* text : {"Run offline component and DIB overlay self-test, then exit cleanly",
                             "Run headless autopilot controller and IPC server until Ctrl-C",
                             "--game GAME", "Optional preferred game filter (eut2, ets2, ats, or auto)",
                             "--vehicle PROFILE", "Optional initial vehicle profile (truck or car)",
                             "mcp", "Run the Model Context Protocol stdio JSON-RPC server", "self-improve",
                             "Inspect or run the autonomous recursive self-improvement loop", "gui",
                             "Launch the desktop GUI control center", "headless",
                             "Run the autopilot service loop cleanly in headless mode until Ctrl-C", "selftest",
                             "Run offline configuration, theme, autopilot, and overlay DIB self-test"}) {
      const auto found = help.find(text, at);
      // ASSERT and not EXPECT: once a text is missing there is no position to search on from, and
      // all later texts would fail as well.
      ASSERT_NE(found, std::string::npos) << text << "\n" << help;
      // Searching on from the last match is what checks the order. It also keeps "headless" from
      // being met by the earlier "Run headless autopilot controller" line, which a search from the
      // start would find.
      at = found;
    }
  }
}

TEST(CliParse, SubcommandHelpShowsItsOwnOptions) {
  for (const Args& args : {argv({"self-improve", "--help"}), argv({"help", "self-improve"})}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliExit exit = exited(args);
    EXPECT_EQ(exit.status, kExitSuccess);
    EXPECT_NE(exit.out.find("Usage: ets_ats_drovara self-improve"), std::string::npos) << exit.out;
    // Unlike in the top-level help test, each search starts at the beginning, so the order of
    // these options is not checked.
    for (const char* text : {"Print live inner self-improve status JSON and exit",
                             "Run a single outer-loop check/improvement cycle and exit",
                             "Diagnose and verify without installing changes", "--script SCRIPT",
                             "Optional path to outer self-improve-loop.ps1 script"}) {
      EXPECT_NE(exit.out.find(text), std::string::npos) << text;
    }
  }
  const CliExit gui = exited(argv({"gui", "--help"}));
  EXPECT_NE(gui.out.find("Run offline initialization and rendering checks, then exit"), std::string::npos);
}

struct ValueCase {
  std::optional<std::string> game;
  std::optional<std::string> vehicle;
  // nullopt means that no preference results, whether the value was absent, blank or "auto". In
  // rows with an error the two expected values are not looked at.
  std::optional<GameId> expected_game;
  std::optional<VehicleProfile> expected_vehicle;
  std::string error;  // empty: accepted
};

TEST(CliValues, GameAndVehicleAreTrimmedLowerCasedAndChecked) {
  // Blank input differs by option: a blank game means no filter, a blank vehicle is an error.
  // Messages quote the value as typed, so " ETS3 " keeps its blanks and capitals. The literal
  // before "ats" is split in two because a hex escape takes every hex digit that follows, and the
  // a would join it.
  const ValueCase cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"ETS2", std::nullopt, GameId::eut2, std::nullopt, ""},
      {"eut2", std::nullopt, GameId::eut2, std::nullopt, ""},
      {"Auto", std::nullopt, std::nullopt, std::nullopt, ""},
      {" ats ", std::nullopt, GameId::ats, std::nullopt, ""},
      {"\t\xE3\x80\x80" "ats\xC2\xA0", std::nullopt, GameId::ats, std::nullopt, ""},  // Unicode blanks
      {"", std::nullopt, std::nullopt, std::nullopt, ""},
      {"   ", std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, "Truck", std::nullopt, VehicleProfile::truck, ""},
      {std::nullopt, " car\n", std::nullopt, VehicleProfile::car, ""},
      {"eu2", std::nullopt, std::nullopt, std::nullopt, "Invalid --game value 'eu2' (expected eut2, ets2, ats, or auto)"},
      {" ETS3 ", std::nullopt, std::nullopt, std::nullopt,
       "Invalid --game value ' ETS3 ' (expected eut2, ets2, ats, or auto)"},
      // Only ASCII letters are lower-cased: a dotted capital stays unknown.
      {"\xC3\x84TS", std::nullopt, std::nullopt, std::nullopt,
       "Invalid --game value '\xC3\x84TS' (expected eut2, ets2, ats, or auto)"},
      {std::nullopt, "", std::nullopt, std::nullopt, "Invalid --vehicle value '' (expected truck or car)"},
      {std::nullopt, "  ", std::nullopt, std::nullopt, "Invalid --vehicle value '  ' (expected truck or car)"},
      {std::nullopt, "bus", std::nullopt, std::nullopt, "Invalid --vehicle value 'bus' (expected truck or car)"},
      // The first refused value stops the checks.
      {"eu2", "bus", std::nullopt, std::nullopt, "Invalid --game value 'eu2' (expected eut2, ets2, ats, or auto)"},
      {"ats", "bus", std::nullopt, std::nullopt, "Invalid --vehicle value 'bus' (expected truck or car)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.game) + " / " + testing::PrintToString(c.vehicle));
    const auto result = check_cli_values(with_values(c.game, c.vehicle));
    if (c.error.empty()) {
      // ASSERT stops the test before the std::get calls below, which would throw on the wrong
      // alternative; the message operand is evaluated only if the check fails.
      ASSERT_TRUE(std::holds_alternative<StartupValues>(result)) << std::get<CliValueError>(result).message;
      EXPECT_EQ(std::get<StartupValues>(result).game, c.expected_game);
      EXPECT_EQ(std::get<StartupValues>(result).vehicle, c.expected_vehicle);
    } else {
      ASSERT_TRUE(std::holds_alternative<CliValueError>(result));
      EXPECT_EQ(std::get<CliValueError>(result).message, c.error);
    }
  }
}

TEST(ModeChoice, TopLevelFlagsWinThenTheSubcommandDecides) {
  // A top-level flag beats any subcommand: "--headless mcp" runs headless, not mcp. Without one
  // the subcommand decides, and "gui --selftest" gives selftest through the subcommand's own flag.
  // With neither the mode is gui. Both flags together need no row, since the parser refuses them.
  const std::pair<Args, Mode> cases[] = {
      {argv({}), Mode::gui},
      {argv({"--game", "ats"}), Mode::gui},
      {argv({"--selftest"}), Mode::selftest},
      {argv({"--headless"}), Mode::headless},
      {argv({"--headless", "mcp"}), Mode::headless},
      {argv({"--selftest", "self-improve", "--status"}), Mode::selftest},
      {argv({"--selftest", "gui"}), Mode::selftest},
      {argv({"gui", "--selftest"}), Mode::selftest},
      {argv({"gui"}), Mode::gui},
      {argv({"mcp"}), Mode::mcp},
      {argv({"self-improve"}), Mode::self_improve},
      {argv({"headless"}), Mode::headless},
      {argv({"selftest"}), Mode::selftest},
  };
  for (const auto& [args, mode] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(choose_mode(parsed(args)), mode);
  }
}

}  // namespace
}  // namespace drovara::app
