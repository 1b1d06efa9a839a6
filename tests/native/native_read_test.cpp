// Every read operation of NativeRead, on the fake game memory: values, the errors and whether
// the memory was read at all.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <functional>
#include <limits>
#include <span>

#include "native/checked_address.hpp"
#include "native/native_read.hpp"
#include "support/fake_game_memory.hpp"
#include "support/image_builder.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native {
namespace {

using testing::FakeGameMemory;
using testing::ImageBuilder;

// The highest address, 2^64 - 1; adding 1 to it wraps to 0.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kValues = 0x10'0000'0000;     // a region of known values
// A read of 8 bytes at kEdge - 5 finds only 5 of them mapped, which gives the short reads below.
constexpr std::uint64_t kEdge = 0x20'0000'1000;       // 8 mapped bytes end here
using drovara::test::kUnmapped;
constexpr std::uint64_t kArrays = 0x40'0000'0000;      // game array objects, 32 bytes apart
constexpr std::uint64_t kElements = 0x50'0000'0000;

// What an operation gave: its value as text, or the error.
using Outcome = MemoryResult<std::string>;

// Turns results of different types into one text type, so that a single table can hold all
// operations. An error passes through unchanged.
template <class T>
Outcome show(const MemoryResult<T>& r) {
  if (!r) return memory_failure(r.error());
  if constexpr (std::is_same_v<T, Bytes>) {
    std::string hex;
    // The brackets make an empty read show as "[]", so it can't be mistaken for missing text.
    for (auto b : *r) hex += fmt::format("{:02x}", b);
    return "[" + hex + "]";
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    // The result and the optional inside it are separate: a null pointer is a successful read that
    // shows as "none", not an error.
    return r->has_value() ? fmt::format("0x{:x}", **r) : std::string("none");
  } else if constexpr (std::is_floating_point_v<T>) {
    // fmt writes the shortest form, "1.5", where std::to_string would give "1.500000".
    return fmt::format("{}", *r);
  } else {
    // A u8 is promoted to int here, so the byte 0xFE shows as "254" and not as a character.
    return std::to_string(*r);
  }
}

// A row sets either value or error, never both. The loop looks at error first and reads value only
// when there is none.
struct Case {
  const char* name;
  std::function<Outcome(const NativeRead&)> op;
  std::optional<std::string> value;     // the value on success
  std::optional<MemoryError> error;     // or the error
  bool reads;                           // whether the memory was asked at all
};

class NativeReadCases : public ::testing::Test {
 protected:
  static FakeGameMemory image() {
    ImageBuilder b;
    // Read from the lowest byte up, the first four bytes are 0xFFFEFFFF: 4294901759 as u32 and
    // -65537 as i32. The first two alone are 65535 or -1, so a wrong width or sign shows at once.
    b.bytes(kValues, std::vector<std::uint8_t>{0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    b.f32(kValues + 8, 1.5f);
    b.f64(kValues + 16, -2.25);
    b.u64(kValues + 24, 0);
    b.u64(kValues + 32, 0x1234'5678'9ABC);
    b.bytes(kEdge - 8, std::vector<std::uint8_t>(8, 0xAB));
    // Arrays of u16 elements: {data, count, capacity} at object + 8.
    b.bytes(kElements, std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0});
    // Objects are 32 bytes apart and their header starts at offset 8, so the header at kArrays +
    // 40 belongs to the object at kArrays + 32, the address the table uses.
    b.raw_header(kArrays + 8, 0, 0, 0);             // empty, null data
    b.raw_header(kArrays + 40, kElements, 3, 4);    // count == max 3
    b.raw_header(kArrays + 72, kElements, 4, 8);    // one above max 3
    b.raw_header(kArrays + 104, kElements, 5, 4);   // above its capacity
    b.raw_header(kArrays + 136, 0, 2, 2);           // null data, two elements
    // The element size comes from the caller and not from the header: 2 elements of 2^63 bytes are
    // 2^64 bytes, which does not fit in 64 bits.
    b.raw_header(kArrays + 168, kElements, 2, 2);   // elements of 2^63 bytes
    return FakeGameMemory(b.image());
  }
};

TEST_F(NativeReadCases, ReadsTypedReadsAndArrays) {
  // The last column separates requests refused by arithmetic or a null address from those that
  // reached the memory. A range may not even end at 2^64: kTop - 7 plus 8 wraps to 0 and is an
  // overflow. For arrays, the header of an object at kTop - 7 would start at 2^64, while at kTop -
  // 15 it starts in range but its 24 bytes run past the end.
  const Case cases[] = {
      // read_bytes
      {"empty at 0", [](auto& r) { return show(r.read_bytes(0, 0)); }, "[]", {}, false},
      {"empty anywhere", [](auto& r) { return show(r.read_bytes(kUnmapped, 0)); }, "[]", {}, false},
      {"address 0", [](auto& r) { return show(r.read_bytes(0, 8)); }, {}, ReadFailed{0, 8, 0}, false},
      {"mapped", [](auto& r) { return show(r.read_bytes(kValues, 3)); }, "[fffffe]", {}, true},
      {"5 of 8 mapped", [](auto& r) { return show(r.read_bytes(kEdge - 5, 8)); }, {}, ShortRead{kEdge - 5, 8, 5}, true},
      {"unmapped", [](auto& r) { return show(r.read_bytes(kUnmapped, 8)); }, {},
       ReadFailed{kUnmapped, 8, FakeGameMemory::kFaultCode}, true},
      {"range wraps", [](auto& r) { return show(r.read_bytes(kTop - 7, 16)); }, {}, ArithmeticOverflow{}, false},
      {"range ends at 2^64", [](auto& r) { return show(r.read_bytes(kTop - 7, 8)); }, {}, ArithmeticOverflow{}, false},
      {"huge length", [](auto& r) { return show(r.read_bytes(kValues, kTop)); }, {}, ArithmeticOverflow{}, false},
      // typed reads: one read of the width, the same bytes as signed and unsigned
      {"u8", [](auto& r) { return show(r.read_u8(kValues + 2)); }, "254", {}, true},
      {"u16", [](auto& r) { return show(r.read_u16(kValues)); }, "65535", {}, true},
      {"i16", [](auto& r) { return show(r.read_i16(kValues)); }, "-1", {}, true},
      {"u32", [](auto& r) { return show(r.read_u32(kValues)); }, "4294901759", {}, true},
      {"i32", [](auto& r) { return show(r.read_i32(kValues)); }, "-65537", {}, true},
      {"u64", [](auto& r) { return show(r.read_u64(kValues)); }, "18446744073709486079", {}, true},
      {"i64", [](auto& r) { return show(r.read_i64(kValues)); }, "-65537", {}, true},
      {"f32", [](auto& r) { return show(r.read_f32(kValues + 8)); }, "1.5", {}, true},
      {"f64", [](auto& r) { return show(r.read_f64(kValues + 16)); }, "-2.25", {}, true},
      {"address of 0", [](auto& r) { return show(r.read_address(kValues + 24)); }, "0", {}, true},
      {"pointer of 0", [](auto& r) { return show(r.read_pointer(kValues + 24)); }, "none", {}, true},
      {"pointer", [](auto& r) { return show(r.read_pointer(kValues + 32)); }, "0x123456789abc", {}, true},
      {"typed at 0", [](auto& r) { return show(r.read_u32(0)); }, {}, ReadFailed{0, 4, 0}, false},
      {"typed short", [](auto& r) { return show(r.read_u64(kEdge - 4)); }, {}, ShortRead{kEdge - 4, 8, 4}, true},
      {"typed wraps", [](auto& r) { return show(r.read_u32(kTop - 1)); }, {}, ArithmeticOverflow{}, false},
      // read_array
      {"array empty, null data", [](auto& r) { return show(r.read_array(kArrays, 2, 3)); }, "[]", {}, true},
      {"array at max", [](auto& r) { return show(r.read_array(kArrays + 32, 2, 3)); }, "[010002000300]", {}, true},
      {"array above max", [](auto& r) { return show(r.read_array(kArrays + 64, 2, 3)); }, {},
       InvalidArray{kArrays + 64, 4, 8, 3}, true},
      {"array above capacity", [](auto& r) { return show(r.read_array(kArrays + 96, 2, 10)); }, {},
       InvalidArray{kArrays + 96, 5, 4, 10}, true},
      {"array null data", [](auto& r) { return show(r.read_array(kArrays + 128, 2, 3)); }, {}, ReadFailed{0, 4, 0}, true},
      {"array size overflows", [](auto& r) { return show(r.read_array(kArrays + 160, 1ull << 63, 3)); }, {},
       ArithmeticOverflow{}, true},
      {"array object unmapped", [](auto& r) { return show(r.read_array(kUnmapped, 2, 3)); }, {},
       ReadFailed{kUnmapped + 8, 24, FakeGameMemory::kFaultCode}, true},
      {"array in the last 8 addresses", [](auto& r) { return show(r.read_array(kTop - 7, 2, 3)); }, {},
       ArithmeticOverflow{}, false},
      {"array at the last address", [](auto& r) { return show(r.read_array(kTop, 2, 3)); }, {}, ArithmeticOverflow{},
       false},
      {"array header wraps", [](auto& r) { return show(r.read_array(kTop - 15, 2, 3)); }, {}, ArithmeticOverflow{},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new memory for each case starts the read count at zero, so the last check sees this
    // operation's reads only.
    const FakeGameMemory memory = image();
    const Outcome got = c.op(memory);
    if (c.error) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), *c.error) << describe_memory_error(got.error());
    } else {
      ASSERT_TRUE(got) << describe_memory_error(got.error());
      EXPECT_EQ(*got, *c.value);
    }
    // Only whether a read took place is compared, not how many, because an array takes one read
    // for its header and another for its elements.
    EXPECT_EQ(memory.read_count() > 0, c.reads);
  }
}

