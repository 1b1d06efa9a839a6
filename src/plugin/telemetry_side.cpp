/*
 * Brings the telemetry half of the plug-in up and down around a shared PluginState. Init checks
 * the game, opens the section, fills the staging block under the state lock, then registers events
 * and channels with the lock released and publishes at the end. A failed registration and a normal
 * shutdown meet in the same reset, which clears the telemetry fields, keeps those the input side
 * relies on, and releases the section only when the input side is down too.
 */
#include <array>
#include <cstring>

#include "plugin/plugin_log.hpp"
#include "plugin/shared_section.hpp"
#include "plugin/sides.hpp"
#include "plugin/telemetry_events.hpp"

namespace drovara::plugin {
namespace {


struct EventRow {
  scs_event_t id;
  // Used only in the log line of a failed registration.
  const char* name;
  scs_telemetry_event_callback_t callback;
};

// Registered in this order, and a refusal of any row fails the whole init. The gameplay event is
// registered separately because its refusal is tolerated.
constexpr std::array<EventRow, 5> kEvents = {{
    {SCS_TELEMETRY_EVENT_FRAME_START, "frame_start", on_frame_start},
    {SCS_TELEMETRY_EVENT_FRAME_END, "frame_end", on_frame_end},
    {SCS_TELEMETRY_EVENT_PAUSED, "paused", on_paused},
    {SCS_TELEMETRY_EVENT_STARTED, "started", on_started},
    {SCS_TELEMETRY_EVENT_CONFIGURATION, "configuration", on_configuration},
}};

// Steps 2 to 4 of the telemetry shutdown, with the state locked. `publish` false releases
// without a final publish.
void reset_telemetry_side(PluginState& st, bool publish) {
  // Cleared first because release_section returns without doing anything while either side is
  // still marked as initialised.
  st.telemetry_initialised = false;
  st.unregister_from_event = nullptr;
  st.unregister_from_channel = nullptr;
  st.rig.clear();
  reset_staging_for_telemetry(st, true);
  // Must come before the release below: once the section is closed, publish_block has nothing to
  // write to and readers would keep the old block.
  if (publish) publish_block(st);
  // With the input side still up, the log callback and the mapping stay, since both sides share
  // them.
  if (!st.input_initialised) {
    st.log = nullptr;
    release_section(st);
  }
}

}  // namespace

bool supported_game(const scs_sdk_init_params_common_t& common) {
  const std::string id = sdk_text(common.game_id);
  // Both conditions must hold. The major number sits in the upper 16 bits, so 0x00010012 passes
  // and 0x00020000 is refused.
  if ((id == "eut2" || id == "ats") && SCS_VERSION_MAJOR(common.game_version) == 1) return true;
  // Logs through the caller's callback, as the state may hold none yet at this point.
  logf(common.log, SCS_LOG_ERROR, "unsupported game_id '{}' or version {:#x}", id, common.game_version);
  return false;
}

// Works by saving the surviving fields, zeroing the whole range and writing them back. It touches
// staging only, so readers see the result at the next publish. The caller holds the state lock.
void reset_staging_for_telemetry(PluginState& st, bool keep_game_version) {
  const std::uint8_t input_attached = st.get<std::uint8_t>(shm::off::input_attached);
  std::array<std::uint8_t, shm::width::game_id> game_id{};
  std::memcpy(game_id.data(), st.staging.data() + shm::off::game_id, game_id.size());
  const auto pid = st.get<std::uint32_t>(shm::off::game_process_id);
  const auto session = st.get<std::uint64_t>(shm::off::session_id);
  const auto game_version = st.get<std::uint32_t>(shm::off::sdk_game_version);
  const auto input_version = st.get<std::uint32_t>(shm::off::sdk_input_version);
  // The mask drops the telemetry bits, so a stopped telemetry side no longer advertises them while
  // the input bits survive.
  const auto caps = st.get<std::uint32_t>(shm::off::capabilities) & shm::kCapInputs;

  std::memset(st.staging.data() + shm::kTelemetryBegin, 0, shm::kLayoutSize - shm::kTelemetryBegin);

  st.put<std::uint8_t>(shm::off::input_attached, input_attached);
  std::memcpy(st.staging.data() + shm::off::game_id, game_id.data(), game_id.size());
  st.put<std::uint32_t>(shm::off::game_process_id, pid);
  st.put<std::uint64_t>(shm::off::session_id, session);
  if (keep_game_version) st.put<std::uint32_t>(shm::off::sdk_game_version, game_version);
  st.put<std::uint32_t>(shm::off::sdk_input_version, input_version);
  st.put<std::uint32_t>(shm::off::capabilities, caps);
}

scs_result_t telemetry_init(scs_u32_t version, const scs_telemetry_init_params_t* params) {
  if (version != SCS_TELEMETRY_VERSION_1_00 && version != SCS_TELEMETRY_VERSION_1_01) return SCS_RESULT_UNSUPPORTED;
  if (params == nullptr) return SCS_RESULT_INVALID_PARAMETER;
  if (!supported_game(params->common)) return SCS_RESULT_UNSUPPORTED;
  if (params->register_for_event == nullptr || params->register_for_channel == nullptr) {
    log(params->common.log, SCS_LOG_ERROR, "missing telemetry register callbacks");
    return SCS_RESULT_INVALID_PARAMETER;
  }
  const std::string game_id = sdk_text(params->common.game_id);

  scs_log_t log_cb = nullptr;
  {
    auto lock = lock_state();
    // A repeated init first shuts the running side down. telemetry_shutdown takes the state lock
    // itself, so the lock is dropped around the call. If the input side is down, that also
    // releases the section, and the open below maps it afresh with a new session id.
    if (state().telemetry_initialised) {
      lock.unlock();
      telemetry_shutdown();
      lock.lock();
    }
    PluginState& st = state();
    // Set before the open, which reports its failures through st.log.
    st.log = params->common.log;  // the telemetry side's callback always wins
    log_cb = st.log;
    if (!open_shared_section(st, game_id)) {
      if (!st.input_initialised) st.log = nullptr;
      return SCS_RESULT_GENERIC_ERROR;
    }
    reset_staging_for_telemetry(st, false);
    // After the reset only input capability bits are left, and the telemetry bits are added to
    // them below.
    const auto kept_caps = st.get<std::uint32_t>(shm::off::capabilities);
    st.put<std::uint32_t>(shm::off::sdk_game_version, params->common.game_version);
    st.put<std::uint32_t>(shm::off::sdk_telemetry_version, version);
    st.put<std::uint8_t>(shm::off::telemetry_active, 1);
    st.put<std::uint8_t>(shm::off::paused, 1);  // until the game says started
    st.put<std::uint32_t>(shm::off::capabilities, kept_caps | shm::kCapTelemetry | shm::kCapRigMetadata);
    st.put<std::uint32_t>(shm::off::channel_count, kChannelCount);
    st.put<std::uint32_t>(shm::off::channel_registered_count, 0);

    st.unregister_from_event = params->unregister_from_event;
    st.unregister_from_channel = params->unregister_from_channel;
    st.rig.clear();
    // The identity is copied after open_shared_section, which fills these three fields when it
    // maps the section.
    st.rig.game_id = st.game_id;
    st.rig.game_process_id = st.own_pid;
    st.rig.session_id = st.session_id;
    // Set before the lock is released: while it is true, release_section refuses to close the
    // section, so the mapping outlasts the unlocked registrations.
    st.telemetry_initialised = true;
  }

  // Registrations run unlocked: the game may call back at once.
  std::vector<scs_event_t> events;
  // Both lists record only what succeeded, so a failure undoes exactly that. If the third event is
  // refused, two events and no channels are unregistered.
  std::vector<const ChannelSpec*> channels;
  for (const auto& e : kEvents) {
    const scs_result_t r = params->register_for_event(e.id, e.callback, nullptr);
    if (r != SCS_RESULT_OK) {
      logf(log_cb, SCS_LOG_ERROR, "register_for_event({}) failed ({})", e.name, r);
      unregister_all(events, channels);
      return SCS_RESULT_GENERIC_ERROR;
    }
    events.push_back(e.id);
  }
  if (const scs_result_t r = params->register_for_event(SCS_TELEMETRY_EVENT_GAMEPLAY, on_gameplay_event, nullptr);
      r != SCS_RESULT_OK) {
    // Telemetry 1.00 has no gameplay event: its refusal there is expected.
    if (version > SCS_TELEMETRY_VERSION_1_00) logf(log_cb, SCS_LOG_WARNING, "register_for_event(gameplay) failed ({})", r);
  } else {
    events.push_back(SCS_TELEMETRY_EVENT_GAMEPLAY);
  }

  const auto table = channel_table();
  for (std::size_t row = 0; row < table.size(); ++row) {
    const ChannelSpec& c = table[row];
    // The row index travels as the callback context, so the order of the table must not change
    // while channels are registered.
    const scs_result_t r = params->register_for_channel(
        c.name, SCS_U32_NIL, c.type, SCS_TELEMETRY_CHANNEL_FLAG_EACH_FRAME | SCS_TELEMETRY_CHANNEL_FLAG_NO_VALUE,
        on_channel_value, reinterpret_cast<scs_context_t>(row));
    if (r == SCS_RESULT_OK) {
      channels.push_back(&c);
    } else if (c.required) {
      logf(log_cb, SCS_LOG_ERROR, "required channel '{}' failed to register ({})", c.name, r);
      unregister_all(events, channels);
      return SCS_RESULT_GENERIC_ERROR;
    } else {
      logf(log_cb, SCS_LOG_WARNING, "optional channel '{}' unavailable ({})", c.name, r);
    }
  }

  {
    auto lock = lock_state();
    PluginState& st = state();
    // Known only now. With two optional channels refused, the count is the table size minus two.
    st.put<std::uint32_t>(shm::off::channel_registered_count, static_cast<std::uint32_t>(channels.size()));
    publish_block(st);
  }
  logf(log_cb, SCS_LOG_MESSAGE, "telemetry initialized (game={}, channels={}/{})", game_id, channels.size(),
       kChannelCount);
  return SCS_RESULT_OK;
}

void unregister_all(const std::vector<scs_event_t>& events, const std::vector<const ChannelSpec*>& channels) {
  scs_telemetry_unregister_from_event_t unregister_event = nullptr;
  scs_telemetry_unregister_from_channel_t unregister_channel = nullptr;
  {
    auto lock = lock_state();
    // The pointers are copied under the lock and called without it, and they must be read before
    // the reset below nulls them.
    unregister_event = state().unregister_from_event;
    unregister_channel = state().unregister_from_channel;
  }
  if (unregister_channel != nullptr)
    for (const ChannelSpec* c : channels) unregister_channel(c->name, SCS_U32_NIL, c->type);
  if (unregister_event != nullptr)
    for (const scs_event_t e : events) unregister_event(e);
  auto lock = lock_state();
  PluginState& st = state();
  // The cleared block is published only if the input side still keeps the section in use;
  // otherwise the section is released as it stands.
  reset_telemetry_side(st, st.input_initialised);
}

void telemetry_shutdown() {
  scs_log_t log_cb = nullptr;
  {
    auto lock = lock_state();
    PluginState& st = state();
    // Copied before the reset, which nulls st.log when the input side is down, so the closing
    // message can still be written.
    log_cb = st.log;
    reset_telemetry_side(st, true);
  }
  log(log_cb, SCS_LOG_MESSAGE, "telemetry shutdown");
}

}  // namespace drovara::plugin
