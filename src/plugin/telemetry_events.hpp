#pragma once
// The SDK event callbacks of the telemetry side.

#include "plugin/sdk/game_sdk.h"

namespace drovara::plugin {

// Frame start: counts the frame and keeps its three time stamps. No publish.
void SCS_CALL on_frame_start(scs_event_t event, const void* info, scs_context_t context);
// Frame end: publishes the block the frame's channel values filled.
void SCS_CALL on_frame_end(scs_event_t event, const void* info, scs_context_t context);
void SCS_CALL on_paused(scs_event_t event, const void* info, scs_context_t context);
void SCS_CALL on_started(scs_event_t event, const void* info, scs_context_t context);
void SCS_CALL on_configuration(scs_event_t event, const void* info, scs_context_t context);
void SCS_CALL on_gameplay_event(scs_event_t event, const void* info, scs_context_t context);

}  // namespace drovara::plugin
