#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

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
    const float lines = static_cast<float>(app.log.size()) * ImGui::GetTextLineHeightWithSpacing() -
                        (app.log.empty() ? 0.0f : style.ItemSpacing.y);
    // Whole points: the toolkit rounds a window's size down, and a fraction short would show a
    // scroll bar for nothing.
    const float height =
        std::max(1.0f, std::ceil(std::min(height_limit, lines + 2 * style.WindowPadding.y)));

    // While the view was at the end it follows new lines in the frame that brings them (the
    // toolkit would scroll only a frame later, and a frame is only drawn when something
    // happens). The content height is given, so the end is known before the lines are laid out.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID follow_key = ImGui::GetID("log_follow");
    const ImGuiID seen_key = ImGui::GetID("log_seen");
    const int appended = static_cast<int>(app.log_appended);
    const bool user_scrolls = ImGui::GetIO().MouseWheel != 0.0f || ImGui::IsAnyItemActive();
    ImGui::SetNextWindowContentSize(ImVec2(0, lines));
    if (storage->GetBool(follow_key, true) && storage->GetInt(seen_key, 0) != appended &&
        !user_scrolls) {
        ImGui::SetNextWindowScroll(
            ImVec2(-1.0f, std::max(0.0f, lines + 2 * style.WindowPadding.y - height)));
    }
    ImGui::BeginChild("log", ImVec2(0, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    log_lines(app);
    storage->SetBool(follow_key, ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 0.5f);
    storage->SetInt(seen_key, appended);
    ImGui::EndChild();
    if (fonts().small != nullptr) ImGui::PopFont();
}

}  // namespace quillmere::gui
