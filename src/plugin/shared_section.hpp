#pragma once
// The plug-in's side of the shared section: opening or taking it over, the odd/even publishing
// of the staging block, and its release. All of it runs with the state locked.

#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/plugin_state.hpp"

namespace drovara::plugin {

// The section name for a game id; `TARVOSSA_SHM`, when set and not empty, replaces it.
std::string section_name_for(std::string_view game_id);

// The session id of one opening: rotl64(tick, 17) ^ counter ^ (pid << 32), never 0.
std::uint64_t session_id_from(std::uint64_t tick_ms, std::uint64_t counter, std::uint32_t pid);

// True when the section is mapped for this game id (already, or by this call). Logs why not.
bool open_shared_section(PluginState& st, std::string_view game_id);

// Copies the staging block into the section under the telemetry sequence counter; nothing when
// no section is mapped.
void publish_block(PluginState& st);

// Unmaps and closes the section once neither side is initialised.
void release_section(PluginState& st);

}  // namespace drovara::plugin
