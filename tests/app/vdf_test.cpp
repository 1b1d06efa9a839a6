/*
 * Feeds vdf_library_paths small texts in Steam's library file format and compares the paths it
 * returns, in order and with duplicates kept.
 */
#include "app/vdf.hpp"

#include <gtest/gtest.h>

namespace drovara::app::installer {
namespace {

// `label` is used just to name the case in a failure message.
struct VdfCase {
  const char* label;
  std::string text;
  std::vector<std::string> paths;
};

TEST(VdfLibraryPaths, ReadsOnlyPathLines) {
  // The texts pass through C++ escaping first. In the left-to-right case the parser sees three
  // backslashes, then four: a pair gives one and the odd one stays, so three become two, and four
  // become two.
  const std::vector<VdfCase> cases = {
      {"steam file with two libraries",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n"
       "\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"227300\"\t\t\"123\"\n\t\t}\n\t}\n"
       "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n}\n",
       {"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"}},
      {"key in any letter case, CRLF lines", "\"Path\" \"/a\"\r\n\"PATH\" \"/b\"\r\n\"pAtH\"\t\"/c\"", {"/a", "/b", "/c"}},
      {"key without value is skipped", "\"path\"\n\"path\" \n\"path\" \"/ok\"\n", {"/ok"}},
      {"three quotes give an empty value", "\"path\" \"\n", {""}},
      {"value runs to the end of the line without a closing quote", "\"path\" \"/open ended\n", {"/open ended"}},
      {"other keys ignored", "\"paths\" \"/x\"\n\"label\" \"/y\"\n path \"/z\"\n", {}},
      {"doubled backslashes collapse left to right", "\"path\" \"a\\\\\\b\\\\\\\\c\"", {"a\\\\b\\\\c"}},
      {"single backslashes kept", "\"path\" \"a\\b\"", {"a\\b"}},
      {"duplicates kept in order", "\"path\" \"/x\"\n\"path\" \"/x\"\n", {"/x", "/x"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT line, so the trace tells which one failed.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(vdf_library_paths(c.text), c.paths);
  }
}

}  // namespace
}  // namespace drovara::app::installer
