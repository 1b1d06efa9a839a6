#pragma once
// Typed reads of the controller's status and telemetry objects for the key faces: a member that
// is missing or of another JSON type is absent, so its default applies. For .cpp files only: it
// brings in the full JSON header.

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace drovara::deck::actions::members {

// True only for the boolean true.
inline bool flag(const util::Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }
inline std::optional<bool> boolean(const util::Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}
// Any JSON number, as a double.
inline std::optional<double> number(const util::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}
inline std::optional<std::string> text(const util::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}
inline const util::Json* object(const util::Json* value) {
  return value != nullptr && value->is_object() ? value : nullptr;
}

}  // namespace drovara::deck::actions::members
