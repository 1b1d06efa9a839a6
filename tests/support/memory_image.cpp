/*
 * Keeps sparse byte regions keyed by start address and serves reads over them, with the module
 * range reading as zeros where no region covers it. write() merges regions as they arrive; copy()
 * asks mapped_prefix() how far a read can go, then lays the regions over zeros. save() and load()
 * carry the image through JSON, and load() passes each region back through write().
 */
#include "support/memory_image.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "util/digest.hpp"
#include "util/json.hpp"

namespace drovara::testing {

namespace {
constexpr const char* kFormat = "drovara-memory-image";
constexpr int kVersion = 1;
}  // namespace

void MemoryImage::write(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  // An empty write must not leave a zero-length region in the map.
  if (bytes.empty()) return;
  std::uint64_t start = address;
  std::uint64_t end = address + bytes.size();
  // Every region that overlaps or touches [address, end) joins the new one.
  auto first = regions.upper_bound(address);
  if (first != regions.begin()) {
    auto prev = std::prev(first);
    // The >= also takes in a region that ends exactly at the address: 16 bytes at 0x100 join a
    // write at 0x110.
    if (prev->first + prev->second.size() >= address) first = prev;
  }
  auto last = first;
  while (last != regions.end() && last->first <= end) {
    start = std::min(start, last->first);
    end = std::max(end, last->first + last->second.size());
    ++last;
  }
  std::vector<std::uint8_t> joined(end - start, 0);
  for (auto it = first; it != last; ++it) std::copy(it->second.begin(), it->second.end(), joined.begin() + (it->first - start));
  // The new bytes go in after the old ones, so they win where both cover an address.
  std::copy(bytes.begin(), bytes.end(), joined.begin() + (address - start));
  regions.erase(first, last);
  regions.emplace(start, std::move(joined));
}

std::uint64_t MemoryImage::mapped_prefix(std::uint64_t address, std::uint64_t len) const {
  const std::uint64_t end = address + len;
  std::uint64_t at = address;
  while (at < end) {
    std::uint64_t reach = at;
    // Inside the module one step reaches its end, but a region may run on past it, so the farther
    // of the two counts; the loop then looks again from there and stops at the first gap.
    if (module.base != 0 && at >= module.base && at - module.base < module.size) reach = module.base + module.size;
    auto it = regions.upper_bound(at);
    if (it != regions.begin()) {
      --it;
      if (at - it->first < it->second.size()) reach = std::max(reach, it->first + it->second.size());
    }
    if (reach == at) break;
    at = reach;
  }
  return std::min(at, end) - address;
}

std::uint64_t MemoryImage::copy(std::uint64_t address, std::span<std::uint8_t> out) const {
  const std::uint64_t n = mapped_prefix(address, out.size());
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0});
  const std::uint64_t end = address + n;
  auto it = regions.upper_bound(address);
  // The region starting at or before the address may reach into the range; if it ends too early, s
  // >= e skips it.
  if (it != regions.begin()) --it;
  for (; it != regions.end() && it->first < end; ++it) {
    const std::uint64_t s = std::max(address, it->first);
    const std::uint64_t e = std::min(end, it->first + it->second.size());
    if (s >= e) continue;
    std::copy(it->second.begin() + static_cast<std::ptrdiff_t>(s - it->first),
              it->second.begin() + static_cast<std::ptrdiff_t>(e - it->first),
              out.begin() + static_cast<std::ptrdiff_t>(s - address));
  }
  return n;
}

util::Status MemoryImage::save(const std::filesystem::path& file) const {
  util::Json doc = {{"format", kFormat},
                    {"version", kVersion},
                    {"module", {{"base", module.base}, {"size", module.size}, {"name", module.name}, {"game", module.game}}}};
  util::Json list = util::Json::array();
  for (const auto& [address, bytes] : regions) list.push_back({{"address", address}, {"bytes", util::to_hex(bytes)}});
  doc["regions"] = std::move(list);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << util::dump_compact(doc);
  // Closing flushes the buffer, so a late write failure shows in the stream state tested next.
  out.close();
  if (!out) return util::fail("cannot write the memory image " + file.string());
  return {};
}

util::Result<MemoryImage> MemoryImage::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail("cannot read the memory image " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = util::parse_json(text.str());
  const std::string bad = "not a memory image: " + file.string();
  if (!doc || !doc->is_object() || doc->value("format", "") != kFormat || doc->value("version", 0) != kVersion) {
    return util::fail(bad);
  }
  MemoryImage image;
  try {
    const auto& m = doc->at("module");
    image.module = {m.at("base").get<std::uint64_t>(), m.at("size").get<std::uint64_t>(),
                    m.at("name").get<std::string>(), m.at("game").get<std::string>()};
    for (const auto& r : doc->at("regions")) {
      const auto bytes = util::from_hex(r.at("bytes").get<std::string>());
      const auto address = r.at("address").get<std::uint64_t>();
      // The sum check rejects a region that wraps past the top of the address space:
      // 0xFFFFFFFFFFFFFFF0 plus 32 bytes gives 0x10, below its start.
      if (!bytes || address == 0 || address + bytes->size() < address) return util::fail(bad);
      image.write(address, *bytes);
    }
  } catch (const util::Json::exception&) {
    return util::fail(bad);
  }
  return image;
}

}  // namespace drovara::testing
