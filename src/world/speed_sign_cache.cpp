/*
 * Turns a game's sign list from its JSON text into an immutable map from lane to signs, and
 * decides whether that map may be used. A load first stamps the file, then looks for an earlier
 * parse under that stamp, and only otherwise reads and parses the text. If the result carries an
 * archive list, it is handed out only while a scan of the game folder agrees with that list.
 * Parses and scan verdicts sit in two process-wide memos, each behind its own mutex. Neither mutex
 * is held during disk work or parsing, so two threads may do the same work twice, but they never
 * wait on each other's reads.
 */
#include "world/speed_sign_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "config/logging.hpp"
#include "platform/bounded_file.hpp"
#include "platform/env.hpp"
#include "platform/file_stamp.hpp"
#include "platform/utf8_path.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "world/speed_sign_clock.hpp"

namespace drovara::world::speed_signs {

namespace {

using Json = nlohmann::json;

// Both count work really done: a memo hit leaves them alone, while a parse that ends in an empty
// cache still counts.
std::atomic<std::uint64_t> g_cache_file_parses{0};
std::atomic<std::uint64_t> g_archive_verdicts{0};

// Both zeros compare equal to 0.0, so -0.0 comes out as plain 0.0; every other value, NaN
// included, passes unchanged.
double without_negative_zero(double v) { return v == 0.0 ? 0.0 : v; }

// Seconds are widened before the multiplication, since seconds times 1e9 can exceed 64 bits: 2 s
// and 5 ns give 2000000005. A time before 1970 has no unsigned form and gives none.
std::optional<MtimeNs> stamp_mtime_ns(const platform::FileStamp& s) {
  if (s.before_epoch) return std::nullopt;
  return static_cast<MtimeNs>(s.seconds) * 1'000'000'000u + s.nanoseconds;
}

// Unsigned integers only: a fraction, a sign or an exponent is refused.
std::optional<std::uint64_t> archive_unsigned(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// Accepts an object with the keys name, size and mtime_ns, or an array of exactly three values in
// that order. Further keys of an object are ignored. The pointers refer into `v`, so nothing is
// copied until all three fields have proved valid.
std::optional<ArchiveEntry> decode_archive_entry(const Json& v) {
  const Json* name = nullptr;
  const Json* size = nullptr;
  const Json* mtime = nullptr;
  if (v.is_object()) {
    const auto n = v.find("name");
    const auto s = v.find("size");
    const auto m = v.find("mtime_ns");
    if (n == v.end() || s == v.end() || m == v.end()) return std::nullopt;
    name = &*n;
    size = &*s;
    mtime = &*m;
  } else if (v.is_array() && v.size() == 3) {
    name = &v[0];
    size = &v[1];
    mtime = &v[2];
  } else {
    return std::nullopt;
  }
  if (!name->is_string()) return std::nullopt;
  const auto sz = archive_unsigned(*size);
  const auto mt = archive_unsigned(*mtime);
  if (!sz || !mt) return std::nullopt;
  return ArchiveEntry{name->get<std::string>(), *sz, static_cast<MtimeNs>(*mt)};
}

std::optional<double> sign_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Element 5 or 6: a finite number or null. Outer none: invalid; inner none: no limit.
std::optional<std::optional<double>> sign_limit(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  const auto d = sign_number(v);
  if (!d) return std::nullopt;
  return std::optional<double>{*d};
}

// The JSON value of the file, or a discarded value when it is not one JSON value followed only by
// white space, or nests deeper than kMaxCacheFileDepth.
Json parse_cache_text(std::string_view text) {
  // The value must start the file (white space aside): a byte-order mark is not white space.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    // The JSON library skips a leading byte-order mark by itself, so the mark has to be caught
    // before the parse.
    return Json(Json::value_t::discarded);
  }
  // A linear look first: a deeply nested file is refused without building any of it.
  if (util::json_nesting_depth(text, kMaxCacheFileDepth + 1) > static_cast<std::size_t>(kMaxCacheFileDepth)) {
    return Json(Json::value_t::discarded);
  }
  // The parser gives the outermost array or object depth 0, so depth 127 is the 128th level, one
  // more than allowed.
  bool too_deep = false;
  const Json::parser_callback_t depth_check = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxCacheFileDepth) {
      too_deep = true;
    }
    return !too_deep;  // once too deep, nothing more is kept
  };
  Json value = Json::parse(text.begin(), text.end(), depth_check, /*allow_exceptions=*/false);
  // A callback that answers false only drops values and the parse can still succeed with the rest,
  // so the flag must be checked to refuse the whole text.
  if (too_deep) return Json(Json::value_t::discarded);
  return value;
}

}  // namespace

