#include "service/service_control_adapter.hpp"

#include <memory>
#include <utility>

namespace drovara::service {
namespace {

class SharedControlService final : public ControlService {
 public:
  explicit SharedControlService(std::unique_ptr<ServiceHandle> handle)
      : autopilot_(handle->autopilot()), handle_(std::move(handle)) {}
  ~SharedControlService() override { handle_->close(); }
  SharedControlService(const SharedControlService&) = delete;
  SharedControlService& operator=(const SharedControlService&) = delete;

  // The handle lets go of its controller when it closes; this reference keeps the (then stopped
  // or disconnected) object alive, so a late caller gets refusals instead of a dangling object.
  drive::Autopilot& autopilot() override { return *autopilot_; }
  void close() override { handle_->close(); }

 private:
  drive::AutopilotHandle autopilot_;
  std::unique_ptr<ServiceHandle> handle_;
};

}  // namespace

AcquireService acquire_shared_service(AutopilotFactory make_controller, ServiceOptions options) {
  return [make_controller = std::move(make_controller),
          options = std::move(options)]() -> util::Result<std::unique_ptr<ControlService>> {
    auto acquired = acquire_service(make_controller, options);
    if (!acquired) return util::unexpected(std::move(acquired).error());
    if (!*acquired || !(*acquired)->autopilot()) return util::fail("control service unavailable");
    return std::unique_ptr<ControlService>(std::make_unique<SharedControlService>(std::move(*acquired)));
  };
}

}  // namespace drovara::service
