// End to end: the backend finds the service port free and hosts the real controller beside the
// stand-in game running the real plug-in; the stand-in Stream Deck application presses the
// autopilot key twice. Bounds are generous: the programs run in real time on a loaded machine.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "backend_program.hpp"
#include "platform/process.hpp"
#include "service/service_acquisition.hpp"
#include "util/json.hpp"

namespace drovara::deck {
namespace {

using util::Json;
using namespace std::chrono_literals;

#if defined(DROVARA_NODE_PATH)
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}
#endif

class DeckGameTest : public BackendProgramTest {};

TEST_F(DeckGameTest, TheAutopilotKeyEngagesTheHostedControllerAndASecondPressDisengages) {
#if !defined(DROVARA_NODE_PATH)
  GTEST_SKIP() << "node is not available";
#else
  platform::OsError error;
  platform::SpawnOptions game_options;
  game_options.stdout_file = tmp_ / "game.out";
  game_options.stderr_file = tmp_ / "game.err";
  auto game = platform::ChildProcess::spawn(
      DROVARA_GAME_HOST_PATH, {"--plugin", TARVOSSA_PLUGIN_PATH, "--frames", "100000000", "--hz", "60"}, game_options,
      error);
  ASSERT_TRUE(game) << error.message;

  const auto go = [&](int n) { testing::write_file(tmp_ / ("go" + std::to_string(n)), ""); };
  const std::string action = "com.fenwardesoftware.drovara.autopilot";
  const Json steps = Json::array({
      Json{{"send", {{"event", "willAppear"}, {"context", "ap"}, {"action", action}, {"payload", {{"settings", Json::object()}}}}}},
      Json{{"wait_file", (tmp_ / "go1").string()}},
      Json{{"send", {{"event", "keyDown"}, {"context", "ap"}}}},
      Json{{"send", {{"event", "keyUp"}, {"context", "ap"}}}},
      Json{{"wait_file", (tmp_ / "go2").string()}},
      Json{{"send", {{"event", "keyDown"}, {"context", "ap"}}}},
      Json{{"send", {{"event", "keyUp"}, {"context", "ap"}}}},
      Json{{"wait_file", (tmp_ / "go3").string()}},
      Json{{"close", 1000}},
  });
  testing::write_file(tmp_ / "scenario.json", util::dump_compact(Json{{"steps", steps}}));
  platform::SpawnOptions peer_options;
  peer_options.stdout_file = tmp_ / "peer.out";
  peer_options.stderr_file = tmp_ / "peer.err";
  auto peer = platform::ChildProcess::spawn(
      DROVARA_NODE_PATH,
      {DROVARA_DECK_PEER, "--backend", DROVARA_BACKEND_PATH, "--scenario", (tmp_ / "scenario.json").string(), "--record",
       (tmp_ / "record.json").string()},
      peer_options, error);
  ASSERT_TRUE(peer) << error.message;
  const auto log = [&] {
    const auto file = tmp_ / "logs" / "drovara-backend.log";
    return std::filesystem::exists(file) ? testing::read_file(file) : std::string();
  };
  const auto diagnostics = [&] { return log() + testing::read_file(tmp_ / "peer.err") + testing::read_file(tmp_ / "err.txt"); };
  ASSERT_TRUE(eventually([&] { return log().find("registered with Stream Deck app (owner=true)") != std::string::npos || peer->try_wait(); }, 60s));
  if (peer->try_wait() == 77) GTEST_SKIP() << "the ws package is not installed";
  ASSERT_NE(log().find("owner=true"), std::string::npos) << diagnostics();

  // The test joins the controller the backend hosts, as any other interface would.
  auto joined = service::acquire_service([]() -> util::Result<drive::AutopilotHandle> { return util::fail("the backend hosts"); });
  ASSERT_TRUE(joined) << joined.error().message;
  drive::Autopilot& controller = *(*joined)->autopilot();
  // Engaging needs the game and its vehicle identified.
  ASSERT_TRUE(eventually([&] {
    const Json status = controller.status();
    return status.contains("session") && status["session"].is_object() && status["session"].value("game_id", "") == "eut2";
  }, 60s)) << controller.status().dump();

  go(1);
  EXPECT_TRUE(eventually([&] { return controller.engaged(); }, 60s)) << controller.status().dump() << diagnostics();
  go(2);
  EXPECT_TRUE(eventually([&] { return !controller.engaged(); }, 60s)) << controller.status().dump() << diagnostics();
  go(3);
  joined->reset();
  EXPECT_EQ(peer->wait(), 0) << diagnostics();
  const auto record = util::parse_json(testing::read_file(tmp_ / "record.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["exit_code"], 0) << diagnostics();
  // The registration and possibly the refresh pass's titles, but no alert.
  ASSERT_FALSE((*record)["messages"].empty());
  EXPECT_NE((*record)["messages"][0].get<std::string>().find("registerPlugin"), std::string::npos);
  for (const auto& line : (*record)["messages"]) {
    EXPECT_EQ(line.get<std::string>().find("\"showAlert\""), std::string::npos) << record->dump();
  }
  EXPECT_EQ(log().find("[WARN "), std::string::npos) << log();
  ASSERT_TRUE(game->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(game->wait(), 0);
#endif
}

}  // namespace
}  // namespace drovara::deck
