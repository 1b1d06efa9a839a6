/*
 * Turns a JSON object or array into a settings or a feature record. Settings arrays are rewritten
 * as keyed objects for the config reader, while features are decoded here, both forms through one
 * lambda that reads a boolean and stores it by name. The config name lists map positions to names,
 * so their order is part of the array format.
 */
#include "service/decoders.hpp"

#include <fmt/format.h>

#include "config/json_fields.hpp"
#include "util/json.hpp"

namespace drovara::service {
namespace {

util::Unexpected<util::Error> too_long(std::size_t length, std::string_view record, std::size_t fields) {
  return util::fail(fmt::format("invalid length {}, expected struct {} with {} elements", length, record, fields));
}

}  // namespace

util::Result<config::Settings> deserialize_settings(const util::Json& value) {
  if (!value.is_array()) return config::deserialize_settings(value);
  const auto& names = config::setting_names();
  if (value.size() > names.size()) return too_long(value.size(), "Settings", names.size());
  // The positional form is the keyed form with the record's keys in order, so both share the
  // one settings reader.
  util::Json keyed = util::Json::object();
  // The size check above keeps names[i] in range; a two-element array fills just the first two
  // keys.
  for (std::size_t i = 0; i < value.size(); ++i) keyed[std::string(names[i])] = value[i];
  return config::deserialize_settings(keyed);
}

util::Result<config::Features> deserialize_features(const util::Json& value) {
  config::Features features;
  const auto& names = config::feature_names();
  const auto set = [&](std::string_view name, const util::Json& member) -> util::Status {
    auto on = config::read_bool(member);
    if (!on) return util::unexpected(on.error());
    config::set_feature_value(features, name, *on);
    return {};
  };
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Looked up before the member is read, or an unknown key holding a string would fail in
      // read_bool.
      if (!config::feature_value(features, key)) continue;  // not one of the 26
      if (auto r = set(key, member); !r) return util::unexpected(r.error());
    }
    return features;
  }
  if (value.is_array()) {
    if (value.size() > names.size()) return too_long(value.size(), "Features", names.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = set(names[i], value[i]); !r) return util::unexpected(r.error());
    }
    return features;
  }
  return util::fail(fmt::format("invalid type: {}, expected struct Features", config::describe_json_value(value)));
}

}  // namespace drovara::service
