#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstring>
#include <thread>

#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/shared_section.hpp"
#include "platform/thread_name.hpp"
#include "platform/utf8_path.hpp"
#include "support/eventually.hpp"
#include "support/outside_peer.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::platform {
namespace {

namespace fs = std::filesystem;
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
  // The variable's UTF-8 text names the folder, also on Windows (whose narrow paths are ANSI).
  env.set("APPDATA", "/tmp/J\xC3\xBCrgen \xE2\x82\xAC");
  EXPECT_EQ(roaming_app_data_dir(), utf8_path("/tmp/J\xC3\xBCrgen \xE2\x82\xAC"));
  EXPECT_TRUE(roaming_app_data_dir()->filename().u8string() == u8"J\u00fcrgen \u20ac");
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
  struct Case {
    std::string name;
    std::uint32_t user;
    std::optional<std::string> object;
  };
  const Case cases[] = {
      {"Local\\Tarvossa.eut2", 1000, "/Tarvossa.eut2.u1000"},  // the session's name is the user's own
      {"Tarvossa.eut2", 1000, "/Tarvossa.eut2.u1000"},          // on Windows the same section
      {"Tarvossa.eut2", 1001, "/Tarvossa.eut2.u1001"},          // another user's is another object
      {"Tarvossa.ats.u1", 0, "/Tarvossa.ats.u1.u0"},
      {"Global\\X y/%", 1000, "/Global%5CX%20y%2F%25"},         // a namespace of its own: one for all
      {"Local\\Global\\X", 1000, "/Global%5CX"},
      {"", 1000, std::nullopt},
      {"Local\\", 1000, std::nullopt},
      {std::string(249, 'a'), 1000, "/" + std::string(249, 'a') + ".u1000"},
      {std::string(250, 'a'), 1000, std::nullopt},  // over NAME_MAX with the suffix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posix_section_name(c.name, c.user), c.object) << c.name << " of uid " << c.user;
  }
}

// Each user's section under a name is their own: the name of the session spelled with or without
// "Local\\" is one section, which the system keeps under a name that says whose it is.
TEST(SectionName, ObjectNameIsTheUsersOwn) {
  const std::string base = testing::unique_name("drovara-own");
  const auto object = section_object_name(base);
  ASSERT_TRUE(object);
#ifdef _WIN32
  EXPECT_EQ(*object, base);  // the system puts it in this user's session itself
  EXPECT_EQ(section_object_name("Local\\" + base), "Local\\" + base);
#else
  EXPECT_EQ(object->rfind("/" + base + ".u", 0), 0u) << *object;
  EXPECT_EQ(section_object_name("Local\\" + base), object);
#endif
  EXPECT_EQ(section_object_name(""), std::nullopt);

  OsError err;
  auto plain = SharedSection::open(base, 8192, err);
  ASSERT_TRUE(plain) << err.message;
  auto local = SharedSection::open("Local\\" + base, 8192, err);
  ASSERT_TRUE(local) << err.message;
  EXPECT_TRUE(local->existed());
  plain->data()[100] = 0x5A;
  EXPECT_EQ(local->data()[100], 0x5A);
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::exists("/dev/shm" + *object));
  EXPECT_TRUE(SharedSection::remove(base));
#endif
}

TEST(SharedSection, CreatedZeroSharedAndKeptWhenEveryoneCloses) {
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
#ifdef _WIN32
  // A paging-file mapping goes with its last handle: the next opener starts anew, and there is
  // never a name left to remove.
  auto fresh = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(fresh) << err.message;
  EXPECT_FALSE(fresh->existed());
  EXPECT_EQ(fresh->data()[0], 0);
  EXPECT_FALSE(SharedSection::remove(name));
  return;
#endif
  // Nobody of ours holds it any more, but someone we cannot see might: it stays as it was.
  auto c = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(c) << err.message;
  EXPECT_TRUE(c->existed());
  EXPECT_EQ(c->data()[0], 7);
  EXPECT_EQ(std::memcmp(c->data() + 100, "hello", 5), 0);

  // Removing the name (a tool's decision) makes the next opener start anew.
  EXPECT_TRUE(SharedSection::remove(name));
  EXPECT_FALSE(SharedSection::remove(name));
  auto d = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(d) << err.message;
  EXPECT_FALSE(d->existed());
  EXPECT_EQ(d->data()[0], 0);
  EXPECT_EQ(c->data()[0], 7);  // the old holder keeps its mapping
}

