#pragma once
// The two SDK sides behind the exported entry points. These may throw (allocation); the entry
// points catch everything.

#include <cstdint>
#include <string_view>
#include <vector>

#include "plugin/channel_table.hpp"
#include "plugin/plugin_state.hpp"
#include "plugin/sdk/game_sdk.h"

namespace drovara::plugin {

scs_result_t telemetry_init(scs_u32_t version, const scs_telemetry_init_params_t* params);
void telemetry_shutdown();
scs_result_t input_init(scs_u32_t version, const scs_input_init_params_t* params);
void input_shutdown();

// The game check of both inits: `eut2` or `ats` with a game version of major 1. Logs the refusal.
bool supported_game(const scs_sdk_init_params_common_t& common);

// Undoes the registrations of a failed telemetry init and resets the telemetry side.
void unregister_all(const std::vector<scs_event_t>& events, const std::vector<const ChannelSpec*>& channels);

// Zeroes staging bytes 16..1111 except what the other side and the section identity own:
// input_attached, game_id, game_process_id, session_id, sdk_input_version and the input
// capability bits (and sdk_game_version when `keep_game_version`).
void reset_staging_for_telemetry(PluginState& st, bool keep_game_version);

}  // namespace drovara::plugin
