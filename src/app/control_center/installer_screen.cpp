/*
 * Draws the plugin installer, the incident section and the log tail, and carries out what their
 * buttons ask for. The rows are rebuilt from app state on each draw, while actions leave their
 * result in app as text, such as install_message or incident_text. The buttons are drawn before
 * those texts, so a result shows in the same pass as the click. The plugin source has to be set
 * through set_plugin_source, which keeps its path and its displayed line in step; without a source
 * no row offers an install.
 */
#include "app/control_center/installer_screen.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/control_center/dll_scan.hpp"
#include "app/install_layout.hpp"
#include "app/control_center/screen_sections.hpp"
#include "app/control_center/ui_layer.hpp"
#include "config/incidents.hpp"
#include "config/interventions.hpp"
#include "platform/bounded_file.hpp"
#include "util/json.hpp"

namespace drovara::app {

namespace fs = std::filesystem;

namespace {

constexpr float kInstallerTitleGap = 4;
constexpr float kInstallerRowsGap = 8;
constexpr float kManualPathWidth = 340;
// Includes the terminating zero, so the input field holds at most 1023 bytes of path.
constexpr std::size_t kManualPathCapacity = 1024;
constexpr const char* kManualPathHint =
    "Manual path e.g. C:\\Program Files (x86)\\Steam\\steamapps\\common\\Euro Truck Simulator 2";
constexpr float kLogTailHeight = 200;

// u8string gives UTF-8 whatever the platform's native path encoding is, and UTF-8 is what ImGui
// expects. The bytes are copied one by one because char8_t text does not convert to std::string.
std::string installer_path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Rgb install_word_colour(installer::PluginFileStatus status) {
  switch (status) {
    case installer::PluginFileStatus::Ok:
      return palette::kBrightTeal;
    case installer::PluginFileStatus::Outdated:
      return palette::kAmber;
    case installer::PluginFileStatus::Missing:
      return control_center_theme().red;
  }
  // Reached only by a value outside the listed cases, which is then coloured like a missing
  // plugin.
  return control_center_theme().red;
}

void installer_title(ui::Recorder& recorder, std::string_view id, std::string_view title) {
  const bool strong = ui::push_font(FontSlot::Strong);
  ui::text(recorder, id, title, control_center_theme().text);
  // Popped only when push_font reported a push; a pop without one would unbalance ImGui's font
  // stack.
  if (strong) ImGui::PopFont();
}

void installer_gap(float height) { ImGui::Dummy(ImVec2(0, height)); }

// Long lines (paths, digests, the installer's messages) wrap at the card's edge.
void installer_wrapped(ui::Recorder& recorder, std::string_view id, std::string_view text, Rgb colour) {
  // The wrap position is relative to the window, hence GetCursorPos here and not the screen
  // position.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + ui::content_width());
  ui::text(recorder, id, text, colour);
  ImGui::PopTextWrapPos();
}

// A separator across the card only (the toolkit's own runs to the window's edge).
void installer_separator() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ui::content_width();
  // Half the item spacing below the cursor: with a spacing of 8 and the cursor at y 100 the line
  // lies at 104. Drawing into the draw list does not move the layout, so the Dummy afterwards
  // reserves the room.
  const float middle = at.y + ImGui::GetStyle().ItemSpacing.y * 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, middle), ImVec2(at.x + width, middle),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::Dummy(ImVec2(width, ImGui::GetStyle().ItemSpacing.y));
}

// Places the next widget of `width` at the right edge of the current card.
void installer_align_right(float width) {
  // SameLine comes first because the cursor's position is read right after it. With the cursor at
  // x 300, a content width of 500 and a widget 120 wide, the widget starts at 680.
  ImGui::SameLine();
  ui::same_line_at(ImGui::GetCursorScreenPos().x + ui::content_width() - width);
}

