#include "platform/socket_handle.hpp"

#include <winsock2.h>
#include <windows.h>

namespace drovara::platform {

bool set_socket_not_inherited(std::intptr_t native_handle) {
  return SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace drovara::platform
