#include <imgui.h>

#include <algorithm>

#include "gui/panels.hpp"
#include "gui/widgets.hpp"

namespace quillmere::gui {

void log_lines(const GuiApp& app) {
    // Only the lines in view are laid out: a full log costs no more than a short one.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(app.log.size()), ImGui::GetTextLineHeightWithSpacing());
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const std::string& line = app.log[static_cast<std::size_t>(i)];
            ImGui::TextUnformatted(line.data(), line.data() + line.size());
        }
    }
    clipper.End();
}

void log_panel(const GuiApp& app, float height_limit) {
    strong_label("Progress");
    if (fonts().small != nullptr) ImGui::PushFont(fonts().small);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float content =
        static_cast<float>(app.log.size()) * ImGui::GetTextLineHeightWithSpacing() +
        2 * style.WindowPadding.y;
    const float height = std::max(1.0f, std::min(height_limit, content));
    ImGui::BeginChild("log", ImVec2(0, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    // The view follows new lines only while it was at the end in the last frame.
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    log_lines(app);
    if (at_end) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
    if (fonts().small != nullptr) ImGui::PopFont();
}

}  // namespace quillmere::gui
