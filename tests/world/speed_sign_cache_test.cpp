// The speed-sign cache file in temp folders: both forms, the refusals, exact lane keys, the
// archive check against small stand-in archives with pinned modification times, both memos and
// the nesting limit.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "world/speed_sign_cache.hpp"
#include "world/speed_sign_clock.hpp"

namespace drovara::world::speed_signs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps line ends as they are, so the size on disk equals the length of the text.
  // The stream closes on return, which lets a caller pin the time afterwards without a late write
  // changing it.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Pins the file's modification time to whole seconds plus nanoseconds since 1970.
void pin_mtime(const fs::path& p, std::int64_t seconds, std::int64_t nanos) {
  const auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds) +
                                                                   std::chrono::nanoseconds(nanos));
  // The file clock may count from another epoch than the system clock, so the time has to be
  // converted and not just copied.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// The MinGW runtime sets modification times to whole seconds only; elsewhere the nanoseconds
// are pinned too, so the verdict is seen comparing them.
#ifdef _WIN32
constexpr std::int64_t kPinnedNanos = 0;
#else
// A part below one second, so a comparison in whole seconds would not be enough to tell times
// apart.
constexpr std::int64_t kPinnedNanos = 123'456'700;
#endif

// One description gives both the file on disk and its entry in the cache file, so the two agree
// until a test changes one of them.
struct Archive {
  std::string name;
  std::string bytes;
  std::int64_t seconds = 1'700'000'000;
  std::int64_t nanos = kPinnedNanos;
  std::string json() const {
    // The size is the byte count and the time is in nanoseconds: 1'700'000'000 s and 123'456'700
    // ns become 1700000000123456700. Doubled braces are how fmt writes a single one.
    return fmt::format(R"({{"name":"{}","size":{},"mtime_ns":{}}})", name, bytes.size(),
                       seconds * 1'000'000'000 + nanos);
  }
};

// One sign 5 m beside the lane (0, 0) -> (0, -100), 50 km/h for trucks, 60 for cars.
constexpr const char* kSign = "[1, 0, -40, 0, 0, 60, 50, 0, 0, 0, -100]";
// The same four numbers that end the sign above, which is how a sign is tied to its lane.
const LaneKey kSignLane = LaneKey::of(0, 0, 0, -100);

class SignCacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes of 1, 3 and 5 bytes, so no two archives can be mistaken for each other by size.
    archives_ = {{"def.scs", "d"}, {"base_map.scs", "map"}, {"dlc_east.scs", "east!"}};
    for (auto& a : archives_) install(a);
  }
  // Tests hand over a clock that lives on their own stack. It must be taken out before the next
  // test, or the sign code would go on reading a clock that no longer exists.
  void TearDown() override { use_speed_sign_clock(nullptr); }

  void install(const Archive& a) {
    // Written first and pinned second, because writing sets the modification time to now. An
    // archive of the same name is replaced, which tests use to change a size.
    write_text(root() / a.name, a.bytes);
    pin_mtime(root() / a.name, a.seconds, a.nanos);
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path folder() const { return dir_ / "cache"; }
  fs::path file(const std::string& game = "eut2") const { return folder() / (game + "-bound-signs.json"); }

  std::string archive_list(const std::vector<Archive>& list) const {
    std::string s = "[";
    // Keeps the order of the list it is given, so a test can shuffle the entries.
    for (std::size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i].json();
    return s + "]";
  }
  std::string form1(const std::string& game = "eut2", const std::string& signs = std::string("[") + kSign + "]",
                    int schema = 1) const {
    // Lists archives_ as it stands at the time of the call. Changing the vector beforehand changes
    // the file's claim, while the archives on disk stay as they were installed.
    return fmt::format(R"({{"schema":{},"game":"{}","archives":{},"signs":{}}})", schema, game,
                       archive_list(archives_), signs);
  }
  std::shared_ptr<const SpeedSignCache> load(const std::string& game = "eut2") const {
    // Goes the full way, with the archive check against root() and both memos.
    return SpeedSignCache::load_or_build(folder(), game, root());
  }

  TempDir dir_;
  std::vector<Archive> archives_;
};

