#include "platform/process_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstring>
#include <vector>

#include "platform/fixed_mapping.hpp"
#include "platform/process.hpp"

namespace drovara::platform {
namespace {

TEST(FindModuleBase, EnumerationFirstThenUpToFiveSnapshotsRetryingOnlyOnBadLength) {
  struct Case {
    const char* name;
    std::uint64_t enumerated;
    std::vector<ModuleSnapshotAttempt> snapshots;
    ModuleBaseAnswer answer;
    int snapshots_taken;
  };
  const ModuleSnapshotAttempt busy{false, false, 0, kErrorBadLength};
  const ModuleSnapshotAttempt busy_entry{true, false, 0, kErrorBadLength};
  const ModuleSnapshotAttempt found{true, true, 0x140000000, 0};
  const Case cases[] = {
      {"enumeration", 0x140000000, {}, {0x140000000, 0}, 0},
      {"first snapshot", 0, {found}, {0x140000000, 0}, 1},
      {"after bad lengths", 0, {busy, busy_entry, found}, {0x140000000, 0}, 3},
      {"five bad lengths", 0, {busy, busy, busy_entry, busy, busy, found}, {0, kErrorBadLength}, 5},
      {"access denied ends it", 0, {{false, false, 0, 5}, found}, {0, 5}, 1},
      {"entry error ends it", 0, {{true, false, 0, 18}, found}, {0, 18}, 1},
      {"null first module", 0, {{true, true, 0, 0}, found}, {0, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int taken = 0;
    const auto answer = find_module_base([&] { return c.enumerated; },
                                         [&] { return c.snapshots.at(static_cast<std::size_t>(taken++)); });
    EXPECT_EQ(answer.base, c.answer.base);
    EXPECT_EQ(answer.code, c.answer.code);
    EXPECT_EQ(taken, c.snapshots_taken);
  }
}

// A page of our own at a fixed address, with nothing mapped right after it.
constexpr std::uint64_t kPageAt = 0x5A5A'0000'0000;

TEST(ProcessMemoryReader, CopiesWholeRangesPartsAndFaults) {
  std::uint32_t code = 0;
  auto reader = ProcessMemoryReader::open(current_process_id(), code);
  ASSERT_TRUE(reader) << "code " << code;
  EXPECT_TRUE(reader->still_running());

  const std::array<std::uint8_t, 6> local{'d', 'r', 'o', 'v', 'a', 'r'};
  std::array<std::uint8_t, 6> got{};
  auto copy = reader->read(reinterpret_cast<std::uintptr_t>(local.data()), got);
  EXPECT_FALSE(copy.failed) << copy.code;
  EXPECT_EQ(copy.copied, 6u);
  EXPECT_EQ(got, local);

  OsError error;
  const std::uint64_t page = FixedMapping::page_size();
  auto mapping = FixedMapping::anonymous(kPageAt, page, error);
  ASSERT_TRUE(mapping) << error.message;
  std::memset(mapping->data(), 0x5A, page);
  std::array<std::uint8_t, 8> edge{};
  copy = reader->read(kPageAt + page - 4, edge);
#ifdef _WIN32
  EXPECT_TRUE(copy.failed);  // a partial copy is a failure to ReadProcessMemory
#else
  EXPECT_FALSE(copy.failed);
  EXPECT_EQ(copy.copied, 4u);
  EXPECT_EQ(edge[3], 0x5A);
#endif
  copy = reader->read(kPageAt + page, edge);
  EXPECT_TRUE(copy.failed);
  EXPECT_NE(copy.code, 0u);

  // The same address is not given twice.
  EXPECT_FALSE(FixedMapping::anonymous(kPageAt, page, error));

  // Several ranges at once answer as one read each would: whole ranges around a fault, a part, a
  // fault, and nothing at all.
  std::array<std::uint8_t, 6> first{}, after_fault{};
  std::array<std::uint8_t, 8> part{}, fault{};
  std::array<std::uint8_t, 4> inside{};
  const MemoryRange ranges[] = {
      {reinterpret_cast<std::uintptr_t>(local.data()), first},
      {kPageAt, inside},
      {kPageAt + page - 4, part},
      {kPageAt + page, fault},
      {reinterpret_cast<std::uintptr_t>(local.data()), after_fault},
      {kPageAt, {}},
  };
  std::array<MemoryCopy, std::size(ranges)> answers{};
  reader->read_ranges(ranges, answers);
  for (std::size_t i = 0; i < std::size(ranges); ++i) {
    SCOPED_TRACE(i);
    std::array<std::uint8_t, 8> alone{};
    const MemoryCopy one = reader->read(ranges[i].address, std::span(alone.data(), ranges[i].into.size()));
    EXPECT_EQ(answers[i].failed, one.failed);
    EXPECT_EQ(answers[i].copied, one.copied);
    EXPECT_EQ(answers[i].code, one.code);
  }
  EXPECT_EQ(first, local);
  EXPECT_EQ(after_fault, local);
  EXPECT_EQ(inside, (std::array<std::uint8_t, 4>{0x5A, 0x5A, 0x5A, 0x5A}));
}

// The stand-in game updates its image through the mapping's write, which another reader sees;
// a range past the mapping's end is refused and changes nothing.
TEST(FixedMappingWrite, WritesWhatReadersSeeAndStaysInside) {
  constexpr std::uint64_t kWriteAt = 0x5A5B'0000'0000;
  OsError error;
  const std::uint64_t page = FixedMapping::page_size();
  auto mapping = FixedMapping::anonymous(kWriteAt, page, error);
  ASSERT_TRUE(mapping) << error.message;
  const std::array<std::uint8_t, 6> bytes{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(mapping->write(page - 6, bytes, error)) << error.message;
  std::uint32_t code = 0;
  auto reader = ProcessMemoryReader::open(current_process_id(), code);
  ASSERT_TRUE(reader);
  std::array<std::uint8_t, 6> got{};
  const auto copy = reader->read(kWriteAt + page - 6, got);
  EXPECT_FALSE(copy.failed);
  EXPECT_EQ(got, bytes);
  EXPECT_FALSE(mapping->write(page - 5, bytes, error));
  EXPECT_FALSE(mapping->write(page + 1, {}, error));
  EXPECT_EQ(mapping->data()[page - 1], 6);
}

TEST(ProcessMemoryReader, TheMainModuleStartsWithTheProgramsHeader) {
  std::uint32_t code = 0;
  auto reader = ProcessMemoryReader::open(current_process_id(), code);
  ASSERT_TRUE(reader);
#ifdef _WIN32
  const std::string_view names[] = {"unused"};
  const std::array<std::uint8_t, 2> header{'M', 'Z'};
#else
  const std::string_view names[] = {"eurotrucks2.exe", "platform_tests"};
  const std::array<std::uint8_t, 2> header{0x7F, 'E'};
  const std::string_view absent[] = {"eurotrucks2.exe"};
  const auto none = reader->main_module_base(absent);
  EXPECT_EQ(none.base, 0u);
  EXPECT_EQ(none.code, 2u);  // ENOENT: no such file mapped
#endif
  const auto module = reader->main_module_base(names);
  ASSERT_NE(module.base, 0u) << module.code;
  std::array<std::uint8_t, 2> got{};
  EXPECT_FALSE(reader->read(module.base, got).failed);
  EXPECT_EQ(got, header);
}

#ifndef _WIN32
// The files of an opened process are kept for the next open of it, so they must never show a
// successor's memory: once the process has replaced its program, a kept reader finds nothing,
// and the next open finds the new program.
TEST(ProcessMemoryReader, AProcessThatReplacesItsProgramIsLookedAtAfresh) {
  const auto go = std::filesystem::temp_directory_path() / ("drovara-exec-" + std::to_string(current_process_id()));
  std::filesystem::remove(go);
  OsError error;
  auto child = ChildProcess::spawn(
      "/bin/sh", {"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exec sleep 60"}, error);
  ASSERT_TRUE(child) << error.message;
  const std::string_view names[] = {"sleep", "dash", "sh", "bash"};
  std::uint32_t code = 0;
  // The child runs the test program until its exec of the shell, and a reader opened before then
  // looks at a program that is gone: open again until the shell is there.
  std::unique_ptr<ProcessMemoryReader> shell;
  ModuleBaseAnswer shell_base{0, 0};
  for (int i = 0; i < 500 && shell_base.base == 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shell = ProcessMemoryReader::open(child->pid(), code);
    ASSERT_TRUE(shell) << code;
    shell_base = shell->main_module_base(names);
  }
  ASSERT_NE(shell_base.base, 0u) << shell_base.code;

  std::ofstream(go).put('1');
  const std::string_view sleep_only[] = {"sleep"};
  bool replaced = false;
  for (int i = 0; i < 500 && !replaced; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto again = ProcessMemoryReader::open(child->pid(), code);
    ASSERT_TRUE(again) << code;
    replaced = again->main_module_base(sleep_only).base != 0;
  }
  std::filesystem::remove(go);
  EXPECT_TRUE(replaced) << "the open never looked at the new program";
  const auto stale = shell->main_module_base(names);
  EXPECT_EQ(stale.base, 0u);
  EXPECT_EQ(stale.code, static_cast<std::uint32_t>(ESRCH));
  EXPECT_TRUE(shell->still_running());
}
#endif

TEST(ProcessMemoryReader, NoProcessNoReader) {
  std::uint32_t code = 0;
  EXPECT_FALSE(ProcessMemoryReader::open(0, code));
  EXPECT_NE(code, 0u);
}

}  // namespace
}  // namespace drovara::platform
