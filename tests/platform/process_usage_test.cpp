// A process's resident memory and processor time, read for this test's own process.

#include "platform/process_usage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/process.hpp"

namespace drovara::platform {
namespace {

TEST(ProcessUsage, ShowsThisProcesssMemoryAndItsProcessorTimeGrowing) {
  const auto before = process_usage(current_process_id());
  ASSERT_TRUE(before);
  EXPECT_GT(before->resident_bytes, 1024u * 1024u);
  // Keep a core busy until the system's clock of it moves on (its step may be 1/64 s).
  volatile double sink = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::optional<ProcessUsage> after;
  do {
    for (int i = 0; i < 1000000; ++i) sink = sink + i * 0.5;
    after = process_usage(current_process_id());
    ASSERT_TRUE(after);
  } while (after->cpu_seconds <= before->cpu_seconds && std::chrono::steady_clock::now() < until);
  EXPECT_GT(after->cpu_seconds, before->cpu_seconds);
}

TEST(ProcessUsage, NoneForAProcessThatIsNotThere) { EXPECT_FALSE(process_usage(0)); }

}  // namespace
}  // namespace drovara::platform