// Parsing and both lookups build their keys here, so a key filled in by hand with -0.0 is stored
// and found like one with 0.0.
LaneKey LaneKey::of(double start_x, double start_z, double end_x, double end_z) {
  return LaneKey{{without_negative_zero(start_x), without_negative_zero(start_z), without_negative_zero(end_x),
                  without_negative_zero(end_z)}};
}

// Each coordinate is mixed into the hash of those before it, so order matters and a lane and its
// reverse normally hash differently. No rounding takes place, in line with the exact comparison of
// keys.
std::size_t LaneKeyHash::operator()(const LaneKey& k) const {
  std::size_t h = 0;
  for (const double d : k.v) h ^= std::hash<double>{}(d) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// All or nothing: one malformed archive entry or sign, a foreign game id or a schema other than 1
// gives an empty cache, never a partial one. `signs` points into `root`, which therefore has to
// outlive the loop over the signs.
SpeedSignCache SpeedSignCache::parse(std::string_view text, std::string_view game_id) {
  g_cache_file_parses.fetch_add(1, std::memory_order_relaxed);
  const Json root = parse_cache_text(text);
  SpeedSignCache cache;
  const Json* signs = nullptr;
  std::optional<std::vector<ArchiveEntry>> archives;
  // A bare list leaves `archives` unset, and that is what later lets load_or_build skip the
  // archive check.
  if (root.is_array()) {
    signs = &root;
  } else if (root.is_object()) {
    const auto schema = root.find("schema");
    const auto game = root.find("game");
    const auto listed = root.find("archives");
    const auto sign_list = root.find("signs");
    if (schema == root.end() || game == root.end() || listed == root.end() || sign_list == root.end()) return {};
    if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > 0xFFFFFFFFull) return {};
    if (!game->is_string() || !listed->is_array() || !sign_list->is_array()) return {};
    std::vector<ArchiveEntry> entries;
    entries.reserve(listed->size());
    for (const Json& e : *listed) {
      auto entry = decode_archive_entry(e);
      if (!entry) return {};
      entries.push_back(std::move(*entry));
    }
    if (schema->get<std::uint64_t>() != 1 || game->get_ref<const std::string&>() != game_id) return {};
    // archives_match compares position by position against a list sorted by name, so the file's
    // own order must not matter.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
    archives = std::move(entries);
    signs = &*sign_list;
  } else {
    return {};
  }

  for (const Json& s : *signs) {
    // Of the 11 elements, 0 and 2 are the sign's x and z, 5 and 6 the car and truck limits, and 7
    // to 10 the lane's end points. Elements 1, 3 and 4 must be finite numbers too, though they are
    // not kept.
    if (!s.is_array() || s.size() != 11) return {};
    std::array<double, 11> n{};
    for (std::size_t i = 0; i < 11; ++i) {
      if (i == 5 || i == 6) continue;
      const auto d = sign_number(s[i]);
      if (!d) return {};
      n[i] = *d;
    }
    const auto car = sign_limit(s[5]);
    const auto truck = sign_limit(s[6]);
    if (!car || !truck) return {};
    cache.signs_by_lane_[LaneKey::of(n[7], n[8], n[9], n[10])].push_back(BoundSign{*car, *truck, n[0], n[2]});
    ++cache.sign_count_;
  }
  cache.archives_ = std::move(archives);
  return cache;
}

// One shared instance, built on the first call, stands for every failure, so callers get a valid
// pointer and need no null check.
const std::shared_ptr<const SpeedSignCache>& SpeedSignCache::empty_cache() {
  static const std::shared_ptr<const SpeedSignCache> empty = std::make_shared<const SpeedSignCache>();
  return empty;
}

bool SpeedSignCache::has_lane(const LaneKey& key) const {
  return signs_by_lane_.find(LaneKey::of(key.v[0], key.v[1], key.v[2], key.v[3])) != signs_by_lane_.end();
}

// The span points into this cache's own storage, so the caller must keep the cache alive while
// using it.
std::span<const BoundSign> SpeedSignCache::lane_signs(const LaneKey& key) const {
  const auto it = signs_by_lane_.find(LaneKey::of(key.v[0], key.v[1], key.v[2], key.v[3]));
  if (it == signs_by_lane_.end()) return {};
  return it->second;
}

