#include "native/native_read.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "native/checked_address.hpp"

namespace drovara::native {

namespace {

template <class T>
MemoryResult<T> field(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return memory_failure(SliceOutOfBounds{offset, sizeof(T), bytes.size()});
  }
  // Little-endian as stored; the x86-64 and AArch64 hosts this runs on are little-endian too.
  static_assert(std::endian::native == std::endian::little);
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

template <class T>
MemoryResult<T> typed(const NativeRead& reader, std::uint64_t address) {
  auto bytes = reader.read_bytes(address, sizeof(T));
  if (!bytes) return memory_failure(std::move(bytes).error());
  return field<T>(*bytes, 0);
}

}  // namespace

MemoryResult<std::uint8_t> field_u8(std::span<const std::uint8_t> b, std::uint64_t o) { return field<std::uint8_t>(b, o); }
MemoryResult<std::uint16_t> field_u16(std::span<const std::uint8_t> b, std::uint64_t o) {
  return field<std::uint16_t>(b, o);
}
MemoryResult<std::uint32_t> field_u32(std::span<const std::uint8_t> b, std::uint64_t o) {
  return field<std::uint32_t>(b, o);
}
MemoryResult<std::uint64_t> field_u64(std::span<const std::uint8_t> b, std::uint64_t o) {
  return field<std::uint64_t>(b, o);
}
MemoryResult<float> field_f32(std::span<const std::uint8_t> b, std::uint64_t o) { return field<float>(b, o); }
MemoryResult<double> field_f64(std::span<const std::uint8_t> b, std::uint64_t o) { return field<double>(b, o); }

MemoryResult<Bytes> NativeRead::read_bytes(std::uint64_t address, std::uint64_t len) const {
  if (len == 0) return Bytes{};
  if (address == 0) return memory_failure(ReadFailed{0, len, 0});
  if (!checked_add(address, len)) return memory_failure(ArithmeticOverflow{});
  Bytes buffer(len, 0);
  const platform::MemoryCopy copy = read_raw(address, buffer);
  if (copy.failed) return memory_failure(ReadFailed{address, len, copy.code});
  if (copy.copied < len) return memory_failure(ShortRead{address, len, copy.copied});
  return buffer;
}

void NativeRead::read_raw_ranges(std::span<const platform::MemoryRange> ranges,
                                 std::span<platform::MemoryCopy> out) const {
  for (std::size_t i = 0; i < ranges.size(); ++i) out[i] = read_raw(ranges[i].address, ranges[i].into);
}

namespace {

// Whether a + b stays below 2^64: what checked_add decides, without building its answer (these
// reads ask it several times per range, dozens of ranges a cycle).
bool sum_fits(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return !__builtin_add_overflow(a, b, &sum);
}

// Room for up to N values on the stack of which only those asked for are made: zeroing whole
// copy lists cost more than a usual group's copy itself.
template <class T, std::size_t N>
class StackSlots {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  StackSlots() {}  // makes no slot
  std::span<T> first(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) new (&slots_[i]) T{};
    return {slots_, n};
  }

 private:
  union {
    T slots_[N];
  };
};

// The copy list and its answers for `count` ranges copied together: on the stack for a usual
// group (a cycle makes dozens of these reads), on the heap past that.
struct CopyLists {
  static constexpr std::size_t kOnStack = 32;
  explicit CopyLists(std::size_t count) {
    if (count > kOnStack) {
      heap_copies.resize(count);
      heap_answers.resize(count);
      copies = heap_copies;
      answers = heap_answers;
    } else {
      copies = stack_copies.first(count);
      answers = stack_answers.first(count);
    }
  }
  CopyLists(const CopyLists&) = delete;
  CopyLists& operator=(const CopyLists&) = delete;
  StackSlots<platform::MemoryRange, kOnStack> stack_copies;
  StackSlots<platform::MemoryCopy, kOnStack> stack_answers;
  std::vector<platform::MemoryRange> heap_copies;
  std::vector<platform::MemoryCopy> heap_answers;
  std::span<platform::MemoryRange> copies;
  std::span<platform::MemoryCopy> answers;
};

// Whether read_bytes of the range copies at all (the other answers need no copy).
bool needs_copy(const ByteRange& r) { return r.len != 0 && r.address != 0 && sum_fits(r.address, r.len); }

// read_bytes' error for a range it answers without a copy (none for length 0: an empty buffer).
std::optional<MemoryError> refused_range(const ByteRange& r) {
  if (r.len == 0) return std::nullopt;
  if (r.address == 0) return ReadFailed{0, r.len, 0};
  if (!sum_fits(r.address, r.len)) return ArithmeticOverflow{};
  return std::nullopt;
}

// read_bytes' error for a range the memory copied as `copy` says, none when it copied it all.
std::optional<MemoryError> copy_failure(const ByteRange& r, const platform::MemoryCopy& copy) {
  if (copy.failed) return ReadFailed{r.address, r.len, copy.code};
  if (copy.copied < r.len) return ShortRead{r.address, r.len, copy.copied};
  return std::nullopt;
}

}  // namespace