float installer_button_width(std::string_view label) {
  // A string_view need not end in a zero, while CalcTextSize reads a C string here.
  const std::string shown(label);
  // A text 60 wide with a frame padding of 8 needs 76; the theme's minimum width wins when it is
  // larger.
  const float width = ImGui::CalcTextSize(shown.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  return std::max(width, control_center_theme().min_interact_w);
}

void draw_rescan_button(ui::Recorder& recorder, ControlCenterApp& app) {
  constexpr std::string_view kLabel = "Rescan Steam Games";
  installer_align_right(installer_button_width(kLabel));
  if (ui::button(recorder, "rescan_button", kLabel, true)) rescan_games(app);
}

// The index is part of each id, so the widgets of different rows stay distinct in the recorder.
// The install action gets game_dir as the original path, not the row's text form of it.
void draw_install_row(ui::Recorder& recorder, const InstallRow& row, const fs::path& game_dir, std::size_t index,
                      ControlCenterApp& app) {
  const bool strong = ui::push_font(FontSlot::Strong);
  ui::text(recorder, fmt::format("install_name_{}", index), row.name, control_center_theme().text);
  if (strong) ImGui::PopFont();
  ImGui::SameLine();
  ui::text(recorder, fmt::format("install_status_{}", index), row.word, row.colour);
  ImGui::SameLine();
  ui::text(recorder, fmt::format("install_dir_{}", index), row.game_dir, palette::kGrey);
  if (!row.offers_install) return;
  ImGui::SameLine();
  if (ui::button(recorder, fmt::format("install_repair_{}", index), "Install / Repair", true)) {
    install_into_game(app, game_dir);
  }
}

void draw_game_choice_popup(std::string& selected_game) {
  for (std::string_view game : kInstallerGames) {
    const std::string name(game);
    if (ImGui::Selectable(name.c_str(), selected_game == game)) selected_game = name;
  }
}

void draw_manual_install_row(ui::Recorder& recorder, ControlCenterApp& app) {
  ImGui::SetNextItemWidth(kManualPathWidth * 0.75f);
  // EndCombo may be called only when BeginCombo returned true.
  if (ImGui::BeginCombo("Game", app.manual_install_game.c_str())) {
    draw_game_choice_popup(app.manual_install_game);
    ImGui::EndCombo();
  }
  ui::record_last(recorder, "manual_game", app.manual_install_game, control_center_theme().text, true);
  ImGui::SameLine();
  // ImGui edits a plain char array, so the stored path is copied in on each draw and copied back
  // only when the user edits it. A stored path of 2000 bytes is shown cut to 1023, and the
  // zero-filled array keeps it terminated; drawing alone leaves the stored text whole.
  std::array<char, kManualPathCapacity> buffer{};
  std::memcpy(buffer.data(), app.manual_install_path.data(),
              std::min(app.manual_install_path.size(), buffer.size() - 1));
  ImGui::SetNextItemWidth(kManualPathWidth);
  if (ImGui::InputTextWithHint("##manual_install_path", kManualPathHint, buffer.data(), buffer.size())) {
    app.manual_install_path = buffer.data();
  }
  ui::record_last(recorder, "manual_install_path", app.manual_install_path, control_center_theme().text, true);
  ImGui::SameLine();
  if (ui::button(recorder, "install_to_folder", "Install to Folder", true)) install_into_typed_folder(app);
}

void draw_incident_buttons(ui::Recorder& recorder, ControlCenterApp& app, const util::Json& status) {
  constexpr std::string_view kLoad = "Load Latest Incident";
  constexpr std::string_view kCapture = "Capture Incident Snapshot";
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Both buttons are placed as one block: widths of 180 and 160 with a spacing of 8 start the
  // first one 348 left of the edge. The labels measured here must be the ones drawn below.
  installer_align_right(installer_button_width(kCapture) + spacing + installer_button_width(kLoad));
  // Capturing is asked of the controller as a command, whereas loading reads the file directly in
  // this call.
  if (ui::button(recorder, "capture_incident", kCapture, true)) app.send_gui_command(status, gui::MarkProblem{});
  ImGui::SameLine();
  if (ui::button(recorder, "load_incident", kLoad, true)) load_latest_incident(app);
}

}  // namespace

void set_plugin_source(ControlCenterApp& app, std::optional<fs::path> source) {
  // The line is built before the path is moved from; in the other order it would describe a
  // moved-from value.
  app.plugin_source_text = installer::plugin_source_line(source);
  app.plugin_source_path = std::move(source);
}

ColouredLine plugin_source_view(const ControlCenterApp& app) {
  return {app.plugin_source_text, app.plugin_source_path ? palette::kGrey : palette::kAmber};
}

