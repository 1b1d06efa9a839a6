/*
 * Walks the words once from left to right, filling a BackendArgs as options are recognised. An
 * error about a value ends the walk at once, while the three required options are checked only
 * afterwards, so a bad port is reported before a missing UUID. A repeated option keeps its last
 * value, and an absent info keeps its default.
 */
#include "deck/backend_args.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace drovara::deck {
namespace {

// Unsigned decimal with at most one leading "+", fitting 16 bits; nothing else is accepted.
std::optional<std::uint32_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value never passes 655359 before the test and cannot overflow,
    // however long the text is.
    if (value > 0xFFFF) return std::nullopt;
  }
  return value;
}

}  // namespace

util::Result<BackendArgs> parse_backend_args(const std::vector<std::string>& args) {
  BackendArgs parsed;
  bool have_port = false, have_uuid = false, have_event = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Tested before the single dash, which would also match "--port" and leave "-port" as the
    // name.
    if (arg.starts_with("--")) {
      arg.remove_prefix(2);
    } else if (arg.starts_with("-")) {
      arg.remove_prefix(1);
    } else {
      continue;  // a plain word between options
    }
    std::string_view name = arg;
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    const bool known = name == "port" || name == "pluginUUID" || name == "registerEvent" || name == "info";
    if (!known) {
      // An unknown option without a value of its own takes the next word along, never an option.
      if (!value && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
      continue;
    }
    // A known option takes the next word even when it starts with a dash: "-port -5" fails as an
    // invalid port, not as a missing value.
    if (!value) {
      if (i + 1 >= args.size()) return util::fail(fmt::format("missing value for -{}", name));
      value = args[++i];
    }
    if (name == "port") {
      const auto number = port_number(*value);
      if (!number) return util::fail(fmt::format("invalid -port '{}'", *value));
      if (*number == 0) return util::fail("-port must be > 0");
      parsed.port = static_cast<std::uint16_t>(*number);
      have_port = true;
    } else if (name == "pluginUUID") {
      parsed.plugin_uuid = std::move(*value);
      have_uuid = true;
    } else if (name == "registerEvent") {
      parsed.register_event = std::move(*value);
      have_event = true;
    } else {
      parsed.info = std::move(*value);
    }
  }
  // Flags record presence, so "-pluginUUID=" counts as given with an empty text.
  if (!have_port) return util::fail("missing required -port argument");
  if (!have_uuid) return util::fail("missing required -pluginUUID argument");
  if (!have_event) return util::fail("missing required -registerEvent argument");
  return parsed;
}

}  // namespace drovara::deck
