/*
 * Exercises an incident recorder that keeps a bounded window of recent samples, starts a second
 * window when an incident is marked, and hands both to a writer as one JSON report. An incident
 * ends by sample count, by elapsed sample time, by a change of session or by an explicit flush.
 * The writer runs apart from the caller, so the tests call wait_for_writer before they read the
 * report. Sample times are plain numbers passed in by the test, which keeps the window limits
 * independent of real time.
 */
#include "config/incidents.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono_literals;

const SessionScope kSession{"eut2", 4242, 7};

struct Incidents : ::testing::Test {
  testing::TempDir dir;
  fs::path folder = dir / "tarvossa";

  IncidentRecorder::Options options() {
    IncidentRecorder::Options o;
    o.folder = folder;
    return o;
  }
  Json report() { return util::parse_json(testing::read_file(folder / "latest-incident.json")).value(); }
  // The index is both payload and clock: sample i carries {"i": i} and the time t0 + i * step, and
  // "to" is excluded. feed(r, 0, 300) therefore ends at 1002.99.
  static void feed(IncidentRecorder& r, int from, int to, double t0 = 1000.0, double step = 0.01) {
    for (int i = from; i < to; ++i) r.record_sample(t0 + i * step, kSession, Json{{"i", i}});
  }
};

TEST_F(Incidents, MarkNeedsSamplesAndNoPendingIncident) {
  IncidentRecorder r(options());
  EXPECT_FALSE(r.mark_incident(1000.0));
  feed(r, 0, 1);
  EXPECT_TRUE(r.mark_incident(1000.0));
  // A refused second mark must leave the first one in place, so marked_at stays 1000.0.
  EXPECT_FALSE(r.mark_incident(1000.1));
  EXPECT_EQ(r.marked_at(), 1000.0);
}

TEST_F(Incidents, WindowsAreBoundedAndTheReportIsWritten) {
  {
    IncidentRecorder r(options());
    // Of 300 samples the window keeps 240, so indexes 0 to 59 drop out and "before" starts at 60.
    feed(r, 0, 300);
    EXPECT_EQ(r.recent_count(), 240u);
    ASSERT_TRUE(r.mark_incident(1003.0));
    // With this step the times run from 1000.3 to 1000.378, so only the sample count can end the
    // incident here.
    feed(r, 300, 379, 1000.0, 0.001);  // well within 3 s of the mark
    EXPECT_TRUE(r.marked());
    EXPECT_EQ(r.after_count(), 79u);
    feed(r, 379, 380, 1000.0, 0.001);  // the 80th sample after the mark ends the incident
    EXPECT_FALSE(r.marked());
    ASSERT_TRUE(r.wait_for_writer(5s));
  }
  const Json j = report();
  EXPECT_EQ(testing::read_file(folder / "latest-incident.json").substr(0, 9), R"({"after":)");
  ASSERT_EQ(j["before"].size(), 240u);
  EXPECT_EQ(j["before"].front()["i"], 60);
  EXPECT_EQ(j["before"].back()["i"], 299);
  ASSERT_EQ(j["after"].size(), 80u);
  EXPECT_EQ(j["after"].front()["i"], 300);
  EXPECT_EQ(j["marked_at"], 1003.0);
  EXPECT_EQ(j["scope"], Json::parse(R"(["eut2",4242,7])"));
  EXPECT_EQ(j["version"], "2.0.0.0");
  EXPECT_FALSE(fs::exists(folder / "latest-incident.tmp"));
}

TEST_F(Incidents, ThreeSecondsAfterTheMarkEndTheIncident) {
  IncidentRecorder r(options());
  r.record_sample(1000.0, kSession, 0);
  ASSERT_TRUE(r.mark_incident(1000.0));
  // The third sample lies exactly 3 s after the mark. It still goes into "after" and also ends the
  // incident, so the limit is inclusive.
  for (int s = 1; s <= 3; ++s) r.record_sample(1000.0 + s, kSession, s);
  EXPECT_FALSE(r.marked());
  ASSERT_TRUE(r.wait_for_writer(5s));
  EXPECT_EQ(report()["after"], Json::parse("[1,2,3]"));
}

TEST_F(Incidents, AnotherSessionFlushesWithTheOldScope) {
  IncidentRecorder r(options());
  feed(r, 0, 5);
  ASSERT_TRUE(r.mark_incident(1000.05));
  feed(r, 5, 7);
  // The foreign sample closes the incident without joining it: "after" holds only 5 and 6, and the
  // new sample starts a fresh recent window.
  r.record_sample(1000.1, SessionScope{"eut2", 4242, 8}, "new");
  EXPECT_FALSE(r.marked());
  EXPECT_EQ(r.recent_count(), 1u);
  ASSERT_TRUE(r.wait_for_writer(5s));
  const Json j = report();
  EXPECT_EQ(j["scope"], Json::parse(R"(["eut2",4242,7])"));
  EXPECT_EQ(j["after"].size(), 2u);
  EXPECT_EQ(j["before"].size(), 5u);
}

