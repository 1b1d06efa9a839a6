/*
 * Reads game memory while keeping a copy of what was read, then reads the same ranges again to
 * find out whether they changed. recorded_read and RecordedFields append to the caller's
 * DependencyList once a read has succeeded, and a null list turns recording off.
 * verify_dependencies takes that list after the reads it is to cover: it sorts the entries, groups
 * close ones into batches, asks for all batches at once and compares. A batch of several entries
 * that cannot be copied falls back to single reads.
 */
#include "native/recorded_read.hpp"

#include <algorithm>

#include "native/checked_address.hpp"

namespace drovara::native::scene {

namespace {

// Bytes inside such a gap are copied with the batch but compared with nothing, so a change there
// does not fail the check.
constexpr std::uint64_t kBatchGap = 256;
// Clears the low 12 bits: two addresses share a page exactly when their xor has no bit left under
// this mask.
constexpr std::uint64_t kPageMask = ~std::uint64_t{4095};

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

util::Status verify_one_by_one(const NativeRead& reader, std::span<const NativeDependency* const> entries) {
  for (const NativeDependency* entry : entries) {
    auto now = reader.read_bytes(entry->address, entry->bytes.size());
    if (!now) return util::fail(describe_memory_error(now.error()));
    if (!same_bytes(*now, entry->bytes)) return util::fail(kDependencyChanged);
  }
  return {};
}

}  // namespace

void record_dependency(DependencyList* list, std::uint64_t address, std::span<const std::uint8_t> bytes) {
  if (list != nullptr) list->push_back({address, Bytes(bytes.begin(), bytes.end())});
}

util::Result<Bytes> recorded_read(const NativeRead& reader, std::uint64_t address, std::uint64_t len,
                                  DependencyList* recorder) {
  if (len == 0) return Bytes{};
  auto bytes = reader.read_bytes(address, len);
  if (!bytes) return util::fail(describe_memory_error(bytes.error()));
  // The list takes its own copy of the bytes, so the buffer can be moved out to the caller
  // afterwards.
  record_dependency(recorder, address, *bytes);
  return std::move(*bytes);
}

util::Result<std::uint64_t> read_u64_recorded(const NativeRead& reader, std::uint64_t address,
                                              DependencyList* recorder) {
  auto bytes = recorded_read(reader, address, 8, recorder);
  if (!bytes) return util::unexpected(std::move(bytes).error());
  auto value = field_u64(*bytes, 0);
  if (!value) return util::fail(describe_memory_error(value.error()));
  return *value;
}

RecordedFields::RecordedFields(const NativeRead& reader, std::span<const FieldRange> fields,
                               DependencyList* recorder)
    : reads_(read_fields(reader, fields)), recorder_(recorder) {
  addresses_.reserve(fields.size());
  // One slot per field, so addresses_[i] stays in step with field i even when base plus offset
  // overflows and 0 takes the slot.
  for (const FieldRange& f : fields) addresses_.push_back(checked_add(f.base, f.offset).value_or(0));
}

util::Result<std::span<const std::uint8_t>> RecordedFields::unrecorded(std::size_t i) const {
  auto b = reads_.bytes(i);
  if (!b) return util::fail(describe_memory_error(b.error()));
  return *b;
}

util::Result<std::span<const std::uint8_t>> RecordedFields::bytes(std::size_t i) {
  auto b = unrecorded(i);
  // An empty field leaves no entry, just as recorded_read records nothing for length 0.
  if (b && !b->empty()) record_dependency(recorder_, addresses_[i], *b);
  return b;
}

util::Result<std::uint64_t> RecordedFields::u64(std::size_t i) {
  auto b = bytes(i);
  if (!b) return util::unexpected(std::move(b).error());
  auto value = field_u64(*b, 0);
  if (!value) return util::fail(describe_memory_error(value.error()));
  return *value;
}

util::Status verify_dependencies(const NativeRead& reader, const DependencyList& list) {
  std::vector<const NativeDependency*> sorted;
  sorted.reserve(list.size());
  for (const auto& entry : list) {
    // An empty entry has no last byte: at address 0, the subtraction of 1 below would wrap.
    if (!entry.bytes.empty()) sorted.push_back(&entry);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const NativeDependency* a, const NativeDependency* b) { return a->address < b->address; });

  // Batches as [first, last) runs of `sorted`, each read as the range `ranges[i]`.
  std::vector<ByteRange> ranges;
  std::vector<std::size_t> firsts;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const NativeDependency* entry = sorted[i];
    // Recorded ranges were read successfully, so they cannot wrap; checked all the same.
    const auto entry_end = checked_add(entry->address, entry->bytes.size());
    if (!entry_end) return util::fail(describe_memory_error(entry_end.error()));
    const std::uint64_t last = *entry_end - 1;
    // Two 8-byte entries at 0x1000 and 0x1100 join: end is 0x1008 and the gap 248. One at 0x1300
    // lies 504 past 0x1108 and starts a new batch. The first test covers overlap, where the
    // unsigned subtraction would wrap.
    const bool near = entry->address <= end || entry->address - end <= kBatchGap;
    // Testing the entry's last byte keeps out one that runs into the next page. start and end
    // describe no batch until firsts has an entry.
    const bool joins = !firsts.empty() && near && ((last ^ start) & kPageMask) == 0;
    if (!joins) {
      if (!firsts.empty()) ranges.push_back({start, end - start});
      firsts.push_back(i);
      start = entry->address;
      end = *entry_end;
    }
    // An entry can lie inside an earlier, longer one, so the end must not move back.
    end = std::max(end, *entry_end);
  }
  if (!firsts.empty()) ranges.push_back({start, end - start});
  // A closing sentinel: firsts is one longer than ranges, which makes firsts[b + 1] valid for the
  // last batch too.
  firsts.push_back(sorted.size());

  // Every batch in one copy of the game's memory: the check costs one system call, not one per page.
  const auto batches = reader.read_records(ranges);
  for (std::size_t b = 0; b < ranges.size(); ++b) {
    const std::span<const NativeDependency* const> entries(sorted.data() + firsts[b], firsts[b + 1] - firsts[b]);
    if (!batches[b]) {
      // A combined read can cross a gap that is not mapped; each range alone may still be readable.
      if (entries.size() < 2) return util::fail(describe_memory_error(batches[b].error()));
      if (auto checked = verify_one_by_one(reader, entries); !checked) return checked;
      continue;
    }
    // The batch starts at its lowest address and ends at its furthest end, so each slice lies
    // within the copied bytes.
    for (const NativeDependency* entry : entries) {
      const std::span<const std::uint8_t> slice(batches[b]->data() + (entry->address - ranges[b].address),
                                                entry->bytes.size());
      if (!same_bytes(slice, entry->bytes)) return util::fail(kDependencyChanged);
    }
  }
  return {};
}

}  // namespace drovara::native::scene
