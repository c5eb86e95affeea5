/*
 * Draws the live results, as a table in the wide layout and as a stack of cards in the narrow one.
 * results_panel builds the rows from app.live in each frame and owns them; the other functions
 * only borrow them through spans or references. Column widths and the table's height are worked
 * out from the rows before anything is drawn. The header, cell_texts and table_row share one
 * column order and have to change together.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "gui/panels.hpp"
#include "gui/widgets.hpp"

namespace quillmere::gui {

namespace {

constexpr int kColumns = 9;
constexpr std::array<const char*, kColumns> kHeader = {
    "#", "Test", "Direction", "Result", "Time s", "Bytes", "Bytes/s", "S/N", "Notes"};

// Moves to the next column even without a value; otherwise the cells after it would slide to the
// left.
void optional_cell(const std::optional<std::string>& text) {
    ImGui::TableNextColumn();
    if (text) label(*text);
}

void cell(std::string_view text) {
    ImGui::TableNextColumn();
    label(text);
}

void table_row(const ReportRow& row) {
    ImGui::TableNextRow();
    cell(fmt::format("{}", row.test));
    cell(row.name);
    cell(row.dir);
    ImGui::TableNextColumn();
    status_chip(row.result);
    optional_cell(row.secs);
    optional_cell(row.bytes);
    optional_cell(row.bytes_per_sec);
    optional_cell(row.sn);
    cell(row.notes);
}

// The texts of a row's cells, the result word's included.
std::array<std::string, kColumns> cell_texts(const ReportRow& row) {
    // Same order as table_row. A missing value counts as empty text and so does not widen its
    // column.
    return {fmt::format("{}", row.test),
            row.name,
            row.dir,
            std::string(result_word(row.result)),
            row.secs.value_or(""),
            row.bytes.value_or(""),
            row.bytes_per_sec.value_or(""),
            row.sn.value_or(""),
            row.notes};
}

// Each column as wide as its widest cell, worked out in the frame that draws them (the
// toolkit's own fitting measures the frame before, and a frame is only drawn when something
// happens). Titles and result words are strong text.
std::array<float, kColumns> column_widths(std::span<const ReportRow> rows) {
    std::array<float, kColumns> widths{};
    // Starting from the titles keeps a column readable when its cells are short or empty: a title
    // of 30 with cells of 22 and 41 gives 41.
    for (int c = 0; c < kColumns; ++c)
        widths[c] = WrapRow::text_width(kHeader[c], fonts().strong);
    for (const auto& row : rows) {
        const auto texts = cell_texts(row);
        for (int c = 0; c < kColumns; ++c) {
            // Column 3 is the result word, which status_chip draws in the strong font; measured in
            // another font it might not fit.
            ImFont* font = c == 3 ? fonts().strong : nullptr;
            widths[c] = std::max(widths[c], WrapRow::text_width(texts[c], font));
        }
    }
    return widths;
}

// The table's height: the header, every row and a horizontal scroll bar.
float table_height(std::size_t rows) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // The 4 is the vertical cell padding of 2, above and below, that results_table pushes; change
    // both together.
    const float row = ImGui::GetTextLineHeight() + 4.0f;
    // With 3 rows, a text height of 13, a scroll bar of 14 and a padding of 8 this is 4 * 17 + 14
    // + 16 = 98.
    return static_cast<float>(rows + 1) * row + style.ScrollbarSize + 2 * style.WindowPadding.y;
}

}  // namespace

void status_chip(Status status) {
    strong_label(result_word(status), result_colour(status));
}

std::string card_details(const ReportRow& row) {
    std::vector<std::string> parts;
    if (row.secs) parts.push_back(fmt::format("{} s", *row.secs));
    if (row.bytes) parts.push_back(fmt::format("{} B", *row.bytes));
    if (row.bytes_per_sec) parts.push_back(fmt::format("{} B/s", *row.bytes_per_sec));
    if (row.sn) parts.push_back(fmt::format("S/N {}", *row.sn));
    // A row with only a time of 12.5 and an S/N of 7 gives two parts with one separator between
    // them.
    return fmt::format("{}", fmt::join(parts, "  \u00B7  "));
}

void results_heading(std::span<const ReportRow> rows, const TableSummary& summary) {
    WrapRow row;
    row.next(WrapRow::text_width("Results", fonts().strong));
    strong_label("Results");
    // No summary is shown for an empty list, which is why results_panel can pass a default one.
    if (rows.empty()) return;
    const std::string text = summary.text();
    row.next(WrapRow::text_width(text));
    label(text);
}

void results_table(std::span<const ReportRow> rows) {
    ImGui::BeginChild("table", ImVec2(0, table_height(rows.size())), false,
                      ImGuiWindowFlags_HorizontalScrollbar);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 2));
    constexpr ImGuiTableFlags kFlags =
        ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX;
    // EndTable belongs only to a table that was begun, while the style and the child window are
    // closed in either case.
    if (ImGui::BeginTable("results", kColumns, kFlags)) {
        const auto widths = column_widths(rows);
        for (int c = 0; c < kColumns; ++c)
            ImGui::TableSetupColumn(kHeader[c], ImGuiTableColumnFlags_WidthFixed, widths[c]);
        // A plain row, so that the titles count when the columns fit their contents.
        ImGui::TableNextRow();
        for (const char* title : kHeader) {
            ImGui::TableNextColumn();
            strong_label(title);
        }
        for (const auto& row : rows)
            table_row(row);
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

void result_card(const ReportRow& row) {
    GroupFrame frame;
    WrapRow line;
    const auto word = result_word(row.result);
    line.next(WrapRow::text_width(word, fonts().strong));
    status_chip(row.result);
    const std::string title = fmt::format("{}  {}", row.test, row.name);
    line.next(WrapRow::text_width(title, fonts().strong));
    strong_label(title);
    if (!row.dir.empty()) {
        line.next(WrapRow::text_width(row.dir));
        label(row.dir);
    }
    if (const std::string details = card_details(row); !details.empty()) wrapped_label(details);
    if (!row.notes.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
        wrapped_label(row.notes);
        ImGui::PopStyleColor();
    }
}

void results_grid(std::span<const ReportRow> rows) {
    for (const auto& row : rows) {
        // The address tells the rows of one frame apart, but the vector is built anew in each, so
        // no widget state should be kept under this id.
        ImGui::PushID(&row);
        result_card(row);
        ImGui::PopID();
    }
}

void results_panel(const GuiApp& app, bool narrow) {
    const std::vector<ReportRow> rows = report::table_rows(app.live);
    results_heading(rows, rows.empty() ? TableSummary{} : app.live.summary());
    if (rows.empty()) {
        weak_label("No results yet.");
        return;
    }
    if (narrow) {
        results_grid(rows);
    } else {
        results_table(rows);
    }
}

}  // namespace quillmere::gui
