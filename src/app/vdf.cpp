#include "app/vdf.hpp"

#include <cctype>

namespace drovara::app::installer {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Left to right, so "\\\\\\" (three) becomes "\\\\" (two): one pair collapsed, one left over.
std::string collapse_doubled_backslashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

// The path value of one line, or nothing when the line is not a "path" line.
bool path_value(std::string_view line, std::string& value) {
  // Pieces between double quotes: [0] before the first, [1] the key, [2] between key and
  // value, [3] the value.
  std::string_view pieces[4];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 4) {
    const std::size_t q = line.find('"', start);
    pieces[count++] = line.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start);
    if (q == std::string_view::npos) break;
    start = q + 1;
  }
  if (count < 4 || !equals_ascii_nocase(pieces[1], "path")) return false;
  value = collapse_doubled_backslashes(pieces[3]);
  return true;
}

}  // namespace

std::vector<std::string> vdf_library_paths(std::string_view text) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string value;
    if (path_value(line, value)) paths.push_back(std::move(value));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return paths;
}

}  // namespace drovara::app::installer