// Gives one row per install in the same order. draw_installer_section relies on this when it pairs
// rows[i] with installs[i], so filtering or sorting here would send an install to the wrong
// folder.
std::vector<InstallRow> install_rows(const std::vector<installer::GameInstall>& installs, bool have_source) {
  std::vector<InstallRow> rows;
  rows.reserve(installs.size());
  for (const installer::GameInstall& install : installs) {
    rows.push_back(InstallRow{install.name, std::string(installer::status_word(install.status)),
                              install_word_colour(install.status), installer_path_text(install.game_dir),
                              have_source && install.status != installer::PluginFileStatus::Ok});
  }
  return rows;
}

std::string install_message_of(const installer::InstallOutcome& outcome) {
  return fmt::format("[{}] {}", outcome.state, outcome.message);
}

// The source is replaced even when none is found, which takes the install buttons off the rows. A
// locate_plugin callback, when set, is used instead of the installer's own search.
void rescan_games(ControlCenterApp& app) {
  set_plugin_source(app, app.locate_plugin ? app.locate_plugin() : installer::locate_plugin_source());
  spawn_dll_scan(app);
}

void install_into_game(ControlCenterApp& app, const fs::path& game_dir) {
  // Guards the dereference below. It can return silently because the rows offer no button without
  // a source.
  if (!app.plugin_source_path) return;
  app.install_message = install_message_of(installer::install_plugin_dll(game_dir, *app.plugin_source_path));
  // Rescans whatever the outcome was, as install_message alone does not update the row's status.
  spawn_dll_scan(app);
}

void install_into_typed_folder(ControlCenterApp& app) {
  // Unlike a row's button, "Install to Folder" is always enabled, so a missing source has to be
  // explained in a message.
  if (!app.plugin_source_path) {
    app.install_message = kBundledDllUnavailable;
    return;
  }
  const fs::path folder = installer::typed_game_folder(app.manual_install_path);
  // Checked here as well as in the installer: nothing typed may resolve against the working
  // folder, and a refused folder has nothing to rescan.
  if (auto refusal = installer::game_folder_refusal(folder)) {
    app.install_message = fmt::format("[deferred] {}", *refusal);
    return;
  }
  app.install_message = install_message_of(installer::install_plugin_dll(folder, *app.plugin_source_path));
  spawn_dll_scan(app);
}

fs::path latest_incident_path() { return config::incidents::incident_dir() / "latest-incident.json"; }

// Failures come back as text too, so the caller can show the result as it is. The file's size is
// bounded while reading and its nesting while parsing, both with the limits IncidentRecorder
// declares.
std::string incident_summary(const fs::path& file) {
  const std::string shown = installer_path_text(file);
  std::string text;
  // The returned value is the error: an empty one means that text has been filled.
  if (auto error = platform::read_bounded_file(file, config::IncidentRecorder::kMaxReportBytes, text)) {
    if (error->kind == platform::BoundedReadError::Kind::missing) return fmt::format("No incident file at {}", shown);
    return fmt::format("Failed reading {}: {}", shown, error->message);
  }
  auto parsed = util::parse_json(text, config::IncidentRecorder::kMaxReportDepth);
  if (!parsed) return fmt::format("Failed parsing {}: {}", shown, parsed.error().message);
  // Fields that are missing or of another type keep these defaults, so an empty object still loads
  // as "v?, before=0 frames, after=0 frames". A version "2" with 30 and 12 entries reads "v2,
  // before=30 frames, after=12 frames".
  std::string version = "?";
  std::size_t before = 0;
  std::size_t after = 0;
  if (parsed->is_object()) {
    if (auto it = parsed->find("version"); it != parsed->end() && it->is_string()) version = it->get<std::string>();
    if (auto it = parsed->find("before"); it != parsed->end() && it->is_array()) before = it->size();
    if (auto it = parsed->find("after"); it != parsed->end() && it->is_array()) after = it->size();
  }
  return fmt::format("Loaded {}: v{}, before={} frames, after={} frames", shown, version, before, after);
}

void load_latest_incident(ControlCenterApp& app) { app.incident_text = incident_summary(latest_incident_path()); }