// What another program may put at the cache's path: the empty cache at once, without holding the
// sign worker on a FIFO or building a deeply nested file first.
TEST_F(SignCacheFiles, OversizedDeepOrNonRegularFilesGiveTheEmptyCacheAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> put;
  };
  std::vector<Case> cases = {
      {"oversized",
       [&] {
         // Its last byte written past a gap, which leaves the gap sparse: no 64 MB written. Not
         // resize_file: under Wine the MinGW runtime's truncate failed once with "File too large".
         write_text(file(), "[");
         // Opening for both reading and writing keeps the "[" already there; this mode needs the
         // file to exist, hence the write before it.
         std::ofstream out(file(), std::ios::binary | std::ios::in | std::ios::out);
         // A byte written at offset kMaxCacheFileBytes makes the file one byte longer than the
         // limit, the smallest size that is too large.
         out.seekp(static_cast<std::streamoff>(kMaxCacheFileBytes));
         out << ']';
         out.close();
         ASSERT_EQ(fs::file_size(file()), kMaxCacheFileBytes + 1);
       }},
      {"deep", [&] { write_text(file(), std::string(1 << 20, '[') + std::string(1 << 20, ']')); }},
      {"folder", [&] { fs::create_directories(file()); }},
  };
#ifndef _WIN32
  cases.push_back({"fifo", [&] {
                     fs::create_directories(folder());
                     // Opening a FIFO for reading waits until someone opens it for writing, and
                     // nobody does here. A loader that simply opened the path would hang.
                     ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
                   }});
#endif
  for (const auto& c : cases) {
    // The case before may have left a file, a folder or a FIFO at the same path; remove_all takes
    // away any of them.
    fs::remove_all(file());
    c.put();
    // Real time and not the sign clock, since it is actual blocking and slow parsing that is
    // measured.
    const auto start = std::chrono::steady_clock::now();
    const auto cache = SpeedSignCache::load_or_build(folder(), "eut2", std::nullopt);
    // Generous for a loaded machine, yet a FIFO blocks for ever and the unbounded reads took 13-15 s;
    // the bench has the figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(cache->sign_count(), 0u) << c.what;
  }
}

TEST_F(SignCacheFiles, BareListIsUsedWithoutAnyCheck) {
  // The second sign has null for its car limit, which means no limit for cars, and it belongs to
  // the same lane.
  write_text(file(), std::string("[") + kSign + ", [0, 0, 0, 0, 0, null, 30, 0, 0, 0, -100]]");
  // With no game root there is nothing to check archives against. A bare list needs no check and
  // loads all the same, and it has no archive list to report.
  const auto cache = SpeedSignCache::load_or_build(folder(), "eut2", std::nullopt);
  ASSERT_EQ(cache->sign_count(), 2u);
  EXPECT_FALSE(cache->archives().has_value());
  const auto signs = cache->lane_signs(kSignLane);
  // Both signs come back in file order. Of the eleven elements, number 0 is x, 2 is z, 5 the car
  // limit and 6 the truck limit, and the last four are the lane.
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_EQ(signs[0].car_limit, 60.0);
  EXPECT_EQ(signs[0].truck_limit, 50.0);
  EXPECT_EQ(signs[0].x, 1.0);
  EXPECT_EQ(signs[0].z, -40.0);
  EXPECT_FALSE(signs[1].car_limit.has_value());
  EXPECT_EQ(signs[1].truck_limit, 30.0);
}

TEST_F(SignCacheFiles, LaneKeysMatchExactlyWithNegativeZeroAsZero) {
  // The first lane is written with negative zeros, the second with a coordinate only 0.0000001
  // above 10.
  write_text(file(), "[[0, 0, 0, 0, 0, 50, 50, -0.0, 10.0, 5, -0], [0, 0, 0, 0, 0, 50, 50, 10.0000001, 0, 1, 1]]");
  const auto cache = SpeedSignCache::load_or_build(folder(), "eut2", std::nullopt);
  EXPECT_TRUE(cache->has_lane(LaneKey::of(0.0, 10.0, 5.0, 0.0)));
  // Built directly and not through LaneKey::of, so the key itself still holds negative zeros and
  // must be found even so.
  EXPECT_TRUE(cache->has_lane(LaneKey{{-0.0, 10.0, 5.0, -0.0}}));
  // A difference of 0.0000001 is a different lane: keys are compared exactly, with no tolerance.
  // Looking up an unknown lane gives an empty list.
  EXPECT_FALSE(cache->has_lane(LaneKey::of(10.0, 0, 1, 1)));
  EXPECT_TRUE(cache->has_lane(LaneKey::of(10.0000001, 0, 1, 1)));
  EXPECT_TRUE(cache->lane_signs(LaneKey::of(1, 2, 3, 4)).empty());
}

