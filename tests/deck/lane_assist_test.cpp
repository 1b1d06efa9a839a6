// The watcher of the game's log on real files, FIFOs and devices in a temporary Documents folder.

#include "deck/lane_assist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/shared_read_file.hpp"
#include "shm/snapshot.hpp"
#include "support/temp_env.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace drovara::deck::lane_assist {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF as written, so that byte counts and the watcher's offset agree on every
// platform. The stream is a temporary: the bytes are flushed and the file closed when the
// statement ends.
void append_log(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

// Has no default branch, so a compiler can warn when a state is added. The last return covers a
// value outside the enumeration.
std::string state_name(LaneAssistState state) {
  switch (state) {
    case LaneAssistState::Enabled:
      return "Enabled";
    case LaneAssistState::Disabled:
      return "Disabled";
    case LaneAssistState::Unknown:
      return "Unknown";
  }
  return "?";
}

// Folds a result and an error into one text, so a failed scan shows its message in the comparison.
// The default pid stays the same between calls, which makes them belong to one game process.
std::string scanned(LaneAssistWatcher& watcher, const fs::path& log, std::uint32_t pid = 7) {
  auto state = scan_game_log(watcher, log, pid);
  return state ? state_name(*state) : "error: " + state.error().message;
}

// A line counts only when it is finished by a line feed and ends exactly in one of the two texts;
// a CR before the line feed is ignored. When several lines match, the last one decides.
TEST(ScanGameLog, LineEndingsDecideInFileOrder) {
  const struct {
    const char* name;
    std::string log;
    const char* state;
  } cases[] = {
      {"CR LF", "00:01:02.345 : Active lane assistant enabled\r\n", "Enabled"},
      {"exactly the enabled text", " : Active lane assistant enabled\n", "Enabled"},
      {"exactly the disabled text", " : Active lane assistant disabled\n", "Disabled"},
      {"the later line wins", "a : Active lane assistant enabled\nb : Active lane assistant disabled\n", "Disabled"},
      {"a trailing blank spoils it", "a : Active lane assistant enabled \n", "Unknown"},
      {"no line feed yet", "a : Active lane assistant enabled", "Unknown"},
      {"other lines and empty ones", "\n\nx\n : Active lane assistant enabledX\n", "Unknown"},
      {"case matters", "a : active lane assistant enabled\n", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    append_log(tmp / "game.log.txt", c.log);
    LaneAssistWatcher watcher;
    EXPECT_EQ(scanned(watcher, tmp / "game.log.txt"), c.state);
    // The offset covers all bytes read, also those of a line that has no line feed yet. That
    // unfinished part is held in the watcher and not read a second time.
    EXPECT_EQ(watcher.offset, c.log.size());
  }
}

TEST(ScanGameLog, FollowsAppendsAndALongLineSplitAcrossReads) {
  testing::TempDir tmp;
  const fs::path log = tmp / "game.log.txt";
  // Leaves an unfinished line of 328 bytes, cut in the middle of "enabled". The rest comes with
  // the next append.
  append_log(log, "start\n" + std::string(300, 'x') + " : Active lane assistant ena");
  LaneAssistWatcher watcher;
  EXPECT_EQ(scanned(watcher, log), "Unknown");
  // The carry is bounded however long the line grows. Its tail is what must be kept, since the
  // match is made on the end of the line.
  EXPECT_LE(watcher.carry.size(), kCarryBytes);
  append_log(log, "bled\n");
  EXPECT_EQ(scanned(watcher, log), "Enabled");
  // Without new bytes the scan finds no line, so the answer has to come from the state the watcher
  // remembers.
  EXPECT_EQ(scanned(watcher, log), "Enabled");  // nothing new
  append_log(log, "t : Active lane assistant disabled\r\n");
  EXPECT_EQ(scanned(watcher, log), "Disabled");
}

TEST(ScanGameLog, ANewProcessARecreatedLogOrAShorterOneStartsOver) {
  testing::TempDir tmp;
  const fs::path log = tmp / "game.log.txt";
  append_log(log, "a : Active lane assistant enabled\n");
  LaneAssistWatcher watcher;
  EXPECT_EQ(scanned(watcher, log, 7), "Enabled");
  EXPECT_EQ(scanned(watcher, log, 8), "Enabled");  // the new game's log still says so from its start

  // Recreated, longer than what was read: only its creation time tells it from the old one. The
  // file system stamps in clock ticks of a few ms, so it is made again until the stamp differs.
  const auto created_now = [&] {
    platform::OsError error;
    auto file = platform::SharedReadFile::open(log, error);
    auto facts = file ? file->facts(error) : std::nullopt;
    return facts ? facts->created_ns : 0;
  };
  if (watcher.created == 0) GTEST_SKIP() << "this file system records no creation times";
  // The first round always recreates the file. Later rounds run only while the stamp equals the
  // old one, pausing 2 ms each, so the loop gives up after 100 tries.
  for (int attempt = 0; attempt < 100 && (attempt == 0 || created_now() == watcher.created); ++attempt) {
    fs::remove(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 0 : 2));
    // This makes 71 bytes against the 34 already read, so the size alone would look like an
    // ordinary append.
    append_log(log, "restarted " + std::string(60, '-') + "\n");
  }
  EXPECT_EQ(scanned(watcher, log, 8), "Unknown");
  append_log(log, "a : Active lane assistant disabled\n");
  EXPECT_EQ(scanned(watcher, log, 8), "Disabled");

  // Truncating in place cuts 106 bytes down to 2. With the size below the watcher's offset, the
  // scan starts over at zero and ends at offset 2.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << "x\n";  // shorter than what was read
  EXPECT_EQ(scanned(watcher, log, 8), "Unknown");
  EXPECT_EQ(watcher.offset, 2u);
}

TEST(ScanGameLog, ALargeLogIsReadOverSeveralCallsInBoundedSteps) {
  testing::TempDir tmp;
  const fs::path log = tmp / "game.log.txt";
  // The leading line feed ends the huge line of zeros, so the text that follows stands on a line
  // of its own.
  const std::string last = "\nz : Active lane assistant enabled\n";
  constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
  { std::ofstream(log, std::ios::binary) << ""; }
  fs::resize_file(log, kSize - last.size());  // sparse: no disk is spent on the zeros
  append_log(log, last);
  LaneAssistWatcher watcher;
  // Three full reads must leave something over and the fourth must reach the end. With 200 MiB
  // this holds for a kMaxReadPerCall of at least 50 MiB and below a third of the size; a change of
  // the limit needs a new size or pass count.
  for (std::uint64_t pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(scanned(watcher, log), "Unknown");
    EXPECT_EQ(watcher.offset, pass * kMaxReadPerCall);
  }
  EXPECT_EQ(scanned(watcher, log), "Enabled");
  EXPECT_EQ(watcher.offset, kSize);
}

// Tests the step above the scan, from the game id in a snapshot to the log's path. Each test has
// its own Documents folder holding the game's folder but no log yet.
class ReadGameLaneAssist : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Documents folder comes from the shell, not from the environment";
#endif
    env_.set("XDG_DOCUMENTS_DIR", (tmp_ / "docs").string());
    fs::create_directories(folder());
    // This id leads to the Euro Truck Simulator 2 folder that folder() names, so the two have to
    // be changed together.
    snapshot_.game_id = "eut2";
    snapshot_.game_process_id = 7;
  }
  fs::path folder() const { return tmp_ / "docs" / "Euro Truck Simulator 2"; }
  fs::path log() const { return folder() / "game.log.txt"; }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  shm::TelemetrySnapshot snapshot_;
  LaneAssistWatcher watcher_;
};

