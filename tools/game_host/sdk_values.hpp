#pragma once
// Building the SDK's typed values and attribute lists on the game's side: what the stand-in game
// host and the plug-in's tests hand to channel, configuration and gameplay callbacks.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "plugin/sdk/game_sdk.h"

namespace drovara::tools {

inline scs_value_t value_bool(bool v) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_BOOL;
  r.u.value_bool.value = v ? 1 : 0;
  return r;
}
inline scs_value_t value_s32(std::int32_t v) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_S32;
  r.u.value_s32.value = v;
  return r;
}
inline scs_value_t value_u32(std::uint32_t v) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_U32;
  r.u.value_u32.value = v;
  return r;
}
inline scs_value_t value_u64(std::uint64_t v) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_U64;
  r.u.value_u64.value = v;
  return r;
}
inline scs_value_t value_s64(std::int64_t v) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_S64;
  r.u.value_s64.value = v;
  return r;
}
inline scs_value_t value_float(float v) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_FLOAT;
  r.u.value_float.value = v;
  return r;
}
inline scs_value_t value_double(double v) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_DOUBLE;
  r.u.value_double.value = v;
  return r;
}
inline scs_value_t value_fvector(float x, float y, float z) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_FVECTOR;
  r.u.value_fvector = {x, y, z};
  return r;
}
inline scs_value_t value_dvector(double x, double y, double z) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_DVECTOR;
  r.u.value_dvector = {x, y, z};
  return r;
}
inline scs_value_t value_dplacement(double x, double y, double z, float heading, float pitch, float roll) {
  scs_value_t r{};
  r.type = SCS_VALUE_TYPE_DPLACEMENT;
  r.u.value_dplacement.position = {x, y, z};
  r.u.value_dplacement.orientation = {heading, pitch, roll};
  return r;
}

// An attribute list as the game passes it: named values ended by an entry with a null name. It
// owns the names and string values its entries point at.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList& other) { *this = other; }
  AttributeList& operator=(const AttributeList& other) {
    if (this == &other) return *this;
    entries_.clear();
    texts_.clear();
    for (std::size_t i = 0; i < other.entries_.size(); ++i) {
      const auto& e = other.entries_[i];
      if (e.value.type == SCS_VALUE_TYPE_STRING && e.value.u.value_string.value == nullptr) {
        add_null_string(e.name, e.index);
      } else if (e.value.type == SCS_VALUE_TYPE_STRING) {
        add_string(e.name, e.value.u.value_string.value, e.index);
      } else {
        add(e.name, e.value, e.index);
      }
    }
    return *this;
  }

  AttributeList& add(const std::string& name, const scs_value_t& value, scs_u32_t index = SCS_U32_NIL) {
    entries_.push_back(scs_named_value_t{keep(name), index, value});
    return *this;
  }
  AttributeList& add_string(const std::string& name, const std::string& text, scs_u32_t index = SCS_U32_NIL) {
    scs_value_t v{};
    v.type = SCS_VALUE_TYPE_STRING;
    v.u.value_string.value = keep(text);
    return add(name, v, index);
  }
  AttributeList& add_null_string(const std::string& name, scs_u32_t index = SCS_U32_NIL) {
    scs_value_t v{};
    v.type = SCS_VALUE_TYPE_STRING;
    return add(name, v, index);
  }

  bool empty() const { return entries_.empty(); }
  // The entries followed by the terminating null-name entry; valid until the list changes.
  const scs_named_value_t* data() {
    terminated_ = entries_;
    terminated_.push_back(scs_named_value_t{});
    return terminated_.data();
  }

 private:
  const char* keep(const std::string& s) { return texts_.emplace_back(s).c_str(); }

  std::vector<scs_named_value_t> entries_;
  std::vector<scs_named_value_t> terminated_;
  std::deque<std::string> texts_;  // deque: growing never moves the texts entries point at
};

}  // namespace drovara::tools
