/*
 * Checks how the intervention journal is stored and kept: saving, loading after a restart,
 * refusing bad documents, and the bookkeeping of releases and recent messages. Many cases put a
 * document at the journal's path and open a journal on it; a refused document leaves the journal
 * empty. Saves go to disk at once unless the journal has a DeferredSave in "files", in which case
 * the file is written only when serve() is called. A journal that recovers owned controls sets
 * recovery_due and leaves the release itself for later.
 */
#include "config/interventions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/deferred_save.hpp"
#include "config/journal_fixture.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
namespace iv = interventions;
using testing::TempDir;

using JournalFile = JournalFixture;

TEST(JournalPath, ReplacesTheConfigExtension) {
  EXPECT_EQ(iv::journal_path_for("/c/config.json"), fs::path("/c/config.interventions.json"));
  EXPECT_EQ(iv::journal_path_for("/c/settings.cfg"), fs::path("/c/settings.interventions.json"));
}

TEST(JournalledControls, TableAndLookup) {
  ASSERT_EQ(iv::journalled_controls().size(), 7u);
  // Lookup is by exact id, so neither the capitalised "Cruise" nor an unknown id matches, and both
  // give a null pointer. A control may lack an input name, as the retarder does.
  const auto* cruise = iv::journalled_control("cruise");
  ASSERT_NE(cruise, nullptr);
  EXPECT_EQ(cruise->label, "Cruise control");
  EXPECT_EQ(cruise->state_field, "cruise_control_ms");
  EXPECT_EQ(cruise->input, std::optional<std::string_view>("cruiectrl"));
  EXPECT_EQ(iv::journalled_control("retarder")->input, std::nullopt);
  EXPECT_EQ(iv::journalled_control("Cruise"), nullptr);
  EXPECT_EQ(iv::journalled_control("horn"), nullptr);
}

TEST_F(JournalFile, NoFileLeavesTheJournalEmpty) {
  const auto j = open();
  // A missing file is an ordinary first start: idle, without a scope, and nothing to recover.
  EXPECT_EQ(j.cleanup_state, "idle");
  EXPECT_FALSE(j.scope);
  EXPECT_TRUE(j.owned.empty());
  EXPECT_FALSE(j.recovery_due);
}

TEST_F(JournalFile, RoundTripAcrossARestart) {
  {
    auto j = open();
    iv::observe_session(j, frame());
    iv::record_applied(j, "retarder", ControlValue{0u}, ControlValue{3u});
    iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
    iv::request_release(j, "retarder");
    j.pending.at("retarder").expected_from = 3;
    j.pending.at("retarder").expected_to = 2;
    // The expected step was edited directly, after request_release had run, so it reaches the file
    // only through this explicit save.
    iv::save_journal(j);
  }
  EXPECT_EQ(testing::read_file(path),
            R"({"cleanup":{"retarder":{"expected_from":3,"expected_to":2}},)"
            R"("owned":{"hazards":{"baseline":false,"before":false,"seen_target":false,"target":true},)"
            R"("retarder":{"baseline":0,"before":0,"seen_target":false,"target":3}},"scope":["eut2",4242,7]})");
  EXPECT_FALSE(fs::exists(dir / "cfg" / "config.interventions.json.tmp"));

  const auto j = open();  // the restarted controller
  ASSERT_TRUE(j.scope);
  EXPECT_EQ(*j.scope, (SessionScope{"eut2", 4242, 7}));
  ASSERT_EQ(j.owned.size(), 2u);
  // The members are, in order, baseline, target, before and seen_target.
  EXPECT_EQ(j.owned.at("retarder"), (OwnedControl{ControlValue{0u}, ControlValue{3u}, ControlValue{0u}, false}));
  ASSERT_EQ(j.pending.size(), 1u);
  const auto& release = j.pending.at("retarder");
  EXPECT_EQ(release.expected_from, 3u);
  EXPECT_EQ(release.expected_to, 2u);
  // The file's cleanup entry holds no target; it is taken again from the owned control's baseline,
  // here 0.
  EXPECT_EQ(release.target, ControlValue{0u});
  EXPECT_EQ(release.state, "pending");
  // Frame numbers are not written to the file, so a loaded release starts without them.
  EXPECT_FALSE(release.requested_frame);
  EXPECT_FALSE(release.command_frame);
  EXPECT_TRUE(j.recovery_due);
  // Loading only flags the recovery. The state stays idle until a session has been observed,
  // because the game running now may not be the one in the file.
  EXPECT_EQ(j.cleanup_state, "idle");
  EXPECT_TRUE(j.recent.empty());
}

