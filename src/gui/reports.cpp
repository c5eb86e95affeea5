/*
 * Lists the reports newest first, each with its summary, its buttons and the outcome of writing
 * its files. report_row only tells which button was pressed; reports_panel carries the action out,
 * in place for copying and sharing but after the loop for saving. Sharing or saving is followed by
 * a request for another frame.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <optional>

#include "gui/panels.hpp"
#include "gui/widgets.hpp"

namespace quillmere::gui {

namespace {

// 2024-05-01T10:20:30Z as 2024-05-01 10:20:30.
std::string shown_stamp(std::string stamp) {
    // Replaces each T and strips every trailing Z, without checking that the text is a time; empty
    // text comes back empty.
    for (char& c : stamp)
        if (c == 'T') c = ' ';
    while (!stamp.empty() && stamp.back() == 'Z')
        stamp.pop_back();
    return stamp;
}

// The same test as apply_session uses for the status line, so the two colours agree.
bool summary_is_good(const ReportSummary& summary) {
    return summary.fail == 0 && summary.interrupted == 0;
}

void write_result(const ReportEntry& entry) {
    if (entry.written) {
        // Paths longer than the panel is wide wrap, so that both can be read whole.
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
        ImGui::PushTextWrapPos(0.0f);
        small_label(
            fmt::format("{}\n{}", entry.written->json.string(), entry.written->text.string()));
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    } else {
        wrapped_label(entry.written.error(), kRed);
    }
}

void share(GuiApp& app, const ReportEntry& entry) {
    // Both the holder and the function inside it can be empty. A share that succeeds leaves the
    // status line as it was.
    if (!app.startup.share || !*app.startup.share) return;
    const auto shared = (*app.startup.share)(
        fmt::format("Quillmere report {}", report::file_stem(entry.report)), entry.text);
    if (!shared) app.set_status(fmt::format("share: {}", shared.error()), false);
}

}  // namespace

std::string report_title(const Report& report) {
    return fmt::format("{} {} {}", shown_stamp(report.started),
                       report.role == Role::Caller ? "called" : "heard", report.other_station.call);
}

// The button labels are the same in every row, so the caller must push an id of its own around
// each call.
ReportAction report_row(const GuiApp& app, const ReportEntry& entry) {
    ReportAction action = ReportAction::None;
    WrapRow row;
    const std::string title = report_title(entry.report);
    row.next(WrapRow::text_width(title, fonts().mono));
    ImGui::AlignTextToFramePadding();
    mono_label(title);
    const auto& summary = entry.report.summary;
    row.next(WrapRow::text_width(summary.text));
    ImGui::AlignTextToFramePadding();
    label(summary.text, summary_is_good(summary) ? kGreen : kRed);
    if (app.startup.share) {
        row.next(WrapRow::button_width("Share"));
        if (ImGui::Button("Share")) action = ReportAction::Share;
    }
    row.next(WrapRow::button_width("Save again"));
    if (ImGui::Button("Save again")) action = ReportAction::SaveAgain;
    row.next(WrapRow::button_width("Copy text"));
    if (ImGui::Button("Copy text")) action = ReportAction::Copy;
    return action;
}

void reports_panel(GuiApp& app, const UiHandle& ui) {
    if (app.reports.empty()) return;
    strong_label("Reports");
    std::optional<std::size_t> save_again;
    bool changed = false;
    // Tests before it decrements, so three entries are visited as 2, 1, 0 and the unsigned index
    // never wraps inside the loop.
    for (std::size_t i = app.reports.size(); i-- > 0;) {
        const ReportEntry& entry = app.reports[i];
        // New reports are appended at the back, so an entry keeps its index, and with it its id.
        ImGui::PushID(static_cast<int>(i));
        switch (report_row(app, entry)) {
            case ReportAction::SaveAgain:
                save_again = i;
                break;
            case ReportAction::Copy:
                ImGui::SetClipboardText(entry.text.c_str());
                break;
            case ReportAction::Share:
                share(app, entry);
                // The top bar is already drawn in this frame, so a failure message needs another
                // one to appear.
                changed = true;
                break;
            case ReportAction::None:
                break;
        }
        write_result(entry);
        ImGui::PopID();
    }
    // Written after the list so that no entry changes while it is drawn.
    if (save_again) {
        app.save_report_again(*save_again);
        changed = true;
    }
    if (changed) ui.request_frame();
}

}  // namespace quillmere::gui