TEST_F(NativeReadCases, APartCopyFailsWhenTheMemoryReportsItAsAFailure) {
  FakeGameMemory memory = image();
  // The same request gives ShortRead with 5 bytes in the table above. In this mode the memory
  // reports the part copy as a failure, so the count is lost and code 299 is passed on.
  memory.fail_partial_reads(true);
  const auto got = memory.read_bytes(kEdge - 5, 8);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MemoryError(ReadFailed{kEdge - 5, 8, 299}));
}

// Each record of a group read answers as read_bytes does for it alone.
void expect_each_as_read_alone(const FakeGameMemory& memory, std::span<const ByteRange> records) {
  const auto together = memory.read_records(records);
  // The loop indexes both lists, so a missing answer must stop it. In this helper a failed ASSERT
  // only leaves the helper; the calling test goes on.
  ASSERT_EQ(together.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const Outcome alone = show(memory.read_bytes(records[i].address, records[i].len));
    const Outcome got = show(together[i]);
    // Both must agree on success or failure before either one's value or error is taken.
    ASSERT_EQ(got.has_value(), alone.has_value());
    if (alone) EXPECT_EQ(*got, *alone);
    else EXPECT_EQ(got.error(), alone.error());
  }
}

// Records read together answer as read_bytes does for each, whatever their neighbours give.
TEST_F(NativeReadCases, RecordsReadTogetherAnswerAsEachReadAlone) {
  // Readable records stand between short, unmapped, null, empty and wrapping ones, so an answer
  // stored in the wrong place or a failure that spreads to its neighbours would show.
  const ByteRange records[] = {{kValues, 3},  {kEdge - 5, 8}, {kUnmapped, 8}, {0, 8},      {kValues + 8, 4},
                               {kUnmapped, 0}, {kTop - 7, 16}, {kValues, kTop}, {kEdge - 8, 8}};
  const FakeGameMemory memory = image();
  expect_each_as_read_alone(memory, records);
  EXPECT_TRUE(memory.read_records({}).empty());
}