// The names are well known, so another local user may make the object first and then drive the
// game through it. Only an object of this user that nobody else may open is taken.
TEST(SharedSection, RefusesAnObjectAnotherUserOwnsOrOthersMayOpen) {
#ifdef _WIN32
  // Every process of the session shares the "Local\\" names, another user's too (one started with
  // runas): the mapping's owner and access list, as its maker set them, decide.
  struct Case {
    const char* security;  // SDDL; null: default security
    const char* says;      // null: opened
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)", nullptr},
      {"D:(A;;GA;;;WD)", "may be opened by others ("},
      {"D:(A;;GA;;;SY)(A;;GA;;;AU)", "S-1-5-11)"},
      {"D:(A;;GA;;;BU)", "S-1-5-32-545)"},
      // Another user's mapping that lets us in (one that does not is refused by the system).
      {"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", "belongs to S-1-5-21-1-2-3-1001, not to "},
  };
  for (const auto& c : cases) {
    const std::string name = testing::unique_name("drovara-foreign");
    SCOPED_TRACE(name + " made with " + (c.security != nullptr ? c.security : "default security"));
    testing::PeerMaker how;
    how.security = c.security;
    testing::OutsidePeer maker(testing::OutsidePeer::Role::Controller, name, how);
    OsError err;
    auto section = SharedSection::open(name, 8192, err);
    if (c.says == nullptr) {
      EXPECT_TRUE(section) << err.message;
      continue;
    }
    EXPECT_FALSE(section);
    EXPECT_EQ(err.message.rfind("shared memory " + name + " ", 0), 0u) << err.message;
    EXPECT_NE(err.message.find(c.says), std::string::npos) << err.message;
    EXPECT_NE(err.message.find("set TARVOSSA_SHM"), std::string::npos) << err.message;
    EXPECT_EQ(section_open_failure_line(err), err.message);
  }
#else
  struct Case {
    bool other_user;
    unsigned mode;
    const char* says;  // null: opened
  };
  const Case cases[] = {
      {false, 0600, nullptr},
      {false, 0660, "may be opened by group or others (mode 0660)"},
      {false, 0604, "may be opened by group or others (mode 0604)"},
      {true, 0666, "belongs to user "},
      {true, 0600, "belongs to user "},
  };
  std::string why_not;
  const testing::SecondUser* other = testing::second_user(why_not);
  for (const auto& c : cases) {
    if (c.other_user && other == nullptr) continue;
    const std::string name = testing::unique_name("drovara-foreign");
    const std::string path = "/dev/shm" + *section_object_name(name);
    SCOPED_TRACE(path + (c.other_user ? " of the other user" : " of ours") + ", mode " + std::to_string(c.mode));
    {
      testing::OutsidePeer maker(testing::OutsidePeer::Role::Controller, name, {c.other_user ? other : nullptr, c.mode});
      OsError err;
      auto section = SharedSection::open(name, 8192, err);
      if (c.says == nullptr) {
        EXPECT_TRUE(section) << err.message;
      } else {
        EXPECT_FALSE(section);
        EXPECT_EQ(err.message.rfind("shared memory " + path + " ", 0), 0u) << err.message;
        EXPECT_NE(err.message.find(c.says), std::string::npos) << err.message;
        EXPECT_NE(err.message.find("remove it (rm " + path), std::string::npos) << err.message;
        EXPECT_NE(err.message.find("set TARVOSSA_SHM"), std::string::npos) << err.message;
        if (c.other_user) {
          EXPECT_NE(err.message.find(other->name + " (uid " + std::to_string(other->uid) + ")"), std::string::npos)
              << err.message;
        }
        EXPECT_EQ(section_open_failure_line(err), err.message);
      }
    }
    EXPECT_TRUE(SharedSection::remove(name));
  }
  if (other == nullptr) GTEST_SKIP() << "the other user's objects are not tried: " << why_not;
#endif
}

