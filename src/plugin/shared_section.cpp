#include "plugin/shared_section.hpp"

#include <bit>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/shared_section.hpp"
#include "plugin/plugin_log.hpp"
#include "plugin/tick_source.hpp"

namespace drovara::plugin {
namespace {

std::string_view stored_id(const std::array<char, 16>& id) {
  return std::string_view(id.data(), ::strnlen(id.data(), 15));
}

// Another game process still owns the section: its header is ours, it says one of its sides is
// up, and that process still holds the section. A process that merely got the owner's id after
// the owner died holds nothing, so a leftover of a crashed game is taken over.
bool owned_by_live_game(const platform::SharedSection& section, std::uint32_t own_pid, std::uint32_t& owner) {
  const std::uint8_t* s = section.data();
  owner = shm::load<std::uint32_t>(s, shm::off::game_process_id);
  if (owner == 0 || owner == own_pid) return false;
  if (shm::load<std::uint32_t>(s, shm::off::total_size) != shm::kLayoutSize ||
      shm::load<std::uint32_t>(s, shm::off::layout_version) != shm::kLayoutVersion ||
      shm::load<std::uint32_t>(s, shm::off::magic) != shm::kMagic)
    return false;
  if (s[shm::off::telemetry_active] == 0 && s[shm::off::input_attached] == 0) return false;
  return section.held_by(owner);
}

}  // namespace

std::string section_name_for(std::string_view game_id) {
  if (auto name = platform::env_var("TARVOSSA_SHM"); name && !name->empty()) return *name;
  if (game_id == "eut2") return "Local\\Tarvossa.eut2";
  if (game_id == "ats") return "Local\\Tarvossa.ats";
  return "Local\\Tarvossa";
}

std::uint64_t session_id_from(std::uint64_t tick_ms, std::uint64_t counter, std::uint32_t pid) {
  const std::uint64_t id = std::rotl(tick_ms, 17) ^ counter ^ (static_cast<std::uint64_t>(pid) << 32);
  return id == 0 ? 1 : id;
}

bool open_shared_section(PluginState& st, std::string_view game_id) {
  const std::string_view id = game_id.substr(0, 15);
  if (st.section) {
    if (stored_id(st.game_id) == id) return true;
    logf(st.log, SCS_LOG_ERROR, "game_id mismatch between init calls ('{}' vs '{}')", stored_id(st.game_id), game_id);
    return false;
  }

  platform::OsError error;
  auto section = platform::SharedSection::open(section_name_for(game_id), shm::kSectionSize, error);
  if (!section) {
    logf(st.log, SCS_LOG_ERROR, "{}", platform::section_open_failure_line(error));
    return false;
  }
  std::uint8_t* s = section->data();
  const std::uint32_t own_pid = platform::current_process_id();
  std::uint32_t baseline_heartbeat = 0;
  if (section->existed()) {
    std::uint32_t owner = 0;
    if (owned_by_live_game(*section, own_pid, owner)) {
      logf(st.log, SCS_LOG_ERROR, "shared memory already owned by live PID {}", owner);
      return false;  // `section` closes without having written anything
    }
    baseline_heartbeat = shm::load<std::uint32_t>(s, shm::off::control_heartbeat);
    std::memset(s, 0, shm::kTelemetryEnd);  // the control block stays the controller's
  } else {
    std::memset(s, 0, shm::kSectionSize);
  }

  st.session_id = session_id_from(tick_ms(), platform::high_resolution_counter(), own_pid);
  st.own_pid = own_pid;
  st.game_id = {};
  std::memcpy(st.game_id.data(), id.data(), id.size());
  st.section = std::move(section);

  std::memset(st.staging.data() + shm::kTelemetryBegin, 0, shm::kLayoutSize - shm::kTelemetryBegin);
  shm::write_header(st.staging.data());
  std::memcpy(st.staging.data() + shm::off::game_id, st.game_id.data(), shm::width::game_id);
  st.put<std::uint32_t>(shm::off::game_process_id, own_pid);
  st.put<std::uint64_t>(shm::off::session_id, st.session_id);

  st.gate.reset(baseline_heartbeat);
  st.input.sent_buttons = {};
  st.input.queue.clear();

  shm::write_header(s);  // telemetry_seq 0, then a full fence
  publish_block(st);
  return true;
}

void publish_block(PluginState& st) {
  if (!st.section) return;
  shm::publish_telemetry(st.section->data(), st.staging.data());
}

void release_section(PluginState& st) {
  if (st.input_initialised || st.telemetry_initialised || !st.section) return;
  st.session_id = 0;
  st.game_id = {};
  st.own_pid = 0;
  st.gate.reset(0);
  st.input.sent_buttons = {};
  st.input.queue.clear();
  // Nothing is written and nothing removed: the section keeps the last published block for those
  // who still map it, and a later opener judges it by its header and its owner.
  st.section->close();
  st.section.reset();
}

}  // namespace drovara::plugin
