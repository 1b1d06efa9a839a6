#pragma once
// The hash of the indexes by name of the layout's tables (fields, truck flags).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drovara::shm {

// FNV-1a, the hash of the name tables' indexes: their names are short, and they are looked up
// dozens of times a cycle, where the standard string hash cost more than the lookup around it.
struct TableNameHash {
  std::size_t operator()(std::string_view name) const noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace drovara::shm