namespace {

// ---- The two process-wide memos -----------------------------------------------------------

struct LoadedCacheFile {
  // One parse result under the path, stamp and game it was made for. A change in any of the four
  // fields makes the entry miss, and the file is parsed again.
  std::filesystem::path path;
  MtimeNs mtime_ns = 0;
  std::uint64_t size = 0;
  std::string game_id;
  std::shared_ptr<const SpeedSignCache> cache;
};

// Holds the last four results; a fifth pushes out the oldest, whether or not it was used recently.
struct LoadedFileMemo {
  static constexpr std::size_t kCapacity = 4;
  std::mutex mu;
  std::deque<LoadedCacheFile> entries;  // oldest first
};

LoadedFileMemo& loaded_file_memo() {
  static LoadedFileMemo memo;
  return memo;
}

// The time bucket is part of the key, so a verdict stops matching once the clock enters the next
// bucket, and the game folder is scanned anew.
struct VerdictKey {
  std::filesystem::path root;
  std::vector<ArchiveEntry> archives;
  std::uint64_t bucket = 0;
  friend bool operator==(const VerdictKey&, const VerdictKey&) = default;
};

// Verdicts of past buckets are not removed one by one; the whole list is dropped when a new
// verdict finds 16 entries.
struct VerdictMemo {
  static constexpr std::size_t kClearAt = 16;
  std::mutex mu;
  std::vector<std::pair<VerdictKey, bool>> entries;
};

VerdictMemo& verdict_memo() {
  static VerdictMemo memo;
  return memo;
}

// The file's text; none when it is not a plain file (a FIFO must not hold the sign worker and
// the shutdown that joins it) or is larger than kMaxCacheFileBytes.
std::optional<std::string> read_cache_file(const std::filesystem::path& path) {
  std::string text;
  if (auto error = platform::read_bounded_file(path, kMaxCacheFileBytes, text)) {
    // A missing file is no cause for a warning: it can vanish between the stamp and this read.
    if (error->kind != platform::BoundedReadError::Kind::missing) {
      config::log_warn("drovara_world::speed_signs", "Failed reading speed-sign cache {}: {}", path.string(),
                       error->message);
    }
    return std::nullopt;
  }
  return text;
}

// A file name as UTF-8 text; none when the system's name is not valid Unicode. POSIX names are
// bytes, Windows names UTF-16.
[[maybe_unused]] std::optional<std::string> utf8_name_text(const std::string& bytes, const std::filesystem::path&) {
  if (!util::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The overload for wide native names. The conversion can throw on a name that is not valid
// Unicode, which becomes none here.
[[maybe_unused]] std::optional<std::string> utf8_name_text(const std::wstring&, const std::filesystem::path& name) {
  try {
    const std::u8string u8 = name.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (...) {
    return std::nullopt;
  }
}

// The type of native() picks the overload: std::string on POSIX, std::wstring on Windows. The
// other one goes uncalled on that system, hence its maybe_unused.
std::optional<std::string> utf8_file_name(const std::filesystem::path& p) {
  const std::filesystem::path name = p.filename();
  return utf8_name_text(name.native(), name);
}

// None when the file cannot be stamped, dates from before 1970 or has a name that is not Unicode;
// archives_match counts each of these as a mismatch.
std::optional<ArchiveEntry> installed_archive(const std::filesystem::path& file) {
  const auto stamp = platform::file_stamp(file);
  if (!stamp) return std::nullopt;
  const auto mtime = stamp_mtime_ns(*stamp);
  auto name = utf8_file_name(file);
  if (!mtime || !name) return std::nullopt;
  return ArchiveEntry{std::move(*name), stamp->size, *mtime};
}

// Numbers the five-second slices of the clock: 12.7 s is cut to 12 and gives bucket 2, which lasts
// until 15 s.
std::uint64_t verdict_time_bucket() {
  const double now = speed_sign_clock_now();
  return static_cast<std::uint64_t>(now) / 5;
}

bool memoised_archive_verdict(const std::filesystem::path& root, const std::vector<ArchiveEntry>& archives) {
  VerdictMemo& memo = verdict_memo();
  VerdictKey key{root, archives, verdict_time_bucket()};
  {
    std::lock_guard lock(memo.mu);
    for (const auto& [k, verdict] : memo.entries) {
      if (k == key) return verdict;
    }
  }
  // Scanned without the lock, because it reads a directory and stamps every archive. Another
  // thread may store the same key meanwhile, so the list is searched again below before an entry
  // is added.
  const bool verdict = archives_match(root, archives);
  std::lock_guard lock(memo.mu);
  if (memo.entries.size() >= VerdictMemo::kClearAt) memo.entries.clear();
  const auto same = std::find_if(memo.entries.begin(), memo.entries.end(),
                                 [&key](const auto& e) { return e.first == key; });
  if (same != memo.entries.end()) {
    same->second = verdict;
  } else {
    memo.entries.emplace_back(std::move(key), verdict);
  }
  return verdict;
}

}  // namespace

bool archives_match(const std::filesystem::path& game_root, const std::vector<ArchiveEntry>& archives) {
  g_archive_verdicts.fetch_add(1, std::memory_order_relaxed);
  // These two are listed without looking, so if either is absent its stamp fails and the verdict
  // is false.
  std::vector<std::filesystem::path> candidates{game_root / "def.scs", game_root / "base_map.scs"};
  std::error_code ec;
  std::filesystem::directory_iterator it(game_root, ec);
  if (ec) return false;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const auto name = utf8_file_name(it->path());
    // Other files in the folder have no say in the verdict. The match is case-sensitive, and a
    // name that is not Unicode is passed over.
    if (!name || name->size() < 4 || !name->starts_with("dlc_") || !name->ends_with(".scs")) continue;
    candidates.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop; without this
  // check a partial listing would pass for a complete one.
  if (ec) return false;
  std::vector<ArchiveEntry> installed;
  installed.reserve(candidates.size());
  for (const auto& file : candidates) {
    auto entry = installed_archive(file);
    if (!entry) return false;
    installed.push_back(std::move(*entry));
  }
  std::sort(installed.begin(), installed.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  // Compares whole lists, so an added, removed or altered archive gives false, and so does an
  // `archives` argument not sorted by name.
  return installed == archives;
}

std::shared_ptr<const SpeedSignCache> SpeedSignCache::load_or_build(const std::filesystem::path& cache_folder,
                                                                    std::string_view game_id,
                                                                    const std::optional<std::filesystem::path>& game_root) {
  const std::filesystem::path path = cache_folder / (std::string(game_id) + "-bound-signs.json");
  // Stamped before reading: if the file is replaced in between, the new text is stored under the
  // old stamp, and the next call sees a new stamp and parses again.
  const auto stamp = platform::file_stamp(path);
  if (!stamp) return empty_cache();
  const auto mtime = stamp_mtime_ns(*stamp);
  if (!mtime) return empty_cache();

  std::shared_ptr<const SpeedSignCache> cache;
  LoadedFileMemo& memo = loaded_file_memo();
  {
    std::lock_guard lock(memo.mu);
    for (const auto& e : memo.entries) {
      if (e.path == path && e.mtime_ns == *mtime && e.size == stamp->size && e.game_id == game_id) {
        cache = e.cache;
        break;
      }
    }
  }
  if (!cache) {
    const auto text = read_cache_file(path);
    // A failed read is remembered as the empty cache as well, so the same file is not tried and
    // logged again on every call.
    cache = text ? std::make_shared<const SpeedSignCache>(parse(*text, game_id)) : empty_cache();
    std::lock_guard lock(memo.mu);
    if (memo.entries.size() >= LoadedFileMemo::kCapacity) memo.entries.pop_front();
    memo.entries.push_back(LoadedCacheFile{path, *mtime, stamp->size, std::string(game_id), cache});
  }

  if (!cache->archives()) return cache;
  if (!game_root) return empty_cache();
  // Only the verdict depends on the installation. The parsed cache stays in the memo after a
  // mismatch and can be handed out without a new parse once the archives agree.
  return memoised_archive_verdict(*game_root, *cache->archives()) ? cache : empty_cache();
}

std::filesystem::path speed_sign_cache_folder() {
  const auto appdata = platform::env_var("APPDATA");
  const std::filesystem::path base = appdata ? platform::utf8_path(*appdata) : std::filesystem::path(".");
  return base / "tarvossa";
}

std::optional<std::filesystem::path> game_root_of_image(const std::filesystem::path& image) {
  std::filesystem::path p = image;
  // From /g/bin/win_x64/a.exe three steps lead to /g. From /a.exe the first step reaches the root,
  // and the second finds no parent and gives none.
  for (int i = 0; i < 3; ++i) {
    // A root or an empty path has no parent (std::filesystem would answer the root itself).
    if (p.empty() || !p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
  return p;
}

std::uint64_t cache_file_parses() { return g_cache_file_parses.load(); }
std::uint64_t archive_verdicts_computed() { return g_archive_verdicts.load(); }

}  // namespace drovara::world::speed_signs
