/*
 * Runs log rotation on real files in temporary folders, mostly through the bare sink and then
 * through the logger that filters and formats records in front of it. The state under test is the
 * set of names on disk: the plain name is the current file, ".1" is the newest old one and higher
 * numbers are older. Most rotation tests use limits of a few bytes so that the sizes can be added
 * up by hand. Two writers on one name are covered as well, which is why a sink that is due to
 * rotate must first look at what the name now refers to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/file_logger.hpp"
#include "config/log_sinks.hpp"
#include "support/temp_env.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// += appends text to the path without a separator, so "a.log" becomes "a.log.1"; the / operator
// would make the suffix a file inside a folder called "a.log".
fs::path with_suffix(const fs::path& p, const std::string& suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

TEST(RotatingLogFile, AppendsToAnExistingFileAndCountsItsLength) {
  TempDir dir;
  const fs::path path = dir / "drovara-app.log";
  write_file(path, "old line\n");
  // The count has to start from the 9 bytes already on disk, otherwise a restarted program would
  // let the file grow by a whole limit again.
  RotatingLogFileSink sink(path, 1000, 3);
  EXPECT_EQ(sink.counted_size(), 9u);
  sink.append_line("new line\n");
  EXPECT_EQ(read_file(path), "old line\nnew line\n");
  EXPECT_EQ(sink.counted_size(), 18u);
}

TEST(RotatingLogFile, RotatesBeforeTheLineAfterTheThresholdIsReached) {
  TempDir dir;
  const fs::path path = dir / "drovara-app.log";
  RotatingLogFileSink sink(path, 20, 3);
  sink.append_line("0123456789\n");  // 11
  sink.append_line("abcdefghij\n");  // 22: reaches the limit, stays in this file
  EXPECT_FALSE(fs::exists(with_suffix(path, ".1")));
  // The size is checked before the write: 22 has reached 20, so both lines move to ".1" and the
  // count restarts with the 6 bytes of this line.
  sink.append_line("third\n");
  EXPECT_EQ(read_file(with_suffix(path, ".1")), "0123456789\nabcdefghij\n");
  EXPECT_EQ(read_file(path), "third\n");
  EXPECT_EQ(sink.counted_size(), 6u);
}

TEST(RotatingLogFile, KeepsThreeOldFilesNewestFirst) {
  TempDir dir;
  const fs::path path = dir / "drovara-backend.log";
  RotatingLogFileSink sink(path, 4, 3);
  // Each line is 5 bytes against a limit of 4, so every append but the first rotates. After four
  // rotations "aaaa" has passed through ".1", ".2" and ".3" and is dropped.
  for (const char* line : {"aaaa\n", "bbbb\n", "cccc\n", "dddd\n", "eeee\n"}) sink.append_line(line);
  EXPECT_EQ(read_file(path), "eeee\n");
  EXPECT_EQ(read_file(with_suffix(path, ".1")), "dddd\n");
  EXPECT_EQ(read_file(with_suffix(path, ".2")), "cccc\n");
  EXPECT_EQ(read_file(with_suffix(path, ".3")), "bbbb\n");
  EXPECT_FALSE(fs::exists(with_suffix(path, ".4")));
  // Counting the files also catches leftovers under unexpected names: one current file and three
  // old ones make 4.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 4u);
}

TEST(RotatingLogFile, ExistingFileOverFiveMebibytesRotatesOnTheFirstRecord) {
  TempDir dir;
  const fs::path path = dir / "drovara-app.log";
  const std::string big(6'000'000, 'x');
  write_file(path, big);
  write_file(with_suffix(path, ".1"), "one\n");
  write_file(with_suffix(path, ".2"), "two\n");
  // With only ".1" and ".2" present, the shift fills ".3" and loses nothing. The oversized file
  // must be noticed from its length at opening, since this logger has written nothing yet.
  FileLogger logger(path, {LogLevel::info, false}, kMaxLogBytes, kKeptLogFiles, /*echo_to_stderr=*/false);
  // A fixed time makes the stamp predictable, so the whole file can be compared.
  logger.write_record_at(std::chrono::system_clock::time_point{}, LogLevel::info, "drovara_app::main", "hello");
  EXPECT_EQ(read_file(path), "1970-01-01 00:00:00.000Z [INFO ] drovara_app::main: hello\n");
  EXPECT_EQ(fs::file_size(with_suffix(path, ".1")), big.size());
  EXPECT_EQ(read_file(with_suffix(path, ".2")), "one\n");
  EXPECT_EQ(read_file(with_suffix(path, ".3")), "two\n");
}

TEST(RotatingLogFile, ExactlyTheLimitRotatesOneByteLessDoesNot) {
  TempDir dir;
  const fs::path path = dir / "a.log";
  write_file(path, std::string(kMaxLogBytes - 1, 'x'));
  {
    RotatingLogFileSink sink(path, kMaxLogBytes, kKeptLogFiles);
    sink.append_line("y\n");  // 5 MiB + 1: the file may pass the limit by one line
  }
  EXPECT_FALSE(fs::exists(with_suffix(path, ".1")));
  EXPECT_EQ(fs::file_size(path), kMaxLogBytes + 1);
  // The new sink reads its count from the file, which is already past the limit, so its first
  // append rotates.
  RotatingLogFileSink sink(path, kMaxLogBytes, kKeptLogFiles);
  sink.append_line("z\n");
  EXPECT_EQ(read_file(path), "z\n");
}

