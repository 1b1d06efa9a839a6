#include "platform/wheel_backend.hpp"

namespace drovara::platform {
namespace {

// No input devices on the null platform: the reader reports that and keeps retrying.
class NoWheel final : public WheelBackend {
 public:
  std::optional<std::string> open() override { return "G29 wheel not attached"; }
  WheelAxisRead read_axis(std::chrono::milliseconds) override { return {std::nullopt, "G29 device closed"}; }
  void close() override {}
  int held() const override { return 0; }
};

}  // namespace

std::unique_ptr<WheelBackend> make_wheel_backend() { return std::make_unique<NoWheel>(); }

}  // namespace drovara::platform
