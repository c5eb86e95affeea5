// The listener's session loop against a caller that plays its side step by step.

#include "listener_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "procs_chat.hpp"
#include "sim/session_pair.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using testing::SessionPair;

// True when the listener's "HA" reaches the caller before `secs` have passed.
bool answered_within(SessionState& caller, double secs) {
    return std::holds_alternative<ProtoMessage>(
        caller.await_verbs({"HA"}, util::deadline_in(secs)));
}

TEST(ListenerSession, AHelloInPlaceOfTheBufferTestsGoAheadIsAnsweredAtOnce) {
    testing::TempDir temp;
    auto started = SessionPair::start({}, temp.path());
    ASSERT_TRUE(started) << started.error();
    SessionPair& pair = **started;
    ListenerContext context;
    context.config = pair.listener.state->config;
    context.me.tests = {10};
    TestHeader header;
    header.test = 10;
    header.dir = "b";
    header.size = 2000;
    header.lim = 30;
    bool first_answer = false;
    bool second_answer = false;
    SessionEnd ended;
    pair.run(
        [&](SessionState& state) {
            first_answer = answered_within(state, 10.0);
            state.send(header.to_message());
            procs::buffer_send(state, header);
            // The caller started again: a hello where the go-ahead "G" would have come.
            state.pending.clear();
            state.send(ProtoMessage::make("H"));
            second_answer = answered_within(state, 20.0);
            state.send(ProtoMessage::make("BYE"));
            state.station.disconnect();
        },
        [&](SessionState& state) {
            ended = listener::run_session(
                context, state, ProtoMessage::make("H").with_str("sid", SessionPair::kSid));
        });
    EXPECT_TRUE(first_answer);
    EXPECT_TRUE(second_answer);
    EXPECT_EQ(ended.kind, SessionEnd::Kind::Finished);
}

// The "T" line of `test` with the header's defaults.
ProtoMessage header_line(std::uint8_t test) {
    TestHeader header;
    header.test = test;
    return header.to_message();
}

// What the caller sends in the middle of the listener's chat receiving half, and the line of the
// listener that shows the loop took it.
struct ChatCutShort {
    std::string name;
    std::vector<ProtoMessage> sent;
    std::string answer;
};

void PrintTo(const ChatCutShort& c, std::ostream* out) {
    *out << c.name;
}

class ListenerChat : public ::testing::TestWithParam<ChatCutShort> {};

TEST_P(ListenerChat, ACallerThatMovedOnIsAnsweredWithoutTheSendingHalf) {
    // The caller stops answering chat lines once it has moved on, so a sending half would only
    // wait out its line wait (120 s on HF) and store a failing record for a test nobody runs.
    testing::TempDir temp;
    auto started = SessionPair::start({}, temp.path());
    ASSERT_TRUE(started) << started.error();
    SessionPair& pair = **started;
    ListenerContext context;
    context.config = pair.listener.state->config;
    context.me.tests = {3, 9};
    bool first_answer = false;
    bool line_answered = false;
    bool moved_on_answered = false;
    double answer_secs = 0;
    SessionEnd ended;
    pair.run(
        [&](SessionState& state) {
            first_answer = answered_within(state, 10.0);
            state.send(header_line(9).with_u32("lines", 2).with_f64("gap", 0.2));
            state.send(ProtoMessage::make("P").arg_u8(9).arg_u32(1).with_u32("att", 1));
            line_answered = std::holds_alternative<ProtoMessage>(
                state.await_verbs({"Q"}, util::deadline_in(10.0)));
            const util::Instant moved_at = util::now();
            for (const auto& message : GetParam().sent)
                state.send(message);
            moved_on_answered = std::holds_alternative<ProtoMessage>(
                state.await_verbs({GetParam().answer}, util::deadline_in(20.0)));
            answer_secs = util::secs_between(moved_at, util::now());
            state.send(ProtoMessage::make("BYE"));
            state.station.disconnect();
        },
        [&](SessionState& state) {
            ended = listener::run_session(
                context, state, ProtoMessage::make("H").with_str("sid", SessionPair::kSid));
        });
    EXPECT_TRUE(first_answer);
    EXPECT_TRUE(line_answered);
    EXPECT_TRUE(moved_on_answered);
    EXPECT_LT(answer_secs, 5.0);
    EXPECT_EQ(ended.kind, SessionEnd::Kind::Finished);
    const Ledger& ledger = pair.listener.state->file.ledger;
    const auto received = ledger.get(RecordKey::make(9, "c2l", Role::Listener));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->status, Status::Pass);
    EXPECT_FALSE(ledger.get(RecordKey::make(9, "l2c", Role::Listener)));
}

INSTANTIATE_TEST_SUITE_P(
    ListenerSession, ListenerChat,
    ::testing::Values(
        // The caller started again: its hello is answered again.
        ChatCutShort{"Hello", {ProtoMessage::make("H")}, "HA"},
        // The caller went on to the next test and then asked for the summary.
        ChatCutShort{"NextHeader", {header_line(3), ProtoMessage::make("END")}, "END"}),
    [](const ::testing::TestParamInfo<ChatCutShort>& each) { return each.param.name; });

}  // namespace
}  // namespace quillmere
