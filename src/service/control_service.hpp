#pragma once
// The MCP session's view of the shared control service: an acquired handle that yields the
// controller (hosted in this process or reached over the local RPC service) and is closed when
// the session ends.

#include <functional>
#include <memory>

#include "drive/autopilot.hpp"
#include "util/result.hpp"

namespace drovara::service {

class ControlService {
 public:
  virtual ~ControlService() = default;
  virtual drive::Autopilot& autopilot() = 0;
  // A hosting process stops its RPC server and the controller; a client closes its connection.
  virtual void close() = 0;
};

// Acquires the shared control service, or fails with the acquisition's text.
using AcquireService = std::function<util::Result<std::unique_ptr<ControlService>>()>;

}  // namespace drovara::service
