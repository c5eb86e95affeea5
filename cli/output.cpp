/*
 * Turns progress events and ended sessions into terminal lines, report files and an exit status.
 * The receivers of the header wrap copies of themselves in callbacks, which lead to print_progress
 * while a run goes on and to on_session_done after a session. The latter goes through
 * write_session_output, as a caller run does directly, and folds its result into a status shared
 * between the copies. Text that may hold control characters passes through shown() before it is
 * joined into a line.
 */
#include "output.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <string_view>

#include "config.hpp"
#include "report.hpp"
#include "util/quote.hpp"

namespace quillmere::cli_main {
namespace {

void write_line(std::FILE* stream, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

std::FILE* progress_stream(bool json) {
    return json ? stderr : stdout;
}

// A control character: C0, DEL, or C1 (U+0080 to U+009F) in its UTF-8 form.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without this cast and count
        // as below 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

std::string_view station_word(Role role) {
    return role == Role::Caller ? "caller" : "listener";
}

}  // namespace

std::string shown(std::string_view text) {
    return has_control(text) ? util::quote(text) : std::string(text);
}

ProgressSink CliSink::to_sink() const {
    return ProgressSink(
        [sink = *this](const ProgressEvent& event) { print_progress(sink, event); });
}

SessionCallback CliSessionCallback::to_callback() const {
    // The copy holds the same exit_status pointer, so the caller's own object sees what the
    // callback stores.
    return SessionCallback(
        [callback = *this](const SessionFile& session) { on_session_done(callback, session); });
}

std::string record_line(const Record& record) {
    std::string line =
        fmt::format("  {:>2} {:<28} {:<10} {:<11} ({})", static_cast<unsigned>(record.test),
                    config::test_name(record.test), shown(record.dir), ledger::word(record.status),
                    station_word(record.by));
    // Held back so that the note ends the line wherever its key sorts: a=1, note=x, z=2 gives "
    // a=1 z=2  x".
    const std::string* note = nullptr;
    for (const auto& [key, value] : record.fields) {
        if (key == "note") {
            note = &value;
            continue;
        }
        line += fmt::format(" {}={}", shown(key), shown(value));
    }
    if (note) line += fmt::format("  {}", shown(*note));
    return line;
}

void print_progress(const CliSink& sink, const ProgressEvent& event) {
    // Tested before quiet, because notes are shown even then.
    if (const auto* log = std::get_if<ProgressLog>(&event)) {
        write_line(progress_stream(sink.json), fmt::format("* {}", shown(log->text)));
        return;
    }
    if (sink.quiet) return;
    write_line(progress_stream(sink.json), record_line(std::get<Record>(event)));
}

int write_session_output(const SessionFile& session, const std::filesystem::path& out, bool json) {
    const Report report = Report::from_session(session);
    // A failed write is only reported; the results are still printed and the exit status does not
    // count it.
    if (auto paths = report::write_files(report, out)) {
        write_line(progress_stream(json),
                   fmt::format("reports: {} and {}", paths->json.string(), paths->text.string()));
    } else {
        write_line(stderr, fmt::format("quillmere: cannot write the report: {}", paths.error()));
    }
    if (json) {
        const auto document = report::to_json(report);
        write_line(stdout, document ? *document : std::string());
    } else {
        const std::string table = report::results_table(report.rows);
        const std::string match = report.tables_match ? " (both stations hold the same table)" : "";
        // Only the summary goes through shown(): the line feeds of the whole text would count as
        // control characters and get it all quoted.
        std::string text = "\n" + table + "\n" + shown(report.summary.text) + match + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    // A session that never finished, or whose tables were not confirmed equal, is no good field
    // test either, even when every record it holds passed.
    const bool failed = report.summary.fail != 0 || report.summary.interrupted != 0;
    return failed || !report.finished || !report.tables_match ? 1 : 0;
}

void on_session_done(const CliSessionCallback& callback, const SessionFile& session) {
    const std::int32_t status = write_session_output(session, callback.out, callback.json);
    std::int32_t seen = callback.exit_status->load();
    // Keeps the maximum. A failed exchange reloads seen, so the test runs again on the current
    // value; after statuses 1 and then 0 the result stays 1.
    while (seen < status && !callback.exit_status->compare_exchange_weak(seen, status)) {
    }
}

}  // namespace quillmere::cli_main
