#pragma once
// The rig metadata file the plug-in writes (rig-<game>.json): the truck and up to ten trailers
// with their model identity, hitch point and wheel positions. The reader checks every field and
// that the file belongs to the game session and rig configuration of the current telemetry frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::shm::rig {

inline constexpr std::size_t kRigFileBudget = 65536;
// The file is four levels deep at most (units, their wheels, a position).
inline constexpr std::size_t kRigFileDepth = 16;
inline constexpr std::size_t kMaxUnits = 11;

// x, y, z in metres in the unit's own frame; z grows toward the rear.
using Point = std::array<double, 3>;

struct RigUnit {
  std::uint32_t index = 0;  // 0 = the truck, 1..10 = trailers
  bool present = false;
  std::string model_id;
  std::optional<Point> hook_position;
  std::uint32_t wheel_count = 0;
  std::vector<Point> wheel_positions;
};

struct RigMetadata {
  std::string game_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t config_seq = 0;
  std::vector<RigUnit> units;  // sorted by index; units[0] is the present truck
};

using RigResult = util::Result<RigMetadata>;

// The file's path for a frame's game id. Only the two real game ids form a path: the id comes
// from shared memory, which any local process can write, so nothing else may reach a file name.
util::Result<std::filesystem::path> rig_metadata_path(const std::string& game_id);

// Reads and validates the file (the given path unchanged, or rig_metadata_path of the frame's
// game id) against the frame. Nothing is logged; every failure is one English text.
RigResult load_rig_metadata(const TelemetrySnapshot& frame,
                            const std::optional<std::filesystem::path>& path = std::nullopt);

// The truck's wheelbase in metres from the read's result, 4.0 when it cannot be told.
double truck_wheelbase(const RigResult& result);

// The first trailer's length from its kingpin (hook) back to the centre of its axle group in
// metres, which sets how far it cuts in on a bend; none without a present trailer whose hook and
// wheels give a length from 2 to 20 m.
std::optional<double> trailer_axle_distance(const RigResult& result);

// Supporting checks, shared with the plug-in's tests.
util::Result<std::uint64_t> integer_in_range(const util::Json& value, std::uint64_t lowest, std::uint64_t highest,
                                             const std::string& error_text);
util::Result<Point> parse_vector3(const util::Json& value);
void sort_units(std::vector<RigUnit>& units);

}  // namespace drovara::shm::rig
