#pragma once
// The plug-in's input device: its 258 inputs, named after the game's own controls, and the
// callbacks through which the controller's control block is replayed into the game.

#include <span>

#include "plugin/sdk/game_sdk.h"

namespace drovara::plugin {

// The four axes (steering, aforward, abackward, clutch) and the 254 buttons, in input-index
// order. Built once per process on first use, in static storage, never freed.
std::span<const scs_input_device_input_t> input_descriptors();

void SCS_CALL on_input_active(scs_u8_t active, scs_context_t context);
scs_result_t SCS_CALL on_input_event(scs_input_event_t* event, scs_u32_t flags, scs_context_t context);

}  // namespace drovara::plugin