// A group larger than the copy lists kept on the stack answers the same way.
TEST_F(NativeReadCases, AGroupOfManyRecordsAnswersAsEachReadAlone) {
  std::vector<ByteRange> records;
  for (std::uint64_t i = 0; i < 70; ++i) {
    // Of the 70 records 10 are unmapped, 5 are at address 0 and 55 are readable. Record 38 meets
    // both conditions and counts as unmapped, since that test comes first. The readable ones
    // overlap and stay within the first 11 bytes at kValues.
    records.push_back(i % 7 == 3 ? ByteRange{kUnmapped, 8} : i % 11 == 5 ? ByteRange{0, 4} : ByteRange{kValues + i % 8, 4});
  }
  const FakeGameMemory memory = image();
  expect_each_as_read_alone(memory, records);
}

// Arrays read together answer as read_array does for each, whatever their neighbours give.
TEST_F(NativeReadCases, ArraysReadTogetherAnswerAsEachReadAlone) {
  // These are the requests of the table above, with the array at kArrays + 32 given twice: the
  // second one must still answer correctly after a row of failures.
  const ArrayRange arrays[] = {{kArrays, 2, 3},      {kArrays + 32, 2, 3}, {kArrays + 64, 2, 3},
                               {kArrays + 96, 2, 10}, {kArrays + 128, 2, 3}, {kArrays + 160, 1ull << 63, 3},
                               {kUnmapped, 2, 3},     {kTop - 7, 2, 3},      {kTop, 2, 3},
                               {kTop - 15, 2, 3},     {kArrays + 32, 2, 3}};
  const FakeGameMemory memory = image();
  const auto together = memory.read_arrays(arrays);
  ASSERT_EQ(together.size(), std::size(arrays));
  for (std::size_t i = 0; i < std::size(arrays); ++i) {
    SCOPED_TRACE(i);
    const Outcome alone = show(memory.read_array(arrays[i].address, arrays[i].element_size, arrays[i].max_count));
    const Outcome got = show(together[i]);
    ASSERT_EQ(got.has_value(), alone.has_value());
    if (alone) EXPECT_EQ(*got, *alone);
    else EXPECT_EQ(got.error(), alone.error());
  }
  EXPECT_TRUE(memory.read_arrays({}).empty());
}

