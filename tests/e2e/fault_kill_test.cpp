// Whole field tests through the real programs with one of them killed (SIGKILL) and started
// again: the caller at three moments and then `quillmere call --resume`, the listener in a
// transfer and then started again with the same state directory. Each time the session ends
// done and synced, and no record that either station had stored is missing from the other's
// table. A last row kills the listener again and again during a burst of saves: its session
// file is always whole and readable.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/field_pair.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kSessionSecs = 500;
constexpr double kStepSecs = 150;

std::string outputs(const std::vector<const CliProcess*>& programs) {
    std::string text;
    for (const auto* program : programs)
        text += fmt::format("---\n{}\n{}\n", program->out(), program->err());
    return text;
}

// Every record a station had stored when its program was killed (its session file then) is
// in both stations' tables at the end.
std::string lost_records(const std::optional<SessionFile>& before, const FieldPair& pair) {
    if (!before) return "";
    std::string problems;
    for (const Role role : {Role::Caller, Role::Listener}) {
        const auto after = pair.session(role);
        if (!after) return "no session file at the end";
        for (const auto& [key, record] : before->ledger.recs) {
            const auto found = after->ledger.recs.find(key);
            if (found == after->ledger.recs.end() || found->second.att < record.att) {
                problems += fmt::format("{} lost {}; ",
                                        role == Role::Caller ? "the caller" : "the listener", key);
            }
        }
    }
    return problems;
}

struct KillRow {
    Role killed;
    std::string where;
};

FieldSettings kill_settings() {
    FieldSettings settings;
    settings.tests = "1,5,6";
    settings.small = 120000;
    settings.tap_caller = true;
    return settings;
}

// Waits for the row's moment; false when it never came.
bool wait_moment(FieldPair& pair, CliProcess& caller, CliProcess& listener, const KillRow& row) {
    std::vector<CliProcess*> both = {&caller, &listener};
    if (row.where == "interface") {
        // The Interface test follows the session note at once.
        return wait_output(caller, both, "* session ", kStepSecs);
    }
    if (row.where == "transfer") {
        return wait_output(listener, both, "* test 6:", kStepSecs) &&
               pair.wait_caller_linked(kStepSecs, true);
    }
    // The summary: killed by the tap the moment the caller writes its "END", before the line
    // reaches the modem.
    std::atomic<bool> killed = false;
    pair.on_verb(Role::Caller, "END", [&caller, &killed] {
        caller.kill(SIGKILL);
        killed = true;
    });
    return CliProcess::pump(both, kStepSecs, [&] { return killed.load() || caller.ended(); }) &&
           killed;
}

void kill_row(const KillRow& row) {
    auto started = FieldPair::start(kill_settings());
    ASSERT_TRUE(started) << started.error();
    FieldPair& pair = **started;
    CliProcess listener = pair.start_listener();
    CliProcess caller = pair.start_caller();
    const bool reached = wait_moment(pair, caller, listener, row);
    CliProcess& victim = row.killed == Role::Caller ? caller : listener;
    victim.kill(SIGKILL);
    CliProcess::pump({&caller, &listener}, 10, [&] { return victim.ended(); });
    const auto stored = pair.session(row.killed);
    CliProcess again =
        row.killed == Role::Caller ? pair.start_caller({"--resume"}) : pair.start_listener();
    CliProcess& other = row.killed == Role::Caller ? listener : caller;
    const bool ended = CliProcess::finish_all({&other, &again}, kSessionSecs);
    SCOPED_TRACE(outputs({&caller, &listener, &again}));
    ASSERT_TRUE(reached) << "the session never reached the moment";
    EXPECT_EQ(victim.result().signal, SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_EQ(check_field_end(pair), "");
    EXPECT_EQ(lost_records(stored, pair), "");
    EXPECT_EQ(again.result().signal, 0);
}

TEST(FaultKill, CallerInTheInterfaceTest) {
    kill_row({Role::Caller, "interface"});
}

TEST(FaultKill, CallerInATransfer) {
    kill_row({Role::Caller, "transfer"});
}

TEST(FaultKill, CallerInTheSummary) {
    kill_row({Role::Caller, "summary"});
}

TEST(FaultKill, ListenerInATransfer) {
    kill_row({Role::Listener, "transfer"});
}

fs::path peer_program() {
    return fs::path(QUILLMERE_BINARY_DIR) / "tools" / "qm-peer" / "qm-peer";
}

// A power cut as near as a test gets: the listener killed at several moments of a burst of
// saves (a peer acknowledging its record again and again); after every kill its session file
// is there and reads whole.
TEST(FaultKill, ListenerDuringABurstOfSaves) {
    auto started = FieldPair::start();
    ASSERT_TRUE(started) << started.error();
    FieldPair& pair = **started;
    const std::vector<int> delays_ms = {0, 50, 120, 250, 400, 700};
    int kills_in_burst = 0;
    for (const int delay : delays_ms) {
        CliProcess listener = pair.start_listener();
        CliProcess peer = CliProcess::start_program(
            peer_program(), {"--modem", pair.modem_of(Role::Caller), "--mycall", "A1AAA", "--call",
                             "B2BBB", "--lies", "save-burst", "--flood", "20000", "--secs", "60"});
        ASSERT_TRUE(wait_output(peer, {&peer, &listener}, "a burst of", 60))
            << outputs({&listener, &peer});
        CliProcess::pump({&peer, &listener}, delay / 1000.0, [] { return false; });
        if (!listener.ended()) ++kills_in_burst;
        listener.kill(SIGKILL);
        CliProcess::finish_all({&listener}, 10);
        peer.kill(SIGKILL);
        CliProcess::finish_all({&peer}, 10);
        const fs::path file =
            pair.listener().state / session::session_file_name("0badc0de", Role::Listener);
        const std::string text = read_file(file);
        EXPECT_FALSE(text.empty()) << "after " << delay << " ms";
        auto parsed = session::parse_session_json(text);
        EXPECT_TRUE(parsed) << "after " << delay << " ms: " << parsed.error();
    }
    EXPECT_GE(kills_in_burst, 3);
}

}  // namespace
}  // namespace quillmere::testing
