#pragma once

// The session file: a session's identity, plan, progress, both stations, the ledger and the kept
// transcripts, saved after every change so that a station can pick the session up again.
// All functions run on the run's thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "ledger.hpp"
#include "util/result.hpp"

namespace quillmere {

// One station's description.
struct StationInfo {
    std::string call;
    // The modem's VERSION reply, empty when unknown.
    std::string version;
    // Modem commands the modem accepted: "comp", "bw", "chat", "clean".
    std::vector<std::string> caps;
    // Protocol version of the station's program (0 until the other station's hello is known).
    std::uint32_t qm = 0;
    // Test numbers the station offers.
    std::vector<std::uint8_t> tests;

    bool operator==(const StationInfo&) const = default;
};

// A session as this station records it. Field order is the key order of the file.
struct SessionFile {
    std::uint32_t schema = 1;
    // 8 lower-case hex digits chosen by the caller.
    std::string sid;
    // The station that wrote this file.
    Role role = Role::Caller;
    Mode mode = Mode::Hf;
    // Bandwidth in Hz.
    std::uint32_t bw = 2300;
    // Test numbers in run order.
    std::vector<std::uint8_t> tests;
    std::uint64_t seed = 0;
    // Caller: index in `tests` of the next test to run, and that test's attempt number.
    std::uint64_t next = 0;
    std::uint32_t att = 1;
    bool done = false;
    // The two result tables were found equal at the summary.
    bool synced = false;
    // Start of the session in UTC.
    std::string started;
    StationInfo me;
    StationInfo peer;
    Ledger ledger;
    // Per test number (decimal text) the event-log lines kept for it.
    std::map<std::string, std::vector<std::string>> transcripts;

    bool operator==(const SessionFile&) const = default;
};

namespace session {

// "session-{sid}-{c|l}.json".
std::string session_file_name(std::string_view sid, Role role);

// The file's text: pretty-printed JSON with two-space indents and no final line feed; invalid
// UTF-8 in texts is replaced by U+FFFD.
std::string session_to_json(const SessionFile& file);

// The JSON objects of a station and of a record in the session file's form (key order as the
// fields); the reports carry the same objects.
nlohmann::ordered_json station_json(const StationInfo& station);
nlohmann::ordered_json record_json(const Record& record);

// Reads a session file's text by the file's reading rules; the error says why it cannot be read.
// The schema number is not checked here.
Result<SessionFile> parse_session_json(std::string_view text);

// Creates the directory with its parents, writes a temporary file of its own beside "{name}"
// ("session-{sid}-{c|l}.{16 hex digits}.json.tmp", created new and never through a symbolic
// link), flushes it to disk, renames it over "{name}" and flushes the directory. The error names
// the failed file operation; on failure the temporary file is removed again.
Result<void> save_session(const SessionFile& file, const std::filesystem::path& dir);

// The session "session-{sid}-{role}.json" in `dir`; none when it cannot be read or parsed, or
// its schema is not 1.
std::optional<SessionFile> load_session(const std::filesystem::path& dir, std::string_view sid,
                                        Role role);

// The newest (by modification time) unfinished caller-side session in `dir` whose other station
// has exactly the callsign `call`; none when there is none or the directory cannot be listed.
std::optional<SessionFile> find_resumable_session(const std::filesystem::path& dir,
                                                  std::string_view call);

}  // namespace session

}  // namespace quillmere
