/*
 * Pins the tuner's file formats and how its files are written. The first half takes the pure text
 * layer: a state goes through state_text and back through parse_state_text, a parameter table
 * sorts accepted from rejected texts, and history_line fixes the layout of a log line. The file
 * functions then run in temporary folders, where state goes through a temporary file and a rename
 * while lines are appended. The last two tests cover the asynchronous writer: ask_state and
 * ask_line queue work, take cuts a batch, write or serve puts it on disk. A state snapshot
 * replaces older ones, whereas each log line must survive in order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "drive/self_improve_files.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

namespace fs = std::filesystem;

// The whole text is compared, so a changed indent, key order or number format fails here, as does
// a line feed after the closing brace.
TEST(SelfImproveFiles, StateTextIsPrettyInFieldOrderWithoutFinalLineFeed) {
  PersistedState state;
  // Shows that a whole-valued double keeps its decimal: 0.0 comes out as "0.0", not "0".
  state.best_score = 0.0;
  EXPECT_EQ(state_text(state),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"generation\": 0,\n"
            "  \"kept_count\": 0,\n"
            "  \"rolled_back_count\": 0,\n"
            "  \"escalated_count\": 0,\n"
            "  \"best_score\": 0.0,\n"
            "  \"last_action\": null,\n"
            "  \"last_reason\": null\n"
            "}");
  state.enabled = false;
  state.generation = 7;
  // JSON has no NaN. The writer puts null in its place, which the parser accepts for best_score,
  // as the "nulls" case below shows.
  state.best_score = std::numeric_limits<double>::quiet_NaN();
  // Quotes inside a message must be escaped, or the written state would not parse on the next
  // start.
  state.last_action = "gen \"1\"";
  const std::string text = state_text(state);
  EXPECT_NE(text.find("\"best_score\": null"), std::string::npos);
  EXPECT_NE(text.find("\"last_action\": \"gen \\\"1\\\"\""), std::string::npos);
}

TEST(SelfImproveFiles, StateTextReadsBack) {
  // The four counters differ (3, 1, 2, 4), so a writer or parser that swapped two of them fails
  // the comparison below.
  PersistedState state{false, 3, 1, 2, 4, 2.5, std::string("a"), std::string("b")};
  auto parsed = parse_state_text(state_text(state));
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, state);
}

// One row of the parser table. The name becomes the test's suffix, so it must be unique in the
// table and made of letters, digits and underscores.
struct StateCase {
  const char* name;
  const char* text;
  bool accepted;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in StateCase's
// namespace; it prints the short name in place of the struct's raw bytes.
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class StateParse : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateParse, AcceptsOnlyWellFormedState) {
  const StateCase& c = GetParam();
  // Just acceptance is judged here; the values read are checked by the round trip above and the
  // file test below.
  auto parsed = parse_state_text(c.text);
  EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
}

// The four required counters without braces, so that a test can put other keys before or after
// them.
constexpr const char* kCounters = R"("generation":1,"kept_count":0,"rolled_back_count":0,"escalated_count":0)";

// The rows mark the parser's limits. An object may carry unknown keys, and the score and the two
// texts may be null or absent, but the four counters are required. A counter must be a
// non-negative integer, so 3.0 is refused although it is whole. An array is read by position and
// needs all eight values. Blanks may follow the document; other text may not, and neither a
// repeated "enabled" nor a byte order mark is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateParse,
    ::testing::Values(
        StateCase{"minimal", R"({"enabled":false,"generation":1,"kept_count":0,"rolled_back_count":0,"escalated_count":0})", true},
        StateCase{"extra_key", R"({"enabled":true,"generation":1,"kept_count":0,"rolled_back_count":0,"escalated_count":0,"x":[1,{"y":2}]})", true},
        StateCase{"nulls", R"({"enabled":true,"generation":1,"kept_count":0,"rolled_back_count":0,"escalated_count":0,"best_score":null,"last_action":null,"last_reason":null})", true},
        StateCase{"array", R"([true,1,0,0,0,1.5,"a",null])", true},
        StateCase{"trailing_blank", "{\"enabled\":true,\"generation\":1,\"kept_count\":0,\"rolled_back_count\":0,\"escalated_count\":0}\n  ", true},
        StateCase{"float_counter", R"({"enabled":true,"generation":3.0,"kept_count":0,"rolled_back_count":0,"escalated_count":0})", false},
        StateCase{"negative", R"({"enabled":true,"generation":-1,"kept_count":0,"rolled_back_count":0,"escalated_count":0})", false},
        StateCase{"missing_counter", R"({"enabled":true,"generation":1,"kept_count":0,"rolled_back_count":0})", false},
        StateCase{"enabled_twice", R"({"enabled":true,"enabled":false,"generation":1,"kept_count":0,"rolled_back_count":0,"escalated_count":0})", false},
        StateCase{"wrong_text", R"({"enabled":true,"generation":1,"kept_count":0,"rolled_back_count":0,"escalated_count":0,"last_action":5})", false},
        StateCase{"trailing_text", R"({"enabled":true,"generation":1,"kept_count":0,"rolled_back_count":0,"escalated_count":0} x)", false},
        StateCase{"short_array", R"([true,1,0,0,0,1.5,"a"])", false},
        StateCase{"bom", "\xEF\xBB\xBF{\"enabled\":true,\"generation\":1,\"kept_count\":0,\"rolled_back_count\":0,\"escalated_count\":0}", false},
        StateCase{"not_json", "{", false},
        StateCase{"number", "3", false}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// A missing file is an ordinary first start, while an unreadable one must be reported with a
// reason; the caller can tell them apart by the read field alone.
TEST(SelfImproveFiles, ReadStateFileTellsMissingFromRejected) {
  testing::TempDir dir;
  EXPECT_EQ(read_state_file(dir / "self-improve-state.json").read, StateFileRead::missing);
  testing::write_file(dir / "self-improve-state.json", "{oops");
  const LoadedState rejected = read_state_file(dir / "self-improve-state.json");
  EXPECT_EQ(rejected.read, StateFileRead::rejected);
  EXPECT_FALSE(rejected.problem.empty());
  testing::write_file(dir / "self-improve-state.json", std::string("{\"enabled\":false,") + kCounters + "}");
  const LoadedState loaded = read_state_file(dir / "self-improve-state.json");
  EXPECT_EQ(loaded.read, StateFileRead::loaded);
  // A default state has enabled true and generation 0, so false and 1 can only have come from the
  // file.
  EXPECT_FALSE(loaded.state.enabled);
  EXPECT_EQ(loaded.state.generation, 1u);
}

// What another program may put at the state file: rejected at once with the reason, so the
// tuner stays off rather than reading or waiting for it.
TEST(SelfImproveFiles, OversizedDeepOrNonRegularStateFilesAreRejectedAtOnce) {
  testing::TempDir dir;
  const fs::path path = dir / "self-improve-state.json";
  // The prefix already holds enabled and the four counters, so a case built on it is not turned
  // away merely for lacking a required key.
  for (const auto& hostile : testing::hostile_files(kMaxStateFileBytes, kMaxStateFileDepth,
                                                     std::string("\"enabled\":false,") + kCounters + ",")) {
    hostile.put(path);
    // A steady clock, so that a change of the system time during the read cannot distort the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    const LoadedState read = read_state_file(path);
    // The time limit matters as much as the result: a read that blocks on something that is not a
    // regular file would hold up its caller.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kPromptRefusal) << hostile.what;
    EXPECT_EQ(read.read, StateFileRead::rejected) << hostile.what;
    EXPECT_FALSE(read.problem.empty()) << hostile.what;
  }
}

TEST(SelfImproveFiles, StateWriteCreatesTheFolderAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so the write has to create both levels.
  const fs::path folder = dir / "a" / "b";
  ASSERT_TRUE(write_state_file(folder, PersistedState{}));
  EXPECT_EQ(testing::read_file(folder / "self-improve-state.json"), state_text(PersistedState{}));
  // The temporary name must be gone after success, which shows that it was renamed and not copied.
  EXPECT_FALSE(fs::exists(folder / "self-improve-state.json.tmp"));
}

TEST(SelfImproveFiles, FailedRenameNeverWritesTheStateFileInPlace) {
  testing::TempDir dir;
  // A non-empty folder where the file should be: the rename over it fails.
  fs::create_directories(dir / "self-improve-state.json" / "inside");
  // The failure is returned to the caller. There is no fallback that writes straight to the
  // target, since an interrupted direct write could leave half a state behind.
  EXPECT_FALSE(write_state_file(dir.path(), PersistedState{}));
  EXPECT_TRUE(fs::is_directory(dir / "self-improve-state.json"));
  EXPECT_TRUE(fs::exists(dir / "self-improve-state.json" / "inside"));
}

TEST(SelfImproveFiles, HistoryLineIsCompactInFieldOrder) {
  SelfImproveHistoryEntry entry;
  entry.utc_epoch_s = 1767225600;
  entry.generation = 2;
  entry.outcome = "KEPT";
  entry.symptom = "recenter_turns";
  entry.param = "feedback_gain_scale";
  entry.prev_value = 1.0;
  entry.new_value = 1.04;
  entry.baseline_score = 5.56;
  entry.eval_score = 0.0;
  entry.vehicle_id = "vehicle.scania";
  entry.note = "Canary verified; persisted to tuning.json";
  EXPECT_EQ(history_line(entry),
            R"({"utc_epoch_s":1767225600,"generation":2,"outcome":"KEPT","symptom":"recenter_turns",)"
            R"("param":"feedback_gain_scale","prev_value":1.0,"new_value":1.04,"baseline_score":5.56,)"
            R"("eval_score":0.0,"vehicle_id":"vehicle.scania","note":"Canary verified; persisted to tuning.json"})"
            "\n");
  // Fields left unset are written as null or as their empty default and are not dropped, so all
  // lines carry the same keys.
  SelfImproveHistoryEntry escalated;
  escalated.outcome = "ESCALATED";
  escalated.symptom = "user_marked_problem";
  EXPECT_EQ(history_line(escalated),
            R"({"utc_epoch_s":0,"generation":0,"outcome":"ESCALATED","symptom":"user_marked_problem","param":null,)"
            R"("prev_value":null,"new_value":null,"baseline_score":0.0,"eval_score":null,"vehicle_id":"","note":""})"
            "\n");
  // The object form sorts its keys, unlike the line above, which starts with utc_epoch_s. Dumping
  // this object would therefore not give the history line.
  EXPECT_EQ(history_json(escalated).begin().key(), "baseline_score");
}

TEST(SelfImproveFiles, AppendAddsLinesAndSkipsWhenTheFolderCannotBeMade) {
  testing::TempDir dir;
  // The first call also creates the folder. The text brings its own line feed; append_line adds
  // none.
  ASSERT_TRUE(append_line(dir / "f", dir / "f" / "q.jsonl", "one\n"));
  ASSERT_TRUE(append_line(dir / "f", dir / "f" / "q.jsonl", "two\n"));
  EXPECT_EQ(testing::read_file(dir / "f" / "q.jsonl"), "one\ntwo\n");
  // A plain file where a parent folder is needed makes creating the folder fail, whatever the
  // user's rights. The append then reports false.
  testing::write_file(dir / "blocker", "x");
  EXPECT_FALSE(append_line(dir / "blocker" / "sub", dir / "blocker" / "sub" / "q.jsonl", "one\n"));
}

}  // namespace
// The writer's ordering rule: two state snapshots asked in order, written in either order, leave
// the later one in the file; lines are written in the order they were asked.
TEST(SelfImproveFilesWriter, ALaterSnapshotIsNeverReplacedByAnEarlierOne) {
  // Both orders must give the same three files.
  for (const bool reversed : {false, true}) {
    testing::TempDir dir;
    SelfImproveFiles files(dir.path());
    PersistedState first;
    first.generation = 1;
    PersistedState second;
    second.generation = 2;
    files.ask_state(first);
    files.ask_line(SelfImproveFiles::File::history, "one\n");
    // Cuts the queue: this batch holds generation 1 and the history line, and the next take gets
    // what is asked after it, generation 2 and the queue line.
    const SelfImproveFiles::Batch earlier = files.take();
    files.ask_state(second);
    files.ask_line(SelfImproveFiles::File::queue, "q\n");
    const SelfImproveFiles::Batch later = files.take();
    // Taking a batch empties the queue even though nothing has been written yet, so pending says
    // nothing about batches already taken.
    EXPECT_FALSE(files.pending());
    if (reversed) {
      // Generation 2 reaches the disk first. Writing the earlier batch must then skip its state
      // yet still append its history line, as the checks below require.
      files.write(later);
      files.write(earlier);
    } else {
      files.write(earlier);
      files.write(later);
    }
    EXPECT_EQ(testing::read_file(state_file_path(dir.path())), state_text(second)) << reversed;
    EXPECT_EQ(testing::read_file(history_file_path(dir.path())), "one\n");
    EXPECT_EQ(testing::read_file(queue_file_path(dir.path())), "q\n");
  }
}

TEST(SelfImproveFilesWriter, ServeWritesWhatWasAskedInOrder) {
  testing::TempDir dir;
  SelfImproveFiles files(dir.path());
  PersistedState state;
  // One state object is changed and asked again, so each request has to keep its own copy or the
  // latest one.
  for (std::uint64_t g = 1; g <= 3; ++g) {
    state.generation = g;
    files.ask_state(state);
    files.ask_line(SelfImproveFiles::File::history, std::to_string(g) + "\n");
  }
  EXPECT_TRUE(files.pending());
  EXPECT_FALSE(fs::exists(state_file_path(dir.path()))) << "asking writes nothing";
  files.serve();
  EXPECT_FALSE(files.pending());
  // The loop leaves state at generation 3, the last one asked; the two before it may not remain in
  // the file.
  EXPECT_EQ(testing::read_file(state_file_path(dir.path())), state_text(state));
  EXPECT_EQ(testing::read_file(history_file_path(dir.path())), "1\n2\n3\n");
}

}  // namespace drovara::drive
