// Key images. The documents are written byte for byte (no declaration, no white space between
// elements) so that the same face always gives the same data URL.
#include "deck/key_images.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/digest.hpp"

namespace drovara::deck::actions {
namespace {

// Short labels that fit on one line of the image; the titles in key_titles.cpp may break theirs
// over two lines. Keys must match the feature names exactly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kImageLabels = {{
    {"gps_drive", "GPS DRIVE"},
    {"gps_lane_changes", "AUTO LANES"},
    {"lane_monitor", "LANE"},
    {"traffic_monitor", "TRAFFIC"},
    {"route_monitor", "GPS ROUTE"},
    {"npc_follow", "FOLLOW"},
    {"red_light_stop", "RED STOP"},
    {"gps_arrival_stop", "GPS STOP"},
    {"auto_engine_brake", "ENG BRAKE"},
    {"auto_blinkers", "AUTO BLINK"},
}};

// A title line this long is squeezed into 108 px rather than running off the key.
constexpr std::size_t kImageTitleFitFrom = 9;
// The word's font size is this budget divided by its length, at most 34: "ON" and "OFF" reach the
// limit, while "UNKNOWN" with 7 characters gets 24.
constexpr std::size_t kWordSizeBudget = 168;
constexpr std::size_t kWordSizeMax = 34;

}  // namespace

// Working byte by byte keeps UTF-8 intact, because the five characters replaced are ASCII and do
// not occur inside a longer sequence.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#x27;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Continuation bytes have the top bits 10 and are skipped. "→50" takes five bytes, three of them
// for the arrow, and counts as 3.
std::size_t unicode_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view key_colour(bool alert, bool on) {
  if (alert) return kKeyAlertColour;
  return on ? kKeyOnColour : kKeyOffColour;
}

// Leaves the svg and g elements open, so each document must end with kKeySvgTail. The colour is
// inserted without escaping.
std::string key_svg_head(std::string_view colour) {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="144" height="144">)"
                     R"(<rect width="144" height="144" rx="14" fill="{}"/>)"
                     R"(<g fill="white" text-anchor="middle" font-family="Segoe UI, sans-serif" font-weight="bold">)",
                     colour);
}

std::optional<std::string_view> image_label(std::string_view feature_key) {
  for (const auto& [key, label] : kImageLabels) {
    if (key == feature_key) return label;
  }
  return std::nullopt;
}

// The word and the colour follow the state; a missing state counts as off. An unknown lane assist
// changes only the word.
std::string key_image_document(const KeyImage& image) {
  const bool on = image.has_state && image.state != 0;
  std::string_view word = on ? "ON" : "OFF";
  if (image.title == "LANE ASSIST" && image.word_text == "UNKNOWN") word = "UNKNOWN";
  std::string_view title_line;
  if (image.title) {
    // A given title wins over the feature's label. With neither, or with an unknown feature, the
    // title line is drawn empty.
    title_line = *image.title;
  } else if (image.feature_key) {
    title_line = image_label(*image.feature_key).value_or(std::string_view());
  }
  // "GPS DRIVE" with 9 characters is fitted to the width, while "GPS STOP" with 8 keeps its
  // natural width.
  const std::string_view fit =
      unicode_length(title_line) >= kImageTitleFitFrom ? R"( textLength="108" lengthAdjust="spacingAndGlyphs")" : "";
  const std::size_t word_size =
      std::min(kWordSizeBudget / std::max<std::size_t>(unicode_length(word), 1), kWordSizeMax);
  std::string document = key_svg_head(key_colour(image.alert, on));
  document += fmt::format(R"(<text x="72" y="55" font-size="20"{}>{}</text>)", fit, escape_xml(title_line));
  document += fmt::format(R"(<text x="72" y="101" font-size="{}">{}</text>)", word_size, escape_xml(word));
  document += kKeySvgTail;
  return document;
}

std::string svg_data_url(std::string_view document) {
  return "data:image/svg+xml;base64," + util::base64_encode(document);
}

std::string key_image_svg(const KeyImage& image) { return svg_data_url(key_image_document(image)); }

}  // namespace drovara::deck::actions
