// Whole field tests through the real programs with one fault of the radio path or of a modem
// port injected by the simulator in a transfer test: a stalled sender, a silent station, a
// corrupted byte, a modem port closed on either station. The records say what happened and the
// session goes on; a station whose modem port closed ends its run and is started again (the
// caller with --resume), after which the session ends done and synced on both stations.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/field_pair.hpp"

namespace quillmere::testing {
namespace {

constexpr double kSessionSecs = 500;
constexpr double kStepSecs = 150;

std::string outputs(const std::vector<const CliProcess*>& programs) {
    std::string text;
    for (const auto* program : programs)
        text += fmt::format("---\n{}\n{}\n", program->out(), program->err());
    return text;
}

// A record of the test at that attempt whose note holds `text`.
bool has_note(const SessionFile& file, std::uint8_t test, std::uint32_t att,
              std::string_view text) {
    for (const auto& record : records_of(file, test)) {
        const auto note = record.fields.find("note");
        if (record.att == att && note != record.fields.end() &&
            note->second.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

FieldSettings transfer_settings(std::uint32_t limit_secs = 60) {
    FieldSettings settings;
    settings.tests = "1,5";
    settings.small = 120000;
    settings.limit_secs = limit_secs;
    return settings;
}

struct Session {
    std::unique_ptr<FieldPair> pair;
    CliProcess listener;
    CliProcess caller;
};

Session start_session(FieldSettings settings) {
    auto started = FieldPair::start(std::move(settings));
    EXPECT_TRUE(started) << started.error();
    if (!started) std::abort();
    FieldPair& pair = **started;
    CliProcess listener = pair.start_listener();
    CliProcess caller = pair.start_caller();
    return {std::move(*started), std::move(listener), std::move(caller)};
}

// The caller is sending test 5's payload.
bool wait_sending(Session& s) {
    return wait_output(s.listener, {&s.caller, &s.listener}, "* test 5:", kStepSecs) &&
           s.pair->wait_caller_linked(kStepSecs, true);
}

// A stall longer than the transfer's whole time: both stations record that nothing came, the
// test is repeated after the stall and passes.
TEST(FaultLink, StalledSender) {
    Session s = start_session(transfer_settings(5));
    ASSERT_TRUE(wait_sending(s));
    // Attempt 1 waits 2 x 5 + 60 s for its data; the stall outlasts that.
    EXPECT_EQ(s.pair->control("stall a 75"), "ok");
    ASSERT_TRUE(CliProcess::finish_all({&s.caller, &s.listener}, kSessionSecs));
    SCOPED_TRACE(outputs({&s.caller, &s.listener}));
    EXPECT_EQ(check_field_end(*s.pair), "");
    // Attempt 2's records replace those of attempt 1 in the tables; the progress shows both.
    EXPECT_NE(s.listener.out().find("no progress"), std::string::npos);
    EXPECT_NE(s.caller.out().find("test 5 repeated (attempt 2)"), std::string::npos);
}

// A station that stops transmitting: the other side's link ends by its time-out, the records
// say the link dropped, and the repeated test passes.
TEST(FaultLink, SilentCaller) {
    Session s = start_session(transfer_settings());
    ASSERT_TRUE(wait_sending(s));
    EXPECT_EQ(s.pair->control("silent a 5"), "ok");
    ASSERT_TRUE(CliProcess::finish_all({&s.caller, &s.listener}, kSessionSecs));
    SCOPED_TRACE(outputs({&s.caller, &s.listener}));
    EXPECT_EQ(check_field_end(*s.pair), "");
    EXPECT_NE(s.caller.out().find("interrupted (caller)"), std::string::npos);
    EXPECT_NE(s.caller.out().find("the link dropped"), std::string::npos);
    EXPECT_NE(s.caller.out().find("test 5 repeated (attempt 2)"), std::string::npos);
}

// One byte flipped on the way: the receiver's record names the first differing byte, and the
// session goes on without a repeat.
TEST(FaultLink, CorruptedByte) {
    Session s = start_session(transfer_settings());
    // Counted from the test's hello, byte 2000 lies inside the first data block's payload.
    ASSERT_TRUE(wait_output(s.caller, {&s.caller, &s.listener}, "* test 5:", kStepSecs));
    ASSERT_TRUE(wait_output(s.caller, {&s.caller, &s.listener}, "* linked with", kStepSecs));
    EXPECT_EQ(s.pair->control("corrupt a 2000 0x01"), "ok");
    ASSERT_TRUE(CliProcess::finish_all({&s.caller, &s.listener}, kSessionSecs));
    SCOPED_TRACE(outputs({&s.caller, &s.listener}));
    EXPECT_EQ(check_field_end(*s.pair), "");
    const auto listener = s.pair->session(Role::Listener);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(has_note(*listener, 5, 1, "the data differed from what was sent from byte"));
    EXPECT_EQ(s.caller.out().find("test 5 repeated"), std::string::npos);
}

struct PortRow {
    std::string modem;  // "a" (caller) or "b" (listener)
    std::string port;   // "cmd", "data" or "kiss"
};

// Closes one port of one station's modem inside the transfer (the KISS port inside test 15),
// starts again a program that ended for it, and checks the session's end.
void close_port_row(const PortRow& row) {
    FieldSettings settings = transfer_settings();
    if (row.port == "kiss") {
        settings.tests = "1,15";
        settings.mode = "fm";
        settings.sim.modems = {"a:fm", "b:fm"};
    }
    Session s = start_session(settings);
    if (row.port == "kiss") {
        ASSERT_TRUE(wait_output(s.listener, {&s.caller, &s.listener}, "* test 15:", kStepSecs));
        // The KISS links are open while the stations send and listen off the link.
        ASSERT_TRUE(wait_output(s.caller, {&s.caller, &s.listener}, "* test 15: sent", kStepSecs));
    } else {
        ASSERT_TRUE(wait_sending(s));
    }
    EXPECT_EQ(s.pair->control(fmt::format("close {} {}", row.modem, row.port)), "ok");
    CliProcess& faulted = row.modem == "a" ? s.caller : s.listener;
    // A station whose modem port closed stays broken: its program ends, and is started again.
    CliProcess::pump({&s.caller, &s.listener}, kStepSecs, [&] { return faulted.ended(); });
    std::vector<CliProcess> again;
    const auto left = s.pair->session(row.modem == "a" ? Role::Caller : Role::Listener);
    if (faulted.ended() && !(left && left->done)) {
        again.push_back(row.modem == "a" ? s.pair->start_caller({"--resume"})
                                         : s.pair->start_listener());
    }
    std::vector<CliProcess*> all = {&s.caller, &s.listener};
    for (auto& program : again)
        all.push_back(&program);
    ASSERT_TRUE(CliProcess::finish_all(all, kSessionSecs));
    std::vector<const CliProcess*> shown(all.begin(), all.end());
    SCOPED_TRACE(outputs(shown));
    EXPECT_EQ(check_field_end(*s.pair), "");
    for (const auto* program : all)
        EXPECT_EQ(program->result().signal, 0);
}

TEST(FaultPort, CallersCommandPort) {
    close_port_row({"a", "cmd"});
}

TEST(FaultPort, CallersDataPort) {
    close_port_row({"a", "data"});
}

TEST(FaultPort, ListenersCommandPort) {
    close_port_row({"b", "cmd"});
}

TEST(FaultPort, ListenersDataPort) {
    close_port_row({"b", "data"});
}

TEST(FaultPort, CallersKissPort) {
    close_port_row({"a", "kiss"});
}

TEST(FaultPort, ListenersKissPort) {
    close_port_row({"b", "kiss"});
}

}  // namespace
}  // namespace quillmere::testing
