// The built program, run as a process.

#include <cctype>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "config/tuning_file.hpp"
#include "platform/env.hpp"
#include "program_runner.hpp"
#include "service/rpc_auth.hpp"
#include "service/rpc_client.hpp"
#include "support/eventually.hpp"
#include "support/keyless_flood.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

// A named pipe at `path`, made by the system's mkfifo program; false where there is none. A
// failure of the program fails the test.
bool make_named_pipe(const fs::path& path) {
  const auto mkfifo = platform::find_program_on_path("mkfifo");
  if (!mkfifo) return false;
  platform::OsError error;
  const auto made = platform::run_process(*mkfifo, {path.string()}, error);
  EXPECT_TRUE(made && made->success()) << error.message;
  return true;
}

TEST_F(ProgramTest, VersionAndHelpGoToStandardOutputWithStatusZero) {
  const ProgramRun version = run({"--version"});
  EXPECT_EQ(version.status, 0u);
  EXPECT_EQ(version.out, "ETS-ATS Drovara 2.0.0.0\n");
  EXPECT_EQ(version.err, "");
  // The logger starts before the command line is read, in the log folder it was given.
  EXPECT_TRUE(fs::exists(tmp_ / "logs" / "drovara-app.log"));

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args.front());
    const ProgramRun help = run(args);
    EXPECT_EQ(help.status, 0u);
    EXPECT_NE(help.out.find("Desktop control center, click-through HUD, 3D route overlay, and service CLI for ETS2/ATS"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("headless"), std::string::npos);
    EXPECT_EQ(help.err, "");
  }
}

TEST_F(ProgramTest, RefusedCommandLinesEndWithStatusTwoBeforeAnyMode) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--game", "eu2"}, "Invalid --game value 'eu2' (expected eut2, ets2, ats, or auto)\n"},
      {{"--game", "eu2", "--vehicle", "bus", "mcp"}, "Invalid --game value 'eu2'"},
      {{"--vehicle", "", "--headless"}, "Invalid --vehicle value '' (expected truck or car)\n"},
      {{"gui", "--game", "ats"}, "unexpected argument '--game'"},
      {{"--selftest", "--headless"}, "--selftest"},
      {{"--game"}, "--game"},
      {{"--frobnicate"}, "--frobnicate"},
      {{"teleport"}, "teleport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 2u);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("headless service running"), std::string::npos);
  }
  EXPECT_TRUE(port_is_free(port_));
}

