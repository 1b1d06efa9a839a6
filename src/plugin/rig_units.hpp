#pragma once
// The rig unit slots: what the configuration events told about the truck (slot 0) and each
// trailer (slots 1 to 10, in coupling order) that the collision guard needs: the model identity,
// the wheel positions and the hook position, each kept only when it is usable.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/sdk/game_sdk.h"

namespace drovara::plugin {

inline constexpr std::size_t kRigSlotCount = 11;
inline constexpr std::size_t kMaxRigWheels = 16;
inline constexpr std::size_t kMaxModelIdBytes = 63;
// Positions at or beyond this distance (metres) from the unit's origin are not believed.
inline constexpr float kRigCoordinateLimit = 1000.0f;

struct RigVector {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  bool valid = false;
};

struct RigUnitSlot {
  std::string model_id;  // at most 63 bytes, never ending inside a character
  std::uint32_t wheel_count = 0;
  bool wheel_count_reported = false;
  std::array<RigVector, kMaxRigWheels> wheels{};
  RigVector hook;
  bool present = false;  // the last configuration for the slot carried attributes
  bool invalid = false;  // one of them was unusable

  void clear() { *this = RigUnitSlot{}; }
};

// The slot a configuration id describes: `truck` 0, `trailer` 1, `trailer.<n>` for a decimal n
// of at most 9 (leading zeros allowed) n + 1; nothing for every other id.
std::optional<std::size_t> rig_slot_for(std::string_view configuration_id);

// Replaces the slot with what one configuration event's attribute list (ended by a null name)
// says; `attributes` may be null (no attributes).
void update_rig_slot(RigUnitSlot& slot, const scs_named_value_t* attributes);

}  // namespace drovara::plugin
