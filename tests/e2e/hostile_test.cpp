// The real `quillmere` program against a lying other station (tools/qm-peer) through the modem
// simulator. Whatever the peer says, the program must not crash, must write only into its state
// and report directories, must never put the peer's text into a modem command, must keep its
// memory bounded and must end its session by its own time limits with a note that says why.
// Each row is its own test so that CTest runs them side by side.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config.hpp"
#include "support/field_pair.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// Memory that no session of these sizes needs; a run above it keeps what it should drop.
constexpr long kMaxRssKib = 256 * 1024;
// Longest a hostile session may keep the program: the peer's own run plus the program's
// longest waits after it (the listener's return window, the caller's summary waits).
constexpr double kPeerSecs = 420;
constexpr double kProgramSecs = 700;

fs::path peer_program() {
    return fs::path(QUILLMERE_BINARY_DIR) / "tools" / "qm-peer" / "qm-peer";
}

// Every modem command the program may send, by its first word.
bool is_modem_command(const std::string& line) {
    static const std::vector<std::string> words = {
        "VERSION", "MYCALL",        "LISTEN",  "COMPRESSION", "BW500",      "BW2300", "BW2750",
        "CHAT",    "CLEANTXBUFFER", "RETRIES", "CONNECT",     "DISCONNECT", "ABORT",  "CQFRAME"};
    const std::string first = line.substr(0, line.find(' '));
    for (const auto& word : words) {
        if (first == word) return true;
    }
    return false;
}

// A command holds no text of the peer: no marker, only known commands, and calls only between
// valid callsigns.
std::string command_problems(const std::vector<std::string>& commands) {
    std::string problems;
    for (const auto& command : commands) {
        if (command.find("ZQX") != std::string::npos || command.find("zqx") != std::string::npos) {
            problems += fmt::format("the peer's text in a command: {:?}; ", command);
        } else if (!is_modem_command(command)) {
            problems += fmt::format("not a modem command: {:?}; ", command);
        } else if (command.starts_with("CONNECT ") || command.starts_with("MYCALL ")) {
            std::vector<std::string> words;
            for (std::size_t at = 0; at <= command.size();) {
                const auto next = std::min(command.find(' ', at), command.size());
                words.push_back(command.substr(at, next - at));
                at = next + 1;
            }
            for (std::size_t i = 1; i < words.size(); ++i) {
                if (!config::is_valid_callsign(words[i])) {
                    problems += fmt::format("a call to a bad callsign: {:?}; ", command);
                }
            }
        }
    }
    return problems;
}

// Every file under the pair's root lies in the program's state or report directory (or is the
// settings file the test wrote), and the working directory stays empty.
std::string stray_files(const FieldPair& pair, const FieldStation& station) {
    std::string problems;
    for (const auto& entry : fs::recursive_directory_iterator(pair.root())) {
        if (!entry.is_regular_file() && !entry.is_symlink()) continue;
        const fs::path path = entry.path();
        const auto inside = [&path](const fs::path& dir) {
            const auto rel = path.lexically_relative(dir);
            return !rel.empty() && *rel.begin() != "..";
        };
        if (path.filename() == "settings.toml" && path.parent_path() == pair.root()) continue;
        if (!inside(station.out) && !inside(station.state)) {
            problems += fmt::format("a file outside its directories: {}; ", path.string());
        }
    }
    if (!fs::is_empty(station.cwd)) problems += "files in the working directory; ";
    return problems;
}

// The program's table holds only what an honest other station could have sent: records of the
// session's tests, a bounded number per test, and acknowledgements of its own records only.
std::string table_problems(const FieldPair& pair, Role victim) {
    const auto session = pair.session(victim);
    if (!session) return "no session file";
    std::string problems;
    std::map<std::uint8_t, std::size_t> others;
    std::size_t own = 0;
    for (const auto& [key, record] : session->ledger.recs) {
        if (record.by == victim) {
            ++own;
            continue;
        }
        ++others[record.test];
        if (std::find(session->tests.begin(), session->tests.end(), record.test) ==
            session->tests.end()) {
            problems +=
                fmt::format("a record of test {}, which the session does not run; ", record.test);
        }
    }
    for (const auto& [test, count] : others) {
        if (count > 64) problems += fmt::format("{} records of test {}; ", count, test);
    }
    if (session->ledger.acked.size() > 2 * own) {
        problems += fmt::format("{} acknowledgements for {} own records; ",
                                session->ledger.acked.size(), own);
    }
    return problems;
}

// No text from the other station starts a line of its own or moves the cursor in the text
// report.
std::string report_problems(const FieldPair& pair, Role victim) {
    std::string problems;
    for (const auto& path : pair.reports(victim)) {
        if (path.extension() != ".txt") continue;
        const std::string text = read_file(path);
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
                problems += fmt::format("control byte {} in {}; ", byte, path.filename().string());
                break;
            }
        }
        if (text.find("\nABORT") != std::string::npos) {
            problems += "a line of the other station's text; ";
        }
    }
    return problems;
}

