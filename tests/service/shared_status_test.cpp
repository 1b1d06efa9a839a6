// The hosted controller's status as the RPC service serves it: one snapshot with its text, shared
// by every status read and ping until the controller state changes or a loop period passes.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "drive/local_autopilot.hpp"
#include "drive/shared_status.hpp"
#include "service/dispatcher.hpp"
#include "service/protocol.hpp"
#include "service/quick_json_reader.hpp"
#include "same_json.hpp"
#include "service_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::service {
namespace {

using std::chrono::milliseconds;
using util::Json;

// A controller on virtual time with no game, its files in a fresh folder. Its loop is not
// started, so only the test changes its state.
struct LocalController {
  LocalController() {
    env.env.set("LOCALAPPDATA", env.dir.path().string());
    env.env.set("TARVOSSA_SHM", "Local\\" + testing::unique_name("no-game"));
  }
  testing::ServiceEnv env;
  testing::VirtualClock clock;
  drive::LocalAutopilot local = drive::LocalAutopilot::create({&clock, nullptr, {}});
};

TEST(SharedStatus, OneSnapshotServesReadersUntilTheStateChangesOrALoopPeriodPasses) {
  LocalController c;
  const auto first = c.local.shared_status();
  EXPECT_EQ(first->text, util::dump_compact(first->json));
  EXPECT_EQ(first->json, c.local.status());
  EXPECT_EQ(c.local.shared_status(), first);  // reading the status changed nothing

  ASSERT_TRUE(c.local.report_lead(12.345, std::nullopt));
  const auto second = c.local.shared_status();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->json["lead_distance_m"], 12.3);

  // An event line arrives without the state lock.
  drive::autopilot::push_event(c.local.shared()->event_log, "marker line");
  const auto third = c.local.shared_status();
  EXPECT_NE(third, second);
  EXPECT_NE(third->text.find("marker line"), std::string::npos);

  // 20 Hz by default: the snapshot ages out after 50 ms of the controller's time.
  c.clock.advance(milliseconds(49));
  EXPECT_EQ(c.local.shared_status(), third);
  c.clock.advance(milliseconds(1));
  EXPECT_NE(c.local.shared_status(), third);
}

TEST(SharedStatus, StatusAndPingOverTheServiceReuseTheSnapshot) {
  LocalController c;
  auto bound = LoopbackListener::bind(0);
  ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
  const auto key = RpcKey::generate();
  auto server = RpcServer::start(std::move(bound.listener), std::make_shared<CommandDispatcher>(c.local.handle()), key);
  ASSERT_TRUE(server) << server.error().message;
  auto client = RpcClient::connect((*server)->address(), key);
  ASSERT_TRUE(client);

  const auto shared = c.local.shared_status();
  for (int i = 0; i < 3; ++i) {
    auto status = (*client)->request({{"cmd", "status"}});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, (Json{{"ok", true}, {"status", shared->json}}));
    auto ping = (*client)->request({{"cmd", "ping"}});
    ASSERT_TRUE(ping) << ping.error().message;
    EXPECT_EQ((*ping)["session"], shared->json["session"]);
  }
  EXPECT_EQ(c.local.shared_status(), shared);

  // A command that changes the state answers with the new status.
  auto lead = (*client)->request({{"cmd", "report_lead"}, {"distance_m", 40}});
  ASSERT_TRUE(lead) << lead.error().message;
  EXPECT_EQ((*lead)["status"]["lead_distance_m"], 40.0);
  EXPECT_NE(c.local.shared_status(), shared);
}

// The controller with its loop running on the system clock at 50 Hz, no game.
struct RunningController {
  RunningController() {
    env.env.set("LOCALAPPDATA", env.dir.path().string());
    env.env.set("TARVOSSA_SHM", "Local\\" + testing::unique_name("no-game"));
    EXPECT_TRUE(local.update_settings(Json{{"loop_hz", 50}}, false));
    local.start();
  }
  ~RunningController() { local.stop(); }
  // Until the loop has published a snapshot after a read asked for one.
  std::shared_ptr<const drive::SharedStatus> published() {
    (void)local.shared_status();
    const auto before = local.cycles();
    while (local.cycles() < before + 2) std::this_thread::sleep_for(milliseconds(2));
    return local.shared()->status_published.load();
  }
  testing::ServiceEnv env;
  drive::LocalAutopilot local = drive::LocalAutopilot::create();
};

