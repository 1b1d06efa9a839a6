#include "platform/temp_dir.hpp"

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/system_random.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform {
namespace {

// Another process that keeps winning the same names is vanishingly unlikely at 64 random bits;
// the bound only stops a loop on a folder that refuses every name for another reason.
constexpr int kTempDirAttempts = 64;

std::optional<std::wstring> random_temp_suffix(OsError& error) {
  std::array<std::uint8_t, 8> bytes{};
  if (auto failed = fill_system_random(bytes)) {
    error = *failed;
    return std::nullopt;
  }
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring suffix;
  for (const std::uint8_t b : bytes) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 0xF];
  }
  return suffix;
}

}  // namespace

std::optional<std::filesystem::path> create_exclusive_temp_dir(std::string_view prefix, OsError& error) {
  std::array<wchar_t, MAX_PATH + 1> buffer{};
  const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n == 0 || n > buffer.size()) {
    const int code = static_cast<int>(n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    error = OsError{code, os_error_text(code)};
    return std::nullopt;
  }
  const std::filesystem::path base(std::wstring(buffer.data(), n));
  const std::wstring wide_prefix = win32::widen(prefix);
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    const auto suffix = random_temp_suffix(error);
    if (!suffix) return std::nullopt;
    const std::filesystem::path candidate = base / (wide_prefix + *suffix);
    // CreateDirectoryW never opens an existing folder, and fails on a link of that name too.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      error = OsError{static_cast<int>(code), os_error_text(static_cast<int>(code))};
      return std::nullopt;
    }
  }
  error = OsError{ERROR_ALREADY_EXISTS, os_error_text(ERROR_ALREADY_EXISTS)};
  return std::nullopt;
}

}  // namespace drovara::platform
