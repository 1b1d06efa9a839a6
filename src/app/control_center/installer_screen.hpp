#pragma once
// The Installer & Logs screen: the plug-in copy and the per-game install rows, the install into a
// typed folder, the incident file's summary and the log tail. The rules are plain data and
// actions on the application object; the drawers (declared with the router's other sections)
// only lay them out.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/theme.hpp"
#include "app/plugin_installer.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

inline constexpr std::string_view kInstallerGames[] = {"Euro Truck Simulator 2", "American Truck Simulator"};
inline constexpr const char* kBundledDllUnavailable = "Bundled DLL unavailable";
inline constexpr std::size_t kControllerLogTailLines = 30;

// Stores the located copy and the line that names it (with its digest).
void set_plugin_source(ControlCenterApp& app, std::optional<std::filesystem::path> source);

struct ColouredLine {
  std::string text;
  Rgb colour;
  friend bool operator==(const ColouredLine&, const ColouredLine&) = default;
};
// The copy's line: amber when no copy was found, else grey.
ColouredLine plugin_source_view(const ControlCenterApp& app);
// The plug-in section's title, naming the plug-in file this system installs
// ("Game Bridge Plugin (tarvossa.dll)" on Windows).
std::string installer_section_title();

struct InstallRow {
  std::string name;
  std::string word;  // "ok", "outdated", "missing"
  Rgb colour;
  std::string game_dir;
  bool offers_install = false;  // "Install / Repair": not ok and a copy to install exists
  friend bool operator==(const InstallRow&, const InstallRow&) = default;
};
std::vector<InstallRow> install_rows(const std::vector<installer::GameInstall>& installs, bool have_source);

// "[state] message".
std::string install_message_of(const installer::InstallOutcome& outcome);

// "Rescan Steam Games": locate the copy again, then scan.
void rescan_games(ControlCenterApp& app);
// "Install / Repair" on a discovered game, then a scan.
void install_into_game(ControlCenterApp& app, const std::filesystem::path& game_dir);
// "Install to Folder": the typed folder, trimmed. An empty or relative folder is refused here,
// before the installer is asked, and no scan starts.
void install_into_typed_folder(ControlCenterApp& app);

// latest-incident.json in the incident writer's folder.
std::filesystem::path latest_incident_path();
// The summary line of the incident file at `file` (or why there is none).
std::string incident_summary(const std::filesystem::path& file);
// "Load Latest Incident".
void load_latest_incident(ControlCenterApp& app);

struct LogTailLine {
  std::string text;
  Rgb colour;
  bool from_controller = false;
  friend bool operator==(const LogTailLine&, const LogTailLine&) = default;
};
// The diagnostics lines, newest first: the controller's 30 newest text lines of "log" in grey,
// then every event-log line in teal.
std::vector<LogTailLine> log_tail_lines(const util::Json& status, const EventLog& event_log);

}  // namespace drovara::app
