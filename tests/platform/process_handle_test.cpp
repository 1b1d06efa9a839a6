// Processes opened by id, children that run on after us, and the files and folders the deck's
// helpers and the lane-assist watcher read.
#include "platform/process_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/documents_folder.hpp"
#include "platform/env.hpp"
#include "platform/file_trust.hpp"
#include "platform/process.hpp"
#include "platform/process_spawn.hpp"
#include "platform/program_path.hpp"
#include "platform/shared_read_file.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#else
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include "platform/win32/object_security.hpp"
#include "platform/win32/wide.hpp"
#endif

namespace drovara::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until the whole content matches, so a file that exists but is still empty or half written
// counts as not ready and is read again.
bool handle_test_file_says(const fs::path& file, const std::string& text) {
  return testing::eventually([&] {
    std::error_code ec;
    return fs::exists(file, ec) && testing::read_file(file) == text;
  });
}

// Runs only as a child: sleeps until it is ended.
TEST(ProcessHandleChild, Sleeps) {
  const auto ready = env_var("DROVARA_HANDLE_CHILD");
  if (!ready) GTEST_SKIP() << "runs only as the child of the ProcessHandle tests";
  // Written before the sleep: once the parent reads this text, it knows the child has got through
  // GoogleTest's start and into this body.
  testing::write_file(*ready, "ready\n");
  std::this_thread::sleep_for(60s);
}

// The test program itself, sleeping, on the null device and without a window.
std::unique_ptr<ChildProcess> start_sleeping_self(const testing::TempDir& tmp, testing::ScopedEnv& env) {
  const auto self = current_executable_path();
  if (!self) return nullptr;
  // Set in our own environment because the child inherits it; the same variable both switches the
  // sleeping test on and names its ready file.
  env.set("DROVARA_HANDLE_CHILD", (tmp / "ready.txt").string());
  SpawnOptions options;
  options.own_process_group = true;
  options.null_streams = true;
  options.no_window = true;
  OsError error;
  // "a b" means nothing to the child. It is there so that a test can read the command line back
  // and see that an argument with a blank stays one argument.
  auto child = ChildProcess::spawn(*self, {"--gtest_filter=ProcessHandleChild.Sleeps", "a b"}, options, error);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns one.
  // Callers must check the pointer themselves.
  EXPECT_TRUE(child) << error.message;
  if (child) {
    EXPECT_TRUE(handle_test_file_says(tmp / "ready.txt", "ready\n"));
  }
  return child;
}

TEST(ProcessHandle, ReadsTheIdentityAndEndsTheProcessItHolds) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  auto child = start_sleeping_self(tmp, env);
  ASSERT_TRUE(child);
  child->detach();  // it must end through the handle below, not through the child's destructor

  OsError error;
  auto handle = ProcessHandle::open(child->pid(), error);
  ASSERT_TRUE(handle) << error.message;
  EXPECT_EQ(handle->pid(), child->pid());
  EXPECT_TRUE(handle->running());
  const auto identity = handle->identity();
  ASSERT_TRUE(identity);
  // Program, filter and "a b" make three; splitting the line at blanks would give four.
  ASSERT_EQ(identity->command_line.size(), 3u);
  EXPECT_EQ(identity->command_line[1], "--gtest_filter=ProcessHandleChild.Sleeps");
  EXPECT_EQ(identity->command_line[2], "a b");
  ASSERT_TRUE(identity->executable);
  EXPECT_EQ(identity->executable->filename(), current_executable_path()->filename());

  // A zero wait only asks: it returns false at once while the process runs.
  EXPECT_FALSE(handle->wait_for(0ms));
  ASSERT_TRUE(handle->terminate_tree(false));
  EXPECT_TRUE(handle->wait_for(5s));
  EXPECT_FALSE(handle->running());
  // After the end the handle gives no identity, and even a forced end reports false because there
  // is nothing left to end.
  EXPECT_FALSE(handle->identity());
  EXPECT_FALSE(handle->terminate_tree(true));
  // Detaching gives up the ending in the destructor, not the waiting, so the child object still
  // sees the end.
  EXPECT_TRUE(child->wait_for(5s));
}

