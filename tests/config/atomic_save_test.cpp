/*
 * Checks that saving a config file either replaces it whole or leaves the old one as it was. A
 * JSON save loads the current document, applies a change callback and replaces the file by
 * renaming a temporary one next to it; the plain replace is tested directly as well. Around that,
 * the tests look at what stays on disk: the .bak copy, files set aside as corrupt, and no leftover
 * .tmp after a failure. Test helpers stand in for the clock, the full disk and the record of file
 * system calls.
 */
#include "config/atomic_save.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "config/tuning_file.hpp"
#include "support/file_sync_log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using util::Json;

// Shared by the JSON saves in these tests, which take the lock from their caller.
std::mutex g_lock;

// The closure copies the pointer and not the text, so the key must outlive it; the string literals
// used here do.
DocumentChange put(const char* key, int value) {
  return [=](Json& doc) -> util::Result<void, ConfigError> {
    doc[key] = value;
    return {};
  };
}

TEST(AtomicSave, ChangesTheExistingDocumentAndWritesItPretty) {
  testing::TempDir dir;
  const fs::path path = dir / "sub" / "ui-preferences.json";
  // Neither the folder nor the file exists yet, so the save has to create the folder and start
  // from an empty document.
  ASSERT_TRUE(save_json_document(path, g_lock, "t", put("b", 1)));
  ASSERT_TRUE(save_json_document(path, g_lock, "t", put("a", 2)));
  EXPECT_EQ(read_file(path), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  // The backup holds the text from before the second save, with only b in it.
  EXPECT_EQ(read_file(dir / "sub" / "ui-preferences.json.bak"), "{\n  \"b\": 1\n}\n");
}

#ifndef _WIN32
// Files of this process may grow to `bytes` and no further while it lives: a write past that
// fails (EFBIG) as on a full disk, after the part that fitted.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without special rights.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // The handler comes back after the limit is lifted; in the other order a write in between
    // could end the process.
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the old limit when it is destroyed, while the first object still relies
  // on the low one.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};
#endif

// A save cut short by a full disk fails, keeps the old file whole, and leaves no part of the new
// text behind in the temporary file.
TEST(AtomicSave, ASaveCutShortLeavesNoTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "no file size limit to stand in for a full disk under Wine";
#else
  struct Case {
    const char* file;
    std::function<bool(const fs::path&)> save;
  };
  const Case cases[] = {
      {"config.json", [](const fs::path& p) { return static_cast<bool>(save_json_document(p, g_lock, "t", put("x", 2))); }},
      {"tuning.json", [](const fs::path& p) { return static_cast<bool>(write_tuning_file(p, TuningConfig{})); }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path path = dir / c.file;
    // This text is exactly 8 bytes, the limit set below. The new document {"x": 2} is 13 bytes in
    // its indented form, so its write is cut short.
    const std::string old_text = "{\"x\": 1}";
    write_file(path, old_text);
    fs::copy_file(path, dir / (std::string(c.file) + ".bak"));  // the one-time backup is made already
    bool saved = true;
    {
      // The inner block ends the limit before the checks, so it covers the save and nothing else.
      const FileSizeLimit full(8);
      saved = c.save(path);
    }
    EXPECT_FALSE(saved) << c.file;
    EXPECT_EQ(read_file(path), old_text) << c.file;
    EXPECT_FALSE(fs::exists(dir / (std::string(c.file) + ".tmp"))) << c.file;
  }
#endif
}

TEST(AtomicSave, FailedChangeWritesNothing) {
  testing::TempDir dir;
  const fs::path path = dir / "f.json";
  write_file(path, "{\"x\": 1}");
  // The callback alters the document before it fails. Nothing of that may get to the file, and the
  // callback's own error must come back unchanged.
  auto saved = save_json_document(path, g_lock, "t", [](Json& doc) -> util::Result<void, ConfigError> {
    doc["x"] = 2;
    return util::unexpected(ConfigError::message("no"));
  });
  EXPECT_EQ(saved.error(), ConfigError::message("no"));
  EXPECT_EQ(read_file(path), "{\"x\": 1}");
}

TEST(AtomicSave, UnusableFileIsKeptUnderAUtcTimeStamp) {
  testing::TempDir dir;
  testing::VirtualClock clock;  // wall time 2026-01-01T00:00:00Z
  // The clock ends at 13:04:05.600, and the expected stamp ends in 05: fractions of a second are
  // cut off, not rounded.
  clock.set_wall(clock.wall_now() + std::chrono::hours(13) + std::chrono::minutes(4) + std::chrono::seconds(5) +
                 std::chrono::milliseconds(600));
  const fs::path path = dir / "ui-preferences.json";
  testing::LogCapture capture;
  // The first text is not JSON at all; the second parses but is a string, which cannot take keys.
  // Both count as unusable.
  for (const char* text : {"nope", "\"text\""}) {
    write_file(path, text);
    // The clock stands still between the two saves, so the second kept file meets a name already
    // taken and gets the suffix -2 instead of overwriting the first.
    ASSERT_TRUE(save_json_document(path, g_lock, "drovara_config::ui_preferences", put("a", 1), clock));
  }
  EXPECT_EQ(read_file(dir / "ui-preferences.json.corrupt-20260101T130405Z"), "nope");
  EXPECT_EQ(read_file(dir / "ui-preferences.json.corrupt-20260101T130405Z-2"), "\"text\"");
  EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}\n");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].target, "drovara_config::ui_preferences");
  EXPECT_EQ(records[1].message,
            "Kept unusable ui-preferences.json as ui-preferences.json.corrupt-20260101T130405Z-2 before replacing it");
}

TEST(AtomicSave, EveryRenameIsFollowedByAFlushOfItsFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no folder flush: MoveFileExW's write-through makes the replace durable";
#endif
  testing::TempDir dir;
  const fs::path folder = dir / "sub";
  fs::create_directories(folder);
  // The log names a flushed folder by its canonical path, which can differ from the temporary path
  // when a link is involved.
  const std::string canonical = fs::canonical(folder).string();
  const fs::path journal = folder / "journal.json";
  const fs::path preferences = folder / "ui-preferences.json";
  struct Case {
    const char* what;
    fs::path path;
    std::function<bool()> save;
  };
  // The order matters: the second case creates the preferences file, and only then does the third
  // save over an existing one.
  const Case cases[] = {
      {"replace", journal, [&] { return bool(replace_file_atomically(journal, "abc")); }},
      {"first save", preferences, [&] { return bool(save_json_document(preferences, g_lock, "t", put("a", 1))); }},
      {"save over a file", preferences, [&] { return bool(save_json_document(preferences, g_lock, "t", put("b", 2))); }},
  };
  for (const auto& c : cases) {
    // A fresh log for each case, so a flush from an earlier one cannot satisfy this check.
    testing::FileSyncLog log;
    ASSERT_TRUE(c.save()) << c.what;
    const auto events = log.events();
    const std::string renamed = "rename " + c.path.string();
    const auto at = std::find(events.begin(), events.end(), renamed);
    ASSERT_NE(at, events.end()) << c.what;
    // The search starts at the rename. A flush before it would not count, because the new
    // directory entry would not be on disk yet.
    EXPECT_NE(std::find(at, events.end(), "sync-folder " + canonical), events.end()) << c.what;
  }
}

TEST(AtomicSave, ReplaceLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path path = dir / "journal.json";
  ASSERT_TRUE(replace_file_atomically(path, "abc"));
  EXPECT_EQ(read_file(path), "abc");
  EXPECT_FALSE(fs::exists(dir / "journal.json.tmp"));
  // A rename that cannot replace (a folder in the way) removes the temporary file.
  fs::remove(path);
  // A folder that is not empty cannot be replaced by renaming a file onto it, so the failure comes
  // at the last step, when the temporary file has already been written.
  fs::create_directories(path / "inner");
  auto replaced = replace_file_atomically(path, "abc");
  ASSERT_FALSE(replaced);
  EXPECT_FALSE(replaced.error().message.empty());
  EXPECT_FALSE(fs::exists(dir / "journal.json.tmp"));
}

}  // namespace
}  // namespace drovara::config
