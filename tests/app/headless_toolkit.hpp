#pragma once
// The toolkit without a window: a context with a built font atlas and a fixed display, and one
// frame at a time drawn inside a panel.

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <optional>
#include <vector>

#include "app/control_center/ui_layer.hpp"

namespace drovara::app {

class HeadlessToolkit : public ::testing::Test {
 protected:
  HeadlessToolkit() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessToolkit() override { ImGui::DestroyContext(context_); }

  // One frame of `draw` inside a panel at (10, 20), `size` big or fitted; the signature of what
  // it would draw.
  std::vector<unsigned char> frame(const std::function<void()>& draw, std::optional<ImVec2> size = std::nullopt) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    recorder_.clear();
    ImGui::SetNextWindowPos(ImVec2(10, 20));
    if (size) ImGui::SetNextWindowSize(*size);
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
    ImGui::Render();
    std::vector<unsigned char> signature;
    ui::draw_signature(*ImGui::GetDrawData(), signature);
    return signature;
  }

  ImGuiContext* context_;
  ui::Recorder recorder_;
};

}  // namespace drovara::app
