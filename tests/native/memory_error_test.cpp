/*
 * Checks the wording of ten memory errors: each row of a table pairs an error value with its full
 * text, and one loop compares both. Addresses are expected in lower-case hexadecimal without
 * padding, counts and codes in decimal.
 */
#include <gtest/gtest.h>

#include "native/memory_error.hpp"

namespace drovara::native {
namespace {

TEST(MemoryError, TheTenTextsInVariantOrder) {
  struct Case {
    MemoryError error;
    std::string text;
  };
  const Case cases[] = {
      {OpenProcess{0, 87}, "failed to open process 0 (win32 error 87)"},
      {ModuleBase{4242, 24}, "failed to resolve main module base for process 4242 (win32 error 24)"},
      {ReadFailed{0, 8, 0}, "failed to read 8 bytes at 0x0 (win32 error 0)"},
      {ShortRead{0x1400000A0, 8, 5}, "short read at 0x1400000a0: expected 8 bytes, got 5"},
      {SliceOutOfBounds{60, 4, 63}, "buffer slice out of bounds at offset 60 (need 4, have 63)"},
      {InvalidPeHeader{0x140000000}, "invalid PE header at 0x140000000"},
      {UnsupportedBuild{"eut2", {1794571567, 60784640}, {1, 60784640}},
       "unsupported game build for eut2: expected (1794571567, 60784640), got (1, 60784640)"},
      {UnsupportedGame{"ets2"}, "unsupported game id: ets2"},
      {InvalidArray{0xDEADBEEF0, 513, 1024, 512}, "invalid native array at 0xdeadbeef0: count=513, capacity=1024, max=512"},
      {ArithmeticOverflow{}, "address or size arithmetic overflow"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row number is also the expected variant index, so ShortRead in row 3 must be alternative
    // 3. Moving a row or an alternative alone fails here.
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(describe_memory_error(cases[i].error), cases[i].text);
  }
}

}  // namespace
}  // namespace drovara::native
