// The listener's session loop against a caller that plays its side step by step.

#include "listener_session.hpp"

#include <gtest/gtest.h>

#include <variant>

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

}  // namespace
}  // namespace quillmere