TEST_F(JournalFile, SizeLimitIsInclusive) {
  const std::string doc = R"({"scope":["ats",5,6]})";
  for (const auto& [size, loads] : {std::pair{65536u, true}, std::pair{65537u, false}}) {
    // Trailing spaces are valid JSON whitespace, so both files hold the same document and differ
    // only in size: 65536 bytes load, 65537 do not.
    write(doc + std::string(size - doc.size(), ' '));
    ASSERT_EQ(fs::file_size(path), size);
    EXPECT_EQ(open().scope.has_value(), loads) << size;
  }
}

// What another program may put at the journal's path loads nothing, at once.
TEST_F(JournalFile, OversizedDeepOrNonRegularFilesLoadNothingAtOnce) {
  fs::create_directories(path.parent_path());
  for (const auto& hostile : testing::hostile_files(65536, 16, R"("scope":["ats",5,6],)")) {
    hostile.put(path);
    const auto start = std::chrono::steady_clock::now();
    const auto j = open();
    // An empty result is not enough: a load that first worked through the whole input could end
    // the same way and still stall its caller.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kPromptRefusal) << hostile.what;
    EXPECT_FALSE(j.scope) << hostile.what;
    EXPECT_TRUE(j.owned.empty()) << hostile.what;
  }
}

TEST_F(JournalFile, ScopeMustNameARealSession) {
  // A scope needs exactly three members: a known game, a nonzero integer that fits 32 bits and a
  // nonzero integer that fits 64 bits. 4294967296 is one too large for the second, and 1234.0 and
  // 1e3 are refused because they are not written as integers. The document after the loop carries
  // both maximum values and loads.
  for (const char* scope : {R"(["ets2",1234,99])", R"(["eut2",0,99])", R"(["eut2",1234,0])",
                            R"(["eut2",4294967296,99])", R"(["eut2",-1,99])", R"(["eut2",1234.0,99])",
                            R"(["eut2",1e3,99])", R"(["eut2",1234])", R"(["unknown",1,1])", R"({"game":"ats"})"}) {
    write(std::string(R"({"owned":{},"scope":)") + scope + "}");
    EXPECT_FALSE(open().scope) << scope;
  }
  write(R"({"scope":["eut2",4294967295,18446744073709551615]})");
  const auto j = open();
  ASSERT_TRUE(j.scope);
  EXPECT_EQ(j.scope->session_id, 18446744073709551615u);
  EXPECT_FALSE(j.recovery_due);  // no "owned": scope only
}

TEST_F(JournalFile, ABadOwnedControlDiscardsTheWholeFile) {
  const std::string ok = R"({"baseline":false,"target":true})";
  // Collects eight entries, the last of them the unknown "horn", which is one more than the table
  // of seven controls.
  std::string eight;
  for (const char* id : {"retarder", "engine_brake", "cruise", "left_indicator", "right_indicator", "hazards",
                         "parking_brake", "horn"})
    eight += std::string(eight.empty() ? "" : ",") + "\"" + id + "\":" + ok;
  for (const std::string& owned : {"{" + eight + "}", R"({"horn":)" + ok + "}",
                                  std::string(R"({"retarder":{"baseline":0,"target":101}})"),
                                  std::string(R"({"cruise":{"baseline":1,"target":true}})"),
                                  std::string(R"({"cruise":{"target":true}})"), std::string(R"({"cruise":true})")}) {
    // The scope is valid in these documents, so its absence after loading shows that one bad entry
    // rejects everything. Baseline and target are both needed, since a release has to know where
    // to return.
    write(R"({"owned":)" + owned + R"(,"scope":["eut2",1234,99]})");
    const auto j = open();
    EXPECT_FALSE(j.scope) << owned;
    EXPECT_TRUE(j.owned.empty()) << owned;
  }
}

