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

namespace {

// The widest line of the log in the current font, kept in `storage` and measured once per line:
// the sideways scroll range must cover lines out of view too, which the clipper never lays out.
// A line that has left the log may still count; that only widens the range a little.
float widest_line(const GuiApp& app, ImGuiStorage& storage) {
    const ImGuiID measured_key = ImGui::GetID("log_measured");
    const ImGuiID widest_key = ImGui::GetID("log_widest");
    const int appended = static_cast<int>(app.log_appended);
    const unsigned since =
        static_cast<unsigned>(appended) - static_cast<unsigned>(storage.GetInt(measured_key, 0));
    const std::size_t unmeasured = std::min<std::size_t>(app.log.size(), since);
    float widest = storage.GetFloat(widest_key, 0.0f);
    for (std::size_t i = app.log.size() - unmeasured; i < app.log.size(); ++i) {
        const std::string& line = app.log[i];
        widest = std::max(widest, ImGui::CalcTextSize(line.data(), line.data() + line.size()).x);
    }
    storage.SetFloat(widest_key, widest);
    storage.SetInt(measured_key, appended);
    return widest;
}

}  // namespace

void log_panel(const GuiApp& app, float height_limit) {
    strong_label("Progress");
    if (fonts().small != nullptr) ImGui::PushFont(fonts().small);
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const float lines = static_cast<float>(app.log.size()) * ImGui::GetTextLineHeightWithSpacing() -
                        (app.log.empty() ? 0.0f : style.ItemSpacing.y);
    const float lines_height = lines + 2 * style.WindowPadding.y;
    // A line wider than the area scrolls sideways: the horizontal scroll bar then takes its
    // height from the view, and the area grows by as much while it is below its limit. The
    // toolkit shows the bar when the lines are wider than the area less any vertical bar.
    const float widest = widest_line(app, *storage) + 2 * style.WindowPadding.x;
    const float area_width = ImGui::GetContentRegionAvail().x;
    const float bar = style.ScrollbarSize;
    // Whole points: the toolkit rounds a window's size down, and a fraction short would show a
    // scroll bar for nothing.
    const float height = std::max(
        1.0f, std::ceil(std::min(height_limit, lines_height + (widest > area_width ? bar : 0))));
    const bool vertical_bar = lines_height > height;
    const bool sideways = widest > area_width - (vertical_bar ? bar : 0);

    // While the view was at the end it follows new lines in the frame that brings them (the
    // toolkit would scroll only a frame later, and a frame is only drawn when something
    // happens). The content size is given, so the end is known before the lines are laid out.
    const ImGuiID follow_key = ImGui::GetID("log_follow");
    const ImGuiID seen_key = ImGui::GetID("log_seen");
    const int appended = static_cast<int>(app.log_appended);
    const bool user_scrolls = ImGui::GetIO().MouseWheel != 0.0f || ImGui::IsAnyItemActive();
    ImGui::SetNextWindowContentSize(ImVec2(widest - 2 * style.WindowPadding.x, lines));
    if (storage->GetBool(follow_key, true) && storage->GetInt(seen_key, 0) != appended &&
        !user_scrolls) {
        const float view = height - (sideways ? bar : 0);
        ImGui::SetNextWindowScroll(ImVec2(-1.0f, std::max(0.0f, lines_height - view)));
    }
    // The bar is asked for outright when it is due: the toolkit would leave it out of the
    // area's first frame, and the end worked out above would then be short of the lines' end.
    const ImGuiWindowFlags bar_flags =
        sideways ? ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysHorizontalScrollbar
                 : ImGuiWindowFlags_HorizontalScrollbar;
    ImGui::BeginChild("log", ImVec2(0, height), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | bar_flags);
    log_lines(app);
    storage->SetBool(follow_key, ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 0.5f);
    storage->SetInt(seen_key, appended);
    ImGui::EndChild();
    if (fonts().small != nullptr) ImGui::PopFont();
}

}  // namespace quillmere::gui