TEST_F(ProgramTest, TheTopLevelFlagsWinOverTheSubcommand) {
  // A foreign program holds the port and never answers: a mode that acquires the controller
  // says so, which tells the headless mode from the others; the self-test never asks the port
  // and passes.
  auto foreign = service::LoopbackListener::bind(port_);
  ASSERT_EQ(foreign.kind, service::LoopbackListener::Kind::listener) << foreign.error;
  env_.unset("DISPLAY");
  const std::string occupied = "port " + std::to_string(port_) + " is occupied by an unresponsive or incompatible service: ";
  const std::string no_display = "GUI exited with error: ";
  const struct {
    std::vector<std::string> args;
    std::string message;  // empty: the self-test's line on standard output and status 0
  } cases[] = {
      {{"--headless", "mcp"}, occupied},
      {{"--game", "auto", "headless"}, occupied},
      {{"--selftest", "self-improve", "--status"}, ""},
      {{"--selftest", "gui"}, ""},
      {{"gui", "--selftest"}, ""},
      {{"selftest"}, ""},
      {{}, no_display},
      {{"--game", "ats", "gui"}, no_display},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.front() + " " + c.args.back());
    const ProgramRun r = run(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0u) << r.err;
      EXPECT_TRUE(r.out.starts_with("SELFTEST OK {")) << r.out;
    } else {
      EXPECT_EQ(r.status, 1u);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

TEST_F(ProgramTest, WithoutADisplayTheWindowModeFailsWithoutTakingThePort) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no DISPLAY to take away: the window opens on the desktop";
#endif
  env_.unset("DISPLAY");
  const ProgramRun r = run({"gui"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_NE(r.err.find("GUI exited with error: X11: The DISPLAY environment variable is missing\n"), std::string::npos)
      << r.err;
  // The service key is made on the first acquisition; none was attempted.
  EXPECT_FALSE(fs::exists(tmp_ / "appdata" / "tarvossa"));
}

TEST_F(ProgramTest, TheSelfTestAppliesAChosenGameAndPasses) {
  // The private controller takes the game choice; no game is running, and none is needed.
  const ProgramRun r = run({"--game", "ats", "--selftest"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_TRUE(r.out.starts_with("SELFTEST OK {")) << r.out;
}

TEST_F(ProgramTest, McpModeAnswersOnStandardOutputOnlyAndEndsWithItsInput) {
  // A checked but unused --game value; nothing here needs the controller or the game.
  testing::write_file(tmp_ / "in.txt",
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
                      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                      "not json\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  const ProgramRun r = run({"--game", "ats", "mcp"}, tmp_ / "in.txt");
  EXPECT_EQ(r.status, 0u) << r.err;
  const std::string version_line =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":)"
      R"("Tools for driving a truck in Euro Truck Simulator 2 / ATS. Steering is in [-1, 1] where positive )"
      R"(steers left. Analog values persist until changed or released.","protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"ets2","version":"2.0.0.0"}}})";
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3U) << r.out;
  EXPECT_EQ(lines[0], version_line);
  EXPECT_TRUE(lines[1].starts_with(R"({"error":{"code":-32700,"message":"Parse error: )")) << lines[1];
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(ProgramTest, McpModeEndsThroughItsWriteErrorWhenTheReaderGoesAway) {
  // The reader of the server's standard output stops after one byte; the replies that follow
  // must fail as writes (closing the session) instead of killing the server with a signal.
  const auto bash = platform::find_program_on_path("bash");
  if (!bash) GTEST_SKIP() << "no bash";
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  testing::write_file(tmp_ / "pings.txt", input);
  platform::SpawnOptions options;
  options.stdin_file = empty_input();
  options.stdout_file = tmp_ / "out.txt";
  options.stderr_file = tmp_ / "err.txt";
  platform::OsError error;
  const auto exit = platform::run_process(
      *bash, {"-c", R"("$0" mcp < "$1" | head -c 1 > /dev/null; echo "${PIPESTATUS[0]}")", DROVARA_PROGRAM_PATH,
              (tmp_ / "pings.txt").string()},
      error, options);
  ASSERT_TRUE(exit.has_value()) << error.message;
  EXPECT_EQ(testing::read_file(tmp_ / "out.txt"), "1\n") << testing::read_file(tmp_ / "err.txt");
  EXPECT_NE(testing::read_file(tmp_ / "err.txt").find("stdout write error"), std::string::npos)
      << testing::read_file(tmp_ / "err.txt");
}

TEST_F(ProgramTest, McpModeWaitingForInputEndsCleanlyOnAnInterrupt) {
  // A named pipe keeps the server's standard input open and empty, so it waits in its read.
  const fs::path fifo = tmp_ / "mcp-in";
  if (!make_named_pipe(fifo)) GTEST_SKIP() << "no mkfifo";
  platform::OsError error;

  // Opening either end of a pipe waits for the other, and the spawn waits for the child's open:
  // the writing end is opened on a thread of its own.
  std::ofstream input;
  std::thread opener([&] { input.open(fifo); });
  platform::SpawnOptions options;
  options.stdin_file = fifo;
  options.stdout_file = out_file("mcp");
  options.stderr_file = err_file("mcp");
  auto mcp = platform::ChildProcess::spawn(DROVARA_PROGRAM_PATH, {"mcp"}, options, error);
  if (!mcp) std::ifstream unblock(fifo);  // no child to open the reading end
  opener.join();
  ASSERT_TRUE(mcp) << error.message;
  input << "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n" << std::flush;
  ASSERT_TRUE(wait_for_text(out_file("mcp"), R"({"id":1,"jsonrpc":"2.0","result":{}})", mcp.get()))
      << testing::read_file(err_file("mcp"));

  ASSERT_TRUE(mcp->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*mcp), 0);
  EXPECT_NE(testing::read_file(tmp_ / "logs" / "drovara-app.log").find("interrupt signal received; shutting down"),
            std::string::npos);
}

TEST_F(ProgramTest, SelfImproveStatusPrintsTheOfflineObject) {
  const ProgramRun r = run({"self-improve", "--status"});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_NE(r.out.find("\"live_service\": false"), std::string::npos) << r.out;
}

TEST_F(ProgramTest, AStoppedSelfImproveLoopEndsItsScriptToo) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in pwsh is a shell script, which Windows cannot start";
#else
  // A stand-in pwsh that tells its pid and then waits as a long loop would.
  const fs::path bin = tmp_ / "bin";
  const fs::path pid_file = tmp_ / "pwsh.pid";
  fs::create_directories(bin);
  testing::write_file(bin / "pwsh", "#!/bin/sh\necho $$ > \"" + pid_file.string() + ".part\"\nmv \"" +
                                        pid_file.string() + ".part\" \"" + pid_file.string() + "\"\nexec sleep 300\n");
  fs::permissions(bin / "pwsh", fs::perms::owner_all, fs::perm_options::add);
  env_.set("PATH", bin.string() + ":" + platform::env_var("PATH").value_or("/usr/bin:/bin"));
  testing::write_file(tmp_ / "loop.ps1", "");

  auto command = start("loop", {"self-improve", "--script", (tmp_ / "loop.ps1").string(), "--once"});
  ASSERT_TRUE(command);
  ASSERT_TRUE(wait_for_text(pid_file, "\n", command.get())) << testing::read_file(err_file("loop"));
  const auto pid = static_cast<std::uint32_t>(std::stoul(testing::read_file(pid_file)));
  ASSERT_TRUE(command->request_termination(platform::TerminationSignal::terminate));
  EXPECT_EQ(wait_for_exit(*command), 1);
  EXPECT_NE(text_output(err_file("loop")).find("Outer self-improve loop exited with status signal: 15\n"),
            std::string::npos)
      << text_output(err_file("loop"));
  EXPECT_FALSE(platform::process_alive(pid));
#endif
}

TEST_F(ProgramTest, ASecondHeadlessProgramJoinsTheHostAndLeavesItRunning) {
  auto host = start_headless("host");
  ASSERT_TRUE(host);
  auto client = start_headless("client");
  ASSERT_TRUE(client);
  // The host answers the live status over the service, before and after the client goes.
  EXPECT_NE(run({"self-improve", "--status"}).out.find("\"ok\": true"), std::string::npos);

  ASSERT_TRUE(client->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*client), 0);
  EXPECT_FALSE(host->try_wait());
  EXPECT_FALSE(port_is_free(port_));
  EXPECT_NE(run({"self-improve", "--status"}).out.find("\"ok\": true"), std::string::npos);

  ASSERT_TRUE(host->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*host), 0);
  EXPECT_TRUE(port_is_free(port_));
  EXPECT_TRUE(testing::read_file(err_file("host")).find("interrupt signal received; shutting down") != std::string::npos);
}

// Any local process can open connections to the service port without the key. With 1,024 of them
// saying a hello, half a hello or nothing, each reopened as soon as the host drops it, the MCP
// server, a second program and every client of ours still join the host.
TEST_F(ProgramTest, UnderAFloodOfKeylessConnectionsEveryRealClientJoinsTheHost) {
  auto host = start_headless("host");
  ASSERT_TRUE(host);
  constexpr std::size_t kHeld = testing::kTestFloodConnections;
  testing::KeylessFlood flood(port_, kHeld, std::chrono::seconds(180));
  ASSERT_TRUE(testing::eventually([&] { return flood.opened() >= kHeld && flood.dropped() >= kHeld / 4; }, 60s));

  testing::write_file(tmp_ / "mcp-in.txt",
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"autopilot_status\"}}\n");
  const auto mcp_start = std::chrono::steady_clock::now();
  const ProgramRun mcp = run({"mcp"}, tmp_ / "mcp-in.txt");
  const auto mcp_took = std::chrono::steady_clock::now() - mcp_start;
  EXPECT_EQ(mcp.status, 0u) << mcp.err;
  EXPECT_NE(mcp.out.find("\"id\":2"), std::string::npos) << mcp.out;
  EXPECT_NE(mcp.out.find("\"isError\":false"), std::string::npos) << mcp.out;

  const auto second_start = std::chrono::steady_clock::now();
  auto second = start_headless("second");
  EXPECT_TRUE(second) << testing::read_file(err_file("second"));
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "under the flood: the MCP run took " << ms(mcp_took) << " ms, the second program joined in "
            << ms(std::chrono::steady_clock::now() - second_start) << " ms\n";

  const auto key = service::load_or_create_rpc_key();
  ASSERT_TRUE(key) << key.error().message;
  std::vector<std::string> lost;
  for (int i = 0; i < 12; ++i) {
    auto client = service::RpcClient::join(service::ServiceAddress{port_}, *key);
    if (!client) {
      lost.push_back(client.error().message);
    } else if (!(*client)->request(util::Json{{"cmd", "status"}})) {
      lost.push_back("status failed");
    }
  }
  EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
  flood.stop();

  if (second) {
    ASSERT_TRUE(second->request_termination(platform::TerminationSignal::interrupt));
    EXPECT_EQ(wait_for_exit(*second), 0);
  }
  ASSERT_TRUE(host->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*host), 0);
}