// A host and a client desktop program log under the same name: each has the file open. The first
// one to reach the limit rotates; the other then finds a newer file under the name and must
// continue in it rather than rotating it away too.
TEST(RotatingLogFile, SecondWriterReopensAfterAnotherRotated) {
  TempDir dir;
  const fs::path path = dir / "drovara-app.log";
  const fs::path old1 = with_suffix(path, ".1");
  const fs::path old2 = with_suffix(path, ".2");
  // Every line in this test is 10 bytes, so with a limit of 15 a sink is due after counting two of
  // them.
  RotatingLogFileSink host(path, 15, 3);
  host.append_line("host-1...\n");
  host.append_line("host-2...\n");
  RotatingLogFileSink client(path, 15, 3);  // both now count 20 bytes: both are due

  host.append_line("host-3...\n");  // the host rotates first
  EXPECT_EQ(read_file(old1), "host-1...\nhost-2...\n");
  EXPECT_EQ(read_file(path), "host-3...\n");

  client.append_line("client-1.\n");  // the name is a newer file already: continue in it
  EXPECT_EQ(read_file(path), "host-3...\nclient-1.\n");
  EXPECT_EQ(read_file(old1), "host-1...\nhost-2...\n");
  EXPECT_FALSE(fs::exists(old2));
  // The client dropped its old count of 20 and took the new file's 10 bytes plus its own 10.
  EXPECT_EQ(client.counted_size(), 20u);

  // The host still counts only its own 10 bytes although the file holds 20, so it appends without
  // rotating. A shared file can therefore pass the limit by more than one line.
  host.append_line("host-4...\n");
  client.append_line("client-2.\n");  // now the client is first to rotate the shared file
  EXPECT_EQ(read_file(path), "client-2.\n");
  EXPECT_EQ(read_file(old1), "host-3...\nclient-1.\nhost-4...\n");
  EXPECT_EQ(read_file(old2), "host-1...\nhost-2...\n");

  host.append_line("host-5...\n");  // and the host follows it into the new file
  EXPECT_EQ(read_file(path), "client-2.\nhost-5...\n");
  EXPECT_FALSE(fs::exists(with_suffix(path, ".3")));
}

TEST(RotatingLogFile, NameRemovedByAnotherProcessIsCreatedAgain) {
  TempDir dir;
  const fs::path path = dir / "a.log";
  RotatingLogFileSink sink(path, 5, 3);
  sink.append_line("first\n");
  // The 6 bytes written make the sink due, but its name is now gone. It must only create the name
  // again; a normal rotation would push "first" on to ".2".
  fs::rename(path, with_suffix(path, ".1"));
  sink.append_line("second\n");
  EXPECT_EQ(read_file(path), "second\n");
  EXPECT_EQ(read_file(with_suffix(path, ".1")), "first\n");
  EXPECT_FALSE(fs::exists(with_suffix(path, ".2")));
}

TEST(RotatingLogFile, UnopenableFileWritesNothingAndNeverFails) {
  TempDir dir;
  const fs::path path = dir / "missing-folder" / "a.log";
  // The sink does not create the parent folder, so the open fails and later appends are dropped
  // without an error.
  RotatingLogFileSink sink(path, 5, 3);
  EXPECT_FALSE(sink.is_open());
  sink.append_line("lost\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST(FileLogger, FiltersBeforeWriting) {
  TempDir dir;
  const fs::path path = dir / "a.log";
  FileLogger logger(path, {LogLevel::info, false}, kMaxLogBytes, kKeptLogFiles, false);
  const auto t = std::chrono::system_clock::time_point{};
  // Info passes the level, but a quiet setting holds GUI targets back below warn; the next record
  // shows the same target getting through.
  logger.write_record_at(t, LogLevel::info, "glfw", "dropped");
  logger.write_record_at(t, LogLevel::warn, "glfw", "kept");
  logger.write_record_at(t, LogLevel::debug, "drovara_config::store", "too verbose");
  logger.write_record_at(t, LogLevel::error, "drovara_config::store", "bad");
  EXPECT_EQ(read_file(path),
            "1970-01-01 00:00:00.000Z [WARN ] glfw: kept\n"
            "1970-01-01 00:00:00.000Z [ERROR] drovara_config::store: bad\n");
}

TEST(FileLogger, SpdlogCallsUseTheLoggerNameAsTarget) {
  TempDir dir;
  const fs::path path = dir / "a.log";
  FileLogger logger(path, {LogLevel::debug, false}, kMaxLogBytes, kKeptLogFiles, false);
  logger.debug("value {}", 42);
  logger.trace("not written");
  // The file is read while the logger is still alive and without a flush, so a record must be on
  // disk when the call returns. The stamp is the current time here, hence the search for the part
  // after it.
  const std::string text = read_file(path);
  EXPECT_NE(text.find("Z [DEBUG] drovara: value 42\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
}

}  // namespace
}  // namespace drovara::config