// A status that nothing has changed since is served while the state lock is held (as a long cycle
// would hold it), past its period, without waiting for the lock.
TEST(SharedStatus, AReaderTakesTheUnchangedStatusWhileTheStateLockIsHeld) {
  LocalController c;
  const auto published = c.local.shared_status();
  c.clock.advance(milliseconds(60));  // past its period of 50 ms
  std::future<std::shared_ptr<const drive::SharedStatus>> read;
  {
    drive::StateReadLock held(c.local.shared()->state_mu);
    read = std::async(std::launch::async, [&] { return c.local.shared_status(); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(read.get(), published);
}

// Readers that ask together while nothing changes share one build.
TEST(SharedStatus, ReadersBetweenTwoChangesShareOneBuild) {
  LocalController c;
  const auto& builds = c.local.shared()->status_builds;
  const auto before = builds.load();
  std::vector<std::future<std::shared_ptr<const drive::SharedStatus>>> reads;
  {
    // They all ask while the lock is held, then find it free.
    std::lock_guard held(c.local.shared()->state_mu);
    for (int i = 0; i < 6; ++i) reads.push_back(std::async(std::launch::async, [&] { return c.local.shared_status(); }));
    std::this_thread::sleep_for(milliseconds(20));
  }
  const auto first = reads[0].get();
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].get(), first);
  EXPECT_EQ(builds.load(), before + 1);
}

// The running loop builds no status in a cycle nobody asked in; a reader's ask costs one build,
// and readers polling all the time cost at most one a cycle.
TEST(SharedStatus, TheLoopBuildsTheStatusOnlyWhenAReaderAsks) {
  RunningController c;
  (void)c.published();  // the first, and any ask still open, are behind us
  const auto& builds = c.local.shared()->status_builds;
  const auto wait_cycles = [&](std::uint64_t n) {
    const auto until = c.local.cycles() + n;
    while (c.local.cycles() < until) std::this_thread::sleep_for(milliseconds(2));
  };
  const auto idle = builds.load();
  wait_cycles(10);
  EXPECT_EQ(builds.load(), idle);

  (void)c.local.shared_status();
  wait_cycles(2);
  EXPECT_EQ(builds.load(), idle + 1);

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  const auto polled_from = builds.load();
  const auto cycles_from = c.local.cycles();
  const auto polled_at = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto status = c.local.shared_status();
        ASSERT_EQ(status->text, util::dump_compact(status->json));
      }
    });
  }
  wait_cycles(20);
  done.store(true);
  for (auto& r : readers) r.join();
  wait_cycles(1);
  // With no game the loop waits 200 ms between its cycles, while a snapshot ages out after its
  // period of 20 ms: one build for each cycle that ended and each period that passed, and one
  // more for the last readers' ask.
  const auto periods = (std::chrono::steady_clock::now() - polled_at) / milliseconds(20);
  EXPECT_LE(builds.load() - polled_from, c.local.cycles() - cycles_from + static_cast<std::uint64_t>(periods) + 1);
  EXPECT_GE(builds.load() - polled_from, 20u);
}

// Snapshots are swapped whole: a reader racing the loop and a writer never sees a text that is not
// its snapshot's, nor a snapshot older than a change made before it asked.
TEST(SharedStatus, AReaderNeverSeesAHalfWrittenOrOlderStatus) {
  RunningController c;
  ASSERT_TRUE(c.local.report_lead(0, std::nullopt));
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    double seen = 0;
    while (!done.load()) {
      const int before = written.load();
      const auto status = c.local.shared_status();
      ASSERT_EQ(status->text, util::dump_compact(status->json));
      const auto& lead = status->json["lead_distance_m"];
      ASSERT_TRUE(lead.is_number());
      ASSERT_GE(lead.get<double>(), before);
      ASSERT_GE(lead.get<double>(), seen);
      seen = lead.get<double>();
    }
  });
  for (int i = 1; i <= 150; ++i) {
    ASSERT_TRUE(c.local.report_lead(i, std::nullopt));
    written.store(i);
    EXPECT_EQ(c.local.shared_status()->json["lead_distance_m"], static_cast<double>(i));
    std::this_thread::sleep_for(milliseconds(2));
  }
  done.store(true);
  reader.join();
}

TEST(SharedStatus, StatusTextGoesAmongTheReplyMembersInKeyOrder) {
  const std::string status = R"({"a":1})";
  const struct {
    Json reply;
    std::string text;
  } cases[] = {
      {Json{{"ok", true}}, R"({"ok":true,"status":{"a":1}})"},
      {Json{{"ok", true}, {"state", false}}, R"({"ok":true,"state":false,"status":{"a":1}})"},
      {Json{{"fuel_stop", {{"mode", "off"}}}, {"ok", true}}, R"({"fuel_stop":{"mode":"off"},"ok":true,"status":{"a":1}})"},
      {Json{{"changed", nullptr}, {"ok", true}, {"tuning", Json::object()}},
       R"({"changed":null,"ok":true,"status":{"a":1},"tuning":{}})"},
      {Json::object(), R"({"status":{"a":1}})"},
  };
  for (const auto& c : cases) {
    const std::string text = reply_text_with_status(c.reply, status);
    EXPECT_EQ(text, c.text);
    Json expected = c.reply;
    expected["status"] = util::parse_json(status).value();
    EXPECT_EQ(util::dump_compact(expected), text);
  }
}

// A client reads the served reply line into the snapshot itself, kinds included, and on the quick
// reader's path rather than the library's.
TEST(SharedStatus, TheServedReplyReadsBackAsTheSameStatus) {
  LocalController c;
  ASSERT_TRUE(c.local.report_lead(12.345, std::nullopt));
  drive::autopilot::push_event(c.local.shared()->event_log, "a \"quoted\" line \u00e9 \\ \t end");
  const auto shared = c.local.shared_status();
  const std::string line = reply_text_with_status(Json{{"ok", true}}, shared->text) + "\n";
  ASSERT_TRUE(read_json_quickly(line, kMaxJsonDepth).has_value());
  Json read;
  ASSERT_EQ(parse_message(line, read).status, ReadStatus::message);
  expect_same(read.at("status"), shared->json);
}

}  // namespace
}  // namespace drovara::service