std::vector<MemoryResult<Bytes>> NativeRead::read_records(std::span<const ByteRange> ranges) const {
  // The answers read_bytes gives without a copy are settled first; the rest are copied together.
  std::size_t count = 0;
  for (const ByteRange& r : ranges) count += needs_copy(r) ? 1 : 0;
  CopyLists lists(count);
  const std::span<platform::MemoryRange> copies = lists.copies;
  const std::span<platform::MemoryCopy> answers = lists.answers;

  std::vector<MemoryResult<Bytes>> out;
  out.reserve(ranges.size());
  std::size_t k = 0;
  for (const ByteRange& r : ranges) {
    if (!needs_copy(r)) {
      if (auto refused = refused_range(r)) out.emplace_back(memory_failure(std::move(*refused)));
      else out.emplace_back(Bytes{});
    } else {
      out.emplace_back(Bytes(r.len, 0));
      copies[k++] = {r.address, std::span<std::uint8_t>(*out.back())};
    }
  }
  read_raw_ranges(copies, answers);
  k = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!needs_copy(ranges[i])) continue;
    if (auto failed = copy_failure(ranges[i], answers[k++])) out[i] = memory_failure(std::move(*failed));
  }
  return out;
}

MemoryResult<std::uint8_t> NativeRead::read_u8(std::uint64_t a) const { return typed<std::uint8_t>(*this, a); }
MemoryResult<std::uint16_t> NativeRead::read_u16(std::uint64_t a) const { return typed<std::uint16_t>(*this, a); }
MemoryResult<std::int16_t> NativeRead::read_i16(std::uint64_t a) const { return typed<std::int16_t>(*this, a); }
MemoryResult<std::uint32_t> NativeRead::read_u32(std::uint64_t a) const { return typed<std::uint32_t>(*this, a); }
MemoryResult<std::uint64_t> NativeRead::read_u64(std::uint64_t a) const { return typed<std::uint64_t>(*this, a); }
MemoryResult<std::int32_t> NativeRead::read_i32(std::uint64_t a) const { return typed<std::int32_t>(*this, a); }
MemoryResult<std::int64_t> NativeRead::read_i64(std::uint64_t a) const { return typed<std::int64_t>(*this, a); }
MemoryResult<float> NativeRead::read_f32(std::uint64_t a) const { return typed<float>(*this, a); }
MemoryResult<double> NativeRead::read_f64(std::uint64_t a) const { return typed<double>(*this, a); }
MemoryResult<std::uint64_t> NativeRead::read_address(std::uint64_t a) const { return typed<std::uint64_t>(*this, a); }

