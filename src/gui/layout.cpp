/*
 * Covers the display with one undecorated host window and fills it in each frame.
 * GuiApp::draw_frame is the entry: it takes in the worker's messages first, so the panels drawn
 * after it show the state those messages left. The top bar stays fixed, and below it comes either
 * the wide body with two draggable splitters or one scrolling page. Panels draw into whichever
 * child window is open, so the begin/end and push/pop pairs around them must stay balanced.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "gui/app.hpp"
#include "gui/panels.hpp"
#include "gui/widgets.hpp"

namespace quillmere {

namespace gui {

namespace {

constexpr float kSideDefault = 380.0f;
// Bounds both sides of the settings splitter: the form and what is left for the results.
constexpr float kSideMin = 96.0f;
constexpr float kLogDefault = 200.0f;
constexpr float kLogMin = 20.0f;
constexpr float kSplitter = 6.0f;
constexpr ImGuiWindowFlags kHostFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
    // The frame starts by clearing to the window colour; a full-window fill on top of that
    // would double the cost of every frame with software rendering.
    ImGuiWindowFlags_NoBackground;

// The dragged panel sizes, kept by the toolkit under the host window's ids for the window's
// lifetime (nothing is saved between runs).
float& remembered(const char* id, float initial) {
    // The reference points into the storage's own array, which may move when another key is added,
    // so finish with one size before asking for the next.
    return *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID(id), initial);
}

// Reads app.run without a check, so call it only while a run exists.
std::string run_state_text(const GuiApp& app) {
    if (app.run->listen) return fmt::format("listening as {}", app.config.mycall);
    return fmt::format("calling {}", app.config.theircall);
}

// The host window's rectangle: the display less the platform's insets (in points).
void place_host(const GuiApp& app) {
    const ImGuiIO& io = ImGui::GetIO();
    Insets insets;
    if (app.startup.insets && *app.startup.insets) {
        const Insets pixels = (*app.startup.insets)();
        const float scale = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1;
        // At scale 3 an inset of 132 pixels becomes 44 points; one of 2 pixels would be under a
        // point and counts as 0.
        const auto points = [&](float px) { return px / scale >= 1.0f ? px / scale : 0.0f; };
        insets = {points(pixels.left), points(pixels.top), points(pixels.right),
                  points(pixels.bottom)};
    }
    ImGui::SetNextWindowPos(ImVec2(insets.left, insets.top));
    // Kept at 1 or more: insets larger than the display would make the size negative, and the
    // toolkit takes 0 as a request to fit the contents.
    ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, io.DisplaySize.x - insets.left - insets.right),
                                    std::max(1.0f, io.DisplaySize.y - insets.top - insets.bottom)));
}

}  // namespace

bool is_wide(float width) {
    return width >= kWideFrom;
}

void title_row() {
    WrapRow row;
    row.next(WrapRow::text_width("Quillmere", fonts().heading));
    heading("Quillmere");
    const std::string version = fmt::format("v{}", kVersion);
    row.next(WrapRow::text_width(version));
    weak_label(version);
}

void action_row(GuiApp& app, const UiHandle& ui) {
    const bool idle = !app.run.has_value();
    WrapRow row;
    row.next(WrapRow::button_width("Listen"));
    if (button("Listen", idle)) app.start_run(ui, true);
    row.next(WrapRow::button_width("Call"));
    if (button("Call", idle)) app.start_run(ui, false);
    row.next(WrapRow::button_width("Stop"));
    if (button("Stop", !idle)) app.stop_run();

    // Decided after the buttons: a run started by this frame's click shows at once.
    if (app.run) {
        const std::string text = run_state_text(app);
        row.next(ImGui::GetFrameHeight());
        spinner();
        row.next(WrapRow::text_width(text));
        ImGui::AlignTextToFramePadding();
        label(text);
    } else {
        row.next(WrapRow::text_width("idle"));
        ImGui::AlignTextToFramePadding();
        label("idle");
    }
}

void top_bar(GuiApp& app, const UiHandle& ui) {
    ImGui::PushID("top");
    ImGui::Dummy(ImVec2(0, 4));
    title_row();
    action_row(app, ui);
    if (app.status_text) wrapped_label(*app.status_text, app.status_ok ? kGreen : kRed);
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PopID();
    ImGui::Separator();
}

void page_body(GuiApp& app, const UiHandle& ui) {
    // The flag overrides the header's own open state, so start_run can fold the form by clearing
    // it; a click on the header is read back into the flag.
    ImGui::SetNextItemOpen(app.settings_open, ImGuiCond_Always);
    app.settings_open = ImGui::CollapsingHeader("Settings");
    if (app.settings_open) settings_form(app);
    ImGui::Separator();
    results_panel(app, true);
    ImGui::Separator();
    reports_panel(app, ui);
    log_panel(app, 260.0f);
}

void main_body(GuiApp& app, const UiHandle& ui) {
    const ImVec2 area = ImGui::GetContentRegionAvail();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;

    float& side = remembered("settings_width", kSideDefault);
    // A width remembered from a larger window is pulled back in: with 800 points the range is 96
    // to 704. The inner max keeps the upper bound from falling below the lower one, which
    // std::clamp does not allow.
    side = std::clamp(side, kSideMin, std::max(kSideMin, area.x - kSideMin));
    ImGui::BeginChild("settings", ImVec2(side, area.y));
    ImGui::BeginChild("settings_scroll", ImVec2(0, 0), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::Dummy(ImVec2(0, 4));
    settings_form(app);
    ImGui::EndChild();
    ImGui::EndChild();
    ImGui::SameLine(0, 0);
    vertical_splitter("##settings_split", side, kSideMin, area.x - kSideMin, area.y);
    ImGui::SameLine(0, 0);

    // The group keeps the splitter and the log in the right-hand column; without it they would
    // start at the window's left edge.
    ImGui::BeginGroup();
    const float width = ImGui::GetContentRegionAvail().x;
    float& log_height = remembered("log_height", kLogDefault);
    // Leaves the results 40 points. With a height of 600 and a spacing of 4, the log may take 600
    // - 6 - 8 - 40 = 546; at its default 200 the results get 386.
    const float log_max = std::max(kLogMin, area.y - kSplitter - 2 * spacing - 40.0f);
    log_height = std::clamp(log_height, kLogMin, log_max);
    const float main_height = std::max(1.0f, area.y - log_height - kSplitter - 2 * spacing);
    ImGui::BeginChild("main", ImVec2(width, main_height), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    results_panel(app, false);
    ImGui::Dummy(ImVec2(0, 8));
    reports_panel(app, ui);
    ImGui::EndChild();
    horizontal_splitter("##log_split", log_height, kLogMin, log_max, width);
    ImGui::BeginChild("log", ImVec2(width, log_height), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse);
    log_panel(app, std::max(ImGui::GetContentRegionAvail().y - 24.0f, 60.0f));
    ImGui::EndChild();
    ImGui::EndGroup();
}

}  // namespace gui

void GuiApp::draw_frame(const gui::UiHandle& ui) {
    if (run) drain();
    gui::place_host(*this);
    // Begin reads these two, so they are popped straight after it and do not reach windows opened
    // later.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("Quillmere", nullptr, gui::kHostFlags);
    ImGui::PopStyleVar(2);
    const float width = ImGui::GetWindowWidth();
    gui::top_bar(*this, ui);
    if (gui::is_wide(width)) {
        gui::main_body(*this, ui);
    } else {
        ImGui::BeginChild("page", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
        gui::page_body(*this, ui);
        ImGui::EndChild();
    }
    ImGui::End();
}

}  // namespace quillmere
