/*
 * Computes SHA-256 digests of memory or files with libgcrypt and words system errors as text. Both
 * digest paths end in sha256_hex, which sets the library up on first use; the file version loads
 * the whole content into memory first.
 */
#include "app/file_digest.hpp"

#include <gcrypt.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace drovara::app::installer {
namespace {

void init_gcrypt_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libgcrypt requires this call before other use, as it initialises the library's internals.
    gcry_check_version(nullptr);
    // Another part of the program may have finished the set-up already; only hashing is used
    // here, which needs no secure memory.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

std::string errno_text(int code) { return system_error_text(std::error_code(code, std::generic_category())); }

}  // namespace

std::string system_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string sha256_hex(std::string_view bytes) {
  init_gcrypt_once();
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first: byte 0xaf becomes "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

util::Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
  // Cleared so that an error left by an earlier call is not reported for this file; the fallbacks
  // below cover a failure that sets no errno.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.string().c_str(), "rb"), &std::fclose);
  if (!f) return util::fail(errno_text(errno != 0 ? errno : ENOENT));
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  std::string bytes;
  if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  char buf[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    bytes.append(buf, n);
    // A short read means end of file or an error, and only ferror tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return util::fail(errno_text(errno != 0 ? errno : EIO));
      break;
    }
  }
  return sha256_hex(bytes);
}

}  // namespace drovara::app::installer