// A settings update whose save of config.json hangs (a named pipe where the save writes its
// temporary file stands in for a network home that stopped answering): every status asked of
// the host meanwhile is answered, and the update ends once the file system answers.
TEST_F(ProgramTest, AHungSettingsSaveLeavesTheHostAnsweringItsStatus) {
  auto host = start_headless("host");
  ASSERT_TRUE(host);
  const auto key = service::load_or_create_rpc_key();
  ASSERT_TRUE(key) << key.error().message;
  const service::ServiceAddress address{port_};
  auto asker = service::RpcClient::join(address, *key);
  auto reader = service::RpcClient::join(address, *key);
  ASSERT_TRUE(asker && reader);
  const fs::path temporary = tmp_ / "config.json.tmp";
  if (!make_named_pipe(temporary)) GTEST_SKIP() << "no mkfifo";
  auto update = std::async(std::launch::async, [&] {
    return (*asker)->request(util::Json{{"autosave", true}, {"cmd", "update_settings"}, {"settings", {{"loop_hz", 25}}}});
  });
  // The update's own client gives up on its reply: the host's save hangs at the pipe.
  const auto updated = update.get();
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().timed_out) << updated.error().message;
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto status = (*reader)->request(util::Json{{"cmd", "status"}});
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(status) << "status " << i << ": " << status.error().message;
    EXPECT_EQ((*status)["status"]["settings"]["loop_hz"], 25) << "status " << i;
    std::this_thread::sleep_for(50ms);
  }
  std::cout << "longest status during the hung save: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
  {
    std::ifstream drain(temporary);  // the file system answers
    std::string ignored((std::istreambuf_iterator<char>(drain)), std::istreambuf_iterator<char>());
  }
  fs::remove(temporary);
  ASSERT_TRUE(host->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*host), 0);
}