MemoryResult<std::optional<std::uint64_t>> NativeRead::read_pointer(std::uint64_t a) const {
  auto value = read_u64(a);
  if (!value) return memory_failure(std::move(value).error());
  if (*value == 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{*value};
}

namespace {

// The data range an array's header (its 24 bytes at +8) names: {data, count * element_size},
// length 0 for an empty array, or why the array cannot be read.
MemoryResult<ByteRange> array_data(std::uint64_t address, std::span<const std::uint8_t> header,
                                   std::uint64_t element_size, std::uint64_t max_count) {
  const auto data = field_u64(header, 0);
  if (!data) return memory_failure(data.error());
  const auto count = field_u64(header, 8);
  if (!count) return memory_failure(count.error());
  const auto capacity = field_u64(header, 16);
  if (!capacity) return memory_failure(capacity.error());
  if (*count > *capacity || *count > max_count) {
    return memory_failure(InvalidArray{address, *count, *capacity, max_count});
  }
  if (*count == 0) return ByteRange{*data, 0};
  const auto total = checked_mul(*count, element_size);
  if (!total) return memory_failure(total.error());
  return ByteRange{*data, *total};
}

}  // namespace

MemoryResult<Bytes> NativeRead::read_array(std::uint64_t address, std::uint64_t element_size,
                                           std::uint64_t max_count) const {
  const auto header_at = checked_add(address, 8);
  if (!header_at) return memory_failure(header_at.error());
  auto header = read_bytes(*header_at, 24);
  if (!header) return header;
  const auto range = array_data(address, *header, element_size, max_count);
  if (!range) return memory_failure(range.error());
  if (range->len == 0) return Bytes{};
  return read_bytes(range->address, range->len);
}

std::vector<MemoryResult<Bytes>> NativeRead::read_arrays(std::span<const ArrayRange> arrays) const {
  std::vector<MemoryResult<Bytes>> out(arrays.size(), Bytes{});
  // The headers together, then the data of every array that has some together.
  std::vector<ByteRange> headers(arrays.size());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const auto header_at = checked_add(arrays[i].address, 8);
    if (header_at) headers[i] = {*header_at, 24};
    else out[i] = memory_failure(header_at.error());
  }
  const auto header_reads = read_records(headers);
  std::vector<ByteRange> data(arrays.size());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    if (!out[i]) continue;
    if (!header_reads[i]) {
      out[i] = memory_failure(header_reads[i].error());
      continue;
    }
    const auto range = array_data(arrays[i].address, *header_reads[i], arrays[i].element_size, arrays[i].max_count);
    if (range) data[i] = *range;
    else out[i] = memory_failure(range.error());
  }
  auto data_reads = read_records(data);
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    if (out[i]) out[i] = std::move(data_reads[i]);
  }
  return out;
}

MemoryResult<std::span<const std::uint8_t>> FieldReads::bytes(std::size_t i) const {
  const Field& f = fields_[i];
  if (f.error) return memory_failure(*f.error);
  return std::span<const std::uint8_t>(buffer_).subspan(f.at, f.len);
}

FieldReads read_fields(const NativeRead& reader, std::span<const FieldRange> fields) {
  FieldReads out;
  out.fields_.resize(fields.size());
  // Each field's place in the one buffer, or the error it gets without a copy.
  std::size_t total = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    FieldReads::Field& f = out.fields_[i];
    const FieldRange& field = fields[i];
    if (!sum_fits(field.base, field.offset)) {
      f.error = ArithmeticOverflow{};  // checked_add's error
      continue;
    }
    const ByteRange r{field.base + field.offset, field.len};
    if (!needs_copy(r)) {
      f.error = refused_range(r);
      continue;
    }
    f.at = total;
    f.len = static_cast<std::size_t>(r.len);
    total += f.len;
    ++count;
  }
  out.buffer_.assign(total, 0);
  CopyLists lists(count);
  const std::span<platform::MemoryRange> copies = lists.copies;
  const std::span<platform::MemoryCopy> answers = lists.answers;
  std::size_t k = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldReads::Field& f = out.fields_[i];
    if (f.error || f.len == 0) continue;
    copies[k++] = {fields[i].base + fields[i].offset, std::span(out.buffer_).subspan(f.at, f.len)};
  }
  reader.read_raw_ranges(copies, answers);
  k = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    FieldReads::Field& f = out.fields_[i];
    if (f.error || f.len == 0) continue;
    f.error = copy_failure({fields[i].base + fields[i].offset, fields[i].len}, answers[k++]);
  }
  return out;
}

MemoryResult<std::uint64_t> read_u64_at(const NativeRead& reader, std::uint64_t base, std::uint64_t offset) {
  const auto address = checked_add(base, offset);
  if (!address) return memory_failure(address.error());
  return reader.read_address(*address);
}

}  // namespace drovara::native
