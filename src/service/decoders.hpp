#pragma once
// The settings and feature records from one JSON value, as a client learns them from the
// controller's status. An object is read by key: a key that names no field is skipped whatever
// it holds, a field without a member keeps its default. An array is read by position in record
// order; a shorter one leaves the rest at their defaults, a longer one fails. A member of the
// wrong JSON kind fails the whole decode. Kinds only: ranges and accepted words are the
// settings validation's business.

#include "config/features.hpp"
#include "config/settings.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

util::Result<config::Settings> deserialize_settings(const util::Json& value);
util::Result<config::Features> deserialize_features(const util::Json& value);

}  // namespace drovara::service