TEST_F(Incidents, FlushWithoutMarkWritesNullMark) {
  IncidentRecorder r(options());
  r.flush_incident();
  ASSERT_TRUE(r.wait_for_writer(5s));
  EXPECT_EQ(testing::read_file(folder / "latest-incident.json"),
            R"({"after":[],"before":[],"marked_at":null,"scope":null,"version":"2.0.0.0"})");
}

// A writer that blocks until the test lets it go.
struct GatedWriter {
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  IncidentRecorder::Writer writer() {
    // The lambda holds its own shared future and counter, so it can outlive the recorder and this
    // struct. get_future() works once per promise, so call writer() once per GatedWriter.
    return [future = gate->get_future().share(), writes = writes](const fs::path&, const Json&) {
      future.wait();
      ++*writes;
      return true;
    };
  }
};

TEST_F(Incidents, MarkIsRefusedWhileTheWriterRuns) {
  GatedWriter gated;
  auto o = options();
  o.writer = gated.writer();
  IncidentRecorder r(o);
  feed(r, 0, 3);
  ASSERT_TRUE(r.mark_incident(1000.0));
  r.flush_incident();
  EXPECT_TRUE(r.writer_running());
  // The incident is already closed here; the refusal comes from the write still in progress.
  EXPECT_FALSE(r.mark_incident(1000.5));
  gated.gate->set_value();
  ASSERT_TRUE(r.wait_for_writer(5s));
  EXPECT_TRUE(r.mark_incident(1000.6));
  EXPECT_EQ(*gated.writes, 1);
}

TEST_F(Incidents, ShutdownWaitsABoundedTimeForAStuckWriter) {
  GatedWriter gated;
  testing::VirtualClock clock;
  auto o = options();
  o.writer = gated.writer();
  o.clock = &clock;
  o.shutdown_wait = 2000ms;
  auto r = std::make_unique<IncidentRecorder>(o);
  feed(*r, 0, 1);
  ASSERT_TRUE(r->mark_incident(1000.0));
  r->flush_incident();
  const auto started = clock.steady_now();
  std::atomic<bool> stopped{false};
  // The destructor blocks until virtual time has passed, so it needs its own thread while this one
  // advances the clock.
  std::thread stopper([&] {
    r.reset();
    stopped = true;
  });
  while (!stopped) {  // virtual time moves only here, so the wait cannot end before 2 s of it
    clock.advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  stopper.join();
  EXPECT_GE(clock.steady_now() - started, 2000ms);
  // Zero writes shows that the destructor returned by timeout and not because the writer had
  // finished.
  EXPECT_EQ(*gated.writes, 0);
  gated.gate->set_value();  // the writer still finishes on what it owns
  // No recorder is left to wait on, so the counter is polled, for about 5 s at least before giving
  // up.
  for (int i = 0; i < 5000 && *gated.writes == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*gated.writes, 1);
}

TEST_F(Incidents, FailedRenameLeavesTheTemporaryFile) {
  // A folder with content at the report's path cannot be replaced by a file, which forces the
  // rename to fail.
  fs::create_directories(folder / "latest-incident.json" / "blocker");
  EXPECT_FALSE(incidents::write_latest_incident(folder, Json{{"version", "2.0.0.0"}}));
  EXPECT_EQ(testing::read_file(folder / "latest-incident.tmp"), R"({"version":"2.0.0.0"})");
}

TEST(IncidentDir, FollowsAppDataOrTheCurrentFolder) {
  testing::ScopedEnv env;
  env.set("APPDATA", "/x/appdata");
  EXPECT_EQ(incidents::incident_dir(), fs::path("/x/appdata/tarvossa"));
  // The expected path is the bare relative name, while the unset case below gives "./tarvossa" if
  // the system names no folder.
  env.set("APPDATA", "");
  EXPECT_EQ(incidents::incident_dir(), fs::path("tarvossa"));
  env.unset("APPDATA");
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  // Windows names the roaming folder itself; "." serves when the system names none.
  EXPECT_EQ(incidents::incident_dir(), testing::roaming_folder_without_appdata().value_or(".") / "tarvossa");
}

}  // namespace
}  // namespace drovara::config