TEST_F(SignCacheFiles, CurrentFormMatchingTheInstallationIsUsedInAnyArchiveOrder) {
  // Only the order in the cache file changes, as the archives were installed before. The file
  // lists dlc_east, base_map, def; once loaded they read base_map, def, dlc_east.
  std::swap(archives_[0], archives_[2]);
  write_text(file(), form1());
  const auto cache = load();
  EXPECT_EQ(cache->sign_count(), 1u);
  ASSERT_TRUE(cache->archives().has_value());
  EXPECT_EQ(cache->archives()->front().name, "base_map.scs");  // sorted by name
  EXPECT_TRUE(cache->has_lane(kSignLane));
}

TEST_F(SignCacheFiles, ArchiveEntriesAlsoComeAsArraysAndLastRepeatedKeyCounts) {
  const auto& d = archives_[0];
  // The first entry is an array of name, size and time. The second gives size 99 and then the true
  // 3, plus a key nobody knows, so it matches only if the last size counts and the extra key is
  // ignored.
  const std::string list = fmt::format(
      R"([["def.scs", {}, {}], {{"name":"base_map.scs","size":99,"size":{},"mtime_ns":{},"extra":1}}, {}])",
      d.bytes.size(), d.seconds * 1'000'000'000 + d.nanos, archives_[1].bytes.size(),
      archives_[1].seconds * 1'000'000'000 + archives_[1].nanos, archives_[2].json());
  // "game" is repeated as well: if the first value counted, the file would be for another game and
  // be refused.
  write_text(file(), fmt::format(R"({{"game":"ats","game":"eut2","schema":1,"archives":{},"signs":[{}]}})", list, kSign));
  EXPECT_EQ(load()->sign_count(), 1u);
}

struct RefusedFile {
  const char* what;
  std::string text;
};

TEST_F(SignCacheFiles, EveryRefusalGivesTheEmptyCache) {
  // Most cases spoil one thing in an otherwise good file. A single bad sign refuses the whole
  // list, not just that sign, and null, which is fine as a car limit, is refused as element 0.
  const std::vector<RefusedFile> cases = {
      {"another game", form1("ats")},
      {"schema 2", form1("eut2", std::string("[") + kSign + "]", 2)},
      {"missing signs", fmt::format(R"({{"schema":1,"game":"eut2","archives":{}}})", archive_list(archives_))},
      {"archives not a list", R"({"schema":1,"game":"eut2","archives":{},"signs":[]})"},
      {"empty archive list", R"({"schema":1,"game":"eut2","archives":[],"signs":[)" + std::string(kSign) + "]}"},
      {"negative size", form1() .replace(form1().find("\"size\":1"), 8, "\"size\":-1")},
      {"ten elements", form1("eut2", "[[1, 0, -40, 0, 0, 60, 50, 0, 0, 0]]")},
      {"string element", form1("eut2", "[[1, 0, -40, \"0\", 0, 60, 50, 0, 0, 0, -100]]")},
      {"null in element 0", form1("eut2", "[[null, 0, -40, 0, 0, 60, 50, 0, 0, 0, -100]]")},
      {"one bad sign of two", std::string("[") + kSign + ", [1, 0, -40, 0, 0, 60, 50, 0, 0, 0, true]]"},
      {"text after the value", std::string("[") + kSign + "] x"},
      {"two values", std::string("[") + kSign + "] []"},
      {"a number", "42"},
      {"not JSON", "{"},
      {"byte-order mark", "\xEF\xBB\xBF[" + std::string(kSign) + "]"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A folder for each case, so a result remembered for one case's file is not given for the
    // next, even when size and time happen to agree.
    const fs::path sub = dir_ / ("case" + std::to_string(i));
    write_text(sub / "eut2-bound-signs.json", cases[i].text);
    EXPECT_TRUE(SpeedSignCache::load_or_build(sub, "eut2", root())->empty()) << cases[i].what;
  }
  // White space around the value is allowed.
  write_text(file(), " \t\r\n[" + std::string(kSign) + "]\n ");
  EXPECT_EQ(load()->sign_count(), 1u);
}

TEST_F(SignCacheFiles, TheInstalledArchivesMustMatchExactly) {
  struct Change {
    const char* what;
    std::function<void()> apply;
    bool still_valid;
  };
  // Each change touches one property: the new def.scs keeps its time and differs in size, while
  // base_map.scs keeps its bytes and differs in time. A folder with an archive's name counts as an
  // archive, so it too makes the list differ.
  const std::vector<Change> changes = {
      {"an upper-case DLC name is not an archive", [&] { install({"DLC_west.scs", "w"}); }, true},
      {"a folder named dlc_ that is no archive", [&] { fs::create_directories(root() / "dlc_.scs"); }, false},
      {"an added DLC", [&] { install({"dlc_west.scs", "w"}); }, false},
      {"a removed DLC", [&] { fs::remove(root() / "dlc_east.scs"); }, false},
      {"a changed size", [&] { install({"def.scs", "dd"}); }, false},
      {"a changed mtime", [&] { pin_mtime(root() / "base_map.scs", 1'700'000'001, 0); }, false},
      {"a missing def.scs", [&] { fs::remove(root() / "def.scs"); }, false},
  };
  testing::VirtualClock clock;
  use_speed_sign_clock(&clock);
  write_text(file(), form1());
  // Proves that the file is valid before anything changes, so the refusals below come from the
  // changes.
  ASSERT_EQ(load()->sign_count(), 1u);
  for (const Change& c : changes) {
    c.apply();
    clock.advance(std::chrono::seconds(5));  // a new time bucket: the verdict is computed again
    EXPECT_EQ(load()->sign_count(), c.still_valid ? 1u : 0u) << c.what;
    // Put the installation back.
    fs::remove_all(root());
    // Installing again also pins the old times, so the next case starts from a matching
    // installation.
    for (auto& a : archives_) install(a);
  }
  // An object with an archive list needs a game root to be checked against; without one it is
  // refused, unlike a bare list.
  EXPECT_TRUE(SpeedSignCache::load_or_build(folder(), "eut2", std::nullopt)->empty()) << "unknown game root";
  EXPECT_TRUE(SpeedSignCache::load_or_build(folder(), "eut2", dir_ / "nowhere")->empty()) << "no game folder";
}

TEST_F(SignCacheFiles, TheVerdictIsKeptForFiveSecondsOfTheSignClock) {
  testing::VirtualClock clock;
  use_speed_sign_clock(&clock);
  write_text(file(), form1());
  // The counter runs on across tests, so only the difference from here is meaningful.
  const auto before = archive_verdicts_computed();
  ASSERT_EQ(load()->sign_count(), 1u);
  // The installation no longer matches from this point, but the stored verdict still says that it
  // does.
  install({"dlc_west.scs", "w"});
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(load()->sign_count(), 1u);  // same bucket: the memo answers
  EXPECT_EQ(archive_verdicts_computed() - before, 1u);
  // 4 + 1 seconds complete the five, so the verdict is worked out a second time and now sees the
  // added archive.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(load()->empty());  // the added DLC is noticed
  EXPECT_EQ(archive_verdicts_computed() - before, 2u);
}

TEST_F(SignCacheFiles, AnUnchangedFileIsParsedOnceAndSharedNotCopied) {
  write_text(file(), std::string("[") + kSign + "]");
  // The memo goes by size and modification time, so the time is pinned to have it under the test's
  // control.
  pin_mtime(file(), 1'600'000'000, 5);
  const auto parses = cache_file_parses();
  const auto first = load();
  const auto second = load();
  EXPECT_EQ(cache_file_parses() - parses, 1u);
  // The same object, not an equal one: callers share the parsed cache.
  EXPECT_EQ(first.get(), second.get());

  // Rewritten with the same size and time: not read again.
  write_text(file(), std::string("[") + kSign + "]");
  // Size and time are put back to what the memo knows, so the rewrite goes unnoticed and the first
  // object is returned.
  pin_mtime(file(), 1'600'000'000, 5);
  EXPECT_EQ(load().get(), first.get());
  EXPECT_EQ(cache_file_parses() - parses, 1u);

  // A new modification time: parsed again.
  write_text(file(), "[]");
  // One nanosecond later, and the text is shorter too, so the memo no longer fits.
  pin_mtime(file(), 1'600'000'000, 6);
  EXPECT_TRUE(load()->empty());
  EXPECT_EQ(cache_file_parses() - parses, 2u);
  // A broken file is memoised like a good one.
  write_text(file(), "[1]");
  pin_mtime(file(), 1'600'000'001, 0);
  EXPECT_TRUE(load()->empty());
  EXPECT_TRUE(load()->empty());
  // Two loads of the broken file add one parse, taking the count from 2 to 3. Without the memo a
  // bad file would be parsed on every load.
  EXPECT_EQ(cache_file_parses() - parses, 3u);
}

TEST_F(SignCacheFiles, AMissingFileIsLookedForAgainNextTime) {
  // That the file is absent must not be remembered, or a cache file written later would not be
  // picked up.
  EXPECT_TRUE(load()->empty());
  write_text(file(), std::string("[") + kSign + "]");
  EXPECT_EQ(load()->sign_count(), 1u);
}

TEST_F(SignCacheFiles, AFileModifiedBefore1970GivesNoSigns) {
  write_text(file(), std::string("[") + kSign + "]");
  pin_mtime(file(), -10, 0);
  const auto parses = cache_file_parses();
  EXPECT_TRUE(load()->empty());
  // The file is turned down by its time alone: its text is good, yet it is not even parsed.
  EXPECT_EQ(cache_file_parses(), parses);
}

std::string nested_extra(int containers) {
  // Arrays inside each other, as deep as the number given: 2 gives "[[]]".
  return std::string(static_cast<std::size_t>(containers), '[') + std::string(static_cast<std::size_t>(containers), ']');
}

TEST_F(SignCacheFiles, NestingOf128OrDeeperGivesTheEmptyCacheMemoised) {
  // The top-level object is one level: 127 levels in all still load.
  const std::string ok = form1();
  // Cuts off the closing brace, adds one more key and closes the object again. The object is 1
  // level and the arrays 126, which makes 127. The unknown key does no harm by itself.
  write_text(file(), ok.substr(0, ok.size() - 1) + R"(,"extra":)" + nested_extra(126) + "}");
  EXPECT_EQ(load()->sign_count(), 1u);

  const auto sub = dir_ / "deep";
  // One array more makes 1 + 127 = 128 levels, the first depth that is refused.
  write_text(sub / "eut2-bound-signs.json", ok.substr(0, ok.size() - 1) + R"(,"extra":)" + nested_extra(127) + "}");
  const auto parses = cache_file_parses();
  EXPECT_TRUE(SpeedSignCache::load_or_build(sub, "eut2", root())->empty());
  EXPECT_TRUE(SpeedSignCache::load_or_build(sub, "eut2", root())->empty());
  // Two loads, one parse: refusal for depth is remembered like any other result.
  EXPECT_EQ(cache_file_parses() - parses, 1u);

  const auto deeper = dir_ / "deeper";
  // Far past the limit and without an object around it, to show that great depth ends in the empty
  // cache and not in a stack overflow.
  write_text(deeper / "eut2-bound-signs.json", nested_extra(20000));
  EXPECT_TRUE(SpeedSignCache::load_or_build(deeper, "eut2", root())->empty());
}

TEST(SignCacheFolder, IsAppDataTarvossaOrTheWorkingFolders) {
  testing::ScopedEnv env;
  env.set("APPDATA", "/some/where");
  EXPECT_EQ(speed_sign_cache_folder(), fs::path("/some/where") / "tarvossa");
  env.unset("APPDATA");
  // Without APPDATA the folder is relative to the working folder.
  EXPECT_EQ(speed_sign_cache_folder(), fs::path(".") / "tarvossa");
}

TEST(SignGameRoot, IsTheThirdParentOfTheImage) {
  // From the image the parents are win_x64, then bin, then the game folder.
  EXPECT_EQ(game_root_of_image("/games/ets2/bin/win_x64/eurotrucks2.exe"), fs::path("/games/ets2"));
  EXPECT_EQ(game_root_of_image("/bin/win_x64/eurotrucks2.exe"), fs::path("/"));
  // Here the second parent is already "/", so there is no third. The parent_path of "/" is "/"
  // again, so merely taking it three times would wrongly give "/".
  EXPECT_EQ(game_root_of_image("/win_x64/eurotrucks2.exe"), std::nullopt);
  EXPECT_EQ(game_root_of_image(""), std::nullopt);
}

}  // namespace
}  // namespace drovara::world::speed_signs
