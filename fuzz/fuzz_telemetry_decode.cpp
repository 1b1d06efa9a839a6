// Any bytes a process can put into the shared section must decode and serialise without fault.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "shm/snapshot.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, drovara::shm::kLayoutSize> raw{};
  // A short input leaves the zeroed tail in place and a long one is cut at kLayoutSize. The size
  // test keeps memcpy away from the null pointer an empty input may carry.
  if (size > 0) std::memcpy(raw.data(), data, size < raw.size() ? size : raw.size());
  const auto snapshot = drovara::shm::decode_telemetry_block(raw);
  const auto json = drovara::shm::telemetry_to_json(snapshot, true);
  (void)drovara::util::dump_compact(json);
  (void)drovara::util::dump_compact(drovara::shm::plugin_info_json(snapshot));
  if (size > 0) {
    // The same leading bytes, at most 40, serve again as an arbitrary field and button name for
    // the two lookups.
    const std::string_view name(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
    (void)drovara::shm::telemetry_field_available(snapshot, name);
    (void)drovara::shm::button_index(name);
  }
  return 0;
}
