// libraryfolders.vdf is written by the Steam client; any bytes in it must be read without harm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/vdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& path : drovara::app::installer::vdf_library_paths(text)) {
    if (path.size() > size) __builtin_trap();
  }
  return 0;
}
