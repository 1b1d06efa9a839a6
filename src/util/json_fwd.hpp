#pragma once
// Light header for interfaces that pass JSON values around; include util/json.hpp in .cpp files.
// The JSON object type keeps its keys in a std::map, so objects are always written in ascending
// byte order of their keys, and putting an existing key replaces its value.

#include <nlohmann/json_fwd.hpp>

namespace drovara::util {
using Json = nlohmann::json;
}
