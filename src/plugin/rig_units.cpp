#include "plugin/rig_units.hpp"

#include <cmath>
#include <cstring>

#include "plugin/plugin_log.hpp"
#include "util/utf8.hpp"

namespace drovara::plugin {
namespace {

// A position component is kept only when it is finite and inside the limit both as the game gave
// it and as the f32 it is stored as: a double just below the limit can round up to it, and the
// file's reader refuses the whole rig for a component of 1000.
bool usable_component(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= static_cast<double>(kRigCoordinateLimit)) return false;
  return std::fabs(static_cast<float>(d)) < kRigCoordinateLimit;
}

std::optional<RigVector> position_of(const scs_value_t& v) {
  double x = 0, y = 0, z = 0;
  if (v.type == SCS_VALUE_TYPE_FVECTOR) {
    x = v.u.value_fvector.x;
    y = v.u.value_fvector.y;
    z = v.u.value_fvector.z;
  } else if (v.type == SCS_VALUE_TYPE_DVECTOR) {
    x = v.u.value_dvector.x;
    y = v.u.value_dvector.y;
    z = v.u.value_dvector.z;
  } else {
    return std::nullopt;
  }
  if (!usable_component(x) || !usable_component(y) || !usable_component(z)) return std::nullopt;
  return RigVector{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), true};
}

bool is_name(const scs_named_value_t& a, const char* name) { return std::strcmp(a.name, name) == 0; }

}  // namespace

std::optional<std::size_t> rig_slot_for(std::string_view id) {
  if (id == "truck") return 0;
  if (id == "trailer") return 1;
  constexpr std::string_view kPrefix = "trailer.";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kPrefix.size());
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > 9) return std::nullopt;  // also stops long digit strings from overflowing
  }
  return value + 1;
}

void update_rig_slot(RigUnitSlot& slot, const scs_named_value_t* attributes) {
  slot.clear();
  bool any = false;
  for (const scs_named_value_t* a = attributes; a != nullptr && a->name != nullptr; ++a) {
    any = true;
    const scs_value_t& v = a->value;
    if (is_name(*a, "id")) {
      if (v.type == SCS_VALUE_TYPE_STRING && v.u.value_string.value != nullptr) {
        slot.model_id = std::string(util::utf8_prefix(sdk_text(v.u.value_string.value), kMaxModelIdBytes));
      } else {
        slot.invalid = true;
      }
    } else if (is_name(*a, "wheels.count")) {
      if (v.type == SCS_VALUE_TYPE_U32 && v.u.value_u32.value <= kMaxRigWheels) {
        slot.wheel_count = v.u.value_u32.value;
        slot.wheel_count_reported = true;
      } else {
        slot.invalid = true;
      }
    } else if (is_name(*a, "hook.position")) {
      if (const auto p = position_of(v)) {
        slot.hook = *p;
      } else {
        slot.invalid = true;
      }
    } else if (is_name(*a, "wheel.position")) {
      const auto p = a->index < kMaxRigWheels ? position_of(v) : std::nullopt;
      if (p) {
        slot.wheels[a->index] = *p;
      } else {
        slot.invalid = true;
      }
    }
  }
  slot.present = any;
  if (slot.wheel_count_reported)
    for (std::size_t w = slot.wheel_count; w < kMaxRigWheels; ++w)
      if (slot.wheels[w].valid) slot.invalid = true;
}

}  // namespace drovara::plugin
