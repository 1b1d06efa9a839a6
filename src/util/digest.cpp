/*
 * Computes SHA-256, BLAKE2s-256 and HMAC-SHA-256 through libgcrypt, and a 16-byte BLAKE2b digest
 * with its own compression function. The functions that call libgcrypt go through ensure_gcrypt
 * first, so callers need no set-up of their own. The text overloads only view their argument as
 * bytes and pass it on to the byte versions. Blake2b128 carries state between calls: construct it,
 * call update as often as needed, then finish once. The hex, base64 and comparison helpers keep no
 * state.
 */
#include "util/digest.hpp"

#include <gcrypt.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/file_io.hpp"

namespace drovara::util {
namespace {

// The program's one libgcrypt start-up. Another library in the process may have finished it
// already; digests, HMAC and random bytes need no secure memory.
void ensure_gcrypt() {
  static std::once_flag once;
  // Threads that arrive together wait here until the first has finished, so none reaches libgcrypt
  // half initialised.
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // The version check also sets up the library's internals, so it must precede the other
      // controls; secure memory has to be turned off before initialisation is declared finished.
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

// N must equal the digest length of algo: libgcrypt writes that many bytes to out and is not told
// its size.
template <std::size_t N>
std::array<std::uint8_t, N> gcrypt_digest(int algo, std::span<const std::uint8_t> bytes) {
  ensure_gcrypt();
  std::array<std::uint8_t, N> out{};
  gcry_md_hash_buffer(algo, out.data(), bytes.data(), bytes.size());
  return out;
}

// The result borrows the text's memory, so it must not outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// The order in which each of the twelve rounds takes the message words; the last two rows repeat
// the first two.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

constexpr std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return gcrypt_digest<32>(GCRY_MD_SHA256, bytes); }
Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
  std::string bytes;
  if (auto err = platform::read_whole_file(file, bytes)) return fail(std::move(err->message));
  return sha256_hex(bytes);
}
Blake2sDigest blake2s256(std::span<const std::uint8_t> bytes) { return gcrypt_digest<32>(GCRY_MD_BLAKE2S_256, bytes); }
Blake2sDigest blake2s256(std::string_view bytes) { return blake2s256(as_bytes(bytes)); }

Blake2b128::Blake2b128() {
  h_ = kIv;
  // 16 is 0x10, so the word mixed in is 0x01010010. The digest length is thus part of the starting
  // state, and a longer BLAKE2b digest cut to 16 bytes would not match this one.
  h_[0] ^= 0x01010000ULL ^ 16;  // parameter block: depth 1, fanout 1, no key, 16-byte digest
}

void Blake2b128::compress(const std::uint8_t* block, bool last) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) {
    std::uint64_t w = 0;
    // Assembles the word little-endian, from the highest byte down, whatever the byte order of the
    // machine.
    for (int b = 7; b >= 0; --b) w = (w << 8) | block[i * 8 + b];
    m[i] = w;
  }
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  // The counter must already include this block's bytes, so callers advance t0_ and t1_ before
  // calling.
  v[12] ^= t0_;
  v[13] ^= t1_;
  if (last) v[14] = ~v[14];
  const auto g = [&v](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  for (const auto& s : kSigma) {
    // Four calls mix the columns of the 4x4 state, the next four its diagonals; the second group
    // depends on the results of the first.
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b128::update(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The last block must go through compress with the final flag, so a full buffer is only
    // compressed once more input arrives.
    if (buf_len_ == buf_.size()) {
      t0_ += buf_.size();
      // An unsigned sum smaller than what was added has wrapped, so the carry goes into the high
      // word.
      if (t0_ < buf_.size()) ++t1_;
      compress(buf_.data(), false);
      buf_len_ = 0;
    }
    // With 200 bytes on an empty buffer, the first pass takes 128, the second compresses them and
    // takes the remaining 72. finish then counts to 200.
    const std::size_t take = std::min(buf_.size() - buf_len_, bytes.size() - i);
    std::memcpy(buf_.data() + buf_len_, bytes.data() + i, take);
    buf_len_ += take;
    i += take;
  }
}

// Changes the state as it pads and compresses, so the object cannot be updated or finished again
// for a meaningful digest.
Blake2b128Digest Blake2b128::finish() {
  // Only real input is counted, not the zero padding. Empty input therefore compresses one zero
  // block with a count of 0.
  t0_ += buf_len_;
  if (t0_ < buf_len_) ++t1_;
  std::memset(buf_.data() + buf_len_, 0, buf_.size() - buf_len_);
  compress(buf_.data(), true);
  Blake2b128Digest out{};
  // Takes the low byte of each state word first: out[0] to out[7] come from h_[0], out[8] to
  // out[15] from h_[1].
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(h_[i / 8] >> (8 * (i % 8)));
  return out;
}

Blake2b128Digest blake2b128(std::span<const std::uint8_t> bytes) {
  Blake2b128 h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Accepts both letter cases, but no prefix or separators. Empty text gives an empty vector, which
// differs from the nullopt for an odd length or a bad digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  ensure_gcrypt();
  Sha256Digest out{};
  gcry_md_hd_t hd = nullptr;
  // Opening and keying an HMAC-SHA-256 handle fails only when libgcrypt lacks SHA-256 or runs
  // out of memory; neither leaves a sound way on, so the failure is fatal.
  if (gcry_md_open(&hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0 ||
      gcry_md_setkey(hd, key.data(), key.size()) != 0) {
    std::abort();
  }
  gcry_md_write(hd, message.data(), message.size());
  // The pointer from gcry_md_read belongs to the handle, so the bytes are copied out before the
  // close.
  std::memcpy(out.data(), gcry_md_read(hd, GCRY_MD_SHA256), out.size());
  gcry_md_close(hd);
  return out;
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the full length with no early exit, so the time does not show
  // where the first mismatch lies; volatile keeps the compiler from shortening the loop. Only
  // unequal lengths return at once.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero. The single byte 0x4D gives n = 0x4D0000, whose top two
    // groups are 19 and 16, hence "TQ=="; two bytes fill three characters and one '='.
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  ensure_gcrypt();
  std::vector<std::uint8_t> out(count);
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return out;
}

}  // namespace drovara::util
