#pragma once
// What another program or user may put at a path the system reads: a file past the reader's size
// limit, JSON nested past its depth limit, a folder and, where the system has them, a named pipe
// (which would hold a blocking reader until a writer comes). Each reader's table test puts every
// one of them in place and checks that the read is refused at once and the previous value kept.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace drovara::testing {

struct HostileFile {
  std::string what;                                   // "oversized", "deep", "folder", "fifo"
  std::function<void(const std::filesystem::path&)> put;  // replaces whatever is at the path
};

// `max_bytes` is the reader's size limit: the oversized file is a JSON object one byte past it.
// `depth` is its nesting limit: the deep file is an object with arrays nested that deep inside,
// well within the size limit. Both objects begin with `members` (JSON members with a trailing
// comma, say "\"scope\":[1],"), so a reader that ignored its limits would take them. The FIFO is
// left out on Windows, which has none in the file system.
std::vector<HostileFile> hostile_files(std::size_t max_bytes, std::size_t depth, const std::string& members = "");

// How long a refusal may take in a test: generous, for a loaded machine; the bound only catches
// a reader that reads or waits for what it should refuse.
inline constexpr std::chrono::milliseconds kPromptRefusal{1000};

}  // namespace drovara::testing
