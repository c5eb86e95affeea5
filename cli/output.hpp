#pragma once

// What quillmere shows while a run goes on and after each session: one line per note and per
// result record, the reports of every session, and the exit status that follows from them.
//
// Lines of progress and the "reports:" line go to standard output, or to standard error when
// the JSON report is asked for; the JSON report always goes to standard output. Every line is
// written whole in one write and flushed, so progress shows as it happens.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ledger.hpp"
#include "listener_hello.hpp"
#include "session.hpp"
#include "session_file.hpp"

namespace quillmere::cli_main {

// The text as it may reach the terminal: quoted with escapes when it holds a control character
// (C0, DEL or C1), which could break the line or drive the terminal; else unchanged. Texts from
// the other station, and values typed into a one-line error, pass through it.
std::string shown(std::string_view text);

// The program's progress receiver.
struct CliSink {
    // Notes only: no record lines.
    bool quiet = false;
    // Progress goes to standard error.
    bool json = false;

    ProgressSink to_sink() const;
};

// The program's receiver of every session a listener run ends. Copies share the exit status.
struct CliSessionCallback {
    std::string out;
    // The highest status of the sessions reported so far (0 before any).
    std::shared_ptr<std::atomic<std::int32_t>> exit_status;
    bool json = false;

    SessionCallback to_callback() const;
};

void print_progress(const CliSink& sink, const ProgressEvent& event);
void on_session_done(const CliSessionCallback& callback, const SessionFile& session);

// One record as a progress line: number, name, direction, verdict and station in columns, then
// the fields in key order, the note last.
std::string record_line(const Record& record);

// Writes the session's report files into `out` and prints them; returns 1 when the session
// counts a failed or interrupted test group, did not finish, or its tables were not confirmed
// equal, else 0.
int write_session_output(const SessionFile& session, const std::filesystem::path& out, bool json);

}  // namespace quillmere::cli_main
