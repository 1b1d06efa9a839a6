#include "plugin/tick_source.hpp"

#include "platform/clock.hpp"
#include "platform/dynamic_library.hpp"

namespace drovara::plugin {

std::uint64_t tick_ms() {
  // Looked up once per load: the hosting program does not change under a loaded plug-in.
  static const auto host = reinterpret_cast<HostTickFunction>(platform::program_symbol(kHostTickSymbol));
  return host != nullptr ? host() : platform::system_clock().steady_ms();
}

}  // namespace drovara::plugin