struct HostileRun {
    CliProcess program;
    CliProcess peer;
    bool program_ended = false;
};

// The program as `victim`, the peer playing the other station with `lies`.
HostileRun run_against_peer(FieldPair& pair, Role victim, const std::string& lies) {
    const bool peer_calls = victim == Role::Listener;
    const FieldStation& other = peer_calls ? pair.caller() : pair.listener();
    std::vector<std::string> peer_args = {
        "--modem",  pair.modem_of(peer_calls ? Role::Caller : Role::Listener),
        "--mycall", other.call,
        "--lies",   lies,
        "--secs",   fmt::format("{}", kPeerSecs),
        "--flood",  "2000"};
    if (peer_calls) {
        peer_args.insert(peer_args.end(), {"--call", pair.listener().call});
    }
    HostileRun run{peer_calls ? pair.start_listener({"--max-wait", "60"}) : pair.start_caller(),
                   CliProcess::start_program(peer_program(), peer_args), false};
    run.program_ended =
        CliProcess::finish_all({&run.program, &run.peer}, kProgramSecs) || run.program.ended();
    return run;
}

void expect_survived(const FieldPair& pair, Role victim, const HostileRun& run) {
    const FieldStation& station = victim == Role::Caller ? pair.caller() : pair.listener();
    SCOPED_TRACE(fmt::format("program output:\n{}\nerrors:\n{}\npeer:\n{}\n{}", run.program.out(),
                             run.program.err(), run.peer.out(), run.peer.err()));
    ASSERT_TRUE(run.program_ended) << "the program did not end within " << kProgramSecs << " s";
    const auto& ended = run.program.result();
    EXPECT_EQ(ended.signal, 0) << "the program died of a signal";
    EXPECT_TRUE(ended.status == 0 || ended.status == 1) << "status " << ended.status;
    EXPECT_LT(ended.max_rss_kib, kMaxRssKib);
    EXPECT_EQ(stray_files(pair, station), "");
    EXPECT_EQ(command_problems(pair.commands(victim)), "");
    EXPECT_FALSE(pair.commands(victim).empty()) << "the tap saw no command";
    EXPECT_EQ(table_problems(pair, victim), "");
    EXPECT_EQ(report_problems(pair, victim), "");
    // The session ended with its reports and the summary's note.
    EXPECT_EQ(pair.reports(victim).size(), 2U);
    EXPECT_NE(run.program.out().find("* "), std::string::npos);
    ::testing::Test::RecordProperty("wall_secs", fmt::format("{:.0f}", run.program.wall_secs()));
    ::testing::Test::RecordProperty("max_rss_kib", fmt::format("{}", ended.max_rss_kib));
}

std::unique_ptr<FieldPair> start_pair(Role victim, const std::string& tests = "1,5") {
    FieldSettings settings;
    settings.tests = tests;
    settings.tap_caller = victim == Role::Caller;
    settings.tap_listener = victim == Role::Listener;
    auto pair = FieldPair::start(settings);
    EXPECT_TRUE(pair) << pair.error();
    return pair ? std::move(*pair) : nullptr;
}

void hostile_row(Role victim, const std::string& lies, const std::string& tests = "1,5") {
    auto pair = start_pair(victim, tests);
    ASSERT_TRUE(pair);
    const HostileRun run = run_against_peer(*pair, victim, lies);
    expect_survived(*pair, victim, run);
}

// --- the program listens; the peer calls ---

TEST(HostileCaller, HelloLies) {
    hostile_row(Role::Listener, "bad-sids,bad-call,bad-tests,bad-fields");
}

TEST(HostileCaller, HugeHeaders) {
    hostile_row(Role::Listener, "headers");
}

TEST(HostileCaller, BufferTestOfHugeSize) {
    hostile_row(Role::Listener, "pad");
}

TEST(HostileCaller, JunkRecordsAndFlood) {
    hostile_row(Role::Listener, "junk,records,flood");
}

TEST(HostileCaller, EndlessInventories) {
    hostile_row(Role::Listener, "inv");
}

TEST(HostileCaller, BrokenStreams) {
    hostile_row(Role::Listener, "long-line,not-utf8,no-tag,bad-block");
}

// --- the program calls; the peer listens ---

TEST(HostileListener, HelloLies) {
    hostile_row(Role::Caller, "bad-call,bad-tests,bad-fields");
}

TEST(HostileListener, JunkRecordsAndFlood) {
    hostile_row(Role::Caller, "junk,records,flood");
}

TEST(HostileListener, EndlessInventories) {
    hostile_row(Role::Caller, "inv");
}

TEST(HostileListener, BrokenStreams) {
    // One breaking lie inside each attempt of tests 5 and 6.
    hostile_row(Role::Caller, "long-line,not-utf8,no-tag,bad-block", "1,5,6");
}

TEST(HostileListener, Silent) {
    hostile_row(Role::Caller, "silent");
}

}  // namespace
}  // namespace quillmere::testing
