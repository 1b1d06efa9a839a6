#include "platform/registry.hpp"

// The registry of the platforms that have none (Linux, null): every read finds nothing.

namespace drovara::platform {
namespace {

class NoRegistry final : public RegistryReader {
 public:
  std::optional<std::string> read_text(RegistryRoot, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace

const RegistryReader& system_registry() {
  static const NoRegistry registry;
  return registry;
}

}  // namespace drovara::platform
