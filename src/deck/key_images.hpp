#pragma once
// The SVG key images: a rounded square in one of three colours with white bold texts, sent as a
// base64 data URL in a "setImage" message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovara::deck::actions {

inline constexpr std::string_view kKeyAlertColour = "#b84d00";
inline constexpr std::string_view kKeyOnColour = "#075339";
inline constexpr std::string_view kKeyOffColour = "#202832";

// Quotes, ampersands, apostrophes and angle brackets as XML entities; the rest unchanged.
std::string escape_xml(std::string_view text);

// Unicode characters of UTF-8 text: every byte that does not continue a sequence counts.
std::size_t unicode_length(std::string_view text);

// Orange for an alert, else green when lit, else dark grey.
std::string_view key_colour(bool alert, bool on);

// The root element, the background square and the opening of the white text group.
std::string key_svg_head(std::string_view colour);
inline constexpr std::string_view kKeySvgTail = "</g></svg>";

// The one-line label of an icon feature when no title is given; none for other keys.
std::optional<std::string_view> image_label(std::string_view feature_key);

struct KeyImage {
  std::optional<std::string_view> feature_key;  // looked up when there is no title
  std::optional<std::string_view> word_text;    // read only for the lane-assist key
  bool has_state = false;
  std::uint32_t state = 0;
  std::optional<std::string_view> title;
  bool alert = false;
};

// The SVG document of a key image.
std::string key_image_document(const KeyImage& image);
// "data:image/svg+xml;base64," and the document's bytes in standard base64.
std::string svg_data_url(std::string_view document);
// The data URL of key_image_document.
std::string key_image_svg(const KeyImage& image);

}  // namespace drovara::deck::actions
