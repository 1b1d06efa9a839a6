#pragma once
// One status snapshot with its compact text, shared between the readers that poll it (the RPC
// service answers status requests and reads the vehicle revision from it) until the controller
// state changes or one loop period has passed.

#include <string>

#include "util/json.hpp"

namespace drovara::drive {

struct SharedStatus {
  util::Json json;
  std::string text;  // util::dump_compact of json
};

}  // namespace drovara::drive
