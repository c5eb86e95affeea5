#pragma once

// The window's panels. Each draws into the current ImGui window (the region it is given) from
// the `GuiApp` it reads; only the action row, the form and the reports list change it. Window's
// thread only, inside a frame.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gui/app.hpp"
#include "report.hpp"

namespace quillmere::gui {

inline constexpr std::string_view kVersion = "0.1.28";

// The window is laid out wide (settings beside the results) from this width on, else narrow.
inline constexpr float kWideFrom = 720.0f;
bool is_wide(float width);

// --- layout ---
void top_bar(GuiApp& app, const UiHandle& ui);
void title_row();
void action_row(GuiApp& app, const UiHandle& ui);
void page_body(GuiApp& app, const UiHandle& ui);
void main_body(GuiApp& app, const UiHandle& ui);

// --- settings form ---
void settings_form(GuiApp& app);
void setup_page(GuiApp& app);
void settings_grid(GuiApp& app);
void tests_header(GuiApp& app);
void tests_grid(GuiApp& app);
void mode_combo(Mode& mode);
void bandwidth_combo(std::uint32_t& bw_first);
void extra_bandwidths(GuiApp& app);

// "{port + 1} (command port + 1)" for the first address the command-port text resolves to, else
// "command port + 1" (no address, a resolver error, or port 65535).
std::string data_port_label(std::string_view command_port);
// "{:>2}  {}": the test number and its name.
std::string test_tick_label(TestNumber number);

// --- results ---
void results_panel(const GuiApp& app, bool narrow);
void results_heading(std::span<const ReportRow> rows, const TableSummary& summary);
void results_table(std::span<const ReportRow> rows);
void results_grid(std::span<const ReportRow> rows);
void result_card(const ReportRow& row);
void status_chip(Status status);
// The card's details line: "{} s", "{} B", "{} B/s", "S/N {}" that the row has, joined by
// "  ·  "; empty when it has none.
std::string card_details(const ReportRow& row);

// --- reports ---
// An action that changes the state (a new write result, a share's failure in the status line)
// asks `ui` for one more frame: the change shows only in the next frame, and a quick click
// brings no further input that would draw it.
void reports_panel(GuiApp& app, const UiHandle& ui);
// What the user asked of one entry.
enum class ReportAction { None, SaveAgain, Copy, Share };
ReportAction report_row(const GuiApp& app, const ReportEntry& entry);
// "{stamp} {called|heard} {other call}", the stamp as 2024-05-01 10:20:30.
std::string report_title(const Report& report);

// --- log ---
void log_panel(const GuiApp& app, float height_limit);
void log_lines(const GuiApp& app);

}  // namespace quillmere::gui
