/*
 * Draws the settings form and the test ticks with Dear ImGui, anew on each frame. The widgets edit
 * the config, ticks and bandwidth choices in GuiApp directly, so a change is in the state as soon
 * as its widget has been drawn and there is no separate apply step. settings_form wraps the whole
 * page and disables it during a run; setup_page stacks the grid, the header and the ticks. Each
 * push or begin needs its matching pop or end in the same frame, on early returns too.
 */
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <array>

#include "config.hpp"
#include "gui/panels.hpp"
#include "gui/widgets.hpp"

namespace quillmere::gui {

namespace {

// Compared with the width available for content; at exactly 520 the ticks still take one column.
constexpr float kTwoTestColumnsAbove = 520.0f;

// One row of the "settings" grid: the label, then the widget the caller draws.
void row_label(const char* text) {
    // Works only inside an open table. It leaves the cursor in the second column, so the next
    // widget drawn lands beside the label.
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    label(text);
    ImGui::TableNextColumn();
}

void text_field(const char* id, float width, const char* hint, std::string& value) {
    ImGui::SetNextItemWidth(width);
    ImGui::InputTextWithHint(id, hint, &value);
}

// A choice button that shows selected when `selected`; true when clicked.
bool choice(const char* text, bool selected) {
    // The explicit size keeps the item as wide as its text. Without it a Selectable takes all the
    // remaining width, leaving no room for the choices placed after it by SameLine.
    return ImGui::Selectable(text, selected, 0, ImGui::CalcTextSize(text));
}

const std::string& data_port_text(GuiApp& app) {
    auto& cache = app.data_port;
    // The known flag is needed for the first frame: with an empty modem setting the fresh cache
    // would already match, and its empty text would be shown.
    if (!cache.known || cache.command_port != app.config.modem) {
        cache.command_port = app.config.modem;
        cache.text = data_port_label(app.config.modem);
        cache.known = true;
    }
    return cache.text;
}

}  // namespace

std::string data_port_label(std::string_view command_port) {
    const auto address = config::resolve_address(command_port);
    // Port 65535 has no port after it, so it gets the same general wording as an address that
    // cannot be resolved. With port 8300 the label is "8301 (command port + 1)".
    if (!address || address->port() == 65535) return "command port + 1";
    return fmt::format("{} (command port + 1)", address->port() + 1);
}

std::string test_tick_label(TestNumber number) {
    // Padding to two places lines up tests 1 to 9 with 10 to 16.
    return fmt::format("{:>2}  {}", number, config::test_name(number));
}

void mode_combo(Mode& mode) {
    ImGui::PushID("mode");
    if (choice("VARA HF", mode == Mode::Hf)) mode = Mode::Hf;
    ImGui::SameLine();
    if (choice("VARA FM", mode == Mode::Fm)) mode = Mode::Fm;
    ImGui::PopID();
}

void bandwidth_combo(std::uint32_t& bw_first) {
    // ImGui derives a widget's id from its text, and extra_bandwidths shows the same numbers. The
    // two pushed ids keep its "500" apart from this one.
    ImGui::PushID("bandwidth");
    bool first = true;
    for (const auto hz : kBandwidths) {
        if (!first) ImGui::SameLine();
        first = false;
        const std::string text = fmt::format("{}", hz);
        if (choice(text.c_str(), bw_first == hz)) bw_first = hz;
    }
    ImGui::PopID();
}

void extra_bandwidths(GuiApp& app) {
    ImGui::PushID("extra");
    bool first = true;
    for (std::size_t i = 0; i < kBandwidths.size(); ++i) {
        // The session's own bandwidth is not offered as an extra, but its tick is left as it was
        // and shows again once another bandwidth is chosen.
        if (kBandwidths[i] == app.bw_first) continue;
        // The index cannot tell which box is drawn first: with 500 as the session bandwidth, index
        // 0 is skipped and 2300 starts the row.
        if (!first) ImGui::SameLine();
        first = false;
        const std::string text = fmt::format("{}", kBandwidths[i]);
        ImGui::Checkbox(text.c_str(), &app.bw_extra[i]);
    }
    ImGui::PopID();
}

void settings_grid(GuiApp& app) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 4));
    if (!ImGui::BeginTable("settings", 2, ImGuiTableFlags_SizingFixedFit)) {
        // EndTable may be called only after BeginTable returned true, while the style variable has
        // to be popped on both paths.
        ImGui::PopStyleVar();
        return;
    }
    Config& config = app.config;
    row_label("Your callsign");
    text_field("##mycall", 140, "N0CALL", config.mycall);
    row_label("Other station");
    text_field("##theircall", 140, "N1CALL (to call)", config.theircall);
    row_label("Modem");
    mode_combo(config.mode);
    row_label("Command port");
    text_field("##modem", 180, "127.0.0.1:8300", config.modem);
    row_label("Data port");
    ImGui::AlignTextToFramePadding();
    label(data_port_text(app));
    // Only the rows change with the mode. Values whose rows are hidden stay in the state and
    // reappear when the mode is switched back.
    if (config.mode == Mode::Fm) {
        row_label("KISS port");
        text_field("##kiss", 180, "127.0.0.1:8100", config.kiss);
    } else {
        row_label("Bandwidth");
        bandwidth_combo(app.bw_first);
        row_label("Test 12 also at");
        extra_bandwidths(app);
    }
    row_label("Speed test, s");
    constexpr std::uint32_t kMin = 1;
    constexpr std::uint32_t kMax = 600;
    ImGui::SetNextItemWidth(100);
    // Four pixels of dragging change the value by one second. AlwaysClamp holds typed input to 1
    // to 600 as well; without it only dragging would be limited.
    ImGui::DragScalar("##speed", ImGuiDataType_U32, &config.speed_secs, 0.25f, &kMin, &kMax, "%u",
                      ImGuiSliderFlags_AlwaysClamp);
    if (!app.startup.fixed_out) {
        row_label("Reports in");
        ImGui::SetNextItemWidth(220);
        ImGui::InputText("##out", &config.out);
    }
    ImGui::EndTable();
    ImGui::PopStyleVar();
}

