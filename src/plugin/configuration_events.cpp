// The configuration event (truck, trailers, job, shifter) and the gameplay event.

#include <cstring>
#include <string>
#include <string_view>

#include "plugin/plugin_log.hpp"
#include "plugin/plugin_state.hpp"
#include "plugin/rig_metadata.hpp"
#include "plugin/rig_units.hpp"
#include "plugin/shared_section.hpp"
#include "plugin/telemetry_events.hpp"

namespace drovara::plugin {
namespace {

// Exact, case-sensitive match. The name must not be null; the attribute loops ensure that by
// stopping at the entry with a null name.
bool named(const scs_named_value_t& a, const char* name) { return std::strcmp(a.name, name) == 0; }

// A text field keeps the first width - 1 bytes of the value, NUL-padded. A null string clears it.
void put_text(PluginState& st, std::size_t offset, std::size_t width, const scs_value_t& v) {
  // Clearing the full width first means a shorter text leaves no tail of the previous one.
  std::memset(st.staging.data() + offset, 0, width);
  if (v.u.value_string.value == nullptr) return;
  const std::string text = sdk_text(v.u.value_string.value);
  // With a width of 8, a 10-byte text keeps 7 bytes, and the last byte stays 0 from the memset.
  // The limit counts bytes, not characters.
  std::memcpy(st.staging.data() + offset, text.data(), std::min(text.size(), width - 1));
}

// put_text reads the string member of the union without looking at the type, so its callers test
// this first.
bool is_string(const scs_value_t& v) { return v.type == SCS_VALUE_TYPE_STRING; }

// A value of another type writes nothing, so the field keeps the 0 that the caller's zero() put
// there. put_count and put_bool work the same way.
void put_real(PluginState& st, std::size_t offset, const scs_value_t& v) {
  if (v.type == SCS_VALUE_TYPE_FLOAT) st.put<float>(offset, v.u.value_float.value);
  if (v.type == SCS_VALUE_TYPE_DOUBLE) st.put<float>(offset, static_cast<float>(v.u.value_double.value));
}

// s32 when not negative, or u32.
void put_count(PluginState& st, std::size_t offset, const scs_value_t& v) {
  if (v.type == SCS_VALUE_TYPE_U32) st.put<std::uint32_t>(offset, v.u.value_u32.value);
  // Cast to u32, a negative value would become huge (-1 gives 4294967295), so it is skipped.
  if (v.type == SCS_VALUE_TYPE_S32 && v.u.value_s32.value >= 0)
    st.put<std::uint32_t>(offset, static_cast<std::uint32_t>(v.u.value_s32.value));
}

void put_bool(PluginState& st, std::size_t offset, const scs_value_t& v) {
  if (v.type == SCS_VALUE_TYPE_BOOL) st.put<std::uint8_t>(offset, v.u.value_bool.value != 0 ? 1 : 0);
}

// The range is half-open: the byte at `to_end` is left alone, so callers can pass the offset of
// the next field.
void zero(PluginState& st, std::size_t from, std::size_t to_end) {
  std::memset(st.staging.data() + from, 0, to_end - from);
}

// Rebuilds the truck fields from nothing on each event: they are zeroed, then filled from the
// attributes that are present. An attribute missing from this event therefore reads as 0 or empty
// instead of keeping the previous truck's value, and a null or empty list clears them all.
void apply_truck(PluginState& st, const scs_named_value_t* attrs) {
  namespace o = shm::off;
  namespace w = shm::width;
  // truck_id .. retarder_steps are contiguous; shifter_type, just behind, belongs to `controls`.
  zero(st, o::truck_id, o::shifter_type);
  // "brand" wins over "brand_id" in either order. If "brand_id" comes first, it is stored and then
  // overwritten; if "brand" comes first, this flag makes the later "brand_id" be skipped. A
  // "brand" that is not a string does not set the flag, so "brand_id" still serves as the
  // fallback.
  bool brand_seen = false;
  for (const scs_named_value_t* a = attrs; a != nullptr && a->name != nullptr; ++a) {
    const scs_value_t& v = a->value;
    if (named(*a, "id") && is_string(v)) {
      put_text(st, o::truck_id, w::truck_id, v);
    } else if (named(*a, "brand") && is_string(v)) {
      put_text(st, o::truck_brand, w::truck_brand, v);
      brand_seen = true;
    } else if (named(*a, "brand_id") && is_string(v)) {
      if (!brand_seen) put_text(st, o::truck_brand, w::truck_brand, v);
    } else if (named(*a, "name") && is_string(v)) {
      put_text(st, o::truck_name, w::truck_name, v);
    } else if (named(*a, "fuel.capacity")) {
      put_real(st, o::fuel_capacity_l, v);
    } else if (named(*a, "adblue.capacity")) {
      put_real(st, o::adblue_capacity_l, v);
    } else if (named(*a, "rpm.limit")) {
      put_real(st, o::rpm_limit, v);
    } else if (named(*a, "gears.forward")) {
      put_count(st, o::fwd_gears, v);
    } else if (named(*a, "gears.reverse")) {
      put_count(st, o::rev_gears, v);
    } else if (named(*a, "retarder.steps")) {
      put_count(st, o::retarder_steps, v);
    }
  }
}

// An event without attributes means there is no job: the fields are cleared and job_active ends as
// 0. One attribute, even with a name not handled here, is enough to make the job active.
void apply_job(PluginState& st, const scs_named_value_t* attrs) {
  namespace o = shm::off;
  namespace w = shm::width;
  // One memset covers the job fields, which relies on the layout keeping them together from
  // job_active to the end of job_market. A field moved outside that range would keep the previous
  // job's value.
  zero(st, o::job_active, o::job_market + w::job_market);
  struct TextField {
    const char* name;
    std::size_t offset, width;
  };
  static constexpr TextField kTexts[] = {
      {"cargo", o::job_cargo, w::job_cargo},
      {"source.city", o::job_source_city, w::job_source_city},
      {"source.company", o::job_source_company, w::job_source_company},
      {"destination.city", o::job_dest_city, w::job_dest_city},
      {"destination.company", o::job_dest_company, w::job_dest_company},
      {"job.market", o::job_market, w::job_market},
  };
  bool any = false;
  for (const scs_named_value_t* a = attrs; a != nullptr && a->name != nullptr; ++a) {
    any = true;
    const scs_value_t& v = a->value;
    bool handled = false;
    for (const auto& t : kTexts)
      if (named(*a, t.name)) {
        if (is_string(v)) put_text(st, t.offset, t.width, v);
        // Set even when the type was wrong, since the name has been recognised and the comparisons
        // below cannot match it.
        handled = true;
      }
    if (handled) continue;
    if (named(*a, "cargo.mass")) {
      put_real(st, o::job_cargo_mass_kg, v);
    } else if (named(*a, "cargo.loaded")) {
      put_bool(st, o::job_cargo_loaded, v);
    } else if (named(*a, "is.special.job")) {
      put_bool(st, o::job_special, v);
    } else if (named(*a, "income")) {
      // Income is stored as u64 whatever the width it arrives in. A negative s64 or another type
      // leaves the 0 from the clearing above.
      if (v.type == SCS_VALUE_TYPE_U32) st.put<std::uint64_t>(o::job_income, v.u.value_u32.value);
      if (v.type == SCS_VALUE_TYPE_U64) st.put<std::uint64_t>(o::job_income, v.u.value_u64.value);
      if (v.type == SCS_VALUE_TYPE_S64 && v.u.value_s64.value >= 0)
        st.put<std::uint64_t>(o::job_income, static_cast<std::uint64_t>(v.u.value_s64.value));
    } else if (named(*a, "delivery.time")) {
      put_count(st, o::job_delivery_time_min, v);
    } else if (named(*a, "planned_distance.km")) {
      put_count(st, o::job_planned_km, v);
    }
  }
  st.put<std::uint8_t>(o::job_active, any ? 1 : 0);
}

void apply_controls(PluginState& st, const scs_named_value_t* attrs) {
  zero(st, shm::off::shifter_type, shm::off::shifter_type + shm::width::shifter_type);
  for (const scs_named_value_t* a = attrs; a != nullptr && a->name != nullptr; ++a)
    if (named(*a, "shifter.type") && is_string(a->value))
      put_text(st, shm::off::shifter_type, shm::width::shifter_type, a->value);
}

// Runs with the state locked. The slot and its sequence number are updated before the metadata is
// written and announced, so both calls see the new configuration.
void update_rig(PluginState& st, std::size_t slot, const scs_named_value_t* attrs) {
  update_rig_slot(st.rig.slots[slot], attrs);
  // Wraps from 0xFFFFFFFF to 1, so 0 does not come back once a configuration has been counted.
  st.rig.config_seq = st.rig.config_seq == 0xFFFFFFFFu ? 1u : st.rig.config_seq + 1u;
  // A rig configuration always tries at once, however recent the last attempt.
  st.rig.write_pending = rig_metadata::rig_metadata_path(sdk_text(st.rig.game_id.data())).has_value();
  rig_metadata::write_rig_metadata(st);
  rig_metadata::announce_rig_metadata(st);
}

// The gameplay event's amount: the last `revenue`, `pay.amount`, `fine.amount` or
// `cancel.penalty` attribute of a usable type.
std::int64_t event_amount(const scs_named_value_t* attrs) {
  // Stays 0 when no matching attribute has a usable type. A later match overwrites an earlier one;
  // amounts are not added up.
  std::int64_t amount = 0;
  for (const scs_named_value_t* a = attrs; a != nullptr && a->name != nullptr; ++a) {
    if (!named(*a, "revenue") && !named(*a, "pay.amount") && !named(*a, "fine.amount") &&
        !named(*a, "cancel.penalty"))
      continue;
    const scs_value_t& v = a->value;
    switch (v.type) {
      case SCS_VALUE_TYPE_S32: amount = v.u.value_s32.value; break;
      case SCS_VALUE_TYPE_U32: amount = v.u.value_u32.value; break;
      case SCS_VALUE_TYPE_S64: amount = v.u.value_s64.value; break;
      case SCS_VALUE_TYPE_U64:
        // A u64 of 2^63 or more does not fit the signed result, so it is ignored and the amount
        // found so far stays.
        if (v.u.value_u64.value < (1ull << 63)) amount = static_cast<std::int64_t>(v.u.value_u64.value);
        break;
      default: break;
    }
  }
  return amount;
}

}  // namespace

void SCS_CALL on_configuration(scs_event_t, const void* info, scs_context_t) {
  try {
    auto lock = lock_state();
    PluginState& st = state();
    const auto* config = static_cast<const scs_telemetry_configuration_t*>(info);
    if (config == nullptr || !st.telemetry_initialised || config->id == nullptr) return;
    const std::string id = sdk_text(config->id);

    // Independent of the branches below: one event can update both a rig slot and the block, and
    // an id that is not counted can still update a slot.
    if (const auto slot = rig_slot_for(id)) update_rig(st, *slot, config->attributes);

    bool counted = true;
    if (id == "truck") {
      apply_truck(st, config->attributes);
    } else if (id == "job") {
      apply_job(st, config->attributes);
    } else if (id == "controls") {
      apply_controls(st, config->attributes);
    } else {
      // Trailer events write no block fields of their own but still count as a configuration
      // change. "trailer" and "trailer.0" pass, "trailers" does not.
      counted = id == "trailer" || id.starts_with("trailer.");
    }
    if (!counted) return;
    // Raised after the fields are staged and published with them, so a new number comes with the
    // data it stands for. Unlike the rig's counter, this one wraps to 0.
    st.put<std::uint32_t>(shm::off::config_seq, st.get<std::uint32_t>(shm::off::config_seq) + 1u);
    publish_block(st);
  } catch (...) {
    // An allocation failure costs this event, never the game's call.
  }
}

void SCS_CALL on_gameplay_event(scs_event_t, const void* info, scs_context_t) {
  try {
    auto lock = lock_state();
    PluginState& st = state();
    const auto* event = static_cast<const scs_telemetry_gameplay_event_t*>(info);
    if (event == nullptr || !st.telemetry_initialised || event->id == nullptr) return;
    const std::int64_t amount = event_amount(event->attributes);
    // Two identical events in a row leave the same id and amount, so this counter is what tells
    // them apart.
    st.put<std::uint32_t>(shm::off::event_seq, st.get<std::uint32_t>(shm::off::event_seq) + 1u);
    const std::string id = sdk_text(event->id);
    // Same rule as put_text: clear the full width, then copy at most width - 1 bytes so that a NUL
    // remains.
    std::memset(st.staging.data() + shm::off::last_event_id, 0, shm::width::last_event_id);
    std::memcpy(st.staging.data() + shm::off::last_event_id, id.data(),
                std::min(id.size(), shm::width::last_event_id - 1));
    st.put<std::int64_t>(shm::off::last_event_amount, amount);
    publish_block(st);
  } catch (...) {
  }
}

}  // namespace drovara::plugin
