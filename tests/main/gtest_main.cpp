// The main of every test program. A run given a test filter is a chosen set, never one shard of the
// whole: the programs start themselves as children with a filter, and a child inheriting its
// parent's shard variables would run only its shard's part of that filter (mostly nothing).

#include <gtest/gtest.h>

#include <string>

#include "platform/env.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(filter) != "*") {
    drovara::platform::unset_env_var("GTEST_TOTAL_SHARDS");
    drovara::platform::unset_env_var("GTEST_SHARD_INDEX");
  }
  return RUN_ALL_TESTS();
}