TEST(ProcessHandle, NoProcessGivesAnError) {
  OsError error;
  // Id 0 must never pass for a process: on POSIX a signal sent to 0 goes to the caller's own
  // process group.
  EXPECT_FALSE(ProcessHandle::open(0, error));
  EXPECT_FALSE(error.message.empty());
#ifndef _WIN32
  // Cleared so that the message checked below comes from the second open. The id still fits a
  // positive 32-bit pid but lies far above the largest one Linux hands out.
  error = {};
  EXPECT_FALSE(ProcessHandle::open(0x7ffffff0u, error));
  EXPECT_NE(error.message.find("cannot open process"), std::string::npos) << error.message;
#endif
}

TEST(ChildProcess, BoundedWaitAndTreeEnd) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  auto child = start_sleeping_self(tmp, env);
  ASSERT_TRUE(child);
  // Both waits run out with the child untouched; a bounded wait that gives up must leave it
  // running and still waitable.
  EXPECT_FALSE(child->wait_for(0ms));
  EXPECT_FALSE(child->wait_for(20ms));
  ASSERT_TRUE(child->terminate_tree(false));
  const auto ended = child->wait_for(5s);
  ASSERT_TRUE(ended);
  // How it ended, as run_process tells it: the code on Windows, the signal elsewhere.
  const ProcessExit exit = child->exit_status();
#ifdef _WIN32
  EXPECT_EQ(*ended, 1);
  EXPECT_EQ(exit_status_text(exit), "exit code: 1");
#else
  // The wait folds a signal into one number as shells do, 128 + 15 = 143 for SIGTERM, while
  // exit_status keeps the signal apart from an exit code and so prints 15.
  EXPECT_EQ(*ended, 128 + 15);
  EXPECT_EQ(exit_status_text(exit), "signal: 15");
#endif
  EXPECT_FALSE(exit.success());
  // The end has already been collected by the wait above, so a second request finds nothing and
  // says so, even when forced.
  EXPECT_FALSE(child->terminate_tree(true));
}

#ifndef _WIN32
// Replaces the mode instead of adding to it, so the script ends up with exactly 0700 whatever the
// umask was.
void write_handle_test_script(const fs::path& file, const std::string& text) {
  testing::write_file(file, text);
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(ChildProcess, NullStreamsAndAGroupThatIgnoresTheRequest) {
  testing::TempDir tmp;
  const fs::path script = tmp / "stubborn";
  // The shell and its sleep both ignore SIGTERM; the sleep's pid tells us the group reached it.
  write_handle_test_script(script, "#!/bin/sh\ntrap '' TERM\nsleep 60 &\necho $! > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nwait\n");
  SpawnOptions options;
  options.own_process_group = true;
  options.null_streams = true;
  OsError error;
  auto child = ChildProcess::spawn(script, {(tmp / "sleep.pid").string()}, options, error);
  ASSERT_TRUE(child) << error.message;
  // The script writes the pid to a .tmp file and renames it, so once this name exists the number
  // in it is complete and stoul below cannot meet an empty file.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tmp / "sleep.pid"); }));
  // Each /proc link names what the descriptor is open on, so this looks at the child's own input,
  // output and error rather than at the options it was given.
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/fd/" + std::to_string(fd)), "/dev/null");
  }
  const auto sleep_pid = static_cast<std::uint32_t>(std::stoul(testing::read_file(tmp / "sleep.pid")));
  // The sleep is the shell's child and not ours, so only a handle opened by id can watch it. It is
  // opened before anything is ended, while the id surely still belongs to the sleep.
  auto grandchild = ProcessHandle::open(sleep_pid, error);
  ASSERT_TRUE(grandchild) << error.message;

  // The polite request succeeds as a call but ends nobody: an ignored signal stays ignored across
  // fork and exec, so the sleep shrugs it off like the shell.
  ASSERT_TRUE(child->terminate_tree(false));
  EXPECT_FALSE(child->wait_for(50ms));
  EXPECT_TRUE(grandchild->running());
  // SIGKILL cannot be ignored, hence 128 + 9 = 137. The sleep ends too only because the signal
  // goes to the group; killing the shell alone would leave it running.
  ASSERT_TRUE(child->terminate_tree(true));
  EXPECT_EQ(child->wait_for(5s), 128 + 9);
  EXPECT_TRUE(grandchild->wait_for(5s));
}

