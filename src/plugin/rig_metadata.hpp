#pragma once
// The rig metadata file rig-<game>.json: the rig unit slots as the controller's collision guard
// reads them, stamped with the game process and section session they belong to. Written
// through a flushed temporary file and one replacing move, so readers see the old or the new
// document, never a part of one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/plugin_state.hpp"

namespace drovara::plugin::rig_metadata {

inline constexpr std::uint64_t kRetryIntervalMs = 250;

// Where the file goes: `TARVOSSA_RIG_METADATA` when set and not empty, unchanged; none while
// `TARVOSSA_SHM` names a private section; else <APPDATA or USERPROFILE\AppData\Roaming>/tarvossa/
// rig-<game>.json. Only the two game ids the plug-in accepts form a file name.
std::optional<std::filesystem::path> rig_metadata_path(std::string_view game_id);

// The document for the rig state (compact JSON with its keys in order, a final line feed).
std::string rig_metadata_document(const RigState& rig);

// One write attempt when one is pending, with the state locked. True when the file was written
// and moved into place; the rig state then records the configuration written.
bool write_rig_metadata(PluginState& st);

// Frame end's chance for a pending write: at most one attempt per kRetryIntervalMs. Announces a
// successful write in the staging block.
void retry_rig_metadata(PluginState& st);

// Copies the written configuration's number into the staging block (`rig_metadata_seq`, and
// `rig_metadata_schema` 1 once anything was written).
void announce_rig_metadata(PluginState& st);

}  // namespace drovara::plugin::rig_metadata
