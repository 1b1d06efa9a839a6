// The GPS drive step's guards, the game process it opens and closes, the build check, the one
// retry and the status word of every error; the memory's reset and manoeuvre queries.

#include "gps/gps_step.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "native/game_build.hpp"
#include "support/image_builder.hpp"
#include "support/log_capture.hpp"

namespace drovara::gps {
namespace {

using native::NativeError;
using native::NativeErrorKind;
using native::NativeResult;

// The main step as a script: one answer per attempt. Each attempt finds the lane memo empty and
// leaves an entry in it, so a memo carried into the next attempt shows.
class ScriptedDrive final : public GpsDrive {
 public:
  // The answers are taken by value and copied into a deque, so a test can hand over a braced list
  // and each attempt can take its answer from the front.
  explicit ScriptedDrive(std::vector<NativeResult<GpsStepOutput>> answers) : answers_(answers.begin(), answers.end()) {}
  // Nothing is read from the game here: the reader, frame, inputs, memory and time go unnamed. The
  // step only records what it was given and hands out the next scripted answer, so the word a test
  // sees comes from how run_step treats that answer.
  NativeResult<GpsStepOutput> step(const native::NativeRead&, const native::VerifiedBuild& build,
                                   const shm::TelemetrySnapshot&, const GpsStepInputs&, GpsDriveMemory*,
                                   native::ItineraryCache& cache, double) override {
    ++attempts;
    // Checked before the next line adds an entry, otherwise the memo would look used on the first
    // attempt. The && makes one failure stick: a later empty memo cannot turn the flag back to
    // true.
    memo_was_empty = memo_was_empty && cache.lane_memo.empty();
    // attempts has already been raised, so the first attempt writes key 0x1001 and the second
    // 0x1002.
    cache.lane_memo[0x1000 + attempts] = native::LaneCurve{};
    module_base = build.module_base;
    // A script that has run out answers NoMatch, since front() on an empty deque is undefined. An
    // unexpected extra attempt therefore shows as NO MATCH and in the attempts count.
    if (answers_.empty()) return native::native_failure(NativeErrorKind::NoMatch);
    // The answer is moved out first because pop_front destroys the element that front() refers to.
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  int attempts = 0;
  // Starts true because step can only lower it; with no attempt at all it stays true.
  bool memo_was_empty = true;
  std::uint64_t module_base = 0;

 private:
  std::deque<NativeResult<GpsStepOutput>> answers_;
};

// A game process over a memory image that counts how often it was opened and closed.
struct ProcessCounts {
  int opens = 0;
  int closes = 0;
  // Holds the pid of each request to open, refused ones included, so it can be longer than opens.
  std::vector<std::uint32_t> pids;
};

// Owns its memory image and forwards the reads to it. The counts are only referenced, so they must
// outlive the process object; the fixture holds them for that reason.
class CountedProcess final : public native::NativeRead {
 public:
  CountedProcess(std::unique_ptr<testing::FakeGameMemory> memory, ProcessCounts& counts)
      : memory_(std::move(memory)), counts_(counts) {}
  // Destruction stands for closing the handle, so a close is counted on whichever path run_step
  // drops the process, early returns included.
  ~CountedProcess() override { ++counts_.closes; }
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_->read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_->module_base(); }

 private:
  std::unique_ptr<testing::FakeGameMemory> memory_;
  ProcessCounts& counts_;
};

// Fills steer and lanes, the two fields expect_word_only wants empty, so an output that leaks
// through an error path is noticed. lane_t gets a value that the pass-through test looks for.
GpsStepOutput steering_output(double steer) {
  GpsStepOutput out;
  out.steer = steer;
  out.state = "GPS STEER";
  out.lanes = std::vector<native::LaneCurve>{native::LaneCurve{}};
  out.lane_t = 0.25;
  return out;
}

// Holds a frame that passes the guards and an image that passes the build check, so each test
// changes only what it is about. memory, cache and counts last for the whole test, across several
// calls of run.
class GpsStep : public ::testing::Test {
 protected:
  GpsStep() {
    testing::ImageBuilder image;
    image.pe_header(native::compiled_eut2_build());
    image_ = image;
    frame.game_id = "eut2";
    frame.game_process_id = 4242;
    // Position and speed have more decimals than the log line prints, so the retry test sees the
    // rounding: 1234.5678 becomes 1234.57, -98.7654 becomes -98.77 and 13.456 becomes 13.46.
    frame.pos_x = 1234.5678;
    frame.pos_z = -98.7654;
    frame.speed_ms = 13.456f;
  }

