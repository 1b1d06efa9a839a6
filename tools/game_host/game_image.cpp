#include "game_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "util/json.hpp"

namespace drovara::tools {

namespace fs = std::filesystem;

namespace {

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The module file: zero everywhere (sparse) except where the image has bytes.
util::Status write_module_file(const testing::MemoryImage& image, const fs::path& path) {
  const auto& m = image.module;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return util::fail("cannot create the module file " + path.string());
  }
  std::error_code ec;
  fs::resize_file(path, m.size, ec);
  if (ec) return util::fail(fmt::format("cannot size the module file {}: {}", path.string(), ec.message()));
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [address, bytes] : image.regions) {
    const std::uint64_t s = std::max(address, m.base);
    const std::uint64_t e = std::min(address + bytes.size(), m.base + m.size);
    if (s >= e) continue;
    out.seekp(static_cast<std::streamoff>(s - m.base));
    out.write(reinterpret_cast<const char*>(bytes.data() + (s - address)), static_cast<std::streamsize>(e - s));
  }
  out.close();
  if (!out) return util::fail("cannot write the module file " + path.string());
  return {};
}

}  // namespace

util::Result<std::unique_ptr<MappedGameImage>> MappedGameImage::map(const testing::MemoryImage& image,
                                                                   const fs::path& folder) {
  std::unique_ptr<MappedGameImage> mapped(new MappedGameImage());
  const auto& m = image.module;
  const std::uint64_t page = platform::FixedMapping::page_size();
  platform::OsError error;
  if (m.base != 0) {
    if (m.name.empty() || m.base % page != 0 || m.size == 0) {
      return util::fail(fmt::format("the image's module at 0x{:x} has no file name or is not page-aligned", m.base));
    }
    mapped->module_file_ = folder / m.name;
    if (auto written = write_module_file(image, mapped->module_file_); !written) return util::unexpected(written.error());
    const std::uint64_t size = (m.size + page - 1) / page * page;
    auto mapping = platform::FixedMapping::file(mapped->module_file_, m.base, size, error);
    if (!mapping) return util::fail(fmt::format("cannot place the game module at 0x{:x}: {}", m.base, error.message));
    mapped->mappings_.push_back(std::move(mapping));
  }
  // The pages of every region outside the module, joined where they share a page.
  std::map<std::uint64_t, std::uint64_t> pages;  // start -> end
  const auto outside = [&](std::uint64_t s, std::uint64_t e) {
    if (s < e) pages[s / page * page] = std::max(pages[s / page * page], (e + page - 1) / page * page);
  };
  for (const auto& [address, bytes] : image.regions) {
    const std::uint64_t end = address + bytes.size();
    if (m.base == 0) {
      outside(address, end);
      continue;
    }
    outside(address, std::min(end, m.base));
    outside(std::max(address, m.base + m.size), end);
  }
  std::vector<Span> spans;
  for (const auto& [s, e] : pages) {
    if (!spans.empty() && s <= spans.back().end) spans.back().end = std::max(spans.back().end, e);
    else spans.push_back({s, e});
  }
  for (const auto& span : spans) {
    auto mapping = platform::FixedMapping::anonymous(span.start, span.end - span.start, error);
    if (!mapping) {
      return util::fail(fmt::format("cannot place the image's region 0x{:x}-0x{:x}: {}", span.start, span.end,
                                    error.message));
    }
    for (const auto& [address, bytes] : image.regions) {
      const std::uint64_t s = std::max(address, span.start);
      const std::uint64_t e = std::min(address + bytes.size(), span.end);
      if (s >= e) continue;
      std::memcpy(mapping->data() + (s - span.start), bytes.data() + (s - address), e - s);
    }
    mapped->mappings_.push_back(std::move(mapping));
  }
  return mapped;
}

util::Status MappedGameImage::write_info(const fs::path& file, std::uint32_t pid, std::uint64_t module_base) const {
  const util::Json info = {{"pid", pid}, {"module_base", module_base}, {"module_file", module_file_.string()}};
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