// Fields read together answer as read_bytes of base + offset does for each, a sum that wraps as
// checked_add's error; the value at the start of each answer is what the typed read gives.
TEST_F(NativeReadCases, FieldsReadTogetherAnswerAsEachFieldsOwnRead) {
  // Each entry is base, offset and length. The sum kTop + 1 wraps by itself, even for a length of
  // 0, whereas kTop - 3 plus 2 is a valid address whose 4 bytes run past the end. The field at
  // kEdge - 8 plus 5 has only 3 of its 8 bytes mapped.
  const FieldRange fields[] = {{kValues, 3, 1},   {kValues, 8, 4},    {kEdge - 8, 5, 8}, {kUnmapped, 16, 8},
                               {0, 0, 8},         {kTop, 1, 8},       {kTop - 3, 2, 4},  {kValues, 0, 8},
                               {kValues, 4, 0},   {kEdge - 16, 8, 2}, {0, 0, 0},         {kTop, 1, 0}};
  const FakeGameMemory memory = image();
  const FieldReads together = read_fields(memory, fields);
  ASSERT_EQ(together.size(), std::size(fields));
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    SCOPED_TRACE(i);
    const FieldRange& f = fields[i];
    // The sum is checked before the length is looked at, so a wrapping address is an error even
    // where read_bytes would accept an empty range.
    const auto at = checked_add(f.base, f.offset);
    const Outcome alone = at ? show(memory.read_bytes(*at, f.len)) : Outcome(memory_failure(at.error()));
    const auto bytes = together.bytes(i);
    // The bytes are copied into a Bytes value so that show can format them in the same way as the
    // single read.
    const Outcome got = bytes ? show(MemoryResult<Bytes>(Bytes(bytes->begin(), bytes->end())))
                              : Outcome(memory_failure(bytes.error()));
    ASSERT_EQ(got.has_value(), alone.has_value());
    if (alone) EXPECT_EQ(*got, *alone);
    else EXPECT_EQ(got.error(), alone.error());
    // Without an address there is no typed read to compare with; the error itself was checked
    // above.
    if (!at) continue;
    // The typed value of a field as wide as its type is what the typed read gives.
    const auto same = [&](const auto& value, const auto& own) {
      ASSERT_EQ(value.has_value(), own.has_value());
      if (own) EXPECT_EQ(*value, *own);
      else EXPECT_EQ(value.error(), own.error());
    };
    if (f.len == 1) same(together.value<std::uint8_t>(i), memory.read_u8(*at));
    if (f.len == 4) same(together.value<float>(i), memory.read_f32(*at));
    if (f.len == 8) same(together.value<std::uint64_t>(i), memory.read_address(*at));
  }
  // Field 0 is one byte long, so a u32 does not fit. The error counts from the start of the field:
  // offset 0, 4 bytes needed, 1 there.
  EXPECT_EQ(together.value<std::uint32_t>(0).error(), MemoryError(SliceOutOfBounds{0, 4, 1}));
  EXPECT_EQ(read_fields(memory, {}).size(), 0u);
}

