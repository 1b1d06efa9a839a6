#include "native/unit_chain.hpp"

#include <algorithm>
#include <cmath>

#include "native/lane_record.hpp"

namespace drovara::native::awareness {

namespace {

double distance3(const WorldPosition& a, const WorldPosition& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

}  // namespace

MemoryResult<UnitChain> read_trailer_chain(const NativeRead& reader, std::uint64_t lead_address,
                                           std::span<const std::uint8_t> lead_record, bool class_check,
                                           std::uint64_t class_word) {
  if (lead_record.size() < 112) return memory_failure(SliceOutOfBounds{104, 8, lead_record.size()});
  UnitChain chain;
  chain.units.emplace_back(lead_record.begin(), lead_record.end());
  const auto lead_position = decode_world_position(lead_record);
  std::uint64_t previous = lead_address;
  std::uint64_t next = *field_u64(lead_record, 104);
  while (next != 0 && chain.units.size() < 10) {
    auto unit = reader.read_bytes(next, 112);
    if (!unit) return memory_failure(std::move(unit).error());
    if (class_check && *field_u64(*unit, 0) != class_word) return chain;
    if (*field_u64(*unit, 96) != previous) return chain;
    const auto position = decode_world_position(*unit);
    if (!lead_position || !position || !(distance3(*lead_position, *position) <= 120.0)) return chain;
    previous = next;
    next = *field_u64(*unit, 104);
    chain.units.push_back(std::move(*unit));
  }
  chain.complete = next == 0;
  return chain;
}

MemoryResult<double> measure_trailer_chain(std::span<const Bytes> units, bool exact) {
  double reach = exact ? 0.0 : 65.0;
  if (units.empty()) return reach;
  const auto lead = decode_world_position(units.front());
  if (!lead) return memory_failure(lead.error());
  for (const Bytes& unit : units) {
    const auto min_z = field_f32(unit, 80);
    if (!min_z) return memory_failure(min_z.error());
    const auto max_z = field_f32(unit, 92);
    if (!max_z) return memory_failure(max_z.error());
    const auto position = decode_world_position(unit);
    if (!position) return memory_failure(position.error());
    const bool usable = std::isfinite(*min_z) && std::isfinite(*max_z) && std::fabs(*min_z) < 40.0f &&
                        std::fabs(*max_z) < 40.0f;
    const double half = usable ? std::max(std::fabs(static_cast<double>(*min_z)), std::fabs(static_cast<double>(*max_z)))
                               : 40.0;
    reach = std::max(reach, distance3(*lead, *position) + half);
  }
  return reach;
}

}  // namespace drovara::native::awareness
