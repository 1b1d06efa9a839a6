/*
 * Builds, at compile time, a table that ties game channels to the staging block fields they fill,
 * and stores delivered values through it. The consteval helpers resolve field and flag names to
 * byte offsets and bit numbers, so a misspelt name stops the build and no name is looked up at run
 * time. The game hands a row number back as the callback's context; on_channel_value locks the
 * state and passes that row to store_channel_value, which writes the value together with its
 * presence. Nothing is published here: staged values go out with a later publish_block, such as
 * the one in on_frame_end.
 */
#include "plugin/channel_table.hpp"

#include <initializer_list>

namespace drovara::plugin {
namespace {

using K = ChannelKind;

// Matches the exact name. The cast narrows the offset to the 16 bits that ChannelSpec::offsets
// holds.
consteval std::uint16_t layout_offset(std::string_view field) {
  for (const auto& f : shm::kLayoutFields)
    if (f.name == field) return static_cast<std::uint16_t>(f.offset);
  throw "not a layout field";  // a compile error: the table names a field the layout lacks
}

// The position of a name in shm::kTruckFlags is its bit number, so reordering that list moves the
// bits, and flags_in_bit_order then stops the build until the flag rows follow.
consteval unsigned flag_bit_of(std::string_view flag) {
  for (std::size_t b = 0; b < shm::kTruckFlags.size(); ++b)
    if (shm::kTruckFlags[b].name == flag) return static_cast<unsigned>(b);
  throw "not a truck flag";
}

// The order of `fields` is the order in which store_channel_value writes the components, so
// swapping two names swaps the stored values. A seventh name would index past the array, which
// constant evaluation rejects.
consteval ChannelSpec row(const char* name, scs_value_type_t type, ChannelKind kind,
                          std::initializer_list<std::string_view> fields, bool required = false) {
  ChannelSpec s{name, type, kind};
  for (const std::string_view f : fields) s.fields[s.field_count++] = f;
  s.required = required;
  // A flag's single name belongs to kTruckFlags, not to the layout, so it resolves to a bit and
  // its offsets stay 0. That is why store_channel_value deals with flags before it uses any
  // offset.
  if (kind == K::Flag) {
    s.flag_bit = flag_bit_of(s.fields[0]);
  } else {
    for (std::size_t i = 0; i < s.field_count; ++i) s.offsets[i] = layout_offset(s.fields[i]);
  }
  return s;
}

consteval ChannelSpec flt(const char* name, std::string_view field) {
  return row(name, SCS_VALUE_TYPE_FLOAT, K::Float, {field});
}
consteval ChannelSpec vec(const char* name, std::string_view x, std::string_view y, std::string_view z) {
  return row(name, SCS_VALUE_TYPE_FVECTOR, K::Vector, {x, y, z});
}
consteval ChannelSpec s32(const char* name, std::string_view field) {
  return row(name, SCS_VALUE_TYPE_S32, K::Signed, {field});
}
consteval ChannelSpec u32(const char* name, std::string_view field) {
  return row(name, SCS_VALUE_TYPE_U32, K::Unsigned, {field});
}
consteval ChannelSpec flag(const char* name, std::string_view flag_name) {
  return row(name, SCS_VALUE_TYPE_BOOL, K::Flag, {flag_name});
}

// Row order matters twice: the row number is the callback's context, and the flag rows must start
// at row 37. Adding a row above them means changing kChannelCount and each 37 as well. One row too
// many does not compile, while one too few would leave a value-initialised row at the end.
constexpr std::array<ChannelSpec, kChannelCount> kChannels = {{
    row("truck.world.placement", SCS_VALUE_TYPE_DPLACEMENT, K::Placement,
        {"pos_x", "pos_y", "pos_z", "heading", "pitch", "roll"}),
    vec("truck.local.velocity.linear", "lvel_x", "lvel_y", "lvel_z"),
    vec("truck.local.velocity.angular", "avel_x", "avel_y", "avel_z"),
    vec("truck.local.acceleration.linear", "lacc_x", "lacc_y", "lacc_z"),
    row("truck.speed", SCS_VALUE_TYPE_FLOAT, K::Float, {"speed_ms"}, true),
    flt("truck.engine.rpm", "engine_rpm"),
    s32("truck.engine.gear", "gear"),
    s32("truck.displayed.gear", "gear_displayed"),
    flt("truck.cruise_control", "cruise_control_ms"),
    flt("truck.effective.steering", "eff_steering"),
    flt("truck.effective.throttle", "eff_throttle"),
    flt("truck.effective.brake", "eff_brake"),
    flt("truck.effective.clutch", "eff_clutch"),
    flt("truck.input.steering", "input_steering"),
    flt("truck.input.throttle", "input_throttle"),
    flt("truck.input.brake", "input_brake"),
    flt("truck.fuel.amount", "fuel_l"),
    flt("truck.fuel.range", "fuel_range_km"),
    flt("truck.adblue", "adblue_l"),
    flt("truck.wear.engine", "wear_engine"),
    flt("truck.wear.transmission", "wear_transmission"),
    flt("truck.wear.cabin", "wear_cabin"),
    flt("truck.wear.chassis", "wear_chassis"),
    flt("truck.wear.wheels", "wear_wheels"),
    flt("job.cargo.damage", "cargo_damage"),
    flt("truck.odometer", "odometer_km"),
    flt("truck.brake.air.pressure", "brake_air_psi"),
    flt("truck.brake.temperature", "brake_temp_c"),
    u32("truck.brake.retarder", "retarder_level"),
    flt("truck.navigation.distance", "nav_distance_m"),
    flt("truck.navigation.time", "nav_time_s"),
    flt("truck.navigation.speed.limit", "nav_speed_limit_ms"),
    u32("game.time", "game_time_min"),
    s32("rest.stop", "rest_stop_min"),
    flt("local.scale", "local_scale"),
    u32("truck.light.aux.front", "light_aux_front"),
    u32("truck.light.aux.roof", "light_aux_roof"),
    // Rows 37 + k drive truck flag bit k.
    flag("truck.engine.enabled", "engine_enabled"),
    flag("truck.electric.enabled", "electric_enabled"),
    flag("truck.brake.parking", "parking_brake"),
    flag("truck.brake.motor", "motor_brake"),
    flag("truck.lblinker", "lblinker"),
    flag("truck.rblinker", "rblinker"),
    flag("truck.hazard.warning", "hazard_warning"),
    flag("truck.light.lblinker", "light_lblinker"),
    flag("truck.light.rblinker", "light_rblinker"),
    flag("truck.light.parking", "light_parking"),
    flag("truck.light.beam.low", "light_low_beam"),
    flag("truck.light.beam.high", "light_high_beam"),
    flag("truck.light.beacon", "light_beacon"),
    flag("truck.light.brake", "light_brake"),
    flag("truck.light.reverse", "light_reverse"),
    flag("truck.wipers", "wipers"),
    flag("trailer.connected", "trailer_connected"),
    flag("truck.fuel.warning", "fuel_warning"),
    flag("truck.adblue.warning", "adblue_warning"),
    flag("truck.oil.pressure.warning", "oil_warning"),
    flag("truck.water.temperature.warning", "water_warning"),
    flag("truck.battery.voltage.warning", "battery_warning"),
    flag("truck.brake.air.pressure.warning", "air_warning"),
    flag("truck.brake.air.pressure.emergency", "air_emergency"),
    flag("truck.differential_lock", "differential_lock"),
    flag("truck.lift_axle", "lift_axle"),
    flag("truck.trailer.lift_axle", "trailer_lift_axle"),
}};

// Ties row numbers to bits: row 37 must hold bit 0, and "truck.wipers", row 52, bit 15. Dropping
// one row above the flags would bring bit 1 to row 37 and fail the assertion below.
constexpr bool flags_in_bit_order() {
  for (std::size_t k = 0; k < shm::kTruckFlagCount; ++k)
    if (kChannels[37 + k].kind != K::Flag || kChannels[37 + k].flag_bit != k) return false;
  return true;
}
static_assert(flags_in_bit_order());

// Decides whether the value's union may be read for this row. Only Float rows take a second type;
// the others need the exact type they were declared with.
bool accepts(const ChannelSpec& row, const scs_value_t& v) {
  if (row.kind == K::Float) return v.type == SCS_VALUE_TYPE_FLOAT || v.type == SCS_VALUE_TYPE_DOUBLE;
  return v.type == row.type;
}

}  // namespace

std::span<const ChannelSpec> channel_table() { return kChannels; }

void store_channel_value(PluginState& st, const ChannelSpec& row, const scs_value_t* value) {
  // The null test must come first because accepts gets a reference. Below, the union is read only
  // when this is true.
  const bool ok = value != nullptr && accepts(row, *value);

  if (row.kind == K::Flag) {
    // Both words use the same bit number: channel_flags says whether a value came, truck_flags
    // what it was. For bit 15 the mask is 0x8000: a delivered false sets it in channel_flags and
    // clears it in truck_flags, while a null clears it in both, so off and unknown stay distinct.
    const std::uint32_t mask = 1u << row.flag_bit;
    auto truck_flags = st.get<std::uint32_t>(shm::off::truck_flags);
    auto channel_flags = st.get<std::uint32_t>(shm::off::channel_flags);
    if (ok) {
      channel_flags |= mask;
      truck_flags = value->u.value_bool.value != 0 ? (truck_flags | mask) : (truck_flags & ~mask);
    } else {
      channel_flags &= ~mask;
      truck_flags &= ~mask;
    }
    st.put<std::uint32_t>(shm::off::truck_flags, truck_flags);
    st.put<std::uint32_t>(shm::off::channel_flags, channel_flags);
    return;
  }

  // The whole map is read, changed in this row's bits and written back, so other rows keep their
  // presence. The caller must hold the state lock across this.
  Bits256 present{};
  for (std::size_t w = 0; w < present.size(); ++w)
    present[w] = st.get<std::uint32_t>(shm::off::channel_fields + 4 * w);

  const auto* o = row.offsets.data();
  switch (row.kind) {
    case K::Placement: {
      const scs_value_dplacement_t p = ok ? value->u.value_dplacement : scs_value_dplacement_t{};
      st.put<double>(o[0], p.position.x);
      st.put<double>(o[1], p.position.y);
      st.put<double>(o[2], p.position.z);
      st.put<float>(o[3], p.orientation.heading);
      st.put<float>(o[4], p.orientation.pitch);
      st.put<float>(o[5], p.orientation.roll);
      break;
    }
    case K::Vector: {
      const scs_value_fvector_t v = ok ? value->u.value_fvector : scs_value_fvector_t{};
      st.put<float>(o[0], v.x);
      st.put<float>(o[1], v.y);
      st.put<float>(o[2], v.z);
      break;
    }
    case K::Float: {
      float f = 0.0f;
      // The union member follows the delivered type, not row.type, which says float even when a
      // double arrives.
      if (ok)
        f = value->type == SCS_VALUE_TYPE_DOUBLE ? static_cast<float>(value->u.value_double.value)
                                                 : value->u.value_float.value;
      st.put<float>(o[0], f);
      break;
    }
    case K::Signed:
      st.put<std::int32_t>(o[0], ok ? value->u.value_s32.value : 0);
      break;
    case K::Unsigned:
      st.put<std::uint32_t>(o[0], ok ? value->u.value_u32.value : 0u);
      break;
    case K::Flag:
      break;
  }
  // One bit per field: a vector at offsets 100, 104 and 108 sets bits 25, 26 and 27, and a
  // rejected value clears the same three.
  for (std::size_t i = 0; i < row.field_count; ++i) set_field_present(present, o[i], ok);

  for (std::size_t w = 0; w < present.size(); ++w)
    st.put<std::uint32_t>(shm::off::channel_fields + 4 * w, present[w]);
}

void SCS_CALL on_channel_value(scs_string_t, scs_u32_t, const scs_value_t* value, scs_context_t context) {
  // The context carries the row number itself and is never dereferenced; the check below keeps it
  // inside the table.
  const auto row = reinterpret_cast<std::uintptr_t>(context);
  if (row >= kChannels.size()) return;
  try {
    auto lock = lock_state();
    PluginState& st = state();
    if (!st.telemetry_initialised) return;
    store_channel_value(st, kChannels[row], value);
  } catch (...) {
    // Taking the mutex is the only thing that can throw; the frame's value is then lost.
  }
}

}  // namespace drovara::plugin
