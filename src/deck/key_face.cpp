// The faces of the keys: title and state from the key titles, the alert from the status, and the
// messages of a changed face, which depend on whether the key shows its title as text, an icon
// image, a labelled image or the text image drawn here.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "deck/faces.hpp"
#include "deck/helper_scripts.hpp"
#include "deck/key_images.hpp"
#include "deck/key_titles.hpp"
#include "deck/key_worker.hpp"
#include "deck/status_members.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::deck::actions {
namespace {

using util::Json;

// These ten keys are the ones image_label knows. A feature added here without a label there would
// get an image with an empty title line.
constexpr std::array<std::string_view, 10> kIconFeatures = {
    "gps_drive",      "npc_follow",      "lane_monitor",     "route_monitor",    "auto_blinkers",
    "red_light_stop", "traffic_monitor", "gps_lane_changes", "gps_arrival_stop", "auto_engine_brake"};
// Each action here needs a label from text_key_label, which returns an empty text for an unknown
// one.
constexpr std::array<std::string_view, 8> kTextKeyActions = {
    "aihud", "reststop", "fuelstop", "outerloop", "selfimprove", "markproblem", "fullauto_on", "fullauto_off"};

// A main line this long is squeezed into 116 px; the second line from 12 characters.
constexpr std::size_t kMainLineFitFrom = 8;
constexpr std::size_t kSecondLineFitFrom = 12;
// The font size is this budget divided by the number of characters, held between the two limits
// below: 5 characters give 36, cut to 32; 8 give 22; 12 give 15, raised to 16.
constexpr std::size_t kMainSizeBudget = 180;
constexpr std::size_t kMainSizeMin = 16;
constexpr std::size_t kMainSizeMax = 32;
constexpr std::string_view kTextImageFit = R"( textLength="116" lengthAdjust="spacingAndGlyphs")";

// None when the stop or its mode is missing or not a text, so comparisons with a mode name are
// then simply false.
std::optional<std::string> face_stop_mode(const Json& status, std::string_view stop) {
  return members::text(util::json_member(util::json_member(status, stop), "mode"));
}
bool face_listed(std::string_view value, const auto& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Decides whether the key is drawn in the alert colour. The two actions answered from the
// backend's own state come first, so they work even when the status is not an object; the others
// need its members.
bool key_alert(BackendState& state, const ActionContext& context, const Json& status) {
  const std::string& action = context.action;
  // The queue is counted only while the loop is not running, since waiting episodes need the
  // user's attention only then.
  if (action == "outerloop") return !read_outer_loop_status(state) && count_pending_queue(state) != 0;
  if (action == "markproblem") return problem_marked_active(state);
  if (!status.is_object()) return false;
  if (action == "autopilot") return members::flag(util::json_member(status, "auto_disengage_flash"));
  if (action == "reststop" || action == "fuelstop") {
    const auto mode = face_stop_mode(status, action == "reststop" ? "rest_stop" : "fuel_stop");
    // The later modes "pulling_in" and "arrived" raise no alert, although text_key_label still
    // shows the stop's special label for them.
    return mode == "approaching" || mode == "searching";
  }
  if (action == "selfimprove")
    return members::text(util::json_member(util::json_member(status, "self_improve"), "mode")) == "canary_eval";
  if (action == "fullauto_off") {
    // The key alerts while there is something to switch off: the engaged controller, or one listed
    // feature that is still on.
    if (members::flag(util::json_member(status, "engaged"))) return true;
    const Json* features = util::json_member(status, "features");
    return std::any_of(FULL_AUTO_OFF_FEATURES.begin(), FULL_AUTO_OFF_FEATURES.end(),
                       [&](std::string_view name) { return members::flag(util::json_member(features, name)); });
  }
  return false;
}

// How a face is sent: Icon and Labelled through key_image_svg, Text through text_image_document,
// and Plain as a title without an image.
enum class KeyFaceKind { Icon, Labelled, Text, Plain };

// The choice depends on the action and its settings alone, not on the status, so a key keeps its
// kind while its face changes. Features outside the icon list and buttons other than "laneassist"
// end as Plain.
KeyFaceKind key_face_kind(const ActionContext& context) {
  if (context.action == "feature") {
    const auto feature = members::text(util::json_member(context.settings, "feature"));
    if (feature && face_listed(*feature, kIconFeatures)) return KeyFaceKind::Icon;
  }
  if (context.action == "autopilot") return KeyFaceKind::Labelled;
  if (context.action == "button") {
    if (members::text(util::json_member(context.settings, "button")) == "laneassist") return KeyFaceKind::Labelled;
  }
  if (face_listed(context.action, kTextKeyActions)) return KeyFaceKind::Text;
  return KeyFaceKind::Plain;
}

// The labelled key's big word: the autopilot's second line, or the lane assist's first.
std::string labelled_word(const ActionContext& context, const KeyFace& face) {
  const std::string title = face.title.value_or(std::string());
  const auto feed = title.find('\n');
  if (context.action == "autopilot") {
    // "GPS DRIVE\nHOLD" gives "HOLD". Without a second line, as when disengaged, the word comes
    // from the state instead.
    if (feed != std::string::npos && feed + 1 < title.size()) return title.substr(feed + 1);
    return face.state && *face.state != 0 ? "ON" : "OFF";
  }
  // Without a line feed the position is npos, and substr then returns the whole title.
  return title.substr(0, feed);
}

}  // namespace

// Title, state and alert are all worked out from the same PassInputs, so one pass does not mix two
// readings of the status.
KeyFace key_face(BackendState& state, const ActionContext& context, const PassInputs& inputs) {
  KeyTitle title = key_title(state, context, inputs.snapshot, inputs.status, inputs.telemetry);
  KeyFace face;
  face.title = std::move(title.text);
  face.state = title.state;
  face.alert = key_alert(state, context, inputs.status);
  return face;
}

std::string text_key_label(std::string_view action, const Json& status) {
  if (action == "reststop" || action == "fuelstop") {
    const bool rest = action == "reststop";
    const auto mode = face_stop_mode(status, rest ? "rest_stop" : "fuel_stop");
    if (mode == "approaching" || mode == "pulling_in" || mode == "arrived") return rest ? "P-PLADS" : "TANK";
    if (mode == "searching") return rest ? "REST DUE" : "LOW FUEL";
    // Modes such as "snoozed" or a missing mode fall through to the plain name.
    return rest ? "REST" : "FUEL";
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLabels = {{
      {"aihud", "AI HUD"},
      {"outerloop", "AI LOOP"},
      {"selfimprove", "SELF IMP"},
      {"markproblem", "MARK AI"},
      {"fullauto_on", "AUTO ON"},
      {"fullauto_off", "ALL OFF"},
  }};
  for (const auto& [name, label] : kLabels) {
    if (name == action) return std::string(label);
  }
  return std::string();
}

// Draws the label, the main line and, if there is one, the second line. Only the first line feed
// splits the title. Lengths are counted before escaping, so "A&B" counts as 3 characters and not
// as the length of its entity form.
std::string text_image_document(std::string_view label, std::string_view title, bool on, bool alert) {
  const auto feed = title.find('\n');
  const std::string_view main = title.substr(0, feed);
  const std::string_view second = feed == std::string_view::npos ? std::string_view() : title.substr(feed + 1);
  const bool two_lines = !second.empty();
  // An empty main line counts as one character, which avoids a division by zero. "OFF" gives 60,
  // cut to 32, and "PROBLEM" gives 25.
  const std::size_t main_size =
      std::clamp(kMainSizeBudget / std::max<std::size_t>(unicode_length(main), 1), kMainSizeMin, kMainSizeMax);
  std::string document = key_svg_head(key_colour(alert, on));
  // The label and main line sit higher when a second line has to fit beneath them.
  document += fmt::format(R"(<text x="72" y="{}" font-size="19">{}</text>)", two_lines ? 44 : 55, escape_xml(label));
  document +=
      fmt::format(R"(<text x="72" y="{}" font-size="{}"{}>{}</text>)", two_lines ? 88 : 101, main_size,
                  unicode_length(main) >= kMainLineFitFrom ? kTextImageFit : std::string_view(), escape_xml(main));
  if (two_lines) {
    document += fmt::format(R"(<text x="72" y="122" font-size="15" fill="#d8e3ee"{}>{}</text>)",
                            unicode_length(second) >= kSecondLineFitFrom ? kTextImageFit : std::string_view(),
                            escape_xml(second));
  }
  document += kKeySvgTail;
  return document;
}

void send_key_face(BackendState& state, const std::string& context_id, const ActionContext& context,
                   const KeyFace& face, const PassInputs& inputs) {
  const KeyFaceKind kind = key_face_kind(context);
  const auto send_state = [&] {
    // A face without a state sends no "setState", so the key's earlier state is left alone.
    if (face.state) send_event(state, "setState", context_id, Json{{"state", *face.state}});
  };
  const auto send_image = [&](std::string url) {
    send_event(state, "setImage", context_id, Json{{"image", std::move(url)}, {"target", 0}});
  };
  // Keys whose image carries the words get their title cleared, or the text would be drawn over
  // the image.
  const Json empty_title{{"target", 0}, {"title", ""}};
  switch (kind) {
    case KeyFaceKind::Icon: {
      send_state();
      // This lookup relies on key_face_kind: Icon is returned only after settings.feature was read
      // as a text, so at and get_ref find what they expect.
      const std::string& feature = context.settings.at("feature").get_ref<const std::string&>();
      KeyImage image;
      // KeyImage holds views and not copies. The feature and title live in context and face, which
      // outlast the call that draws the image.
      image.feature_key = feature;
      if (face.title) image.word_text = *face.title;
      image.has_state = face.state.has_value();
      image.state = face.state.value_or(0);
      send_image(key_image_svg(image));
      break;
    }
    case KeyFaceKind::Labelled: {
      send_event(state, "setTitle", context_id, empty_title);
      send_state();
      // The word needs a named variable because the image keeps only a view of it; a view of the
      // returned temporary would dangle before the image is drawn.
      const std::string word = labelled_word(context, face);
      KeyImage image;
      image.word_text = word;
      image.has_state = face.state.has_value();
      image.state = face.state.value_or(0);
      image.title = context.action == "autopilot" ? "AUTOPILOT" : "LANE ASSIST";
      // The alert is passed on here but not for Icon, since key_alert is false for the "feature"
      // action.
      image.alert = face.alert;
      send_image(key_image_svg(image));
      break;
    }
    case KeyFaceKind::Text: {
      send_event(state, "setTitle", context_id, empty_title);
      send_state();
      const bool on = face.state && *face.state != 0;
      send_image(svg_data_url(text_image_document(text_key_label(context.action, inputs.status),
                                                  face.title.value_or(std::string()), on, face.alert)));
      break;
    }
    case KeyFaceKind::Plain:
      // A plain key without a title sends no "setTitle", so what it showed before stays.
      if (face.title) send_event(state, "setTitle", context_id, Json{{"target", 0}, {"title", *face.title}});
      send_state();
      break;
  }
}

}  // namespace drovara::deck::actions