// Whatever stands under the section's name and is no shared-memory object (a symbolic link, which
// the open never follows, or a folder) is refused with what it is and the way out, as another
// user's object is.
TEST(SharedSection, RefusesWhatIsNoSharedMemoryObject) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps its named objects apart from files: no file can stand under a section's name";
#else
  const std::string target = testing::unique_name("drovara-target");
  OsError err;
  auto real = SharedSection::open(target, 8192, err);
  ASSERT_TRUE(real) << err.message;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* says;
  };
  const Case cases[] = {
      {"a link to a section", [&](const fs::path& at) { fs::create_symlink("/dev/shm" + *section_object_name(target), at); },
       " is a symbolic link of "},
      {"a link to nowhere", [](const fs::path& at) { fs::create_symlink("/nonexistent/drovara", at); }, " is a symbolic link of "},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, " is a folder of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Local\\" + testing::unique_name("drovara-planted");
    const fs::path path = "/dev/shm" + *section_object_name(name);
    c.plant(path);
    auto section = SharedSection::open(name, 8192, err);
    EXPECT_FALSE(section);
    EXPECT_EQ(err.message.rfind("shared memory " + path.string() + c.says, 0), 0u) << err.message;
    EXPECT_NE(err.message.find(", not a shared-memory object; remove it (rm " + path.string()), std::string::npos)
        << err.message;
    EXPECT_NE(err.message.find("set TARVOSSA_SHM"), std::string::npos) << err.message;
    std::error_code ec;
    fs::remove(path, ec);
  }
#endif
}

// Another user who makes their section under a name, or keeps it open with a game of theirs,
// leaves ours free: it is another object.
TEST(SharedSection, AnotherUsersSectionOfTheNameIsNotInTheWay) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows session is its user's: another user's Local names are not seen here";
#else
  std::string why_not;
  const testing::SecondUser* other = testing::second_user(why_not);
  if (other == nullptr) GTEST_SKIP() << why_not;
  const std::string name = "Local\\" + testing::unique_name("drovara-theirs");
  for (const unsigned mode : {0600u, 0666u}) {
    SCOPED_TRACE("their object's mode " + std::to_string(mode));
    testing::OutsidePeer theirs(testing::OutsidePeer::Role::Plugin, name, {other, mode, nullptr, other});
    OsError err;
    auto ours = SharedSection::open(name, 8192, err);
    ASSERT_TRUE(ours) << err.message;
    std::uint32_t magic = 1;
    std::memcpy(&magic, ours->data(), 4);
    EXPECT_EQ(magic, 0u);  // not their plug-in's bytes
    EXPECT_FALSE(ours->held_by(theirs.pid()));
    ours.reset();
    EXPECT_TRUE(SharedSection::remove(name));
  }
#endif
}

TEST(SharedSection, OpenAndCloseLeaveAnOutsideHoldersBytes) {
  struct Case {
    testing::OutsidePeer::Role role;
    std::size_t offset;
    std::uint32_t value;
  };
  const Case cases[] = {{testing::OutsidePeer::Role::Plugin, 0, 0x32535445u},         // magic
                        {testing::OutsidePeer::Role::Controller, 1024, 40u},          // control_seq
                        {testing::OutsidePeer::Role::Controller, 1028, 1234u}};       // control_heartbeat
  for (const auto& c : cases) {
    const std::string name = testing::unique_name("drovara-peer");
    testing::OutsidePeer peer(c.role, name);
    for (int round = 0; round < 2; ++round) {
      OsError err;
      auto s = SharedSection::open(name, 8192, err);
      ASSERT_TRUE(s) << err.message;
      EXPECT_TRUE(s->existed());
      std::uint32_t v = 0;
      std::memcpy(&v, s->data() + c.offset, 4);
      EXPECT_EQ(v, c.value) << "offset " << c.offset << ", round " << round;
      EXPECT_TRUE(s->held_by(peer.pid()));
    }
  }
}

