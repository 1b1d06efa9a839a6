/*
 * Renders the rig state as JSON and puts it on disk for readers outside the plug-in. A write goes
 * to a temporary file that then replaces the real one, and only a completed move clears the
 * pending flag and records the configuration number. That number is what gets announced in the
 * staging block, so a failed write leaves the previous announcement standing. Failed attempts stay
 * pending and are repeated at intervals. The functions working on the state take no lock
 * themselves and rely on the caller holding it.
 */
#include "plugin/rig_metadata.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/replace_file.hpp"
#include "platform/utf8_path.hpp"
#include "plugin/tick_source.hpp"
#include "util/json.hpp"

namespace drovara::plugin::rig_metadata {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> non_empty_env(std::string_view name) {
  // An empty variable counts as unset, so callers fall through to their next choice.
  auto v = platform::env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// An f32 widened to double, in the shortest fixed-point form that reads back as that double,
// always with a fractional part; a negative zero is written as 0.0.
void append_component(std::string& out, float value) {
  const double d = static_cast<double>(value);
  // Negative zero compares equal to zero and is caught here; to_chars would write it as "-0".
  if (d == 0.0) {
    out += "0.0";
    return;
  }
  // The longest text comes from the tiniest negative floats: sign, "0.", 44 zeros and up to 17
  // digits, which is exactly 64.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // 3.0 comes out of to_chars as "3" and becomes "3.0", while 2.5 is left alone.
  if (text.find('.') == std::string_view::npos) out += ".0";
}

void append_vector(std::string& out, const RigVector& v) {
  out += '[';
  append_component(out, v.x);
  out += ',';
  append_component(out, v.y);
  out += ',';
  append_component(out, v.z);
  out += ']';
}

void append_unit(std::string& out, const RigUnitSlot& slot, std::size_t index) {
  // One unusable attribute makes the whole unit read as absent, with an empty model id, no wheels
  // and no hook.
  const bool present = slot.present && !slot.invalid;
  const bool counted = present && slot.wheel_count_reported;
  bool wheels_known = counted && slot.wheel_count >= 1;
  // Wheel positions are all or nothing: with a count of 4 and wheel 2 missing, the count is still
  // written as 4 but the positions are null.
  for (std::size_t w = 0; wheels_known && w < slot.wheel_count; ++w) wheels_known = slot.wheels[w].valid;

  out += "{\"hook_position\":";
  if (present && slot.hook.valid) {
    append_vector(out, slot.hook);
  } else {
    out += "null";
  }
  out += ",\"index\":" + std::to_string(index);
  // Goes through the JSON library so that quotes and control characters in the id are escaped.
  out += ",\"model_id\":" + util::dump_compact(util::Json(present ? slot.model_id : std::string()));
  out += ",\"present\":";
  out += present ? "true" : "false";
  out += ",\"wheel_count\":" + std::to_string(counted ? slot.wheel_count : 0u);
  out += ",\"wheel_positions\":";
  if (wheels_known) {
    out += '[';
    for (std::size_t w = 0; w < slot.wheel_count; ++w) {
      if (w != 0) out += ',';
      append_vector(out, slot.wheels[w]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
}

std::string game_id_text(const RigState& rig) {
  const auto end = std::find(rig.game_id.begin(), rig.game_id.end(), '\0');
  return std::string(rig.game_id.begin(), end);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::optional<fs::path> rig_metadata_path(std::string_view game_id) {
  // Checked first, so an explicit path wins even over a private section or an id refused below.
  if (auto explicit_path = non_empty_env("TARVOSSA_RIG_METADATA")) return platform::utf8_path(*explicit_path);
  if (non_empty_env("TARVOSSA_SHM")) return std::nullopt;
  // The id reaches a file name: only the ids the game check lets through may do so.
  if (game_id != "eut2" && game_id != "ats") return std::nullopt;
  fs::path base;
  if (auto appdata = non_empty_env("APPDATA")) {
    base = platform::utf8_path(*appdata);
  } else if (auto profile = non_empty_env("USERPROFILE")) {
    base = platform::utf8_path(*profile) / "AppData" / "Roaming";
  } else {
    return std::nullopt;
  }
  return base / "tarvossa" / ("rig-" + std::string(game_id) + ".json");
}

std::string rig_metadata_document(const RigState& rig) {
  std::string out;
  out.reserve(4096);
  out += "{\"config_seq\":" + std::to_string(rig.config_seq);
  out += ",\"game_id\":" + util::dump_compact(util::Json(game_id_text(rig)));
  out += ",\"game_process_id\":" + std::to_string(rig.game_process_id);
  out += ",\"schema\":1";
  out += ",\"session_id\":" + std::to_string(rig.session_id);
  out += ",\"units\":[";
  for (std::size_t i = 0; i < rig.slots.size(); ++i) {
    if (i != 0) out += ',';
    append_unit(out, rig.slots[i], i);
  }
  out += "]}\n";
  return out;
}

bool write_rig_metadata(PluginState& st) {
  RigState& rig = st.rig;
  if (!rig.write_pending) return false;
  const auto path = rig_metadata_path(game_id_text(rig));
  if (!path) {
    rig.write_pending = false;  // dropped until the next rig configuration
    return false;
  }
  const std::string document = rig_metadata_document(rig);
  // Stamped before the file work, so a failed attempt also starts the retry interval.
  rig.last_attempt_ms = tick_ms();

  std::error_code ec;
  if (const fs::path parent = path->parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return false;
  }
  fs::path temp = *path;
  // With process id 4321, rig-ats.json is prepared as rig-ats.json.4321.tmp: the id keeps two game
  // processes off each other's temporary file, and staying in the same directory lets the move be
  // a plain rename.
  temp += "." + std::to_string(st.own_pid) + ".tmp";
  if (!platform::write_file_flushed(temp, document)) {
    remove_quietly(temp);
    return false;
  }
  if (platform::replace_file(temp, *path)) {  // an error: the move did not happen
    remove_quietly(temp);
    return false;
  }
  // Reached only after the move; the early returns for failed file work leave the flag set for a
  // retry.
  rig.write_pending = false;
  rig.written_seq = rig.config_seq;
  return true;
}

void announce_rig_metadata(PluginState& st) {
  st.put<std::uint32_t>(shm::off::rig_metadata_seq, st.rig.written_seq);
  // Schema 0 tells readers that no file has been written yet.
  st.put<std::uint32_t>(shm::off::rig_metadata_schema, st.rig.written_seq != 0 ? 1u : 0u);
}

void retry_rig_metadata(PluginState& st) {
  if (!st.rig.write_pending) return;
  // After an attempt at tick 1000, a call at 1249 returns here and one at 1250 tries again.
  if (tick_ms() - st.rig.last_attempt_ms < kRetryIntervalMs) return;
  if (write_rig_metadata(st)) announce_rig_metadata(st);
}

}  // namespace drovara::plugin::rig_metadata
