#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "session_file.hpp"
#include "util/result.hpp"

namespace quillmere {

// The ledger's summary as a report carries it: group counts, table digest and sentence.
struct ReportSummary {
    std::uint64_t pass = 0;
    std::uint64_t fail = 0;
    std::uint64_t skip = 0;
    std::uint64_t interrupted = 0;
    std::string hash;
    std::string text;

    bool operator==(const ReportSummary&) const = default;
};

// One line of the results table: one test and direction. The optional cells are record field
// texts taken unchanged; absent when no record of the group holds the field.
struct ReportRow {
    std::uint8_t test = 0;
    std::string name;
    std::string dir;
    Status result = Status::Skip;
    std::optional<std::string> secs;
    std::optional<std::string> bytes;
    std::optional<std::string> bytes_per_sec;
    std::optional<std::string> level;
    std::optional<std::string> sn;
    std::string notes;

    // Each cell is looked up in the receiving side's records first, then in the sending side's.
    // `all` is every group of the same ledger; the test 6 remark compares with test 5 there.
    // Never fails: absent or unreadable fields give absent cells and no remark.
    static ReportRow from_group(const TestGroup& group, std::span<const TestGroup> all);

    bool operator==(const ReportRow&) const = default;
};

// What a front end makes of one session, finished or not; a plain value built by
// `from_session` and written by `report::write_files`.
struct Report {
    std::uint32_t schema = 1;
    std::string tool = "Quillmere";
    std::string tool_version = "0.1.28";
    Role role = Role::Caller;
    std::string session;
    std::string started;
    std::string mode;
    std::uint32_t bandwidth = 0;
    StationInfo this_station;
    StationInfo other_station;
    ReportSummary summary;
    bool tables_match = false;
    bool finished = false;
    std::vector<ReportRow> rows;
    std::vector<Record> records;
    std::map<std::string, std::vector<std::string>> transcripts;

    // Pure: reads the session only.
    static Report from_session(const SessionFile& session);

    // The plain-text report for people, every line ending in a line feed.
    std::string to_text() const;

    bool operator==(const Report&) const = default;
};

namespace report {

// The rows of the ledger's groups in group order, as `Report::from_session` builds them.
std::vector<ReportRow> table_rows(const Ledger& ledger);

// "caller: {note}" / "listener: {note}" for each record of the group with a "note" field, in
// group order, joined with "; "; empty when no record has one.
std::string record_notes(const TestGroup& group);

// The header line and one line per row, columns padded to their widest cell, trailing white
// space removed, each line ending in a line feed.
std::string results_table(std::span<const ReportRow> rows);

// "quillmere-{date}-{time}-{this call}-{other call}", always a single file name: in the date and
// the calls each "/", control character (C0, DEL, C1), line or paragraph separator and
// bidirectional mark becomes "_".
std::string file_stem(const Report& report);

// The JSON report: two-space pretty printing, no final line feed. Fails only when the
// serialiser does; invalid UTF-8 in a text is replaced, so reports built here always serialise.
Result<std::string> to_json(const Report& report);

struct ReportPaths {
    std::filesystem::path json;
    std::filesystem::path text;

    bool operator==(const ReportPaths&) const = default;
};

// Creates `dir` with its parents, then writes "{stem}.json" and "{stem}.txt" into it, replacing
// files of those names. Stops at the first failure with the system's error text; a JSON file
// written before the text file failed stays.
Result<ReportPaths> write_files(const Report& report, const std::filesystem::path& dir);

}  // namespace report
}  // namespace quillmere
