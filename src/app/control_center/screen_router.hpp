#pragma once
// The central panel's content: the current screen's title and subtitle, a scroll area, and the
// screen's sections as cards in a fixed order with fixed gaps. The values several sections share
// (units, the obstacle alert, the filtered feature groups) are derived here, as plain data.

#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/frame_update.hpp"
#include "app/control_center/status_header.hpp"
#include "app/control_center/ui_layer.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

struct ScreenHeading {
  std::string_view title;
  std::string_view subtitle;
};
ScreenHeading screen_heading(ControlCenterScreen screen);

namespace cards {
inline constexpr ui::CardStyle kNormal{palette::kCardFill, 1.0f, palette::kSlateLine, 8, 14};
inline constexpr ui::CardStyle kAmber{palette::kDarkAmber, 1.2f, palette::kAmber, 8, 14};
inline constexpr ui::CardStyle kMonitorAlert{palette::kDarkAmber, 1.2f, palette::kAmber, 8, 14};
inline constexpr ui::CardStyle kMonitorQuiet{palette::kCardFill, 1.2f, palette::kSlateLine, 8, 14};
}  // namespace cards
// The obstacle monitor's card: the alert style while braking for red or at an obstacle stop.
ui::CardStyle monitor_card_style(const MonitorInputs& inputs);

// The texts of "assistance" → "unavailable_features", in order; other entries skipped.
std::vector<std::string> unavailable_features(const util::Json& status);
// The filter as matched: blanks trimmed at both ends, ASCII letters lower-cased.
std::string normalise_feature_filter(std::string_view filter);

struct FeatureGroup {
  std::string_view title;
  std::vector<std::string_view> features;
  friend bool operator==(const FeatureGroup&, const FeatureGroup&) = default;
};
// The four groups of the 26 switches, in display order.
const std::vector<FeatureGroup>& feature_groups();
// The groups with the features that pass the filter (name or lower-cased help text contains
// it); a group left empty is not listed.
std::vector<FeatureGroup> filtered_feature_groups(std::string_view filter);

// Draws the current screen inside the central panel.
void draw_screen_content(ControlCenterApp& app, const FrameData& frame, ui::Recorder& recorder);

}  // namespace drovara::app
