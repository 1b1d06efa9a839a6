#pragma once
// The one lookup of an object's member that every reader of loosely typed JSON (a status, a
// message, a stored file) goes through: a missing member and a value that is no object read alike.

#include <string_view>

#include "util/json_fwd.hpp"

namespace drovara::util {

// The member `key` of an object; none when `object` is null, is no object or has no such member.
const Json* json_member(const Json* object, std::string_view key);
const Json* json_member(const Json& object, std::string_view key);

}  // namespace drovara::util