TEST_F(JournalFile, OptionalMembersTakeTheirDefaults) {
  // Unlike a bad baseline, a bad optional member costs only itself. The step 150 is dropped while
  // 2 is kept, "before":7 is no switch value and falls back to the baseline, and "seen_target":1
  // is not a boolean and reads as false.
  write(R"({"cleanup":{"cruise":{"expected_from":150,"expected_to":2},"hazards":{},"retarder":5},)"
        R"("owned":{"cruise":{"baseline":false,"before":7,"seen_target":1,"target":true}},"scope":["eut2",1234,99]})");
  const auto j = open();
  ASSERT_EQ(j.owned.size(), 1u);
  EXPECT_EQ(j.owned.at("cruise"), (OwnedControl{ControlValue{false}, ControlValue{true}, ControlValue{false}, false}));
  ASSERT_EQ(j.pending.size(), 1u);  // "hazards" is not owned, "retarder" is not an object
  EXPECT_FALSE(j.pending.at("cruise").expected_from);
  EXPECT_EQ(j.pending.at("cruise").expected_to, 2u);
  EXPECT_EQ(j.pending.at("cruise").target, ControlValue{false});
}

TEST_F(JournalFile, UnusableDocumentsLoadNothing) {
  // The last text is valid JSON but has no scope, so it cannot be tied to a session.
  for (const char* text : {"", "{", "[]", "{}", R"("x")", R"({"owned":{}})"}) {
    write(text);
    EXPECT_FALSE(open().scope) << text;
  }
}

TEST_F(JournalFile, ScopeWithoutARealGameIsNeverSaved) {
  auto j = open();
  auto f = frame();
  f.game_id = "";
  iv::observe_session(j, f);
  ASSERT_TRUE(j.scope);
  // An empty game id becomes "unknown", a name the loader refuses. The journal works on in memory
  // and still reports the action, but it creates neither the file nor its folder.
  EXPECT_EQ(j.scope->game, "unknown");
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(events, std::vector<std::string>{"Hazards: Autopilot applied True"});
}

TEST_F(JournalFile, SaveFailureIsReportedOnceAndKeepsTheFile) {
  auto j = open();
  iv::observe_session(j, frame());
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  const std::string saved = testing::read_file(path);
  // A folder with content where the temporary file should go: it can be neither written nor removed.
  const fs::path tmp = dir / "cfg" / "config.interventions.json.tmp";
  fs::create_directories(tmp / "blocker");
  events.clear();
  iv::record_applied(j, "cruise", ControlValue{false}, ControlValue{true});
  // The action is reported first and the failed save after it.
  EXPECT_EQ(events, (std::vector<std::string>{"Cruise control: Autopilot applied True",
                                              "Autopilot action journal could not be saved"}));
  // The failure goes to the message sink only; the recent list still ends with the action.
  EXPECT_EQ(j.recent.back(), "Cruise control: Autopilot applied True");
  EXPECT_FALSE(fs::is_regular_file(tmp));
  // New content goes to the temporary file first, so a failure there leaves the last good journal
  // as it was.
  EXPECT_EQ(testing::read_file(path), saved);
  EXPECT_EQ(j.owned.size(), 2u);  // memory unchanged by the failure
}

// A controller's journal only asks while its state lock is held; the file is written when the
// writer is served, with the newest snapshot asked for.
TEST_F(JournalFile, AWriterDefersTheSaveAndWritesOnlyTheNewestSnapshot) {
  auto j = open();
  auto files = std::make_shared<DeferredSave>();
  // From here on a save only registers a request; the immediate writes of the other tests stop.
  j.files = files;
  iv::observe_session(j, frame());
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  EXPECT_TRUE(files->pending());
  EXPECT_FALSE(fs::exists(path));
  iv::record_applied(j, "cruise", ControlValue{false}, ControlValue{true});
  files->serve();
  EXPECT_FALSE(files->pending());
  const auto reopened = open();
  // One serve covers both requests, and the file holds the hazards and cruise entries together.
  EXPECT_EQ(reopened.owned.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "cfg" / "config.interventions.json.tmp"));

  // Nothing asked: a serve writes nothing, so a file changed since stays as it is.
  testing::write_file(path, "{}");
  files->serve();
  EXPECT_EQ(testing::read_file(path), "{}");
}