void tests_header(GuiApp& app) {
    WrapRow row;
    row.next(WrapRow::text_width("Tests (caller)", fonts().strong));
    ImGui::AlignTextToFramePadding();
    strong_label("Tests (caller)");
    row.next(WrapRow::button_width("All"));
    if (ImGui::SmallButton("All")) app.test_ticks.fill(true);
    row.next(WrapRow::button_width("None"));
    if (ImGui::SmallButton("None")) app.test_ticks.fill(false);
}

void tests_grid(GuiApp& app) {
    const int columns = ImGui::GetContentRegionAvail().x > kTwoTestColumnsAbove ? 2 : 1;
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 1));
    if (ImGui::BeginTable("tests", columns, ImGuiTableFlags_SizingFixedFit)) {
        for (std::size_t i = 0; i < kTestCount; ++i) {
            // Moves on to a new row after the last column, so with two columns tests 1 and 2 share
            // the first row.
            ImGui::TableNextColumn();
            const std::string text = test_tick_label(static_cast<TestNumber>(i + 1));
            ImGui::Checkbox(text.c_str(), &app.test_ticks[i]);
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void setup_page(GuiApp& app) {
    settings_grid(app);
    ImGui::Dummy(ImVec2(0, 6));
    // Drawn before the grid, so a click on All or None already shows in the ticks of the same
    // frame.
    tests_header(app);
    tests_grid(app);
}

void settings_form(GuiApp& app) {
    // While a run is active the form shows the values it started with and takes no input.
    ImGui::BeginDisabled(app.run.has_value());
    setup_page(app);
    // Needed on idle frames too, since BeginDisabled is called on each frame, with false when no
    // run exists.
    ImGui::EndDisabled();
}

}  // namespace quillmere::gui
