#include "platform/socket_handle.hpp"

namespace drovara::platform {

bool set_socket_not_inherited(std::intptr_t) { return false; }

}  // namespace drovara::platform