// More fields than the copy lists kept on the stack answer the same way.
TEST_F(NativeReadCases, ManyFieldsReadTogetherAnswerAsEachAlone) {
  std::vector<FieldRange> fields;
  for (std::uint64_t i = 0; i < 40; ++i) {
    // Fields 4, 13, 22 and 31 wrap, as each offset added to kTop is at least 4. Six others, from 2
    // to 37 in steps of 7, are unmapped, and the remaining 30 are readable.
    fields.push_back(i % 9 == 4 ? FieldRange{kTop, i, 4} : i % 7 == 2 ? FieldRange{kUnmapped, i, 4} : FieldRange{kValues, i % 8, 4});
  }
  const FakeGameMemory memory = image();
  const FieldReads together = read_fields(memory, fields);
  ASSERT_EQ(together.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(i);
    const auto at = checked_add(fields[i].base, fields[i].offset);
    const auto got = together.value<std::uint32_t>(i);
    // A wrapping sum is turned into the error that the group read should give, so both sides can
    // be compared in the same way.
    const auto own = at ? memory.read_u32(*at) : MemoryResult<std::uint32_t>(memory_failure(at.error()));
    ASSERT_EQ(got.has_value(), own.has_value());
    if (own) EXPECT_EQ(*got, *own);
    else EXPECT_EQ(got.error(), own.error());
  }
}

TEST(FieldDecoding, AFieldPastTheBufferNamesWhereItStarts) {
  // All bytes are equal, so byte order plays no part; only the bounds are tested. Two bytes at
  // offset 4 end exactly at the buffer's end, while four would need 8 bytes.
  const Bytes buffer(6, 0x11);
  EXPECT_EQ(*field_u16(buffer, 4), 0x1111);
  EXPECT_EQ(field_u32(buffer, 4).error(), MemoryError(SliceOutOfBounds{4, 4, 6}));
  EXPECT_EQ(field_u64(buffer, 0).error(), MemoryError(SliceOutOfBounds{0, 8, 6}));
  // Offset plus width wraps to 0 here, so a bounds check that simply added them would let this
  // field through.
  EXPECT_EQ(field_u8(buffer, kTop).error(), MemoryError(SliceOutOfBounds{kTop, 1, 6}));
}

TEST(CheckedAddress, SumsAndIndicesThatWrapAreErrors) {
  struct Case {
    std::uint64_t base, index, stride;
    std::optional<std::uint64_t> address;
  };
  // The product and the sum can each wrap: 2^60 * 16 is 2^64, and kTop - 15 plus 16 is one past
  // the top. A result of exactly kTop is still valid, and index 0 gives the base for even the
  // largest stride here.
  const Case cases[] = {
      {0x1000, 3, 16, 0x1030},
      {kTop - 16, 1, 16, kTop},
      {kTop - 15, 1, 16, std::nullopt},     // the sum wraps
      {0x1000, 1ull << 60, 16, std::nullopt},  // the product wraps
      {0x1000, 0, 1ull << 63, 0x1000},
      {0, kTop, 1, kTop},
  };
  for (const auto& c : cases) {
    const auto got = checked_element(c.base, c.index, c.stride);
    if (c.address) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.address);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), MemoryError(ArithmeticOverflow{}));
    }
  }
  EXPECT_FALSE(checked_add(kTop, 1));
  // Pairs with the line above to fix the limit exactly: the last address can be reached, and one
  // step more is an error.
  EXPECT_EQ(*checked_add(kTop - 1, 1), kTop);
}

}  // namespace
}  // namespace drovara::native
