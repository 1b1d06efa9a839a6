// End to end: the backend finds the service port free and hosts the real controller beside the
// stand-in game running the real plug-in; the stand-in Stream Deck application presses the
// autopilot key twice. Bounds are generous: the programs run in real time on a loaded machine.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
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

class DeckGameTest : public BackendProgramTest {
 protected:
#if defined(DROVARA_NODE_PATH)
  // The stand-in game with the real plug-in, then the peer running `steps` against the backend.
  void start(const Json& steps) {
    platform::OsError error;
    platform::SpawnOptions game_options;
    game_options.stdout_file = tmp_ / "game.out";
    game_options.stderr_file = tmp_ / "game.err";
    game_ = platform::ChildProcess::spawn(
        DROVARA_GAME_HOST_PATH, {"--plugin", TARVOSSA_PLUGIN_PATH, "--frames", "100000000", "--hz", "60"}, game_options,
        error);
    ASSERT_TRUE(game_) << error.message;
    testing::write_file(tmp_ / "scenario.json", util::dump_compact(Json{{"steps", steps}}));
    platform::SpawnOptions peer_options;
    peer_options.stdout_file = tmp_ / "peer.out";
    peer_options.stderr_file = tmp_ / "peer.err";
    peer_ = platform::ChildProcess::spawn(
        DROVARA_NODE_PATH,
        {DROVARA_DECK_PEER, "--backend", DROVARA_BACKEND_PATH, "--scenario", (tmp_ / "scenario.json").string(), "--record",
         (tmp_ / "record.json").string()},
        peer_options, error);
    ASSERT_TRUE(peer_) << error.message;
  }
  // start(), then wait until the backend registered as the controller's host; skips when the
  // peer cannot run. The test goes on only without failure or skip.
  void start_hosting(const Json& steps) {
    start(steps);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return log().find("registered with Stream Deck app (owner=true)") != std::string::npos || peer_->try_wait(); }, 60s));
    if (peer_->try_wait() == 77) GTEST_SKIP() << "the ws package is not installed";
    EXPECT_NE(log().find("owner=true"), std::string::npos) << diagnostics();
  }
  // The controller the backend hosts, joined as any other interface would, once it sees the game.
  drive::Autopilot* join_controller() {
    auto joined = service::acquire_service([]() -> util::Result<drive::AutopilotHandle> { return util::fail("the backend hosts"); });
    EXPECT_TRUE(joined) << joined.error().message;
    if (!joined) return nullptr;
    joined_ = std::move(*joined);
    drive::Autopilot& controller = *joined_->autopilot();
    // Engaging and pressing need the game and its vehicle identified.
    EXPECT_TRUE(eventually([&] {
      const Json status = controller.status();
      return status.contains("session") && status["session"].is_object() && status["session"].value("game_id", "") == "eut2";
    }, 60s)) << controller.status().dump();
    return &controller;
  }
  void go(int n) { testing::write_file(tmp_ / ("go" + std::to_string(n)), ""); }
  std::string log() {
    const auto file = tmp_ / "logs" / "drovara-backend.log";
    return std::filesystem::exists(file) ? testing::read_file(file) : std::string();
  }
  std::string game_output() { return testing::read_file(tmp_ / "game.out"); }
  std::string diagnostics() { return log() + testing::read_file(tmp_ / "peer.err") + testing::read_file(tmp_ / "err.txt"); }
  // The peer ended with 0 and recorded the registration first and no alert.
  void expect_clean_end() {
    joined_.reset();
    EXPECT_EQ(peer_->wait(), 0) << diagnostics();
    const auto record = util::parse_json(testing::read_file(tmp_ / "record.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["exit_code"], 0) << diagnostics();
    ASSERT_FALSE((*record)["messages"].empty());
    EXPECT_NE((*record)["messages"][0].get<std::string>().find("registerPlugin"), std::string::npos);
    for (const auto& line : (*record)["messages"]) {
      EXPECT_EQ(line.get<std::string>().find("\"showAlert\""), std::string::npos) << record->dump();
    }
    // The hosted controller is the whole one: without a game build's data beside the stand-in it
    // says once that the physics checks fail, which is no fault of the session.
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("drovara_native::game_build") != std::string::npos) continue;
      EXPECT_EQ(line.find("[WARN "), std::string::npos) << log();
    }
    ASSERT_TRUE(game_->request_termination(platform::TerminationSignal::interrupt));
    EXPECT_EQ(game_->wait(), 0);
  }

  std::unique_ptr<platform::ChildProcess> game_;
  std::unique_ptr<platform::ChildProcess> peer_;
  std::unique_ptr<service::ServiceHandle> joined_;
#endif
};