TEST(ProcessHandle, EndsTheGroupOfAProcessThatLeadsOne) {
  testing::TempDir tmp;
  const fs::path script = tmp / "parent";
  // No trap this time, so the unforced request is enough to end both the shell and its sleep.
  write_handle_test_script(script, "#!/bin/sh\nsleep 60 &\necho $! > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nwait\n");
  SpawnOptions options;
  options.own_process_group = true;
  OsError error;
  auto child = ChildProcess::spawn(script, {(tmp / "sleep.pid").string()}, options, error);
  ASSERT_TRUE(child) << error.message;
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tmp / "sleep.pid"); }));
  auto grandchild = ProcessHandle::open(static_cast<std::uint32_t>(std::stoul(testing::read_file(tmp / "sleep.pid"))), error);
  ASSERT_TRUE(grandchild) << error.message;
  auto handle = ProcessHandle::open(child->pid(), error);
  ASSERT_TRUE(handle) << error.message;
  const auto identity = handle->identity();
  ASSERT_TRUE(identity);
  // The system runs a script through its interpreter, which puts /bin/sh and the script's path
  // ahead of the argument; looking at the last entry avoids counting them.
  EXPECT_EQ(identity->command_line.back(), (tmp / "sleep.pid").string());

  ASSERT_TRUE(handle->terminate_tree(false));
  EXPECT_TRUE(handle->wait_for(5s));
  // This is the real check on the group: a background sleep outlives its shell unless it gets the
  // signal as well.
  EXPECT_TRUE(grandchild->wait_for(5s));
}

TEST(WritableByOthers, OwnerAndWriteBits) {
  testing::TempDir tmp;
  const fs::path file = tmp / "script.ps1";
  testing::write_file(file, "x");
  struct Case {
    ::mode_t mode;
    bool shared;
  };
  // Only the write bits of group (020) and others (002) matter: 0755 lets everyone read and run
  // the file and still counts as ours alone.
  for (const Case c : {Case{0600, false}, Case{0755, false}, Case{0620, true}, Case{0602, true}, Case{0666, true}}) {
    // The trace prints the mode in decimal, so a failure at 0620 shows as 400.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    EXPECT_EQ(writable_by_others(file), c.shared);
  }
  // A file that cannot be examined counts as writable by others, so a failed lookup never passes
  // as a private file.
  EXPECT_TRUE(writable_by_others(tmp / "missing"));
}

TEST(DocumentsDir, XdgThenUserDirsThenHome) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("HOME", (tmp / "home").string());
  env.set("XDG_CONFIG_HOME", (tmp / "config").string());
  env.unset("XDG_DOCUMENTS_DIR");
  // With no variable and no user-dirs file yet, the answer falls back to Documents under HOME.
  EXPECT_EQ(documents_dir(), tmp / "home" / "Documents");
  testing::write_file(tmp / "config" / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // The comment line is skipped, and $HOME inside the quoted value is replaced by the variable's
  // value.
  EXPECT_EQ(documents_dir(), fs::path((tmp / "home").string() + "/Dokumente"));
  env.set("XDG_DOCUMENTS_DIR", (tmp / "docs").string());
  // The file from the step above is still there, so this shows that the variable wins over it.
  EXPECT_EQ(documents_dir(), tmp / "docs");
  // A relative value is not accepted, and without HOME neither the file's $HOME line nor the
  // Documents fallback can be resolved, so no source is left.
  env.set("XDG_DOCUMENTS_DIR", "relative");
  env.unset("HOME");
  EXPECT_EQ(documents_dir(), std::nullopt);
}

TEST(SharedReadFile, FifosAndDevicesAreNotRegularAndDoNotBlock) {
  testing::TempDir tmp;
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang here for good.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  for (const fs::path& path : {tmp / "fifo", fs::path("/dev/zero"), tmp.path()}) {
    SCOPED_TRACE(path.string());
    OsError error;
    auto file = SharedReadFile::open(path, error);
    ASSERT_TRUE(file) << error.message;
    const auto facts = file->facts(error);
    ASSERT_TRUE(facts) << error.message;
    // Opening such a path succeeds; it is the facts that tell a caller not to read it as a file.
    EXPECT_FALSE(facts->regular);
  }
}
#endif

