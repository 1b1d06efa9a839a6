/*
 * Builds the sidebar's buttons and the live-session card as plain text, ids and colours for a
 * caller to lay out. Nothing is kept between calls: the result depends only on the arguments, the
 * fixed screen table and the theme. Card values that cannot be shown sensibly lose their line
 * instead of showing a filler.
 */
#include "app/control_center/nav_sidebar.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace drovara::app {

namespace {

struct ScreenRow {
  ControlCenterScreen screen;
  std::string_view id;
  std::string_view label;
};

// The order here is the display order.
constexpr std::array<ScreenRow, 5> kScreenRows{{
    {ControlCenterScreen::Drive, "nav_drive", "Drive"},
    {ControlCenterScreen::Features, "nav_features", "Features"},
    {ControlCenterScreen::Settings, "nav_settings", "Settings"},
    {ControlCenterScreen::Overlay, "nav_overlay", "Overlay"},
    {ControlCenterScreen::InstallerLogs, "nav_installer_logs", "Installer & Logs"},
}};

// A non-negative integer "camera", else 1.
std::uint64_t active_camera(const util::Json& status) {
  if (!status.is_object()) return 1;
  const auto camera = status.find("camera");
  if (camera == status.end()) return 1;
  // Both integer kinds are asked for because the JSON library stores a parsed 3 as unsigned but
  // one built from an int as signed. Thus -1, 2.0 and "2" all fall through to 1.
  if (camera->is_number_unsigned()) return camera->get<std::uint64_t>();
  if (camera->is_number_integer() && camera->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(camera->get<std::int64_t>());
  }
  return 1;
}

}  // namespace

std::vector<NavButton> nav_buttons(ControlCenterScreen selected) {
  std::vector<NavButton> buttons;
  for (const ScreenRow& row : kScreenRows) {
    const bool is_selected = row.screen == selected;
    // A space stands in for the marker, so the label starts after three characters either way.
    buttons.push_back(NavButton{std::string(row.id), fmt::format("{}  {}", is_selected ? ">" : " ", row.label),
                                row.screen, is_selected});
  }
  return buttons;
}

std::vector<CardLine> telemetry_panel_lines(const std::optional<shm::TelemetrySnapshot>& telemetry,
                                            std::string_view display_units, const util::Json& status) {
  const Theme& theme = control_center_theme();
  std::vector<CardLine> lines;
  const bool imperial = display_units == "imperial";
  // With any other unit name the fuel and nav lines are left out, as no unit could be printed.
  const bool known_units = imperial || display_units == "metric";
  if (telemetry) {
    // Trimming removes the joining space when one name is empty; with both empty nothing remains
    // and the fallback text is used.
    std::string truck(util::trim_unicode_whitespace(fmt::format("{} {}", telemetry->truck_brand, telemetry->truck_name)));
    lines.push_back({"card_truck", truck.empty() ? "Truck attached" : truck, theme.text});
    lines.push_back({"card_game",
                     fmt::format("Game: {} ({})", telemetry->game_id, telemetry->paused != 0 ? "paused" : "active"),
                     theme.grey});
    const double fuel = telemetry->fuel_l;
    // Zero is still shown. 100 litres become 26.4 US gal.
    if (std::isfinite(fuel) && known_units) {
      lines.push_back({"card_fuel",
                       imperial ? fmt::format("Fuel: {:.1f} US gal", fuel / 3.785411784)
                                : fmt::format("Fuel: {:.1f} l", fuel),
                       theme.grey});
    }
    const double nav = telemetry->nav_distance_m;
    // NaN already fails the comparison, so only infinity needs its own test. Exactly 10 metres
    // gives no line; 1500 gives 1.5 km and 16093.44 gives 10.0 mi.
    if (nav > 10 && !std::isinf(nav) && known_units) {
      lines.push_back({"card_nav",
                       imperial ? fmt::format("Nav: {:.1f} mi", nav / 1609.344)
                                : fmt::format("Nav: {:.1f} km", nav / 1000),
                       theme.grey});
    }
  } else {
    lines.push_back({"card_no_link", "No shared memory", theme.amber});
  }
  // Added with or without telemetry, since the camera comes from the status.
  lines.push_back({"card_camera", fmt::format("Active camera: {}", active_camera(status)), theme.grey});
  return lines;
}

}  // namespace drovara::app
