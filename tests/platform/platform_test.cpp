#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/shared_section.hpp"
#include "platform/thread_name.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::platform {
namespace {

using testing::ScopedEnv;

TEST(Env, EmptyCountsAsSetInvalidUtf8AsUnset) {
  ScopedEnv env;
  env.set("DROVARA_TEST_EMPTY", "");
  env.unset("DROVARA_TEST_UNSET");
  env.set("DROVARA_TEST_TEXT", "gr\xC3\xB8n \xE2\x82\xAC");  // through UTF-16 and back on Windows
  EXPECT_EQ(env_var("DROVARA_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env_var("DROVARA_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(env_var("DROVARA_TEST_TEXT"), std::optional<std::string>("gr\xC3\xB8n \xE2\x82\xAC"));
#ifndef _WIN32
  // Windows stores UTF-16: bytes that are not UTF-8 cannot be put there through this interface.
  env.set("DROVARA_TEST_BAD", "a\xFF");
  EXPECT_EQ(env_var("DROVARA_TEST_BAD"), std::nullopt);
#endif
}

TEST(Folders, NamedVariablesWinAndEmptyIsRelative) {
  ScopedEnv env;
  env.set("APPDATA", "/tmp/roam");
  env.set("LOCALAPPDATA", "");
  env.set("USERPROFILE", "/tmp/prof");
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/tmp/roam"));
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path(""));
  EXPECT_EQ(user_profile_dir(), std::filesystem::path("/tmp/prof"));
  env.unset("APPDATA");
#ifdef _WIN32
  // Unset, the system's known folder answers.
  const auto roaming = roaming_app_data_dir();
  ASSERT_TRUE(roaming);
  EXPECT_TRUE(roaming->is_absolute()) << roaming->string();
#else
  env.unset("XDG_CONFIG_HOME");
  env.set("HOME", "/tmp/home");
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/tmp/home/.config"));
#endif
}

TEST(SectionName, FixedInjectiveRule) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX object names exist only on Linux; Windows uses the section name itself";
#else
  EXPECT_EQ(posix_section_name("Local\\Tarvossa.eut2"), std::optional<std::string>("/Tarvossa.eut2"));
  EXPECT_EQ(posix_section_name("Tarvossa.ats"), std::optional<std::string>("/Tarvossa.ats"));
  EXPECT_EQ(posix_section_name("Global\\X y/%"), std::optional<std::string>("/Global%5CX%20y%2F%25"));
  EXPECT_EQ(posix_section_name(""), std::nullopt);
  EXPECT_EQ(posix_section_name(std::string(300, 'a')), std::nullopt);
#endif
}

TEST(SharedSection, CreatedZeroSharedAndRemovedByLastCloser) {
  const std::string name = "Local\\" + testing::unique_name("drovara-sec");
  OsError err;
  auto a = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(a) << err.message;
  EXPECT_FALSE(a->existed());
  for (std::size_t i = 0; i < 8192; ++i) ASSERT_EQ(a->data()[i], 0);
  std::memcpy(a->data() + 100, "hello", 5);

  auto b = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(b) << err.message;
  EXPECT_TRUE(b->existed());
  EXPECT_EQ(std::memcmp(b->data() + 100, "hello", 5), 0);

  a.reset();
  b->data()[0] = 7;
  b.reset();
  // Everyone closed it: the next opener gets a new, zeroed section.
  auto c = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(c) << err.message;
  EXPECT_FALSE(c->existed());
  EXPECT_EQ(c->data()[0], 0);
  EXPECT_EQ(c->data()[100], 0);
}

TEST(ThreadName, TruncatedForSystemFullKept) {
  std::string seen_full, os_name;
  std::thread t([&] {
    set_current_thread_name("drovara-rpc-accept");
    seen_full = current_thread_name();
  });
  t.join();
  EXPECT_EQ(seen_full, "drovara-rpc-accept");
#ifdef _WIN32
  // Windows keeps descriptions of any length.
  EXPECT_EQ(os_thread_name("drovara-rpc-accept"), "drovara-rpc-accept");
  return;
#endif
  EXPECT_EQ(os_thread_name("drovara-rpc-accept"), "drovara-rpc-acc");
  EXPECT_EQ(os_thread_name("ets2-autopilot"), "ets2-autopilot");
  // Never cuts a character in half.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA6"), "abcdefghijklmn");
}

TEST(VirtualClock, SleeperWakesOnlyWhenAdvancedPastDeadline) {
  testing::VirtualClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_for(std::chrono::milliseconds(500));
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(499));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(woke);
  clock.advance(std::chrono::milliseconds(1));
  t.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace drovara::platform
