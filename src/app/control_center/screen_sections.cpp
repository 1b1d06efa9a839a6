#include "app/control_center/screen_sections.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/control_center/status_keys.hpp"
#include "app/control_center/theme.hpp"
#include "app/control_center/ui_layer.hpp"

namespace drovara::app {

namespace {

constexpr std::size_t kFilterCapacity = 128;

// A section's title line in the strong style.
void section_title(const SectionContext& context, std::string_view id, std::string_view title) {
  const bool strong = ui::push_font(FontSlot::Strong);
  ui::text(context.recorder, id, title, control_center_theme().text);
  if (strong) ImGui::PopFont();
}

}  // namespace

void draw_policy_section(const SectionContext& context, bool) {
  section_title(context, "policy_title", "Policy, Profile & Speed Control");
}

void draw_manual_controls_section(const SectionContext& context, bool) {
  section_title(context, "manual_controls_title", "Manual Vehicle Controls");
}

void draw_unavailable_note(const SectionContext& context, const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  ui::text(context.recorder, "unavailable_features", fmt::format("Unavailable: {}", joined), palette::kAmber);
}

void draw_feature_filter(const SectionContext& context) {
  std::array<char, kFilterCapacity> buffer{};
  const std::string& filter = context.app.features_filter;
  std::memcpy(buffer.data(), filter.data(), std::min(filter.size(), buffer.size() - 1));
  ImGui::SetNextItemWidth(control_center_theme().slider_width * 1.5f);
  if (ImGui::InputTextWithHint("##features_filter", "Filter features", buffer.data(), buffer.size())) {
    context.app.features_filter = buffer.data();
  }
  ui::record_last(context.recorder, "features_filter", context.app.features_filter, control_center_theme().text,
                  true);
}

void draw_feature_group(const SectionContext& context, std::string_view title,
                        const std::vector<std::string_view>& names, const util::Json* features) {
  section_title(context, fmt::format("feature_group_{}", title), title);
  for (std::string_view name : names) {
    const bool on = status_true(status_member(features, std::string(name).c_str()));
    ui::text(context.recorder, fmt::format("feature_{}", name), fmt::format("{} {}", name, on ? "ON" : "OFF"),
             on ? palette::kBrightTeal : palette::kGrey);
  }
}

void draw_settings_group(const SectionContext& context, std::string_view title) {
  section_title(context, fmt::format("settings_group_{}", title), title);
}

void draw_hotkeys_grid(const SectionContext& context) { section_title(context, "hotkeys_title", "Global Hotkeys"); }

void draw_settings_footer(const SectionContext&) {}

}  // namespace drovara::app