  // Runs one step at the fixed time 10.0 with fresh services but the fixture's memory and cache.
  // The opener captures locals by reference, which holds because services ends with this call.
  GpsStepOutput run(ScriptedDrive& drive, bool open_fails = false) {
    GpsStepServices services;
    services.drive = &drive;
    services.builds = &builds_;
    services.open_process = [&, open_fails](std::uint32_t pid) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
      // Noted before the failure branch, so a refused open still leaves its pid while opens stays
      // as it was.
      counts.pids.push_back(pid);
      if (open_fails) return native::memory_failure(native::OpenProcess{pid, 5});
      ++counts.opens;
      // The memory is built from image_ at the moment of opening, so a test that replaces image_
      // before calling run gets the new image.
      return std::unique_ptr<native::NativeRead>(std::make_unique<CountedProcess>(image_.memory(), counts));
    };
    return gps_drive::run_step(frame, {}, &memory, cache, 10.0, services);
  }

  static void expect_word_only(const GpsStepOutput& out, const std::string& word) {
    EXPECT_EQ(out.state, word);
    EXPECT_FALSE(out.steer);
    EXPECT_FALSE(out.lanes);
  }

  testing::ImageBuilder image_;
  native::GameBuilds builds_ = native::compiled_game_builds();
  shm::TelemetrySnapshot frame;
  GpsDriveMemory memory;
  native::ItineraryCache cache;
  ProcessCounts counts;
};

// The speed rows bracket the rollback limit: 0.1 m/s backwards passes and 0.3 m/s does not. Gear 0
// passes while gear -1 stops the step.
TEST_F(GpsStep, GuardsAnswerBeforeAnyProcessAccess) {
  struct Row {
    const char* what;
    std::string game;
    float speed;
    int gear;
    std::uint32_t pid;
    bool open_fails;
    std::string word;  // empty: the guards pass and the main step runs
    int opens;
  };
  const Row rows[] = {
      {"ets2 is no game id here", "ets2", 10, 3, 4242, false, "NO ROUTE", 0},
      {"an empty game id", "", 10, 3, 4242, false, "NO ROUTE", 0},
      {"rolling back 0.1 m/s passes", "eut2", -0.1f, 0, 4242, false, "", 1},
      {"rolling back 0.3 m/s", "eut2", -0.3f, 0, 4242, false, "NO ROUTE", 0},
      {"gear 0 passes", "ats", 5, 0, 4242, false, "", 1},
      {"reverse gear", "eut2", 0, -1, 4242, false, "NO ROUTE", 0},
      {"no game process", "eut2", 10, 3, 0, false, "NO GAME", 0},
      {"the process cannot be opened", "eut2", 10, 3, 4242, true, "NO GAME", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one fixture, so the counts start from zero for each of them.
    counts = {};
    frame.game_id = row.game;
    frame.speed_ms = row.speed;
    frame.gear_displayed = row.gear;
    frame.game_process_id = row.pid;
    // The image is eut2's, so an ats frame that passes the guards meets the build check.
    ScriptedDrive drive({steering_output(0.1)});
    const GpsStepOutput out = run(drive, row.open_fails);
    if (row.word.empty()) {
      EXPECT_EQ(out.state, row.game == "eut2" ? "GPS STEER" : "UNSUPPORTED BUILD");
    } else {
      expect_word_only(out, row.word);
      EXPECT_EQ(drive.attempts, 0);
    }
    EXPECT_EQ(counts.opens, row.opens);
    EXPECT_EQ(counts.closes, counts.opens) << "every opened process is closed";
    // A pid of 0 or a NO ROUTE guard must not even ask for a process. The row whose open fails is
    // left out, because there the opener was called and its pid noted.
    if (row.pid == 0 || row.word == "NO ROUTE") {
      EXPECT_TRUE(counts.pids.empty());
    }
  }
}

TEST_F(GpsStep, AStepThatSucceedsPassesItsOutputThroughAndClosesTheProcess) {
  ScriptedDrive drive({steering_output(0.25)});
  const GpsStepOutput out = run(drive);
  EXPECT_EQ(out.state, "GPS STEER");
  EXPECT_EQ(out.steer, 0.25);
  EXPECT_EQ(out.lane_t, 0.25);
  ASSERT_TRUE(out.lanes);
  EXPECT_EQ(drive.attempts, 1);
  EXPECT_EQ(drive.module_base, testing::ImageBuilder::kModuleBase);
  EXPECT_EQ(counts.pids, std::vector<std::uint32_t>{4242});
  EXPECT_EQ(counts.opens, 1);
  EXPECT_EQ(counts.closes, 1);
}

// A time stamp one higher is enough to be refused. The process is still opened and closed once, as
// the header has to be read from its memory, but the main step never starts.
TEST_F(GpsStep, AnotherBuildIsUnsupportedWithoutRunningTheStep) {
  native::GameBuild other = native::compiled_eut2_build();
  other.time_stamp += 1;
  testing::ImageBuilder image;
  image.pe_header(other);
  image_ = image;
  ScriptedDrive drive({steering_output(0.25)});
  expect_word_only(run(drive), "UNSUPPORTED BUILD");
  EXPECT_EQ(drive.attempts, 0);
  EXPECT_EQ(counts.closes, 1);
}

TEST_F(GpsStep, OneRetryAfterTheGameChangedItsLaneData) {
  const NativeError cursor(NativeErrorKind::LaneCursorChanged);
  const NativeError memory_error(native::MemoryError(native::ReadFailed{0x1234, 8, 299}));
  struct Row {
    const char* what;
    std::vector<NativeResult<GpsStepOutput>> answers;
    std::string word;
    int attempts;
    std::vector<std::string> logged;
  };
  // The {} takes the reason of the first failure. As the pattern is a run-time string, fmt needs
  // fmt::runtime to accept it.
  const std::string recovered = "GPS snapshot recovered after {}, position 1234.57 -98.77, speed 13.46 m/s";
  const auto line = [&](const std::string& reason) { return fmt::format(fmt::runtime(recovered), reason); };
  std::vector<Row> rows;
  rows.push_back({"cursor then success", {native::native_failure(cursor), steering_output(0.5)}, "GPS STEER", 2,
                  {line("lane cursor changed")}});
  rows.push_back({"memory error then success", {native::native_failure(memory_error), steering_output(0.5)},
                  "GPS STEER", 2, {line("MemoryError")}});
  // When both attempts fail, the second error picks the word, as the two mixed rows below show,
  // and no recovery line is logged.
  rows.push_back({"cursor twice", {native::native_failure(cursor), native::native_failure(cursor)}, "RECHECK", 2, {}});
  rows.push_back({"cursor then memory error", {native::native_failure(cursor), native::native_failure(memory_error)},
                  "NO DATA", 2, {}});
  rows.push_back({"memory error then no match",
                  {native::native_failure(memory_error), native::native_failure(NativeErrorKind::NoMatch)}, "NO MATCH",
                  2, {}});
  // The spare success is there to expose a retry: a second attempt would give GPS STEER instead of
  // NO MATCH.
  rows.push_back({"no match: no retry",
                  {native::native_failure(NativeErrorKind::NoMatch), steering_output(0.5)}, "NO MATCH", 1, {}});
  // Not const, because each row's answers are moved into its script.
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new capture for each row keeps the recovery line of one row out of the next row's expected
    // list.
    testing::LogCapture logs;
    counts = {};
    ScriptedDrive drive(std::move(row.answers));
    const GpsStepOutput out = run(drive);
    EXPECT_EQ(out.state, row.word);
    EXPECT_EQ(out.steer.has_value(), row.word == "GPS STEER");
    EXPECT_EQ(drive.attempts, row.attempts);
    // The cache also lives on from row to row, so this covers the first attempt of later rows as
    // well as the retry.
    EXPECT_TRUE(drive.memo_was_empty) << "the lane memo is emptied before every attempt";
    EXPECT_EQ(logs.messages(config::LogLevel::info), row.logged);
    for (const auto& r : logs.records()) EXPECT_EQ(r.target, "drovara_drive::gps_drive");
    EXPECT_EQ(counts.opens, 1) << "one process per step, retry included";
    EXPECT_EQ(counts.closes, 1);
  }
}

// The first table holds errors that end the step at once, the loop after it memory errors that
// earn one retry before their word is given.
TEST_F(GpsStep, EveryErrorKindGivesItsWord) {
  struct Row {
    NativeError error;
    const char* word;
  };
  const Row rows[] = {
      {NativeError::recheck_player(2.5), "RECHECK PLAYER"},
      {NativeErrorKind::NoCurve, "NO CURVE"},
      {NativeErrorKind::NoLane, "NO LANE"},
      {NativeErrorKind::NoRoute, "NO ROUTE"},
      {NativeErrorKind::NoPlayer, "NO PLAYER"},
      {NativeErrorKind::NoJunction, "NO JUNCTION"},
      {NativeErrorKind::NoMatch, "NO MATCH"},
      {NativeErrorKind::Recheck, "RECHECK"},
      {NativeErrorKind::Rerouting, "REROUTING"},
      {NativeErrorKind::OffRoute, "OFF ROUTE"},
      {NativeErrorKind::TakeWheel, "TAKE WHEEL"},
      {NativeErrorKind::CompanyEntry, "COMPANY ENTRY"},
      {NativeErrorKind::CheckLane, "CHECK LANE"},
      {NativeErrorKind::LaneDeparture, "LANE DEPARTURE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    ScriptedDrive drive({native::native_failure(row.error)});
    expect_word_only(run(drive), row.word);
    // A retry would find the script empty and raise this to 2.
    EXPECT_EQ(drive.attempts, 1);
  }
  // After the retry: a changed cursor is RECHECK, every memory error NO DATA.
  for (int k = 0; k < 10; ++k) {
    native::MemoryError e;
    // k runs from 0 to 9, so the default arm stands for 9 alone.
    switch (k) {
      case 0: e = native::OpenProcess{1, 2}; break;
      case 1: e = native::ModuleBase{1, 2}; break;
      case 2: e = native::ReadFailed{1, 2, 3}; break;
      case 3: e = native::ShortRead{1, 2, 1}; break;
      case 4: e = native::SliceOutOfBounds{1, 2, 3}; break;
      case 5: e = native::InvalidPeHeader{1}; break;
      case 6: e = native::UnsupportedBuild{"eut2", {}, {}}; break;
      case 7: e = native::UnsupportedGame{"x"}; break;
      case 8: e = native::InvalidArray{1, 2, 3, 4}; break;
      default: e = native::ArithmeticOverflow{}; break;
    }
    // The same error is given twice because a memory error is retried; with a single answer the
    // second attempt would end in NO MATCH.
    ScriptedDrive drive({native::native_failure(NativeError(e)), native::native_failure(NativeError(e))});
    expect_word_only(run(drive), "NO DATA");
    EXPECT_EQ(drive.attempts, 2);
  }
}

TEST_F(GpsStep, TheLaneDecisionNamesTheMoveUnderWayWhateverTheStepEndsWith) {
  struct Row {
    const char* what;
    bool active;
    std::string kind;
    NativeResult<GpsStepOutput> answer;
    std::string decision;
  };
  const std::vector<Row> rows = {
      {"a pass under way", true, "pass", steering_output(0.1), "pass"},
      {"a route merge under way, the step failing", true, "route", native::native_failure(NativeErrorKind::NoLane),
       "route"},
      {"the move ended", false, "pass", steering_output(0.1), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A leftover reason that no row expects, so the step must overwrite it in each case, with an
    // empty string once the move has ended.
    memory.lane_reason = "return";
    memory.maneuver_active = row.active;
    memory.maneuver_kind = row.kind;
    ScriptedDrive drive({row.answer});
    run(drive);
    EXPECT_EQ(memory.lane_reason, row.decision);
  }
}

// The services are built by hand here because run always passes the fixture's memory.
TEST_F(GpsStep, WithoutAMemoryTheStepStillRuns) {
  ScriptedDrive drive({steering_output(0.1)});
  GpsStepServices services;
  services.drive = &drive;
  services.builds = &builds_;
  services.open_process = [&](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    return std::unique_ptr<native::NativeRead>(std::make_unique<CountedProcess>(image_.memory(), counts));
  };
  EXPECT_EQ(gps_drive::run_step(frame, {}, nullptr, cache, 1.0, services).state, "GPS STEER");
}

TEST(GpsDriveMemory, ResetKeepsTheLaneWidthAndTuningAndSaysArmed) {
  GpsDriveMemory m;
  EXPECT_EQ(m.status, "ARMED");
  EXPECT_EQ(m.wheelbase_m, 4.0);
  EXPECT_EQ(m.chain_length_m, 35);
  EXPECT_EQ(m.reference_speed_ms, 0);
  // Minus infinity is earlier than any finite time, so a fresh memory has no hold running and no
  // recent manoeuvre, whatever the clock reads.
  for (double t : {m.turn_hold_until, m.recenter_hold_until, m.junction_hold_until, m.maneuver_ended_at}) {
    EXPECT_EQ(t, -std::numeric_limits<double>::infinity());
  }
  EXPECT_EQ(m.traffic.status, "unavailable");

  // Each field gets a value other than its default, so what reset does to it is visible. Only
  // lane_width_m and the tuning must survive.
  m.status = "GPS STEER";
  m.lane_width_m = 3.4;
  m.tuning.steer_deadband = 0.02;
  m.maneuver_active = true;
  m.maneuver_kind = "pass";
  m.wheelbase_m = 6.1;
  m.chain_length_m = 16;
  m.turn_hold_until = 5;
  m.signal_side = "l";
  m.left_blinker_mark = true;
  m.traffic.status = "available";
  m.static_obstacle = StaticObstacleNote{"CHECK OBSTACLE", "cone", 20};
  m.reset();
  EXPECT_EQ(m.status, "ARMED");
  EXPECT_EQ(m.lane_width_m, 3.4);
  EXPECT_EQ(m.tuning.steer_deadband, 0.02);
  EXPECT_FALSE(m.maneuver_active);
  EXPECT_TRUE(m.maneuver_kind.empty());
  EXPECT_EQ(m.wheelbase_m, 4.0);
  EXPECT_EQ(m.chain_length_m, 35);
  EXPECT_EQ(m.turn_hold_until, -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(m.signal_side);
  EXPECT_FALSE(m.left_blinker_mark);
  EXPECT_EQ(m.traffic.status, "unavailable");
  EXPECT_FALSE(m.static_obstacle);
}

TEST(GpsDriveMemory, LaneManeuversAndTheirWindow) {
  GpsDriveMemory m;
  for (const char* kind : {"pass", "return", "keep_right", "route", ""}) {
    m.maneuver_kind = kind;
    m.maneuver_active = true;
    // The std::string makes this compare text, as a bare kind != "route" would compare pointers. A
    // route merge can be active and still not count as a lane manoeuvre.
    EXPECT_EQ(m.has_lane_maneuver(), std::string(kind) != "route" && *kind != '\0') << kind;
    m.maneuver_active = false;
    EXPECT_FALSE(m.has_lane_maneuver()) << kind;
  }

  struct Row {
    const char* kind;
    double offset, x;
    bool inside;
  };
  const Row rows[] = {
      {"pass", 3.6, 4.0, true},         {"pass", 3.6, 4.2, false},       {"pass", 3.6, -1.8, true},
      {"pass", 3.6, -1.9, false},       {"keep_right", 3.6, 4.5, true},  {"keep_right", 3.6, 4.6, false},
      {"keep_right", 3.6, -2.3, true},  {"return", -3.6, -4.0, true},    {"return", -3.6, 2.0, false},
      {"pass", 0.0, 0.0, false},
  };
  // maneuver_active is still false from the loop above, so the window follows from kind and offset
  // alone. At an offset of 3.6, pass takes in -1.8 and 4.0 but not -1.9 or 4.2, while keep_right
  // reaches further, to -2.3 and 4.5. The return rows mirror the sign, and a zero offset has no
  // window, even at x = 0.
  for (const Row& row : rows) {
    m.maneuver_kind = row.kind;
    m.maneuver_offset_m = row.offset;
    EXPECT_EQ(gps_drive::in_maneuver_window(row.x, m), row.inside) << row.kind << " " << row.offset << " " << row.x;
  }
}

}  // namespace
}  // namespace drovara::gps
