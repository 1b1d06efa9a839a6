/*
 * Builds a table of named actions, each of which clears a path and puts something there that a
 * JSON reader should refuse. The actions hold copies of the limits and members, so the table can
 * outlive the arguments.
 */
#include "support/hostile_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace drovara::testing {

namespace fs = std::filesystem;

namespace {

void replace_with_text(const fs::path& path, const std::string& text) {
  fs::remove_all(path);
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

std::vector<HostileFile> hostile_files(std::size_t max_bytes, std::size_t depth, const std::string& members) {
  std::vector<HostileFile> files = {
      {"oversized",
       [max_bytes, members](const fs::path& path) {
         const std::string head = "{" + members + "\"pad\":\"";
         const std::string tail = "\"}";
         // Spaces fill up to one byte past the limit: with max_bytes 100 and 20 bytes of head and
         // tail, 81 spaces make 101. The sizes are unsigned, so head and tail must fit within
         // max_bytes + 1.
         replace_with_text(path, head + std::string(max_bytes + 1 - head.size() - tail.size(), ' ') + tail);
       }},
      {"deep",
       [depth, members](const fs::path& path) {
         replace_with_text(path, "{" + members + "\"pad\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
       }},
      {"folder",
       [](const fs::path& path) {
         fs::remove_all(path);
         fs::create_directory(path);
       }},
  };
#ifndef _WIN32
  files.push_back({"fifo", [](const fs::path& path) {
                     fs::remove_all(path);
                     ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
                   }});
#endif
  return files;
}

}  // namespace drovara::testing
