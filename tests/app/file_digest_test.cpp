/*
 * Checks SHA-256 hashing of text and of files: published digests pin the text function, which then
 * supplies the expected value for files, and failed reads must return the system's error text.
 */
#include "app/file_digest.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace drovara::app::installer {
namespace {

TEST(FileDigest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileDigest, HashesWholeFileContent) {
  testing::TempDir dir;
  std::string big(300 * 1024, 'x');  // larger than one read
  // A zero byte in the middle catches hashing that stops at a string terminator; 300 KiB makes the
  // file reader carry its state across reads.
  big[123457] = '\0';
  testing::write_file(dir / "big.bin", big);
  auto d = sha256_file_hex(dir / "big.bin");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, sha256_hex(big));
  testing::write_file(dir / "empty.bin", "");
  EXPECT_EQ(sha256_file_hex(dir / "empty.bin").value(), sha256_hex(""));
}

// The C library's words for reading a folder as a file.
#ifdef _WIN32
constexpr const char* kFolderReadError = "Permission denied";
#else
constexpr const char* kFolderReadError = "Is a directory";
#endif

TEST(FileDigest, ReadErrorsCarryTheSystemText) {
  testing::TempDir dir;
  auto missing = sha256_file_hex(dir / "nope.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("No such file or directory (os error 2)"), std::string::npos)
      << missing.error().message;
  // A folder exists, so this failure differs from the missing file's, and its wording depends on
  // the platform.
  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().message.find(kFolderReadError), std::string::npos) << folder.error().message;
}

}  // namespace
}  // namespace drovara::app::installer
