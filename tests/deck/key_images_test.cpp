// The key images and the text image, byte for byte, and each one rendered by a real SVG renderer.

#include <gtest/gtest.h>

#include <string>

#include "deck/faces.hpp"
#include "deck/key_images.hpp"
#include "svg_check.hpp"
#include "util/digest.hpp"

namespace drovara::deck {
namespace {

using actions::KeyImage;

// The canvas is 144 by 144, so the x="72" of the text elements below is its middle. The svg
// element is only opened here, and each expected document has to close it.
const std::string kImageSvgRoot = R"(<svg xmlns="http://www.w3.org/2000/svg" width="144" height="144">)";
// The group holds what the texts share, so a text element names just its place and size. With
// text-anchor set to middle, x is the centre of a text and not its start. An element may still
// override the fill, as the small bottom line of the text image does with #d8e3ee.
const std::string kImageSvgGroup =
    R"(<g fill="white" text-anchor="middle" font-family="Segoe UI, sans-serif" font-weight="bold">)";

// Stops right after the opened group, so a row must end in </g></svg>. In the tables below an
// alert gives #b84d00; without one, on gives #075339 and off gives #202832.
std::string image_head(const std::string& colour) {
  return kImageSvgRoot + R"(<rect width="144" height="144" rx="14" fill=")" + colour + R"("/>)" + kImageSvgGroup;
}

struct KeyImageCase {
  const char* name;
  // Rows fill this by position: feature key, key text, whether there is a state, the state, the
  // title and the alert flag. A new member in the middle would shift the meaning of the rows.
  KeyImage image;
  std::string expected;
};

TEST(KeyImage, DocumentsAreWrittenByteForByte) {
  // The leading space lets this be spliced in behind font-size. The rows put it on titles of nine
  // and eleven characters and leave it off at eight, such as RED STOP.
  const std::string fit = R"( textLength="108" lengthAdjust="spacingAndGlyphs")";
  // The upper line is the title if the row has one, else the label of the feature key, else empty.
  // The key text "GPS STEER" is not drawn: the lower line is ON or OFF, from the state. The one
  // exception is UNKNOWN under the title LANE ASSIST, written smaller at 24 so that the longer
  // word has room; under AUTOPILOT the same text still gives ON.
  const KeyImageCase cases[] = {
      {"eight characters, no fit", {"red_light_stop", std::nullopt, true, 1, std::nullopt, false},
       image_head("#075339") + R"(<text x="72" y="55" font-size="20">RED STOP</text>)" +
           R"(<text x="72" y="101" font-size="34">ON</text></g></svg>)"},
      {"nine characters fit", {"gps_drive", "GPS STEER", true, 0, std::nullopt, false},
       image_head("#202832") + R"(<text x="72" y="55" font-size="20")" + fit + R"(>GPS DRIVE</text>)" +
           R"(<text x="72" y="101" font-size="34">OFF</text></g></svg>)"},
      {"lane assist unknown", {std::nullopt, "UNKNOWN", true, 0, "LANE ASSIST", false},
       image_head("#202832") + R"(<text x="72" y="55" font-size="20")" + fit + R"(>LANE ASSIST</text>)" +
           R"(<text x="72" y="101" font-size="24">UNKNOWN</text></g></svg>)"},
      {"lane assist unknown in alert", {std::nullopt, "UNKNOWN", false, 0, "LANE ASSIST", true},
       image_head("#b84d00") + R"(<text x="72" y="55" font-size="20")" + fit + R"(>LANE ASSIST</text>)" +
           R"(<text x="72" y="101" font-size="24">UNKNOWN</text></g></svg>)"},
      {"unknown under another title", {std::nullopt, "UNKNOWN", true, 1, "AUTOPILOT", false},
       image_head("#075339") + R"(<text x="72" y="55" font-size="20" textLength="108" lengthAdjust="spacingAndGlyphs">)"
                         R"(AUTOPILOT</text><text x="72" y="101" font-size="34">ON</text></g></svg>)"},
      {"alert over on", {std::nullopt, std::nullopt, true, 1, "A", true},
       image_head("#b84d00") + R"(<text x="72" y="55" font-size="20">A</text>)" +
           R"(<text x="72" y="101" font-size="34">ON</text></g></svg>)"},
      {"a state without has-state is off", {std::nullopt, std::nullopt, false, 1, "A", false},
       image_head("#202832") + R"(<text x="72" y="55" font-size="20">A</text>)" +
           R"(<text x="72" y="101" font-size="34">OFF</text></g></svg>)"},
      {"no title and no key", {std::nullopt, std::nullopt, true, 1, std::nullopt, false},
       image_head("#075339") + R"(<text x="72" y="55" font-size="20"></text>)" +
           R"(<text x="72" y="101" font-size="34">ON</text></g></svg>)"},
      {"a key without an image label", {"speed_control", std::nullopt, true, 1, std::nullopt, false},
       image_head("#075339") + R"(<text x="72" y="55" font-size="20"></text>)" +
           R"(<text x="72" y="101" font-size="34">ON</text></g></svg>)"},
      // Eight characters before escaping: no fit, though the escaped text is longer.
      {"escaped after counting", {"gps_drive", std::nullopt, true, 0, "AB&CD<EF", false},
       image_head("#202832") + R"(<text x="72" y="55" font-size="20">AB&amp;CD&lt;EF</text>)" +
           R"(<text x="72" y="101" font-size="34">OFF</text></g></svg>)"},
      {"line feeds stay", {std::nullopt, std::nullopt, false, 0, "A\nB\"'>", false},
       image_head("#202832") + "<text x=\"72\" y=\"55\" font-size=\"20\">A\nB&quot;&#x27;&gt;</text>" +
           R"(<text x="72" y="101" font-size="34">OFF</text></g></svg>)"},
  };
  for (const KeyImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string document = actions::key_image_document(c.image);
    EXPECT_EQ(document, c.expected);
    const std::string url = actions::key_image_svg(c.image);
    // Both URL checks use the expected text and not the document just built, so an error in the
    // document can't cancel itself out here.
    EXPECT_EQ(url, "data:image/svg+xml;base64," + util::base64_encode(c.expected));
    EXPECT_EQ(svg_of_url(url), c.expected);
    // Equal bytes only show that the output matches the table. Rendering also shows that the table
    // itself holds drawable SVG.
    expect_renders(document);
  }
}

// These labels fit on one line, unlike the two-line feature labels of the key titles. Ones of nine
// or more characters, such as AUTO LANES, get the fitted width when drawn.
TEST(KeyImage, EveryIconFeatureHasItsOneLineLabel) {
  const std::pair<const char*, const char*> labels[] = {
      {"gps_drive", "GPS DRIVE"},       {"gps_lane_changes", "AUTO LANES"}, {"lane_monitor", "LANE"},
      {"traffic_monitor", "TRAFFIC"},   {"route_monitor", "GPS ROUTE"},     {"npc_follow", "FOLLOW"},
      {"red_light_stop", "RED STOP"},   {"gps_arrival_stop", "GPS STOP"},   {"auto_engine_brake", "ENG BRAKE"},
      {"auto_blinkers", "AUTO BLINK"},
  };
  for (const auto& [key, label] : labels) EXPECT_EQ(actions::image_label(key), label) << key;
  // A feature without a label yields an empty result, which the document turns into an empty text
  // element rather than leaving the element out.
  EXPECT_FALSE(actions::image_label("speed_control"));
}

TEST(KeyImage, EscapesTheFiveMarkupCharacters) {
  // The ampersands that escaping itself adds must not be escaped again: a quote becomes &quot; and
  // not &amp;quot;.
  EXPECT_EQ(actions::escape_xml(R"(a"b&c'd<e>f)"), "a&quot;b&amp;c&#x27;d&lt;e&gt;f");
  // Characters beyond ASCII pass through as their UTF-8 bytes; they are not turned into numeric
  // references.
  EXPECT_EQ(actions::escape_xml("KØR SELV ≤80"), "KØR SELV ≤80");
  EXPECT_EQ(actions::escape_xml(""), "");
}

TEST(KeyImage, LengthsCountUnicodeCharacters) {
  EXPECT_EQ(actions::unicode_length(""), 0u);
  // The Ø takes two bytes, so a byte count would give 9 and wrongly push this text over a length
  // limit.
  EXPECT_EQ(actions::unicode_length("KØR SELV"), 8u);
  // The line feed counts as one character: 3 for "≤80", 1 for the line feed and 7 for "● BRAKE"
  // make 11, in 15 bytes.
  EXPECT_EQ(actions::unicode_length("≤80\n● BRAKE"), 11u);
}

struct TextImageCase {
  const char* name;
  const char* label;
  // A line feed splits the title into a large line and a small one below it. Without a second
  // line, the label and the large line move down from y 44 and 88 to 55 and 101.
  const char* title;
  bool on;
  bool alert;
  std::string expected;
};

TEST(TextImage, DocumentsAreWrittenByteForByte) {
  // Wider than the 108 of the key image. The large line takes it from eight characters on, the
  // small bottom line from twelve.
  const std::string fit = R"( textLength="116" lengthAdjust="spacingAndGlyphs")";
  // The large line's size is 180 divided by its character count, cut to a whole number and held
  // between 16 and 32. READY has 5 characters, so 36 is lowered to 32; RUNNING has 7 and gets 25;
  // twelve characters give 15, raised to 16. An empty title gets 32, with no division by its zero
  // length showing.
  const TextImageCase cases[] = {
      {"two lines, size lowered to 32", "AUTO ON", "READY\nTAP ENGAGE", false, false,
       image_head("#202832") + R"(<text x="72" y="44" font-size="19">AUTO ON</text>)" +
           R"(<text x="72" y="88" font-size="32">READY</text>)" +
           R"(<text x="72" y="122" font-size="15" fill="#d8e3ee">TAP ENGAGE</text></g></svg>)"},
      {"eleven characters below", "AI LOOP", "RUNNING\nQ:12 ACTIVE", true, false,
       image_head("#075339") + R"(<text x="72" y="44" font-size="19">AI LOOP</text>)" +
           R"(<text x="72" y="88" font-size="25">RUNNING</text>)" +
           R"(<text x="72" y="122" font-size="15" fill="#d8e3ee">Q:12 ACTIVE</text></g></svg>)"},
      {"twelve characters below fit", "AI LOOP", "RUNNING\nQ:123 ACTIVE", true, false,
       image_head("#075339") + R"(<text x="72" y="44" font-size="19">AI LOOP</text>)" +
           R"(<text x="72" y="88" font-size="25">RUNNING</text>)" +
           R"(<text x="72" y="122" font-size="15" fill="#d8e3ee")" + fit + R"(>Q:123 ACTIVE</text></g></svg>)"},
      {"one line of twelve, size raised to 16", "REST", "ABCDEFGHIJKL", false, true,
       image_head("#b84d00") + R"(<text x="72" y="55" font-size="19">REST</text>)" +
           R"(<text x="72" y="101" font-size="16")" + fit + R"(>ABCDEFGHIJKL</text></g></svg>)"},
      {"an empty second line is one line", "MARK AI", "PROBLEM\n", false, false,
       image_head("#202832") + R"(<text x="72" y="55" font-size="19">MARK AI</text>)" +
           R"(<text x="72" y="101" font-size="25">PROBLEM</text></g></svg>)"},
      {"no title", "AI HUD", "", false, false,
       image_head("#202832") + R"(<text x="72" y="55" font-size="19">AI HUD</text>)" +
           R"(<text x="72" y="101" font-size="32"></text></g></svg>)"},
      // Seven characters in eight bytes: no fit and 180 / 7; eight in nine: the fit.
      {"counted in characters", "AUTO ON", "KØRSELV\nX", false, false,
       image_head("#202832") + R"(<text x="72" y="44" font-size="19">AUTO ON</text>)" +
           R"(<text x="72" y="88" font-size="25">KØRSELV</text>)" +
           R"(<text x="72" y="122" font-size="15" fill="#d8e3ee">X</text></g></svg>)"},
      {"eight characters fit", "AUTO ON", "KØR SELV", false, false,
       image_head("#202832") + R"(<text x="72" y="55" font-size="19">AUTO ON</text>)" +
           R"(<text x="72" y="101" font-size="22")" + fit + R"(>KØR SELV</text></g></svg>)"},
      {"escaped after counting", "P&<", "A&B<C>D\nE'\"", false, false,
       image_head("#202832") + R"(<text x="72" y="44" font-size="19">P&amp;&lt;</text>)" +
           R"(<text x="72" y="88" font-size="25">A&amp;B&lt;C&gt;D</text>)" +
           R"(<text x="72" y="122" font-size="15" fill="#d8e3ee">E&#x27;&quot;</text></g></svg>)"},
  };
  for (const TextImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The label and title are passed unescaped, since the lengths must be counted before a
    // character such as & grows into &amp;.
    const std::string document = actions::text_image_document(c.label, c.title, c.on, c.alert);
    EXPECT_EQ(document, c.expected);
    expect_renders(document);
  }
}

TEST(TextImage, LabelsFollowTheActionAndTheStopsMode) {
  // An empty status gives the stop keys their resting labels, REST and FUEL.
  const util::Json none = util::Json::object();
  const std::pair<const char*, const char*> fixed[] = {
      {"aihud", "AI HUD"},          {"outerloop", "AI LOOP"},     {"selfimprove", "SELF IMP"},
      {"markproblem", "MARK AI"},   {"fullauto_on", "AUTO ON"},   {"fullauto_off", "ALL OFF"},
      {"reststop", "REST"},         {"fuelstop", "FUEL"},
  };
  for (const auto& [action, label] : fixed) EXPECT_EQ(actions::text_key_label(action, none), label) << action;
  // The three modes near a stop share one label per key, searching has its own, and snoozed falls
  // back to the same label as idle.
  const std::tuple<const char*, const char*, const char*> by_mode[] = {
      {"approaching", "P-PLADS", "TANK"}, {"pulling_in", "P-PLADS", "TANK"}, {"arrived", "P-PLADS", "TANK"},
      {"searching", "REST DUE", "LOW FUEL"}, {"snoozed", "REST", "FUEL"},   {"idle", "REST", "FUEL"},
  };
  for (const auto& [mode, rest, fuel] : by_mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(actions::text_key_label("reststop", util::Json{{"rest_stop", {{"mode", mode}}}}), rest);
    EXPECT_EQ(actions::text_key_label("fuelstop", util::Json{{"fuel_stop", {{"mode", mode}}}}), fuel);
    // Each stop key reads only its own member. With rest_stop at "arrived" the fuel key must stay
    // FUEL and not turn to TANK.
    EXPECT_EQ(actions::text_key_label("fuelstop", util::Json{{"rest_stop", {{"mode", mode}}}}), "FUEL");
  }
}

}  // namespace
}  // namespace drovara::deck
