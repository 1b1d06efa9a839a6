// The game root found from a real running process, started from a copy of a program placed the
// way the game's executable lies: <root>/bin/win_x64/<exe>.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "platform/process_image.hpp"
#include "support/temp_env.hpp"
#include "world/speed_sign_cache.hpp"

namespace drovara::world::speed_signs {
namespace {

namespace fs = std::filesystem;

TEST(SignGameRootOfProcess, IsThreeLevelsAboveTheRunningExecutable) {
#ifndef __linux__
  GTEST_SKIP() << "copies a Linux program";
#else
  testing::TempDir dir;
  const fs::path exe = dir / "root/bin/win_x64/eurotrucks2";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  platform::OsError error;
  auto child = platform::ChildProcess::spawn(exe, {"30"}, error);
  ASSERT_NE(child, nullptr) << error.message;
  const auto image = platform::process_image_path(child->pid());
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(fs::weakly_canonical(*image), fs::weakly_canonical(exe));
  const auto root = game_root_of_image(*image);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(fs::weakly_canonical(*root), fs::weakly_canonical(dir / "root"));
  child->request_termination(platform::TerminationSignal::terminate);
  child->wait();
  EXPECT_FALSE(platform::process_image_path(child->pid()).has_value());
  EXPECT_FALSE(platform::process_image_path(0).has_value());
#endif
}

}  // namespace
}  // namespace drovara::world::speed_signs
