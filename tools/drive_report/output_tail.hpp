#pragma once
// A program's output file as it grows: each read hands over the whole lines written since the
// last, a line still being written waits for its end.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace drovara::tools {

class OutputTail {
 public:
  explicit OutputTail(std::filesystem::path file) : file_(std::move(file)) {}
  template <class Each>
  void read(Each each) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    pending_ += chunk;
    std::size_t begin = 0;
    for (std::size_t end; (end = pending_.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string_view line(pending_.data() + begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      each(line);
    }
    pending_.erase(0, begin);
  }

 private:
  std::filesystem::path file_;
  std::uint64_t offset_ = 0;
  std::string pending_;
};

}  // namespace drovara::tools
