#pragma once
// Reads of text values from the Windows registry, behind an interface so callers can be handed
// fixed values in tests. Linux has no registry: its reader finds nothing.

#include <optional>
#include <string>
#include <string_view>

namespace drovara::platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // The text of a REG_SZ or REG_EXPAND_SZ value (as stored, variables not expanded), as UTF-8,
  // up to its first NUL. Nothing when the key does not open, the value is missing, of another
  // type, empty, or not well-formed UTF-16.
  virtual std::optional<std::string> read_text(RegistryRoot root, std::string_view key,
                                               std::string_view value) const = 0;
};

// The machine's registry (read access only, default view).
const RegistryReader& system_registry();

}  // namespace drovara::platform
