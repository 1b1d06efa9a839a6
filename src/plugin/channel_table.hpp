#pragma once
// The telemetry channels the plug-in registers, in registration order, and where each one lands
// in the telemetry block. A row's number is the context its callback gets back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "plugin/plugin_state.hpp"
#include "plugin/sdk/game_sdk.h"
#include "shm/layout.hpp"

namespace drovara::plugin {

// `channel_count` announces this many rows, whether or not the game accepts them all.
inline constexpr std::uint32_t kChannelCount = 64;

// How a row's value is stored.
enum class ChannelKind {
  Placement,  // dplacement: position as three f64, orientation as three f32 (game units)
  Vector,     // fvector: three f32
  Float,      // float, or double narrowed to f32: one f32
  Signed,     // s32: one i32
  Unsigned,   // u32: one u32
  Flag,       // bool: one bit of `truck_flags`, with its presence in `channel_flags`
};

inline constexpr std::size_t kMaxChannelFields = 6;

struct ChannelSpec {
  const char* name;
  scs_value_type_t type;
  ChannelKind kind;
  // The layout fields the row fills, or for a flag row its short name (one entry).
  std::array<std::string_view, kMaxChannelFields> fields{};
  std::size_t field_count = 0;
  bool required = false;  // a refused required channel fails the telemetry init
  // Resolved from `fields` when the table is built: the fields' offsets, or the flag's bit.
  std::array<std::uint16_t, kMaxChannelFields> offsets{};
  unsigned flag_bit = 0;
};

std::span<const ChannelSpec> channel_table();

// Presence bit of the layout field at `offset`: bit (offset / 4) of the 256-bit map. A field
// wider than 4 bytes has the one bit of its first 4 bytes.
inline void set_field_present(Bits256& present, std::size_t offset, bool on) {
  set_bit(present, offset / 4, on);
}

// The one callback of every channel row. Writes the staging block only; no publish.
void SCS_CALL on_channel_value(scs_string_t name, scs_u32_t index, const scs_value_t* value, scs_context_t context);

// Stores one delivery of row `row` into `st` (the callback's body, with the state locked). A null
// value or one of another type clears the row's fields and their presence bits.
void store_channel_value(PluginState& st, const ChannelSpec& row, const scs_value_t* value);

}  // namespace drovara::plugin
