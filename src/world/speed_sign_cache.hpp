#pragma once
// The speed signs of one game's map, each bound to the road lane it governs, read from the cache
// file "<game>-bound-signs.json" that is produced outside this program. A file in the current
// form counts only for the game it names and only while the installed archives are exactly those
// it lists; a bare list of signs is used as it is. Every problem gives the empty cache: no sign
// caps the speed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace drovara::world::speed_signs {

// Modification times in nanoseconds since 1970, as wide as the file's own field allows.
__extension__ typedef unsigned __int128 MtimeNs;

// A lane's start and end points (x, z), in metres: start x, start z, end x, end z. Negative zero
// is stored as zero; keys match only exactly.
struct LaneKey {
  std::array<double, 4> v{};
  static LaneKey of(double start_x, double start_z, double end_x, double end_z);
  friend bool operator==(const LaneKey& a, const LaneKey& b) { return a.v == b.v; }
};

struct LaneKeyHash {
  std::size_t operator()(const LaneKey& k) const;
};

struct BoundSign {
  std::optional<double> car_limit;    // the game's display unit (km/h, or mph in "ats")
  std::optional<double> truck_limit;
  double x = 0;  // m
  double z = 0;
};

struct ArchiveEntry {
  std::string name;
  std::uint64_t size = 0;
  MtimeNs mtime_ns = 0;
  friend bool operator==(const ArchiveEntry&, const ArchiveEntry&) = default;
};

class SpeedSignCache {
 public:
  SpeedSignCache() = default;

  // The cache for `game_id` from "<game_id>-bound-signs.json" in `cache_folder`; `game_root` is
  // the game installation the file's archive list is checked against (none: unknown). Never
  // fails. An unchanged file is parsed once per process: the same immutable cache is handed out
  // again.
  static std::shared_ptr<const SpeedSignCache> load_or_build(const std::filesystem::path& cache_folder,
                                                             std::string_view game_id,
                                                             const std::optional<std::filesystem::path>& game_root);

  // The cache a file's text gives for `game_id`, before the archive check.
  static SpeedSignCache parse(std::string_view text, std::string_view game_id);

  static const std::shared_ptr<const SpeedSignCache>& empty_cache();

  bool has_lane(const LaneKey& key) const;
  // The lane's signs in file order; empty when it has none.
  std::span<const BoundSign> lane_signs(const LaneKey& key) const;

  bool empty() const { return signs_by_lane_.empty(); }
  std::size_t sign_count() const { return sign_count_; }
  // Sorted by name; none for a bare list (and the empty cache).
  const std::optional<std::vector<ArchiveEntry>>& archives() const { return archives_; }

 private:
  std::optional<std::vector<ArchiveEntry>> archives_;
  std::unordered_map<LaneKey, std::vector<BoundSign>, LaneKeyHash> signs_by_lane_;
  std::size_t sign_count_ = 0;
};

// The cache folder: $APPDATA/tarvossa, or ./tarvossa when APPDATA is not set. Deliberately not the
// configuration's folder rule, on every system.
std::filesystem::path speed_sign_cache_folder();

// The game installation of an executable at <root>/bin/win_x64/<exe>: its third parent; none when
// the path has fewer than three parents.
std::optional<std::filesystem::path> game_root_of_image(const std::filesystem::path& image);

// Whether the installed archives of `game_root` (def.scs, base_map.scs, dlc_*.scs) are exactly
// `archives` (sorted by name) in name, size and modification time.
bool archives_match(const std::filesystem::path& game_root, const std::vector<ArchiveEntry>& archives);

// Deepest nesting of arrays and objects a cache file may have; deeper files give the empty cache.
inline constexpr int kMaxCacheFileDepth = 127;
// A cache of every bound sign of a map is a few megabytes; far more is not one of ours.
inline constexpr std::size_t kMaxCacheFileBytes = std::size_t{64} << 20;

// Counters of the work the memos save, for tests and benchmarks: cache files parsed, archive
// verdicts computed.
std::uint64_t cache_file_parses();
std::uint64_t archive_verdicts_computed();

}  // namespace drovara::world::speed_signs
