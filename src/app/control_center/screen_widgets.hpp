#pragma once
// Widgets the Drive, Features and Settings screens share beyond the ui layer: a choice button,
// a text field on a std::string, a slider over doubles, a row that wraps, each recorded under
// its id like the ui layer's widgets.

#include <string>
#include <string_view>

#include "app/control_center/theme.hpp"

namespace drovara::app::ui {

class Recorder;

// A selectable button drawn selected (teal) or plain; true when clicked.
bool choice_button(Recorder& recorder, std::string_view id, std::string_view label, bool selected);
// A single-line field editing `text` in place, `width` points wide (0: the toolkit's width);
// true when the user changed the text this frame.
bool text_field(Recorder& recorder, std::string_view id, std::string& text, float width,
                std::string_view hint = {});
// A check box without a label; true when the user changed it.
bool check_box(Recorder& recorder, std::string_view id, std::string_view label, bool& on);

// A horizontal slider over [min, max] showing `value` with `decimals` decimals. `changed`: the
// user moved it this frame; `deactivated`: its drag or keyboard edit ended this frame.
struct SliderState {
  bool changed = false;
  bool deactivated = false;
};
SliderState slider(Recorder& recorder, std::string_view id, std::string_view label, double& value, double min,
                   double max, int decimals);

// Lays items out left to right and starts a new line before one that would pass the right edge
// of the space available when the row began.
class FlowRow {
 public:
  FlowRow();
  // Call before drawing an item `width` points wide, `spacing` after the previous one (negative:
  // the style's spacing).
  void next(float width, float spacing = -1);

 private:
  float right_edge_;
  bool first_ = true;
};

// The width of a button showing `label` (at least `min_width`).
float button_width(std::string_view label, float min_width = 0);

// A line in the strong style (a section's title), in `colour`.
void strong_text(Recorder& recorder, std::string_view id, std::string_view text, Rgb colour);

// Leaves `height` points of space below the last item.
void gap(float height);

}  // namespace drovara::app::ui
