#pragma once
// Reading the colours of a drawn frame (the program's own frame.png, or a capture of the screen).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/control_center/theme.hpp"
#include "util/json.hpp"
#include "util/png_file.hpp"

namespace drovara::app::gui_test {

// A view of RGBA rows, top to bottom.
struct Pixels {
  const std::vector<std::uint8_t>& rgba;
  int width = 0;
  int height = 0;

  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return Rgb{rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// Teal or close to it: the selected button's text and stroke and the drawn route, blended at
// their edges. White text over the dark fills blends to greys, never to this.
inline bool tealish(Rgb c) { return c.r < 100 && c.g > 150 && c.b > 130; }

// How many teal pixels the rectangle (clipped to the image) holds.
inline int teal_pixels(const Pixels& image, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y0 + h, image.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x0 + w, image.width); ++x) {
      if (tealish(image.at(x, y))) ++n;
    }
  }
  return n;
}

// The same over an item's [x, y, w, h] rectangle of the program's frame.
inline int teal_pixels(const util::RgbaImage& image, const util::Json& rect) {
  return teal_pixels(Pixels{image.pixels, image.width, image.height}, static_cast<int>(rect.at(0).get<double>()),
                     static_cast<int>(rect.at(1).get<double>()), static_cast<int>(rect.at(2).get<double>()),
                     static_cast<int>(rect.at(3).get<double>()));
}

}  // namespace drovara::app::gui_test
