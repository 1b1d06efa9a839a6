#pragma once
// GameBuild: one released build of a game, named by its main module's PE time stamp and image
// size, with the relative addresses (offsets from the module's base) of the game globals and
// class tables the readers use. Every read sequence starts with verify_game_build, so an updated
// game fails cleanly instead of being read at wrong addresses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/memory_error.hpp"
#include "native/native_read.hpp"

namespace drovara::native {

inline constexpr std::size_t kRelativeAddressCount = 18;

// The roles of the relative addresses. "Class": an object is of that class when its first 8
// bytes equal the module base plus the offset. 0 means the item does not exist in the build.
namespace build_index {
inline constexpr std::size_t kMapNavigation = 0;      // global: map and navigation object
inline constexpr std::size_t kTrafficRegistry = 1;    // global: the traffic registry
inline constexpr std::size_t kJunctionLaneClass = 2;
inline constexpr std::size_t kRoadLaneClass = 3;
inline constexpr std::size_t kVehicleProxyClass = 4;
inline constexpr std::size_t kTrafficLightHolderClass = 5;
inline constexpr std::size_t kTrafficLightSixCodeA = 6;
inline constexpr std::size_t kTrafficVehicleClass = 7;
inline constexpr std::size_t kVehicleMotionClass = 8;
inline constexpr std::size_t kUnread9 = 9;            // carried, read by nothing
inline constexpr std::size_t kTrafficLightSixCodeB = 10;
inline constexpr std::size_t kTrafficLightRedGreen = 11;
inline constexpr std::size_t kTrailerProxyClass = 12;
inline constexpr std::size_t kParkedVehicleClass = 13;
inline constexpr std::size_t kParkedTrailerClass = 14;
inline constexpr std::size_t kTrafficLightSixCodeC = 15;
inline constexpr std::size_t kTrafficLightSixCodeD = 16;
inline constexpr std::size_t kGMeterGlobal = 17;      // global: the way to the passenger G-meter
}  // namespace build_index

// A site of game code whose bytes pin the build for the physics readers.
struct CodeSite {
  std::uint64_t relative_address = 0;
  std::uint64_t length = 0;  // bytes
};
inline constexpr std::array<CodeSite, 14> kSceneGetterSites{{{0x1B1D230, 5}, {0x14E890, 4}, {0x44D8C0, 5},
                                                              {0x1AD3130, 4}, {0x1227A0, 5}, {0x1B23740, 7},
                                                              {0x1B18E10, 8}, {0x1B036A1, 3}, {0x1B036FF, 4},
                                                              {0x1B23F20, 4}, {0x1B23F70, 3}, {0x1B20EE0, 4},
                                                              {0x12C1C4B, 7}, {0x1318F03, 7}}};
inline constexpr std::array<CodeSite, 9> kOwnRigGetterSites{{{0x12F9A30, 9}, {0x12BF660, 10}, {0x84F01C, 4},
                                                              {0x84EF67, 7}, {0x633AEE, 7}, {0x974860, 7},
                                                              {0x96D947, 7}, {0x6330F4, 7}, {0x76FBBF, 7}}};
inline constexpr CodeSite kCodeWindow{0x1664C40, 161};

// What the physics readers compare the game's code with: the expected bytes at each getter site
// (hex, two digits a byte, in site order) and the SHA-256 of the code window (64 lower-case hex
// digits). They belong to one build and come as data with it; empty until supplied, and then
// every comparison fails.
struct PhysicsBuildData {
  std::vector<std::string> scene_getter_codes;
  std::vector<std::string> own_rig_getter_codes;
  std::string code_window_sha256;
  bool empty() const { return scene_getter_codes.empty() && own_rig_getter_codes.empty() && code_window_sha256.empty(); }
  friend bool operator==(const PhysicsBuildData&, const PhysicsBuildData&) = default;
};

struct GameBuild {
  std::string game;  // "eut2" or "ats"
  std::uint32_t time_stamp = 0;
  std::uint32_t image_size = 0;
  std::array<std::uint64_t, kRelativeAddressCount> relative_addresses{};
  PhysicsBuildData physics;

  BuildStamp stamp() const { return {time_stamp, image_size}; }
};

// The builds a caller accepts, one per game.
class GameBuilds {
 public:
  GameBuilds() = default;
  explicit GameBuilds(std::vector<GameBuild> builds) : builds_(std::move(builds)) {}
  // The record of exactly this game id; null for any other.
  const GameBuild* find(std::string_view game_id) const;
  GameBuild* find(std::string_view game_id);
  const std::vector<GameBuild>& all() const { return builds_; }

 private:
  std::vector<GameBuild> builds_;
};

// The two supported builds as compiled in, without their physics data.
const GameBuild& compiled_ats_build();
const GameBuild& compiled_eut2_build();
GameBuilds compiled_game_builds();

// The compiled builds with the physics data of game-builds.json (the file DROVARA_GAME_BUILDS
// names, else the one in the configuration folder), read once on first use; see
// attach_build_data.
const GameBuilds& installed_game_builds();
std::filesystem::path game_builds_path();

// The compiled builds with the data of `file` attached to the record of the same game, time
// stamp and image size. A missing or malformed file, or data of another build, is logged and
// leaves that record's data empty: the physics checks then fail, never pass.
GameBuilds attach_build_data(GameBuilds builds, const std::filesystem::path& file);

// The build a main module's header names: TimeDateStamp and SizeOfImage from the first bytes of
// the module (e_lfanew at 60, then the "PE\0\0" signature). InvalidPeHeader names `module_base`.
MemoryResult<BuildStamp> read_pe_stamp(std::span<const std::uint8_t> header, std::uint64_t module_base);

struct VerifiedBuild {
  std::uint64_t module_base = 0;
  const GameBuild* build = nullptr;  // never null; points into the GameBuilds passed in
};

// Finds the main module's base and checks its PE header against the game's record. The id must
// be exactly "eut2" or "ats" (and in `builds`); nothing is read before that check. Nothing is
// cached: each call reads the header again.
MemoryResult<VerifiedBuild> verify_game_build(const NativeRead& reader, std::string_view game_id,
                                              const GameBuilds& builds);

// verify_game_build that also reads the words of the globals at `global_indices` (relative
// addresses of the game's record) in the same copy of the game's memory, after the header:
// words[i] is what read_address(module base + that address) answers (an overflowing address is
// ArithmeticOverflow). The words are filled only when the check passed; a read sequence that needs
// those globals first thus costs one copy fewer per global.
MemoryResult<VerifiedBuild> verify_game_build(const NativeRead& reader, std::string_view game_id,
                                              const GameBuilds& builds, std::span<const std::size_t> global_indices,
                                              std::span<MemoryResult<std::uint64_t>> words);

}  // namespace drovara::native
