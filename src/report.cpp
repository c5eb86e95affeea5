#include "report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "proto.hpp"
#include "util/fd.hpp"
#include "util/quote.hpp"

namespace quillmere {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

std::string_view trim_end(std::string_view text) {
    const auto last = text.find_last_not_of(kWhiteSpace);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A field text read as a number by the same rule as a protocol field.
std::optional<double> read_f64(std::string_view text) {
    return ProtoMessage::make("").with_str("v", text).get_f64("v");
}

// The side that sends in this direction; the other side's records hold the received figures.
std::optional<Role> sending_side(std::string_view dir) {
    if (dir.starts_with("c2l")) return Role::Caller;
    if (dir.starts_with("l2c")) return Role::Listener;
    return std::nullopt;
}

// The first value of `key` among the receiving side's records, then among the sending side's
// (all records in group order when the direction has no sending side).
std::optional<std::string> lookup(const TestGroup& group, const std::string& key) {
    const auto sender = sending_side(group.dir);
    for (const bool from_sender : {false, true}) {
        if (from_sender && !sender) break;
        for (const Record& record : group.records) {
            if (sender && (record.by == *sender) != from_sender) continue;
            if (const auto it = record.fields.find(key); it != record.fields.end()) {
                return it->second;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> lookup_first(const TestGroup& group,
                                        std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (auto value = lookup(group, key)) return value;
    }
    return std::nullopt;
}

// "{}x the speed of test 5" against the first test 5 group of exactly this direction, when both
// throughputs read as numbers and test 5's is above 0.
std::string speed_remark(const TestGroup& group, std::span<const TestGroup> all) {
    const auto own = lookup(group, "bps");
    if (!own) return {};
    const auto base_group = std::ranges::find_if(
        all, [&](const TestGroup& other) { return other.test == 5 && other.dir == group.dir; });
    if (base_group == all.end()) return {};
    const auto base = lookup(*base_group, "bps");
    if (!base) return {};
    const auto own_value = read_f64(*own);
    const auto base_value = read_f64(*base);
    if (!own_value || !base_value || !(*base_value > 0.0)) return {};
    return fmt::format("{:.2f}x the speed of test 5", *own_value / *base_value);
}

// The test's own remark; at most one per row.
std::string test_remark(const TestGroup& group, std::span<const TestGroup> all) {
    switch (group.test) {
        case 1:
            if (const auto version = lookup(group, "ver")) return "modem " + *version;
            return {};
        case 6:
            return speed_remark(group, all);
        case 9: {
            const auto median = lookup(group, "rtt_med");
            const auto max = lookup(group, "rtt_max");
            if (median && max)
                return fmt::format("round trip median {} s, max {} s", *median, *max);
            return {};
        }
        default:
            return {};
    }
}

std::string shown_base(std::string_view base) {
    if (base == "-") return {};
    if (base == "c") return "caller";
    if (base == "l") return "listener";
    if (base == "c2l") return "caller -> listener";
    if (base == "l2c") return "listener -> caller";
    return std::string(base);
}

// The direction as people read it: "c2l@500" is "caller -> listener at 500 Hz", "l2c#3" is
// "listener -> caller cycle 3", a lone "-" is empty, an unknown base stays as it is.
std::string shown_dir(std::string_view dir) {
    const auto split = dir.find_first_of("@#");
    std::string shown = shown_base(dir.substr(0, split));
    if (split != std::string_view::npos) {
        const std::string_view rest = dir.substr(split + 1);
        shown +=
            dir[split] == '#' ? fmt::format(" cycle {}", rest) : fmt::format(" at {} Hz", rest);
    }
    return std::string(trim(shown));
}

std::string join_notes(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + "; " + second;
}

// Characters in a UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Byte `index` starts a character or is the end of the text.
bool is_char_boundary(std::string_view text, std::size_t index) {
    if (index == text.size()) return true;
    return index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

// One character of UTF-8 text: its code point and length in bytes; none when the bytes at
// `index` do not start a well-formed sequence.
struct Utf8Char {
    char32_t code;
    std::size_t length;
};

std::optional<Utf8Char> utf8_char_at(std::string_view text, std::size_t index) {
    const auto lead = static_cast<unsigned char>(text[index]);
    if (lead < 0x80) return Utf8Char{lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return std::nullopt;
    }
    if (text.size() - index < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[index + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3Fu);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8Char{code, length};
}

// Control characters (C0, DEL, C1), the line and paragraph separators, and the marks that
// reorder bidirectional text: none of them may reach a file name, where they would break a
// listing of the directory or make the name show as something it is not.
bool is_unsafe_in_name(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == U'/' || code == 0x061C ||
           code == 0x200E || code == 0x200F || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Replaces, one "_" each, the characters that would make a stem part leave its one file name
// ("/" and NUL) or garble it (see is_unsafe_in_name). Bytes that are not UTF-8 pass unchanged.
std::string file_name_safe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const auto found = utf8_char_at(text, index);
        const std::size_t length = found ? found->length : 1;
        if (found && is_unsafe_in_name(found->code)) {
            safe += '_';
        } else {
            safe.append(text.substr(index, length));
        }
        index += length;
    }
    return safe;
}

// A text from a record or a station description as the plain-text forms show it: quoted with
// escapes when it holds a control character, so that no text from the other station can start
// a line of its own or move the cursor.
std::string printable(const std::string& text) {
    bool control = false;
    for (std::size_t index = 0; index < text.size() && !control;) {
        const auto found = utf8_char_at(text, index);
        // C1 controls count too: a terminal takes U+009B as the start of an escape sequence.
        control = found && (found->code < 0x20 || (found->code >= 0x7F && found->code <= 0x9F));
        index += found ? found->length : 1;
    }
    return control ? util::quote(text) : text;
}

std::string station_line(const StationInfo& station) {
    return fmt::format("{} (modem: {})", station.call.empty() ? "?" : printable(station.call),
                       station.version.empty() ? "unknown" : printable(station.version));
}

std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

Json optional_json(const std::optional<std::string>& cell) {
    return cell ? Json(*cell) : Json(nullptr);
}

Json row_json(const ReportRow& row) {
    Json json = Json::object();
    json["test"] = row.test;
    json["name"] = row.name;
    json["dir"] = row.dir;
    json["result"] = std::string(ledger::word(row.result));
    json["secs"] = optional_json(row.secs);
    json["bytes"] = optional_json(row.bytes);
    json["bytes_per_sec"] = optional_json(row.bytes_per_sec);
    json["level"] = optional_json(row.level);
    json["sn"] = optional_json(row.sn);
    json["notes"] = row.notes;
    return json;
}

Json summary_json(const ReportSummary& summary) {
    Json json = Json::object();
    json["pass"] = summary.pass;
    json["fail"] = summary.fail;
    json["skip"] = summary.skip;
    json["interrupted"] = summary.interrupted;
    json["hash"] = summary.hash;
    json["text"] = summary.text;
    return json;
}

Json report_json(const Report& report) {
    Json json = Json::object();
    json["schema"] = report.schema;
    json["tool"] = report.tool;
    json["tool_version"] = report.tool_version;
    json["role"] = std::string(ledger::word(report.role));
    json["session"] = report.session;
    json["started"] = report.started;
    json["mode"] = report.mode;
    json["bandwidth"] = report.bandwidth;
    json["this_station"] = session::station_json(report.this_station);
    json["other_station"] = session::station_json(report.other_station);
    json["summary"] = summary_json(report.summary);
    json["tables_match"] = report.tables_match;
    json["finished"] = report.finished;
    json["rows"] = Json::array();
    for (const auto& row : report.rows)
        json["rows"].push_back(row_json(row));
    json["records"] = Json::array();
    for (const auto& record : report.records)
        json["records"].push_back(session::record_json(record));
    json["transcripts"] = Json::object();
    for (const auto& [test, lines] : report.transcripts) {
        json["transcripts"][test] = Json::array();
        for (const auto& line : lines)
            json["transcripts"][test].push_back(line);
    }
    return json;
}

// Creates or replaces the file at `path` with `text`.
Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
    util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(util::errno_text(errno));
    while (!text.empty()) {
        const ssize_t written = ::write(fd.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(util::errno_text(errno));
        if (written == 0) return fail("failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd.release()) != 0) return fail(util::errno_text(errno));
    return {};
}

}  // namespace

ReportRow ReportRow::from_group(const TestGroup& group, std::span<const TestGroup> all) {
    ReportRow row;
    row.test = group.test;
    row.name = std::string(config::test_name(group.test));
    row.dir = shown_dir(group.dir);
    row.result = group.result;
    if (group.test != 1) row.secs = lookup_first(group, {"t", "ct", "tp", "td", "rtt_med"});
    row.bytes = lookup_first(group, {"n", "sent"});
    row.bytes_per_sec = lookup(group, "bps");
    row.level = lookup(group, "lvl");
    row.sn = lookup(group, "sn");
    row.notes = join_notes(test_remark(group, all), report::record_notes(group));
    return row;
}

Report Report::from_session(const SessionFile& session) {
    const auto groups = session.ledger.groups();
    const auto table = session.ledger.summary();
    Report report;
    report.role = session.role;
    report.session = session.sid;
    report.started = session.started;
    report.mode = config::mode_text(session.mode) == "fm" ? "fm" : "hf";
    report.bandwidth = session.bw;
    report.this_station = session.me;
    report.other_station = session.peer;
    report.summary = ReportSummary{.pass = table.pass,
                                   .fail = table.fail,
                                   .skip = table.skip,
                                   .interrupted = table.interrupted,
                                   .hash = table.hash,
                                   .text = table.text()};
    report.tables_match = session.synced;
    report.finished = session.done;
    for (const auto& group : groups)
        report.rows.push_back(ReportRow::from_group(group, groups));
    for (const auto& [key, record] : session.ledger.recs)
        report.records.push_back(record);
    report.transcripts = session.transcripts;
    return report;
}

std::string Report::to_text() const {
    const bool this_is_caller = role == Role::Caller;
    const StationInfo& caller = this_is_caller ? this_station : other_station;
    const StationInfo& listener = this_is_caller ? other_station : this_station;

    std::string text = fmt::format("Quillmere {} report (schema {})\n", tool_version, schema);
    text += fmt::format("Session {}  started {}  mode {}", session, started, upper_ascii(mode));
    if (mode == "hf") text += fmt::format(" {} Hz", bandwidth);
    text += '\n';
    text +=
        fmt::format("Caller:   {}\nListener: {}\n\n", station_line(caller), station_line(listener));
    text += report::results_table(rows);
    text += fmt::format(
        "\n{}  {}\n", summary.text,
        tables_match ? "(both stations hold the same table)" : "(tables not confirmed equal)");
    if (!finished) text += "The session did not finish.\n";
    for (const auto& [test, lines] : transcripts) {
        text += fmt::format("\nHost-interface transcript of test {} (this station):\n", test);
        for (const auto& line : lines)
            text += line + '\n';
    }
    return text;
}

namespace report {

std::vector<ReportRow> table_rows(const Ledger& ledger) {
    const auto groups = ledger.groups();
    std::vector<ReportRow> rows;
    rows.reserve(groups.size());
    for (const auto& group : groups)
        rows.push_back(ReportRow::from_group(group, groups));
    return rows;
}

std::string record_notes(const TestGroup& group) {
    std::string notes;
    for (const Record& record : group.records) {
        const auto note = record.fields.find("note");
        if (note == record.fields.end()) continue;
        if (!notes.empty()) notes += "; ";
        notes +=
            fmt::format("{}: {}", record.by == Role::Caller ? "caller" : "listener", note->second);
    }
    return notes;
}

std::string results_table(std::span<const ReportRow> rows) {
    constexpr std::size_t kPadded = 9;
    using Cells = std::array<std::string, kPadded + 1>;
    std::vector<Cells> lines;
    lines.reserve(rows.size() + 1);
    lines.push_back({"#", "Test", "Direction", "Result", "Time s", "Bytes", "Bytes/s", "Peak level",
                     "S/N", "Notes"});
    for (const ReportRow& row : rows) {
        lines.push_back({std::to_string(row.test), row.name, printable(row.dir),
                         std::string(ledger::word(row.result)), printable(row.secs.value_or("")),
                         printable(row.bytes.value_or("")),
                         printable(row.bytes_per_sec.value_or("")),
                         printable(row.level.value_or("")), printable(row.sn.value_or("")),
                         printable(row.notes)});
    }
    std::array<std::size_t, kPadded> widths{};
    for (const Cells& cells : lines) {
        for (std::size_t column = 0; column < kPadded; ++column) {
            widths[column] = std::max(widths[column], cells[column].size());
        }
    }
    std::string table;
    for (const Cells& cells : lines) {
        std::string line;
        for (std::size_t column = 0; column < kPadded; ++column) {
            // Widths count bytes, padding counts characters: a cell with multi-byte characters
            // gets more padding than its byte length suggests.
            const std::size_t chars = char_count(cells[column]);
            line += cells[column];
            line.append(widths[column] > chars ? widths[column] - chars : 0, ' ');
            line += "  ";
        }
        line += cells[kPadded];
        table += trim_end(line);
        table += '\n';
    }
    return table;
}

std::string file_stem(const Report& report) {
    const std::string_view started = report.started;
    const std::string date = started.size() >= 10 && is_char_boundary(started, 10)
                                 ? file_name_safe(started.substr(0, 10))
                                 : std::string("0000-00-00");
    std::string time;
    if (started.size() >= 19 && is_char_boundary(started, 11) && is_char_boundary(started, 19)) {
        std::ranges::copy_if(started.substr(11, 8), std::back_inserter(time), is_digit);
    }
    return fmt::format("quillmere-{}-{}-{}-{}", date, time,
                       file_name_safe(report.this_station.call),
                       file_name_safe(report.other_station.call));
}

Result<std::string> to_json(const Report& report) {
    try {
        return report_json(report).dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return fail(fmt::format("cannot serialise the report: {}", error.what()));
    }
}

Result<ReportPaths> write_files(const Report& report, const std::filesystem::path& dir) {
    std::error_code error;
    // An empty name is the working directory, which exists.
    if (!dir.empty()) std::filesystem::create_directories(dir, error);
    if (error) return fail(util::errno_text(error.value()));
    const std::string stem = file_stem(report);
    ReportPaths paths{.json = dir / (stem + ".json"), .text = dir / (stem + ".txt")};
    const auto json = to_json(report);
    if (!json) return fail(json.error());
    if (auto written = write_file(paths.json, *json); !written) return fail(written.error());
    if (auto written = write_file(paths.text, report.to_text()); !written) {
        return fail(written.error());
    }
    return paths;
}

}  // namespace report
}  // namespace quillmere
