#include "platform/bounded_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "support/temp_env.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace drovara::platform {
namespace {

namespace fs = std::filesystem;
using Kind = BoundedReadError::Kind;

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each kind of thing at the path, read with a 16-byte limit: what comes back, and at once.
TEST(BoundedFile, TakesOnlyPlainFilesWithinTheLimit) {
  testing::TempDir dir;
  write(dir.path() / "small", "{\"a\":1}");
  write(dir.path() / "exact", std::string(16, 'x'));
  write(dir.path() / "over", std::string(17, 'x'));
  write(dir.path() / "huge", std::string(1 << 20, 'x'));
  fs::create_directory(dir.path() / "folder");
  struct Case {
    const char* name;
    std::optional<Kind> error;  // none: read whole
    std::string message;
  };
  std::vector<Case> cases = {
      {"small", std::nullopt, ""},
      {"exact", std::nullopt, ""},
      {"over", Kind::too_large, "larger than 16 bytes"},
      {"huge", Kind::too_large, "larger than 16 bytes"},
      {"absent", Kind::missing, ""},
  };
#ifndef _WIN32
  // A FIFO would hold a blocking open until a writer came.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  cases.push_back({"fifo", Kind::not_regular, "not a regular file"});
#endif
  cases.push_back({"folder", Kind::not_regular, "not a regular file"});
  for (const auto& c : cases) {
    std::string out = "left over";
    const auto start = std::chrono::steady_clock::now();
    const auto error = read_bounded_file(dir.path() / c.name, 16, out);
    // Generous for a loaded machine, yet a FIFO blocks for ever and the unbounded reads took 13-15 s;
    // the bench has the figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    if (!c.error) {
      EXPECT_FALSE(error) << c.name << ": " << error->message;
      std::ifstream in(dir.path() / c.name, std::ios::binary);
      EXPECT_EQ(out, std::string(std::istreambuf_iterator<char>(in), {})) << c.name;
      continue;
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind, *c.error) << c.name << ": " << error->message;
    if (!c.message.empty()) {
      EXPECT_EQ(error->message, c.message) << c.name;
    }
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

}  // namespace
}  // namespace drovara::platform
