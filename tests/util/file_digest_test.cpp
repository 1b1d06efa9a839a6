#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support/temp_env.hpp"
#include "util/digest.hpp"

namespace drovara::util {
namespace {

TEST(FileDigest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileDigest, HashesWholeFileContent) {
  testing::TempDir dir;
  std::string big(300 * 1024, 'x');  // larger than one read
  big[123457] = '\0';
  testing::write_file(dir / "big.bin", big);
  auto d = sha256_file_hex(dir / "big.bin");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, sha256_hex(big));
  testing::write_file(dir / "empty.bin", "");
  EXPECT_EQ(sha256_file_hex(dir / "empty.bin").value(), sha256_hex(""));
}

// Game folders live under user names and Steam library paths in any script; on Windows a narrow
// open would miss such a file.
TEST(FileDigest, OpensAPathOutsideAscii) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / std::filesystem::path(u8"Jürgen Ковальчук 運送.dll");
  testing::write_file(file, "plug-in");
  auto d = sha256_file_hex(file);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(*d, sha256_hex("plug-in"));
}

TEST(FileDigest, ReadErrorsCarryTheSystemText) {
  testing::TempDir dir;
  auto missing = sha256_file_hex(dir / "nope.bin");
  ASSERT_FALSE(missing.has_value());
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(missing.error().message, platform::os_error_text(2));
  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder.has_value());
#ifndef _WIN32
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
#else
  EXPECT_EQ(folder.error().message, platform::os_error_text(5));  // ERROR_ACCESS_DENIED
#endif
}

}  // namespace
}  // namespace drovara::util