#ifdef _WIN32
// Wine keeps no file's owner or access list of its own making, so the rule is tried on the
// descriptors themselves. A script another user owns is theirs to change whenever they like,
// however its list reads now: one they dropped where the helper search looks (a "work" folder at
// the drive's root, which any user may make) must not run as us.
TEST(WritableByOthers, OwnerAndAccessListOfTheDescriptor) {
  LPWSTR raw = nullptr;
  const win32::Sid me_sid = win32::current_user_sid();
  ASSERT_FALSE(me_sid.empty());
  ASSERT_TRUE(ConvertSidToStringSidW(const_cast<std::uint8_t*>(me_sid.data()), &raw));
  // The string belongs to LocalAlloc, so it is copied out before LocalFree releases it.
  const std::string me = win32::narrow(raw);
  LocalFree(raw);
  struct Case {
    std::string sddl;
    bool shared;
  };
  const std::string other = "S-1-5-21-1-2-3-1001";
  // Each entry reads as owner (O:) and access list (D:), whose items name the rights and then who
  // gets them. Reading by everyone (FR to WD) is harmless, but writing (FW) or deleting (SD) by
  // anyone else counts as shared. In the fourth case the list favours us alone, and the foreign
  // owner still decides.
  const Case cases[] = {
      {"O:" + me + "D:(A;;FA;;;" + me + ")(A;;FR;;;WD)", false},
      {"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FRFX;;;BU)", false},  // installed by an administrator
      {"O:" + other + "D:(A;;FA;;;" + other + ")(A;;FR;;;WD)", true},
      {"O:" + other + "D:(A;;FA;;;" + me + ")", true},
      {"O:" + me + "D:(A;;FA;;;SY)(A;;FA;;;" + me + ")(A;;0x1200a9;;;WD)", false},  // Wine's, for our own files
      {"O:" + me + "D:(A;OICIIO;FA;;;CO)(A;;FA;;;" + me + ")", false},  // only for what is made inside
      {"O:" + me + "D:(A;;FA;;;" + me + ")(A;;FW;;;AU)", true},
      {"O:" + me + "D:(A;;FA;;;" + me + ")(A;;FW;;;" + other + ")", true},
      {"O:" + me + "D:(A;;FA;;;" + me + ")(A;;SD;;;BU)", true},
      {"O:" + me + "D:(A;;FA;;;WD)", true},
      {"O:" + me, true},  // no access list: everyone may do everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::widen(c.sddl).c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    // Owner and list below point into this descriptor, so it has to stay alive until the check has
    // run.
    std::unique_ptr<void, win32::LocalFreeDeleter> held(descriptor);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    // Without a D: part no list is present, and null stands for that; an empty list would mean the
    // opposite, access for nobody.
    EXPECT_EQ(win32::others_may_change(owner, present ? dacl : nullptr), c.shared);
  }
}
#endif

TEST(SharedReadFile, ReadsAtOffsetsOfARegularFile) {
  testing::TempDir tmp;
  testing::write_file(tmp / "log.txt", "0123456789");
  OsError error;
  auto file = SharedReadFile::open(tmp / "log.txt", error);
  ASSERT_TRUE(file) << error.message;
  const auto facts = file->facts(error);
  ASSERT_TRUE(facts) << error.message;
  EXPECT_TRUE(facts->regular);
  EXPECT_EQ(facts->size, 10u);
  EXPECT_GE(facts->created_ns, 0);
  char buffer[4];
  // Four bytes from offset 3 are "3456". At 8 only two remain, so the count is short, and at 10,
  // the very end, it is 0.
  EXPECT_EQ(file->read_at(3, buffer, sizeof buffer, error), 4u);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(file->read_at(8, buffer, sizeof buffer, error), 2u);
  EXPECT_EQ(file->read_at(10, buffer, sizeof buffer, error), 0u);
  EXPECT_FALSE(SharedReadFile::open(tmp / "missing", error));
  EXPECT_NE(error.message.find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace drovara::platform