TEST_F(DeckGameTest, TheAutopilotKeyEngagesTheHostedControllerAndASecondPressDisengages) {
#if !defined(DROVARA_NODE_PATH)
  GTEST_SKIP() << "node is not available";
#else
  const std::string action = "com.fenwardesoftware.drovara.autopilot";
  start_hosting(Json::array({
      Json{{"send", {{"event", "willAppear"}, {"context", "ap"}, {"action", action}, {"payload", {{"settings", Json::object()}}}}}},
      Json{{"wait_file", (tmp_ / "go1").string()}},
      Json{{"send", {{"event", "keyDown"}, {"context", "ap"}}}},
      Json{{"send", {{"event", "keyUp"}, {"context", "ap"}}}},
      Json{{"wait_file", (tmp_ / "go2").string()}},
      Json{{"send", {{"event", "keyDown"}, {"context", "ap"}}}},
      Json{{"send", {{"event", "keyUp"}, {"context", "ap"}}}},
      Json{{"wait_file", (tmp_ / "go3").string()}},
      Json{{"close", 1000}},
  }));
  if (HasFailure() || IsSkipped()) return;
  drive::Autopilot* controller = join_controller();
  ASSERT_NE(controller, nullptr);

  go(1);
  EXPECT_TRUE(eventually([&] { return controller->engaged(); }, 60s)) << controller->status().dump() << diagnostics();
  go(2);
  EXPECT_TRUE(eventually([&] { return !controller->engaged(); }, 60s)) << controller->status().dump() << diagnostics();
  go(3);
  expect_clean_end();
#endif
}

TEST_F(DeckGameTest, AHoldKeyPressesTheHornInTheGameAndItsNextAppearanceReleasesIt) {
#if !defined(DROVARA_NODE_PATH)
  GTEST_SKIP() << "node is not available";
#else
  const Json appear{{"send",
                     {{"event", "willAppear"},
                      {"context", "horn"},
                      {"action", "com.fenwardesoftware.drovara.button"},
                      {"payload", {{"settings", {{"button", "horn"}, {"hold", true}}}}}}}};
  start_hosting(Json::array({
      appear,
      Json{{"wait_file", (tmp_ / "go1").string()}},
      Json{{"send", {{"event", "keyDown"}, {"context", "horn"}}}},
      Json{{"wait_file", (tmp_ / "go2").string()}},
      appear,  // the key comes back while held: its keyUp never arrives
      Json{{"wait_file", (tmp_ / "go3").string()}},
      Json{{"close", 1000}},
  }));
  if (HasFailure() || IsSkipped()) return;
  ASSERT_NE(join_controller(), nullptr);

  go(1);
  EXPECT_TRUE(eventually([&] { return game_output().find("buttons: horn\n") != std::string::npos; }, 60s))
      << game_output() << diagnostics();
  go(2);
  EXPECT_TRUE(eventually([&] {
    const std::string out = game_output();
    const auto pressed = out.find("buttons: horn\n");
    return pressed != std::string::npos && out.find("buttons: none\n", pressed) != std::string::npos;
  }, 60s)) << game_output() << diagnostics();
  go(3);
  expect_clean_end();
#endif
}

// An application that sends its close and then keeps the connection open (and reads nothing)
// must not keep the backend, or the game button it holds, for ever.
TEST_F(DeckGameTest, AnApplicationThatClosesButKeepsTheConnectionEndsTheBackendWhichReleasesTheHorn) {
#if !defined(DROVARA_NODE_PATH)
  GTEST_SKIP() << "node is not available";
#else
  start_hosting(Json::array({
      Json{{"send",
            {{"event", "willAppear"},
             {"context", "horn"},
             {"action", "com.fenwardesoftware.drovara.button"},
             {"payload", {{"settings", {{"button", "horn"}, {"hold", true}}}}}}}},
      Json{{"wait_file", (tmp_ / "go1").string()}},
      Json{{"send", {{"event", "keyDown"}, {"context", "horn"}}}},
      Json{{"wait_file", (tmp_ / "go2").string()}},
      Json{{"close_open", 1000}},
  }));
  if (HasFailure() || IsSkipped()) return;
  ASSERT_NE(join_controller(), nullptr);
  go(1);
  EXPECT_TRUE(eventually([&] { return game_output().find("buttons: horn\n") != std::string::npos; }, 60s))
      << game_output() << diagnostics();
  joined_.reset();  // the test's own client lets go first: the horn is the backend's to release
  go(2);
  // The peer kills a backend that is still there after its bound; one that ends by itself exits 0.
  EXPECT_EQ(peer_->wait(), 0) << diagnostics();
  const auto record = util::parse_json(testing::read_file(tmp_ / "record.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["exit_code"], 0) << record->dump() << diagnostics();
  EXPECT_TRUE((*record)["signal"].is_null()) << record->dump();
  std::cout << "the backend ended " << (*record)["ended_after_close_ms"].dump() << " ms after the close\n";
  EXPECT_TRUE(eventually([&] {
    const std::string out = game_output();
    const auto pressed = out.find("buttons: horn\n");
    return pressed != std::string::npos && out.find("buttons: none\n", pressed) != std::string::npos;
  }, 60s)) << game_output() << diagnostics();
  ASSERT_TRUE(game_->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(game_->wait(), 0);
#endif
}

}  // namespace
}  // namespace drovara::deck