// A view kept between looks stands for an open of its name only while the name still names it,
// as an opener's checks would pass it.
TEST(SharedSection, StillNamedWhileANewOpenWouldMapIt) {
  const std::string name = "Local\\" + testing::unique_name("drovara-named");
  OsError err;
  auto kept = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(kept) << err.message;
  EXPECT_TRUE(kept->still_named());
  {
    auto other = SharedSection::open(name, 8192, err);  // another opener comes and goes
    ASSERT_TRUE(other) << err.message;
    EXPECT_TRUE(other->existed());
  }
  EXPECT_TRUE(kept->still_named());
#ifndef _WIN32
  const std::string path = "/dev/shm" + *section_object_name(name);
  struct Case {
    const char* change;
    unsigned mode;     // the object's mode after the change
    bool remade;       // the name removed and made anew
    bool still_named;
  };
  const Case cases[] = {
      {"open to the group", 0640, false, false},
      {"open to others", 0604, false, false},
      {"this user's alone again", 0600, false, true},
      {"removed and made anew", 0600, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    std::unique_ptr<SharedSection> remade;
    if (c.remade) {
      ASSERT_TRUE(SharedSection::remove(name));
      remade = SharedSection::open(name, 8192, err);
      ASSERT_TRUE(remade) << err.message;
      EXPECT_TRUE(remade->still_named());
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(kept->still_named(), c.still_named);
  }
  ASSERT_TRUE(SharedSection::remove(name));
  EXPECT_FALSE(kept->still_named());  // removed and not made again
#endif
  kept->close();
  EXPECT_FALSE(kept->still_named());
}

TEST(SharedSection, HeldByAsksTheProcessNotItsId) {
  const std::string name = testing::unique_name("drovara-held");
  OsError err;
  auto own = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(own) << err.message;
  testing::OutsidePeer peer(testing::OutsidePeer::Role::Controller, name);
  const auto unrelated = testing::unrelated_process();
  const auto ended = testing::ended_process();

  EXPECT_TRUE(own->held_by(current_process_id()));
  EXPECT_TRUE(own->held_by(peer.pid()));
  EXPECT_FALSE(own->held_by(ended->pid()));
  EXPECT_FALSE(own->held_by(0));
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot cheaply tell which processes map a section: every running process counts";
#endif
  EXPECT_FALSE(own->held_by(unrelated->pid()));  // alive, but holds nothing

  // Another object under the same name is not this section.
  ASSERT_TRUE(SharedSection::remove(name));
  auto other = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(other) << err.message;
  EXPECT_FALSE(other->existed());
  EXPECT_FALSE(other->held_by(peer.pid()));
  EXPECT_TRUE(other->held_by(current_process_id()));
}

// Frozen, a child makes no progress at all; resumed, it goes on where it stood.
TEST(ChildProcess, SuspendFreezesTheChildAndResumeLetsItRunOn) {
  const std::string name = testing::unique_name("drovara-frozen");
  testing::OutsidePeer game(testing::OutsidePeer::Role::Plugin, name);  // counts a frame every 20 ms
  OsError err;
  auto view = SharedSection::open(name, 8192, err);
  ASSERT_TRUE(view) << err.message;
  const auto frame = [&] {
    std::uint32_t f = 0;
    std::memcpy(&f, view->data() + 16, 4);
    return f;
  };
  // Five frames' time without a frame: the peer stands still.
  const auto stands_still = [&] {
    const std::uint32_t before = frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return frame() == before;
  };
  ASSERT_TRUE(testing::eventually([&] { return frame() > 0; }));
  EXPECT_FALSE(stands_still());

  ASSERT_TRUE(game.process().suspend());
  // A stop signal may take a moment to land; from then on nothing moves.
  ASSERT_TRUE(testing::eventually(stands_still));
  EXPECT_TRUE(stands_still());
  EXPECT_FALSE(game.process().try_wait().has_value());

  ASSERT_TRUE(game.process().resume());
  const std::uint32_t frozen_at = frame();
  EXPECT_TRUE(testing::eventually([&] { return frame() > frozen_at; }));

  // A reaped child's id may name another process by now: nothing is sent.
  auto ended = testing::ended_process();
  EXPECT_FALSE(ended->suspend());
  EXPECT_FALSE(ended->resume());
}

TEST(Utf8Path, NamesTheFileTheTextSpells) {
  testing::TempDir tmp;
  const std::string name = "gr\xC3\xB8n \xE2\x82\xAC.txt";
  testing::write_file(tmp.path() / utf8_path(name), "x");
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    found = found || entry.path().filename().u8string() == std::u8string(name.begin(), name.end());
  EXPECT_TRUE(found);
  EXPECT_EQ(utf8_path("plain/name").generic_string(), "plain/name");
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