TEST_F(ReadGameLaneAssist, MissingThenWrittenAndUnknownGamesLeaveTheWatcherAlone) {
  EXPECT_EQ(read_game_lane_assist(watcher_, snapshot_), LaneAssistState::Unknown);
  // A log that cannot be opened leaves no path behind, so the next call tries again and finds the
  // file once it is written.
  EXPECT_FALSE(watcher_.path);
  append_log(log(), "a : Active lane assistant enabled\n");
  EXPECT_EQ(read_game_lane_assist(watcher_, snapshot_), LaneAssistState::Enabled);
  EXPECT_EQ(watcher_.path, log());

  // An empty or foreign game id answers Unknown for that call only. The path and the state stay,
  // and the next call for the real game goes on from the old offset.
  for (const char* game : {"", "other"}) {
    SCOPED_TRACE(game);
    auto other = snapshot_;
    other.game_id = game;
    EXPECT_EQ(read_game_lane_assist(watcher_, other), LaneAssistState::Unknown);
    EXPECT_EQ(watcher_.path, log());
    EXPECT_EQ(watcher_.state, LaneAssistState::Enabled);
  }
  append_log(log(), "a : Active lane assistant disabled\n");
  EXPECT_EQ(read_game_lane_assist(watcher_, snapshot_), LaneAssistState::Disabled);

  // Both variables are removed so that neither can lead to a Documents folder. Unlike an unknown
  // game, this case does drop the watcher's path.
  env_.unset("XDG_DOCUMENTS_DIR");
  env_.unset("HOME");
  EXPECT_EQ(read_game_lane_assist(watcher_, snapshot_), LaneAssistState::Unknown);  // no Documents folder
  EXPECT_FALSE(watcher_.path);
}

#ifndef _WIN32
// Neither blocks nor spins: each is refused as soon as it is opened.
TEST_F(ReadGameLaneAssist, AFifoOrADeviceAtTheLogPathIsUnknownAtOnce) {
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  EXPECT_EQ(read_game_lane_assist(watcher_, snapshot_), LaneAssistState::Unknown);
  EXPECT_FALSE(watcher_.path);
  fs::remove(log());
  // The link leads to a device that never reports an end of file, so a reader waiting for one
  // would not finish. The offset of 0 below shows that nothing was consumed.
  fs::create_symlink("/dev/zero", log());
  EXPECT_EQ(read_game_lane_assist(watcher_, snapshot_), LaneAssistState::Unknown);
  EXPECT_FALSE(watcher_.path);
  EXPECT_EQ(watcher_.offset, 0u);
}
#endif

}  // namespace
}  // namespace drovara::deck::lane_assist
