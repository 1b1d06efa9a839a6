/*
 * Renders queued GUI commands as strings, so that a test can compare a whole queue, in order, with
 * a list of expected lines. command_texts maps command_text over the queue, and command_text
 * visits the variant to print a command's name and fields. json_of dereferences the parse result
 * at once, so its text must be valid JSON.
 */
#pragma once
// A queued GuiCommand as one line, for comparing what a screen sends with a table.

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/control_center/gui_command.hpp"
#include "util/json.hpp"

namespace drovara::app::test {

// A status (or any JSON) written out in a test.
inline util::Json json_of(const char* text) { return *util::parse_json(text); }

inline std::string command_text(const GuiCommand& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        // With if constexpr in a generic lambda, a branch is compiled only for its own command
        // type, so each may use fields that the other types lack.
        if constexpr (std::is_same_v<C, gui::SelectGame>) return fmt::format("SelectGame {}", c.game.value_or("none"));
        if constexpr (std::is_same_v<C, gui::SelectVehicleProfile>) return "SelectVehicleProfile " + c.profile;
        if constexpr (std::is_same_v<C, gui::UpdateSettings>) {
          // Absent settings print as "null"; the autosave mark appears only when set.
          return fmt::format("UpdateSettings {}{}", c.settings ? util::dump_compact(*c.settings) : "null",
                             c.autosave ? " autosave" : "");
        }
        // The sign is always printed: a change of 5 gives "AdjustSetSpeed +5.0".
        if constexpr (std::is_same_v<C, gui::AdjustSetSpeed>) return fmt::format("AdjustSetSpeed {:+.1f}", c.delta_kmh);
        if constexpr (std::is_same_v<C, gui::SetCamera>) return fmt::format("SetCamera {}", c.preset);
        if constexpr (std::is_same_v<C, gui::ToggleCamera>) return "ToggleCamera";
        if constexpr (std::is_same_v<C, gui::CaptureHeading>) return "CaptureHeading";
        if constexpr (std::is_same_v<C, gui::Tap>) return fmt::format("Tap {} {}", c.name, c.duration_s);
        if constexpr (std::is_same_v<C, gui::Hold>) return fmt::format("Hold {} {}", c.name, c.pressed);
        if constexpr (std::is_same_v<C, gui::SetFeature>) return fmt::format("SetFeature {} {}", c.name, c.on);
        if constexpr (std::is_same_v<C, gui::SaveProfile>) return "SaveProfile";
        // Command types without a branch above all read "other", so a comparison cannot tell them
        // apart.
        return "other";
      },
      command);
}

inline std::vector<std::string> command_texts(const std::vector<GuiCommand>& commands) {
  std::vector<std::string> out;
  for (const GuiCommand& command : commands) out.push_back(command_text(command));
  return out;
}

}  // namespace drovara::app::test
