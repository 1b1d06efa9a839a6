// A Stream Deck backend that hosts the controller beside the stand-in game with the real plug-in,
// and one of its keys holds the game's horn. Whether the Stream Deck application quits or the
// backend is asked to end from outside (a kill, Ctrl+C, the console closing, all one request),
// its shutdown lets go of the horn and gives the game's cruise control back before the backend
// ends, as the desktop program's does. Bounds are generous: the programs run in real time on a
// machine that may be loaded.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "closed_loop_rig.hpp"
#include "deck_app_stand_in.hpp"
#include "support/temp_env.hpp"

namespace drovara::deck {
namespace {

using namespace std::chrono_literals;
using tools::ClosedLoopRig;
using tools::LoopReading;

class BackendHost : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The rig points this process's environment at its own folders, section and port; the other
    // tests of this program get theirs back afterwards.
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "DROVARA_LOG_DIR", "TARVOSSA_CONFIG", "TARVOSSA_TUNING",
                             "TARVOSSA_RIG_METADATA", "TARVOSSA_SHM", "TARVOSSA_PORT", "DROVARA_GAME_BUILDS"}) {
      env.unset(name);
    }
    // The backend alone: it hosts, and no desktop program joins.
    auto started = ClosedLoopRig::start({DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, {}, DROVARA_BACKEND_PATH},
                                        dir.path() / "loop");
    ASSERT_TRUE(started) << started.error().message;
    rig = std::move(*started);
  }
  void TearDown() override {
    if (rig) rig->stop();
  }
  // The truck from the shared section every 50 ms until `done`, at most `bound`.
  bool truck_until(std::chrono::seconds bound, const std::function<bool(const LoopReading&)>& done) {
    for (const auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (auto r = rig->read_truck()) {
        last = *r;
        if (done(last)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string game_output() const { return testing::read_file(rig->work_dir() / "game.out"); }
  // The game's held buttons at their last change.
  std::string last_buttons() const {
    const std::string out = game_output();
    const auto at = out.rfind("buttons: ");
    if (at == std::string::npos) return "";
    std::string line = out.substr(at, out.find('\n', at) - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the Windows host's line ends
    return line;
  }
  std::string describe() const {
    return "speed " + std::to_string(last.speed_kmh) + " km/h, cruise " + std::to_string(last.cruise_kmh) +
           " km/h; see " + rig->work_dir().string();
  }

  testing::ScopedEnv env;
  testing::TempDir dir;
  std::unique_ptr<ClosedLoopRig> rig;
  LoopReading last;
};

TEST_P(BackendHost, ItsShutdownGivesTheHeldHornAndTheCruiseControlBack) {
  const bool application_quits = GetParam();
  ASSERT_TRUE(rig->drive_at(60.0));
  ASSERT_TRUE(truck_until(120s, [](const LoopReading& r) { return r.cruise_kmh > 0; })) << describe();
  tools::DeckAppStandIn& app = *rig->deck_app();
  app.send(R"({"action":"com.fenwardesoftware.drovara.button","context":"horn","event":"willAppear",)"
           R"("payload":{"settings":{"button":"horn","hold":true}}})");
  app.send(R"({"context":"horn","event":"keyDown"})");
  ASSERT_TRUE(truck_until(60s, [&](const LoopReading&) { return last_buttons().find("horn") != std::string::npos; }))
      << game_output();

  platform::ChildProcess& backend = *rig->backend_process();
  if (application_quits) {
    EXPECT_TRUE(app.close(60s)) << "the backend did not answer the application's close; see " << rig->work_dir();
  } else {
    ASSERT_TRUE(backend.request_termination(platform::TerminationSignal::terminate));
  }
  const auto exit_code = backend.wait_for(60s);
  ASSERT_TRUE(exit_code) << "the backend did not end; see " << rig->work_dir();
  EXPECT_EQ(*exit_code, 0);

  // Already given back when the backend has ended, and it stays so.
  for (int look = 0; look < 2; ++look) {
    if (look > 0) std::this_thread::sleep_for(1s);
    ASSERT_TRUE(truck_until(1s, [](const LoopReading&) { return true; }));
    EXPECT_EQ(last.cruise_kmh, 0.0) << describe();
    EXPECT_EQ(last_buttons(), "buttons: none") << game_output();
  }
}

INSTANTIATE_TEST_SUITE_P(TheApplicationQuitsOrATerminationRequest, BackendHost, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheApplicationQuits" : "ATerminationRequest");
                         });

}  // namespace
}  // namespace drovara::deck
