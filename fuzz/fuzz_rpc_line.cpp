// Any bytes a local process sends to the RPC port go through the line framing and the message
// parser before the handshake; they must be cut and refused cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/protocol.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  drovara::service::LineAssembler lines;
  // Feed in uneven pieces, as TCP segments would arrive.
  std::size_t at = 0, piece = 1;
  std::string line;
  while (at < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    lines.feed(bytes.substr(at, n));
    at += n;
    piece = piece * 3 % 97 + 1;
    for (;;) {
      const auto take = lines.take(line);
      if (take == drovara::service::LineAssembler::Take::too_long) return 0;
      if (take == drovara::service::LineAssembler::Take::need_more) break;
      drovara::util::Json message;
      const auto outcome = drovara::service::parse_message(line, message);
      if (outcome.status == drovara::service::ReadStatus::message) {
        (void)drovara::service::check_hello(message);
        (void)drovara::service::encode_message(message);
      }
    }
  }
  return 0;
}