TEST_F(JournalFile, AWriterReportsAFailedWriteThroughTheJournalsSink) {
  auto j = open();
  j.files = std::make_shared<DeferredSave>();
  iv::observe_session(j, frame());
  fs::create_directories(dir / "cfg" / "config.interventions.json.tmp" / "blocker");
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  // The request itself reported nothing about the blocked folder; the error can arise only in
  // serve(), so messages are cleared just before it.
  events.clear();
  j.files->serve();
  EXPECT_EQ(events, std::vector<std::string>{"Autopilot action journal could not be saved"});
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(JournalFile, RecentRingDropsRepeatsAndTheOldest) {
  auto j = open();
  iv::push_recent(j, "one");
  // A message equal to the newest one is dropped from the list and from the sink alike.
  iv::push_recent(j, "one");
  EXPECT_EQ(j.recent.size(), 1u);
  EXPECT_EQ(events.size(), 1u);
  for (int i = 2; i <= 17; ++i) iv::push_recent(j, "m" + std::to_string(i));
  // Seventeen different messages meet a limit of 16, so "one" falls out. The sink has received all
  // 17, because the limit applies to the list only.
  ASSERT_EQ(j.recent.size(), 16u);
  EXPECT_EQ(j.recent.front(), "m2");
  EXPECT_EQ(j.recent.back(), "m17");
  EXPECT_EQ(events.size(), 17u);
}

TEST_F(JournalFile, RequestReleaseOncePerControl) {
  auto j = open();
  iv::observe_session(j, frame(7, 55));
  iv::record_applied(j, "retarder", ControlValue{2u}, ControlValue{5u});
  iv::request_release(j, "retarder");
  ASSERT_EQ(j.pending.size(), 1u);
  const auto& r = j.pending.at("retarder");
  // The release goes back to 2, the level found before Autopilot acted, and not to zero.
  EXPECT_EQ(r.target, ControlValue{2u});
  EXPECT_EQ(r.requested_frame, 55u);
  EXPECT_FALSE(r.command_frame);
  EXPECT_EQ(r.attempts, 0u);
  // Minus infinity lies before any clock value, so the first attempt is due immediately.
  EXPECT_TRUE(std::isinf(r.next_attempt_at) && r.next_attempt_at < 0);
  EXPECT_EQ(j.cleanup_state, "pending");
  EXPECT_EQ(j.recent.back(), "Retarder: release requested");
  const auto messages = j.recent.size();
  // A repeated request must not restart the release or add a message.
  iv::request_release(j, "retarder");
  iv::request_release(j, "hazards");  // not owned
  iv::request_release(j, "horn");     // no such control
  EXPECT_EQ(j.recent.size(), messages);
  EXPECT_EQ(j.pending.size(), 1u);
}

TEST_F(JournalFile, ForgettingTheLastPendingControlCompletes) {
  auto j = open();
  iv::observe_session(j, frame());
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  iv::request_release(j, "hazards");
  // The file is removed so that its presence shows which call saves.
  fs::remove(path);
  iv::forget_control(j, "cruise");  // not held: nothing written
  EXPECT_FALSE(fs::exists(path));
  iv::forget_control(j, "hazards");
  // Forgetting the last pending control ends the cleanup. The file is written again with an empty
  // "owned", so a restart finds nothing to recover.
  EXPECT_EQ(j.cleanup_state, "complete");
  EXPECT_TRUE(j.owned.empty());
  EXPECT_EQ(file()["owned"], util::Json::object());
}

}  // namespace
}  // namespace drovara::config
