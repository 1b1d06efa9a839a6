/*
 * Checks, on real files in a temporary folder, that a path and an open handle give equal
 * identities only while the path leads to the handle's file, and that two handles appending to one
 * file don't overwrite each other.
 */
#include "platform/file_identity.hpp"

#include <gtest/gtest.h>

#include "platform/append_file.hpp"
#include "support/temp_env.hpp"

namespace drovara::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(FileIdentity, PathAndHandleNameTheSameFileUntilRenamed) {
  TempDir dir;
  const fs::path path = dir / "a.log";
  EXPECT_EQ(file_identity(path), std::nullopt);
  auto file = AppendFile::open(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->identity());
  EXPECT_EQ(file_identity(path), file->identity());

  fs::rename(path, dir / "a.log.1");
  EXPECT_EQ(file_identity(path), std::nullopt);
  EXPECT_EQ(file_identity(dir / "a.log.1"), file->identity());
  // The first handle is still open, so the system can't give its file's identity to the new one.
  auto fresh = AppendFile::open(path);
  ASSERT_TRUE(fresh);
  EXPECT_NE(file_identity(path), file->identity());
  EXPECT_EQ(file_identity(path), fresh->identity());
}

TEST(AppendFile, AppendsWholeWritesAndReportsItsLength) {
  TempDir dir;
  const fs::path path = dir / "a.log";
  testing::write_file(path, "one\n");
  auto a = AppendFile::open(path);
  auto b = AppendFile::open(path);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->write_all("two\n"));
  // Opened at 4 bytes, b must still write at 8, after a's line.
  EXPECT_TRUE(b->write_all("three\n"));
  EXPECT_TRUE(a->write_all(""));
  EXPECT_EQ(read_file(path), "one\ntwo\nthree\n");
  // 4 + 4 + 6 bytes: a's size counts what b wrote too.
  EXPECT_EQ(a->size(), 14u);
  EXPECT_EQ(AppendFile::open(dir / "no" / "such" / "folder.log"), nullptr);
}

}  // namespace
}  // namespace drovara::platform