// Walks both logs from their last entry to their first, and puts the controller's lines ahead of
// the app's own.
std::vector<LogTailLine> log_tail_lines(const util::Json& status, const EventLog& event_log) {
  std::vector<LogTailLine> lines;
  if (status.is_object()) {
    if (auto log = status.find("log"); log != status.end() && log->is_array()) {
      // The limit counts accepted lines, since lines holds nothing else yet; an entry that is not
      // a string uses up no place.
      for (auto it = log->rbegin(); it != log->rend() && lines.size() < kControllerLogTailLines; ++it) {
        if (it->is_string()) lines.push_back({it->get<std::string>(), palette::kGrey, true});
      }
    }
  }
  const auto& events = event_log.lines();
  // No limit is applied here, so the number of these lines is whatever the event log holds.
  for (auto it = events.rbegin(); it != events.rend(); ++it) lines.push_back({*it, palette::kBrightTeal, false});
  return lines;
}

std::string installer_section_title() { return fmt::format("Game Bridge Plugin ({})", installer::kPluginFileName); }

void draw_installer_section(const SectionContext& context) {
  ControlCenterApp& app = context.app;
  ui::Recorder& recorder = context.recorder;
  installer_title(recorder, "installer_title", installer_section_title());
  draw_rescan_button(recorder, app);
  installer_gap(kInstallerTitleGap);
  const ColouredLine source = plugin_source_view(app);
  installer_wrapped(recorder, "plugin_source", source.text, source.colour);
  installer_gap(kInstallerRowsGap);
  // One copy serves the whole draw: rows and installs keep matching indices even when a click
  // inside the loop starts a new scan.
  const std::vector<installer::GameInstall> installs = app.installs->copy();
  const std::vector<InstallRow> rows = install_rows(installs, app.plugin_source_path.has_value());
  for (std::size_t i = 0; i < rows.size(); ++i) draw_install_row(recorder, rows[i], installs[i].game_dir, i, app);
  if (rows.empty()) {
    ui::text(recorder, "no_installs", "No Steam ETS2/ATS installs auto-detected yet (or DLL missing).",
             palette::kGrey);
  }
  installer_separator();
  draw_manual_install_row(recorder, app);
  if (!app.install_message.empty()) {
    installer_wrapped(recorder, "install_message", app.install_message, palette::kBrightTeal);
  }
}

void draw_interventions_section(const SectionContext& context) {
  ControlCenterApp& app = context.app;
  const util::Json& status = *context.frame.status;
  installer_title(context.recorder, "interventions_title", "Interventions & Incidents");
  draw_incident_buttons(context.recorder, app, status);
  installer_gap(kInstallerTitleGap);
  installer_wrapped(context.recorder, "interventions_status", config::interventions::status_text(status, false),
                    palette::kNearWhite);
  if (!app.incident_text.empty()) {
    installer_separator();
    installer_wrapped(context.recorder, "incident_text", app.incident_text, palette::kAmber);
  }
}

void draw_diagnostics_section(const SectionContext& context) {
  installer_title(context.recorder, "event_log_title", "Diagnostics & Event Log Tail");
  installer_gap(kInstallerTitleGap);
  const std::vector<LogTailLine> lines = log_tail_lines(*context.frame.status, context.app.event_log);
  // At most 200 high: a short tail takes only the room it needs.
  const float needed = static_cast<float>(lines.size()) * ImGui::GetTextLineHeightWithSpacing() +
                       ImGui::GetStyle().WindowPadding.y;
  // Five lines of 20 with a padding of 8 take 108, while thirty would need 608 and are held to
  // 200, with the rest reached by scrolling. The lower bound of 1 matters because ImGui reads a
  // height of 0 as all the remaining room.
  if (ImGui::BeginChild("diag_log_scroll", ImVec2(ui::content_width(), std::clamp(needed, 1.0f, kLogTailHeight)), false, 0)) {
    // The two sources are counted apart, so an event line keeps its id when the number of
    // controller lines changes.
    int controller_index = 0;
    int event_index = 0;
    for (const LogTailLine& line : lines) {
      const std::string id = line.from_controller ? fmt::format("controller_log_{}", controller_index++)
                                                  : fmt::format("event_log_{}", event_index++);
      ui::text(context.recorder, id, line.text, line.colour);
    }
  }
  // Needed whatever BeginChild returned, unlike EndCombo, which belongs inside the condition.
  ImGui::EndChild();
}

}  // namespace drovara::app
