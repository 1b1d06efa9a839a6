/*
 * Builds the text a user sees for an error value; two kinds get a prefix, others pass through
 * unchanged.
 */
#include "shm/shm_error.hpp"

namespace drovara::shm {

std::string display_error(const ShmError& error) {
  switch (error.kind) {
    case ShmErrorKind::UnknownButton:
      return "unknown button '" + error.message + "'";
    case ShmErrorKind::Os:
      return "OS error: " + error.message;
    default:
      return error.message;
  }
}

}  // namespace drovara::shm