TEST_F(ProgramTest, AJoinedHeadlessProgramSaysWhenItsHostLeavesFirstAndWhenAHostIsBack) {
  auto host = start_headless("host");
  ASSERT_TRUE(host);
  auto client = start_headless("client");
  ASSERT_TRUE(client);
  ASSERT_TRUE(host->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*host), 0);

  const fs::path out = out_file("client");
  EXPECT_TRUE(wait_for_text(out, "Lost the controller's host: ", client.get())) << testing::read_file(out);
  EXPECT_TRUE(wait_for_text(out, "This program joined it and does not take over; restart this program to host the "
                                 "controller.\n"));
  // It does not take the port over by itself: a new program hosts, and the client reaches it.
  auto second = start_headless("second");
  ASSERT_TRUE(second);
  EXPECT_TRUE(wait_for_text(out, "The controller's host answers again.\n", client.get())) << testing::read_file(out);

  ASSERT_TRUE(client->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*client), 0);
  ASSERT_TRUE(second->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*second), 0);
  EXPECT_TRUE(port_is_free(port_));
}

TEST_F(ProgramTest, EveryTerminationSignalShutsTheHostDownCleanly) {
  for (const auto signal : {platform::TerminationSignal::terminate, platform::TerminationSignal::hangup}) {
    const std::string name(platform::termination_signal_name(signal));
    SCOPED_TRACE(name);
    auto host = start_headless(name);
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->request_termination(signal));
    EXPECT_EQ(wait_for_exit(*host), 0);
    EXPECT_TRUE(port_is_free(port_));
    EXPECT_NE(testing::read_file(err_file(name)).find(name + " signal received; shutting down"), std::string::npos);
  }
}

TEST_F(ProgramTest, AnEditedTuningFileIsLoggedOnce) {
  const fs::path tuning = tmp_ / "tuning.json";
  ASSERT_TRUE(config::write_tuning_file(tuning, config::TuningConfig{}));
  auto host = start_headless("host");
  ASSERT_TRUE(host);
  config::TuningConfig edited;
  edited.steer_tau_s = 0.2;
  ASSERT_TRUE(config::write_tuning_file(tuning, edited));
  // A time the loop has not seen, whatever the file system's clock granularity.
  fs::last_write_time(tuning, fs::file_time_type::clock::now() + 5s);
  const fs::path log = tmp_ / "logs" / "drovara-app.log";
  EXPECT_TRUE(wait_for_text(log, "Live tuning reloaded: ", host.get())) << testing::read_file(err_file("host"));
  ASSERT_TRUE(host->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*host), 0);

  std::string text = testing::read_file(log);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t lines = 0;
  for (auto at = text.find("tuning reloaded"); at != std::string::npos; at = text.find("tuning reloaded", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << testing::read_file(log);
}

TEST_F(ProgramTest, AForeignListenerThatNeverAnswersIsReported) {
  auto foreign = service::LoopbackListener::bind(port_);
  ASSERT_EQ(foreign.kind, service::LoopbackListener::Kind::listener) << foreign.error;
  const ProgramRun r = run({"--headless"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("port " + std::to_string(port_) + " is occupied by an unresponsive or incompatible service: "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace drovara::app
