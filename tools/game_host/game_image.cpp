/*
 * Lays a memory image out as file-backed mappings at the image's own addresses. The bytes are
 * first written to sparse files, one for the module and one shared by the pages outside it, and
 * the files are then mapped, with the same spans deciding both where bytes land in a file and
 * which address each part gets. The finished object owns the mappings. Later writes look up the
 * mapping that holds an address, and the info file tells a reader the process, the module's base
 * and its file, so it belongs after a successful mapping.
 */
#include "game_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "util/json.hpp"

namespace drovara::tools {

namespace fs = std::filesystem;

namespace {

// The pages of the image outside the module, in a file of their own: each span of pages at the
// next page-aligned offset.
constexpr const char* kRegionsFileName = "image-regions.bin";

// Half-open and, as map() builds it, made of whole pages: an address a in the span lies at offset
// + (a - start) in the file.
struct Span {
  std::uint64_t start = 0;  // address
  std::uint64_t end = 0;
  std::uint64_t offset = 0;  // in the file
};

// A sparse file of `size` bytes holding, at `offset_of(address)`, every image byte that lies in
// [start, end) of one of `spans`.
util::Status write_file(const testing::MemoryImage& image, const fs::path& path, std::uint64_t size,
                        const std::vector<Span>& spans) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return util::fail("cannot create " + path.string());
  }
  std::error_code ec;
  // The file was just emptied, so growing it fills it with zeros: addresses in a mapped page that
  // no region covers read as 0.
  fs::resize_file(path, size, ec);
  if (ec) return util::fail(fmt::format("cannot size {}: {}", path.string(), ec.message()));
  // Opening for both reading and writing keeps the size just set; opening for output alone would
  // truncate the file again.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& span : spans) {
    for (const auto& [address, bytes] : image.regions) {
      // Clips the region to the span. A region 0x1800-0x2800 against a span 0x2000-0x3000 at
      // offset 0x5000 gives s = 0x2000 and e = 0x2800: the region's bytes from 0x800 on go to file
      // offset 0x5000.
      const std::uint64_t s = std::max(address, span.start);
      const std::uint64_t e = std::min(address + bytes.size(), span.end);
      if (s >= e) continue;
      out.seekp(static_cast<std::streamoff>(span.offset + (s - span.start)));
      out.write(reinterpret_cast<const char*>(bytes.data() + (s - address)), static_cast<std::streamsize>(e - s));
    }
  }
  // A failed open, seek, write or final flush leaves the stream in a failed state, so one check
  // after closing covers them all.
  out.close();
  if (!out) return util::fail("cannot write " + path.string());
  return {};
}

}  // namespace

util::Result<std::unique_ptr<MappedGameImage>> MappedGameImage::map(const testing::MemoryImage& image,
                                                                   const fs::path& folder) {
  std::unique_ptr<MappedGameImage> mapped(new MappedGameImage());
  const auto& m = image.module;
  const std::uint64_t page = platform::FixedMapping::page_size();
  const auto up = [page](std::uint64_t v) { return (v + page - 1) / page * page; };
  platform::OsError error;
  // The bytes reach the mappings through their files only: this process never touches the
  // image's addresses itself (under AddressSanitizer they lie in its shadow gap, which has no
  // shadow of its own).
  if (m.base != 0) {
    if (m.name.empty() || m.base % page != 0 || m.size == 0) {
      return util::fail(fmt::format("the image's module at 0x{:x} has no file name or is not page-aligned", m.base));
    }
    mapped->module_file_ = folder / m.name;
    const std::uint64_t size = up(m.size);
    if (auto w = write_file(image, mapped->module_file_, size, {{m.base, m.base + size, 0}}); !w) {
      return util::unexpected(w.error());
    }
    auto mapping = platform::FixedMapping::file(mapped->module_file_, m.base, size, error);
    if (!mapping) return util::fail(fmt::format("cannot place the game module at 0x{:x}: {}", m.base, error.message));
    mapped->mappings_.push_back(std::move(mapping));
  }
  // The pages of every region outside the module, joined where they share or touch a page.
  std::map<std::uint64_t, std::uint64_t> pages;  // start -> end
  const auto outside = [&](std::uint64_t s, std::uint64_t e) {
    if (s >= e) return;
    // A new entry starts with end 0, so max() simply takes the first end. With 4096-byte pages,
    // 0x1100-0x1200 and 0x1800-0x2100 share key 0x1000 and end at 0x3000.
    auto& end = pages[s / page * page];
    end = std::max(end, up(e));
  };
  for (const auto& [address, bytes] : image.regions) {
    const std::uint64_t end = address + bytes.size();
    if (m.base == 0) {
      outside(address, end);
    } else {
      // A region may reach across the module, so its parts below and above are added separately;
      // an empty part is dropped by outside().
      outside(address, std::min(end, m.base));
      outside(std::max(address, m.base + up(m.size)), end);
    }
  }
  std::vector<Span> spans;
  std::uint64_t offset = 0;
  for (const auto& [s, e] : pages) {
    // The map is sorted by start, so only the last span can touch the next one. Joining adds just
    // the new pages: 0x1000-0x3000 followed by 0x2000-0x4000 brings offset from 0x2000 to 0x3000.
    // After the loop, offset is the file's size.
    if (!spans.empty() && s <= spans.back().end) {
      offset += std::max(spans.back().end, e) - spans.back().end;
      spans.back().end = std::max(spans.back().end, e);
    } else {
      spans.push_back({s, e, offset});
      offset += e - s;
    }
  }
  if (spans.empty()) return mapped;
  const fs::path regions = folder / kRegionsFileName;
  if (auto w = write_file(image, regions, offset, spans); !w) return util::unexpected(w.error());
  for (const auto& span : spans) {
    auto mapping = platform::FixedMapping::file(regions, span.start, span.end - span.start, error, span.offset);
    if (!mapping) {
      return util::fail(fmt::format("cannot place the image's region 0x{:x}-0x{:x}: {}", span.start, span.end,
                                    error.message));
    }
    mapped->mappings_.push_back(std::move(mapping));
  }
  return mapped;
}

util::Status MappedGameImage::write(std::uint64_t address, std::span<const std::uint8_t> bytes) const {
  for (const auto& m : mappings_) {
    const auto start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m->data()));
    // Subtracting the start before comparing avoids the overflow that start + size could have at
    // the top of the address space.
    if (address < start || address - start >= m->size()) continue;
    platform::OsError error;
    if (!m->write(address - start, bytes, error)) return util::fail(error.message);
    return {};
  }
  return util::fail(fmt::format("0x{:x} lies outside the image", address));
}

util::Status MappedGameImage::write_info(const fs::path& file, std::uint32_t pid, std::uint64_t module_base) const {
  const util::Json info = {{"pid", pid}, {"module_base", module_base}, {"module_file", module_file_.string()}};
  // The text goes to a neighbouring file that is then renamed over the target, so a reader polling
  // for the final name doesn't meet half-written JSON.
  const fs::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << util::dump_compact(info);
    if (!out) return util::fail("cannot write " + partial.string());
  }
  std::error_code ec;
  fs::rename(partial, file, ec);
  if (ec) return util::fail(fmt::format("cannot write {}: {}", file.string(), ec.message()));
  return {};
}

}  // namespace drovara::tools
