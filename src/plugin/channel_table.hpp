#pragma once
// The telemetry channels the plug-in registers, in registration order. A row's number is the
// context its callback gets back.

#include <cstdint>
#include <span>

#include "plugin/sdk/game_sdk.h"

namespace drovara::plugin {

// `channel_count` announces this many rows, whether or not the game accepts them all.
inline constexpr std::uint32_t kChannelCount = 64;

struct ChannelSpec {
  const char* name;
  scs_value_type_t type;
  bool required;  // a refused required channel fails the telemetry init
};

std::span<const ChannelSpec> channel_table();

// The one callback of every channel row.
void SCS_CALL on_channel_value(scs_string_t name, scs_u32_t index, const scs_value_t* value, scs_context_t context);

}  // namespace drovara::plugin
