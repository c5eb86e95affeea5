// Both sides of the off-link tests (15 KISS, 16 CQ frame), each on its own thread and modem, and
// how soon a heard frame ends listening.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "caller_link.hpp"
#include "caller_offlink.hpp"
#include "listener_offlink.hpp"
#include "offlink.hpp"
#include "session_pair.hpp"
#include "sim_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {
namespace {

// Fixture with the caller on modem "a" as A1AAA and the listener on modem "b" as B2BBB. A test
// calls start(), sets up a fault through the simulator's control port if it needs one, calls
// run_test(), and then looks at the outcomes, the ledgers and the logs of both sides.
class OfflinkSides : public ::testing::Test {
 protected:
    // Must run before anything else in a test, since it creates the pair that the helpers below
    // reach into. The extra options go to the simulator; the busy wait is short by default so that
    // tests without a stuck transmitter do not linger.
    void start(Mode mode, std::vector<std::string> extra = {}, std::uint32_t busy_wait_secs = 2) {
        Config settings;
        settings.mode = mode;
        settings.busy_wait_secs = busy_wait_secs;
        settings.connect_secs = 5;
        const std::vector<std::string> modems = mode == Mode::Fm
                                                    ? std::vector<std::string>{"a:fm", "b:fm"}
                                                    : std::vector<std::string>{"a:hf", "b:hf"};
        auto started =
            SessionPair::start(sim_config(std::move(extra), 20000, modems), dir.path(), settings);
        ASSERT_TRUE(started) << started.error();
        // The pair moves into the fixture so that both sides are still there for the checks after
        // the run.
        pair = std::move(*started);
        caller().config.mycall = "A1AAA";
        caller().config.theircall = "B2BBB";
        caller().config.kiss = pair->sim.modem("a").kiss;
        caller().file.peer.call = "B2BBB";
        listener().config.mycall = "B2BBB";
        listener().config.kiss = pair->sim.modem("b").kiss;
        listener().file.peer.call = "A1AAA";
        // Taken after the callsign and the KISS address are set above, since the listener's half
        // works from the context. A test that wants other values there has to change the context
        // after start().
        context.config = listener().config;
        context.me.tests = {15, 16};
        context.current_settings = listener().current_settings;
    }

    SessionState& caller() { return *pair->caller.state; }
    SessionState& listener() { return *pair->listener.state; }

    // The caller runs the test; the listener waits for its header and runs its half.
    void run_test(OfflinkKind kind, const std::function<void()>& meanwhile = {}) {
        // Both sides run at the same time, with `meanwhile` on the test's own thread. The outcomes
        // are written inside the run and read only after it has returned.
        pair->run([&](SessionState& state) { outcome = caller::run_offlink_test(state, kind, 1); },
                  [&](SessionState& state) {
                      // Stands in for the listener's session loop: it takes the header off the
                      // link first, and the test's own half starts after that. A failed ASSERT in
                      // here leaves only this function, so the listener's outcome would then keep
                      // its default value.
                      auto header = state.await_verbs({"T"}, util::deadline_in(30.0));
                      ASSERT_TRUE(std::holds_alternative<ProtoMessage>(header));
                      const auto& message = std::get<ProtoMessage>(header);
                      // The test number has to be the only positional argument of the header;
                      // everything else travels as named fields.
                      ASSERT_EQ(
                          message.args,
                          (std::vector<std::string>{std::to_string(offlink::test_number(kind))}));
                      listener_outcome = listener::run_offlink_test(context, state, kind, 1);
                  },
                  meanwhile);
    }

    // The one record each side made of the test.
    Record only_record(SessionState& state, Role role) {
        // Records are picked by who made them, so one made by the other station cannot be taken
        // for this side's own.
        std::vector<Record> own;
        for (const auto& [key, record] : state.file.ledger.recs) {
            if (record.by == role) own.push_back(record);
        }
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. With no
        // record at all, an empty one is returned, as front() on an empty vector is undefined.
        EXPECT_EQ(own.size(), 1u);
        return own.empty() ? Record{} : own.front();
    }
    Record caller_record() { return only_record(caller(), Role::Caller); }
    Record listener_record() { return only_record(listener(), Role::Listener); }

    // A missing field reads as an empty string, so a check against "" passes both when the field
    // is absent and when it is empty.
    static std::string field(const Record& record, const std::string& key) {
        const auto found = record.fields.find(key);
        return found == record.fields.end() ? "" : found->second;
    }

    // Waits on the test's thread until the simulator reports modem `name` idle.
    void wait_idle(const std::string& name) {
        // Asks up to 300 times, 0.1 s apart, so it gives up after about 30 s. A status request
        // that fails is simply tried again on the next round.
        for (int i = 0; i < 300; ++i) {
            const auto status = pair->sim.control("status " + name);
            if (status && status->find("state=idle") != std::string::npos) return;
            ::usleep(100000);
        }
        ADD_FAILURE() << "modem " << name << " did not become idle";
    }

    // Declared before the pair and so destroyed after it: the directory is still there while the
    // two sides shut down.
    TempDir dir;
    std::unique_ptr<SessionPair> pair;
    ListenerContext context;
    TestOutcome outcome;
    TestOutcome listener_outcome;
};

// Each side records the direction it received, so the caller's record is "l2c" and holds the
// listener's CQ frame, and the listener's is "c2l" with the caller's. The reply and tx fields in a
// record tell how the sending went at the other end.
TEST_F(OfflinkSides, CqFramesPassBothWaysOnHf) {
    start(Mode::Hf);
    run_test(OfflinkKind::Cq);
    EXPECT_EQ(outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    const Record mine = caller_record();
    EXPECT_EQ(mine.test, 16);
    EXPECT_EQ(mine.dir, "l2c");
    EXPECT_EQ(mine.status, Status::Pass) << field(mine, "note");
    EXPECT_EQ(field(mine, "rx"), "CQFRAME B2BBB 500");
    EXPECT_EQ(field(mine, "reply"), "OK");
    EXPECT_NE(field(mine, "tx"), "");
    EXPECT_NE(field(mine, "sn"), "");
    EXPECT_EQ(field(mine, "note"), "");
    const Record theirs = listener_record();
    EXPECT_EQ(theirs.dir, "c2l");
    EXPECT_EQ(theirs.status, Status::Pass) << field(theirs, "note");
    EXPECT_EQ(field(theirs, "rx"), "CQFRAME A1AAA 500");
    // The listener listens for CQ frames no more, but answers calls again.
    EXPECT_TRUE(pair->listener.log_has(" > LISTEN ON"));
    EXPECT_TRUE(caller::hello_current(caller()));
}

TEST_F(OfflinkSides, CqFramesPassBothWaysOnFm) {
    start(Mode::Fm);
    run_test(OfflinkKind::Cq);
    const Record mine = caller_record();
    EXPECT_EQ(mine.status, Status::Pass) << field(mine, "note");
    // Only the start is compared, so whatever FM puts after the callsign does not matter.
    EXPECT_TRUE(field(mine, "rx").starts_with("CQFRAME B2BBB")) << field(mine, "rx");
    const Record theirs = listener_record();
    EXPECT_EQ(theirs.status, Status::Pass) << field(theirs, "note");
    // VARA FM listens for CQ frames in chat mode; the caller sets its chat mode back after.
    EXPECT_TRUE(pair->caller.log_has(" > CHAT ON"));
    EXPECT_TRUE(pair->caller.log_has(" > CHAT OFF"));
}

// One computed length serves both directions, because both callsigns have five characters and both
// direction names three. The frames arrive with some bits cleared, which is a pass with a note and
// not a failure.
TEST_F(OfflinkSides, KissFramesPassWithTheClearedBitsNoted) {
    start(Mode::Fm);
    run_test(OfflinkKind::Kiss);
    const std::string length =
        std::to_string(offlink::kiss_test_frame("A1AAA", "B2BBB", SessionPair::kSid, "c2l").size());
    for (const Record& record : {caller_record(), listener_record()}) {
        EXPECT_EQ(record.test, 15);
        EXPECT_EQ(record.status, Status::Pass) << field(record, "note");
        EXPECT_EQ(field(record, "note"), offlink::kCrBitsNote);
        EXPECT_EQ(field(record, "n"), length);
        EXPECT_EQ(field(record, "reply"), "sent");
    }
}

// The counterpart of the test above: with the bits left alone by the modem, the frame arrives as
// sent and the note must stay empty.
TEST_F(OfflinkSides, KissFramesPassUnchangedWhenTheBitsAreKept) {
    start(Mode::Fm, {"--kiss-keep-cr"});
    run_test(OfflinkKind::Kiss);
    for (const Record& record : {caller_record(), listener_record()}) {
        EXPECT_EQ(record.status, Status::Pass) << field(record, "note");
        EXPECT_EQ(field(record, "note"), "");
    }
}

// The caller's modem accepts the CQ frame but nothing of it is heard, so only the direction from
// caller to listener fails. The reply in the listener's record is still "OK", which is what tells
// this apart from a refusal.
TEST_F(OfflinkSides, ASilentSenderIsNotHeard) {
    start(Mode::Fm);
    run_test(OfflinkKind::Cq, [&] {
        // The pair starts out linked, so an idle modem "a" means that the link has been dropped.
        // Silence set before that could disturb the exchange that opens the test.
        wait_idle("a");
        ASSERT_TRUE(pair->sim.control("silent a 15"));
    });
    const Record theirs = listener_record();
    EXPECT_EQ(theirs.status, Status::Fail);
    EXPECT_EQ(field(theirs, "note"), "sent, but not heard");
    EXPECT_EQ(field(theirs, "reply"), "OK");
    EXPECT_EQ(caller_record().status, Status::Pass);
}

// A sender that cannot send says nothing about reception, so the caller, which was listening,
// records a skip and not a failure. The other direction uses modem "a" as the sender and is not
// affected.
TEST_F(OfflinkSides, ARefusedCqFrameIsASkipForTheListeningSide) {
    start(Mode::Fm);
    ASSERT_TRUE(pair->sim.control("wrong b 1 CQFRAME"));
    run_test(OfflinkKind::Cq);
    const Record mine = caller_record();
    EXPECT_EQ(mine.status, Status::Skip);
    EXPECT_EQ(field(mine, "note"), "the sending modem answered CQFRAME with WRONG");
    EXPECT_EQ(field(mine, "reply"), "WRONG");
    EXPECT_EQ(listener_record().status, Status::Pass);
}

TEST_F(OfflinkSides, AHeardFrameFailsWhenTheSendersTransmitterStayedKeyed) {
    // The listener's transmitter stays keyed past its 30 s watch and its reset; the caller's
    // busy wait (twice 40 s) outlasts it, so the caller links again once it is released.
    start(Mode::Fm, {}, 40);
    ASSERT_TRUE(pair->sim.control("stuck b 50 cq"));
    run_test(OfflinkKind::Cq);
    const Record mine = caller_record();
    EXPECT_EQ(mine.status, Status::Fail);
    EXPECT_EQ(field(mine, "note"), "heard, but the sender's transmitter stayed keyed");
    // The frame itself arrived and is kept in the record; the failure is only about the
    // transmitter that was not released.
    EXPECT_NE(field(mine, "rx"), "");
    EXPECT_TRUE(pair->listener.log_has(" > ABORT"));
    // The keying is set to 50, longer than one busy wait of 40 s, so the first wait has to run out
    // and leave this line. The second reaches to 80 s and sees the channel come free.
    EXPECT_TRUE(pair->caller.log_has("# the channel stayed busy for 40 s"));
    EXPECT_EQ(listener_record().status, Status::Pass);
}

TEST_F(OfflinkSides, TheListenerTakesTheReportOnTheCallersNextAttempt) {
    // The keying ends while the listener's reset still runs: the caller's first hello arrives
    // then and is emptied out with the reset; the listener must wait for the caller's next link.
    start(Mode::Fm, {}, 40);
    // 36 lies past the listener's 30 s watch but inside the caller's first busy wait of 40 s, so
    // the caller is back while the reset is still going on. The 50 of the test above ends only in
    // the second wait.
    ASSERT_TRUE(pair->sim.control("stuck b 36 cq"));
    run_test(OfflinkKind::Cq);
    const Record mine = caller_record();
    EXPECT_EQ(mine.status, Status::Fail);
    EXPECT_EQ(field(mine, "note"), "heard, but the sender's transmitter stayed keyed");
    EXPECT_EQ(listener_record().status, Status::Pass);
}

// The fault is on the hearing side this time, so the note speaks of "this station". The reply is
// still "OK" because the listener's modem took its CQFRAME as usual, and the caller's own sending
// is not affected.
TEST_F(OfflinkSides, AModemThatRefusesToListenForCqFramesSkipsItsDirection) {
    start(Mode::Hf);
    ASSERT_TRUE(pair->sim.control("wrong a 1 LISTEN CQ"));
    run_test(OfflinkKind::Cq);
    const Record mine = caller_record();
    EXPECT_EQ(mine.status, Status::Skip);
    EXPECT_EQ(field(mine, "note"), "this station cannot hear it: LISTEN CQ answered WRONG");
    EXPECT_EQ(field(mine, "reply"), "OK");
    EXPECT_EQ(listener_record().status, Status::Pass);
    // Listening never began, so nothing is set back.
    EXPECT_FALSE(pair->caller.log_has(" > LISTEN OFF"));
}

// VARA FM: a side whose modem takes "CHAT ON" but refuses "LISTEN CQ" cannot listen; it must
// still leave its modem in the chat mode its station believes in.
struct RefusedCqListening {
    // The name also becomes part of the test's name, so it may hold only letters and digits.
    const char* name;
    // The simulator's name for the modem that refuses; it has to belong to the side chosen by the
    // flag below.
    const char* modem;
    bool caller;

    // Names the case in the test list.
    friend void PrintTo(const RefusedCqListening& side, std::ostream* out) { *out << side.name; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one that OfflinkSides already has.
class OfflinkRefusedCqListening : public OfflinkSides,
                                  public ::testing::WithParamInterface<RefusedCqListening> {
 protected:
    // The command-port lines the side sent from the first one holding `from` on.
    static std::vector<std::string> sent_since(const SessionSide& side, std::string_view from) {
        // Goes through the whole log and keeps just the commands sent to the modem. The result is
        // empty when the starting command was never sent.
        std::vector<std::string> sent;
        for (const auto& line :
             side.log->lines_between(0, side.log->position(), EventLog::kMaxLines)) {
            const std::size_t at = line.find(" > ");
            if (at == std::string::npos) continue;
            // Skips the three characters of the " > " marker, so the command stands alone and can
            // be compared as a whole.
            const std::string command = line.substr(at + 3);
            // Applies only until the first match. Once the list holds something, each later
            // command is kept, including repeats of the starting one.
            if (sent.empty() && command != from) continue;
            sent.push_back(command);
        }
        return sent;
    }
};

TEST_P(OfflinkRefusedCqListening, SetsTheModemsChatModeBack) {
    const RefusedCqListening& side = GetParam();
    start(Mode::Fm);
    ASSERT_TRUE(pair->sim.control(fmt::format("wrong {} 1 LISTEN CQ", side.modem)));
    run_test(OfflinkKind::Cq);
    const Record record = side.caller ? caller_record() : listener_record();
    EXPECT_EQ(field(record, "note"), "this station cannot hear it: LISTEN CQ answered WRONG");

    const SessionSide& station = side.caller ? pair->caller : pair->listener;
    const std::vector<std::string> after = sent_since(station, "CHAT ON");
    // Stops the test here if nothing followed CHAT ON, as the next line reads the second element.
    ASSERT_GE(after.size(), 2u);
    // Shows that the refusal hit after chat mode had been switched on, which is the state that has
    // to be undone.
    EXPECT_EQ(after[1], "LISTEN CQ");
    std::optional<std::string> last_chat;
    // Each CHAT command replaces the one before, so the last one sent is left. After CHAT ON,
    // LISTEN CQ, CHAT OFF it holds "CHAT OFF"; without the step back it would still be "CHAT ON".
    for (const std::string& command : after) {
        if (command.starts_with("CHAT ")) last_chat = command;
    }
    EXPECT_EQ(last_chat, "CHAT OFF") << fmt::format("{}", fmt::join(after, " | "));
    // The station's idea of chat mode, which its next hello and link settings go by.
    const ModemSettings& believed =
        side.caller ? caller().current_settings : context.current_settings;
    EXPECT_EQ(believed.chat, ModemSettings::kChatOff);
}

INSTANTIATE_TEST_SUITE_P(BothSides, OfflinkRefusedCqListening,
                         ::testing::Values(RefusedCqListening{"Caller", "a", true},
                                           RefusedCqListening{"Listener", "b", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// The modem answers OK but never keys, so the tx field stays empty. Unlike a refusal with WRONG,
// which is a skip, this counts as a failure, since the sender claimed to have taken the frame.
TEST_F(OfflinkSides, ACqFrameAcceptedButNeverSentFailsForTheListeningSide) {
    start(Mode::Fm);
    ASSERT_TRUE(pair->sim.control("ok b 1 CQFRAME"));
    run_test(OfflinkKind::Cq);
    const Record mine = caller_record();
    EXPECT_EQ(mine.status, Status::Fail);
    EXPECT_EQ(field(mine, "note"), "the sending modem accepted CQFRAME but did not transmit");
    EXPECT_EQ(field(mine, "reply"), "OK");
    EXPECT_EQ(field(mine, "tx"), "");
    EXPECT_EQ(listener_record().status, Status::Pass);
}

TEST_F(OfflinkSides, AMissingKissPortIsASkipBothWays) {
    start(Mode::Fm);
    // Changed in the context, after start() has filled it, because the listener's half reads its
    // KISS address from there. The caller keeps a working port.
    context.config.kiss = "127.0.0.1:1";
    run_test(OfflinkKind::Kiss);
    const Record theirs = listener_record();
    EXPECT_EQ(theirs.status, Status::Skip);
    // Only the start is compared, since the reason in the brackets comes from the failed
    // connection and can vary.
    EXPECT_TRUE(field(theirs, "note")
                    .starts_with("this station cannot hear it: no KISS port at "
                                 "\"127.0.0.1:1\" ("))
        << field(theirs, "note");
    const Record mine = caller_record();
    EXPECT_EQ(mine.status, Status::Skip);
    // The caller could listen but had nothing to hear, so its note blames the sending station and
    // names the address that the listener reported.
    EXPECT_EQ(field(mine, "note"), "the sending station has no KISS port at \"127.0.0.1:1\"");
}

// The listener takes the header and then resets its station where its go-ahead would have come.
// The caller has to report a lost link, and its ledger must stay empty, as no frame was tried in
// either direction.
TEST_F(OfflinkSides, NoGoAheadEndsTheTestWithoutARecord) {
    start(Mode::Hf);
    pair->run(
        [&](SessionState& state) {
            // The listener is gone: the wait for "G" ends with the link.
            outcome = caller::run_offlink_test(state, OfflinkKind::Cq, 1);
        },
        [&](SessionState& state) {
            state.await_verbs({"T"}, util::deadline_in(30.0));
            state.station.reset();
        });
    EXPECT_EQ(outcome, TestOutcome::link_lost());
    EXPECT_TRUE(caller().file.ledger.recs.empty());
}

// The caller's part is written out by hand so that it can break the order: it gets the go-ahead,
// drops the link, and calls again without sending its CQ frame. The listener has to give up its
// half, record nothing, send no frame of its own and go back to answering calls.
TEST_F(OfflinkSides, TheListenerMakesNoRecordWhenTheCallerReturnsBeforeItsTurn) {
    start(Mode::Fm);
    pair->run(
        [&](SessionState& state) {
            // A caller that links again at once instead of sending its frame.
            state.send(ProtoMessage::make("T").arg_u8(16).with_u32("att", 1).with_str("dir", "b"));
            ASSERT_TRUE(std::holds_alternative<ProtoMessage>(
                state.await_verbs({"G"}, util::deadline_in(10.0))));
            caller::drop_link(state);
            state.station.sleep(1.0);
            ASSERT_TRUE(state.station.connect_call("A1AAA", "B2BBB").is_ok());
            ASSERT_TRUE(state.station.wait_link_up(util::deadline_in(10.0)));
            // Keeps the caller's thread on the new link until it goes down, so the caller does not
            // leave before the listener has dealt with the call.
            EXPECT_TRUE(state.station.wait_link_down(util::deadline_in(60.0)));
        },
        [&](SessionState& state) {
            auto header = state.await_verbs({"T"}, util::deadline_in(30.0));
            ASSERT_TRUE(std::holds_alternative<ProtoMessage>(header));
            listener_outcome = listener::run_offlink_test(context, state, OfflinkKind::Cq, 1);
        });
    // Giving up this way is not an error for the listener: the outcome is the same as after a full
    // test, and only the empty ledger and the log line tell them apart.
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    EXPECT_TRUE(listener().file.ledger.recs.empty());
    EXPECT_TRUE(
        pair->listener.log_has("test 16: the caller connected again before this station's turn"));
    EXPECT_TRUE(pair->listener.log_has(" > LISTEN ON"));
    EXPECT_FALSE(pair->listener.log_has(" > CQFRAME"));
}

// --- how soon a heard frame ends listening

// Seconds from the newest log line holding `marker` (the frame's arrival) to `ended`.
double latency(const EventLogPtr& log, std::string_view marker, util::Instant ended) {
    // Overwritten on each match, so the newest line wins; in later rounds the log still holds the
    // frames of the earlier ones. std::stod reads the number at the start of the line, the seconds
    // since the log began, and stops at the first character that is not part of it.
    std::optional<double> arrived;
    for (const auto& line : log->lines_between(0, log->position(), EventLog::kMaxLines)) {
        if (line.find(marker) != std::string::npos) arrived = std::stod(line);
    }
    EXPECT_TRUE(arrived) << "no line with " << marker;
    return util::secs_between(log->start(), ended) - arrived.value_or(-1e9);
}

class ListeningLatency : public OfflinkSides {};

// Calls the listening functions directly, with both stations driven from this one thread, and
// measures how long they take to return after the frame is in the log. The worst of three rounds
// counts, so one slow round is enough to fail.
TEST_F(ListeningLatency, AHeardFrameEndsListeningWithinHalfASecond) {
    start(Mode::Fm);
    StationState& a = caller().station;
    StationState& b = listener().station;
    // The link has to be gone on both sides first, because a linked modem answers CQFRAME with
    // WRONG.
    caller::drop_link(caller());
    ASSERT_TRUE(b.wait_link_down(util::deadline_in(5.0)));
    double worst = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(a.command("LISTEN CQ", 10.0).is_ok());
        // Taken before the frame is sent, since the frame may arrive before listen_cq is even
        // entered.
        const util::Instant start = util::now();
        ASSERT_TRUE(b.command("CQFRAME B2BBB", 10.0).is_ok());
        const ListenResult cq = offlink::listen_cq(a, "B2BBB", start, util::deadline_in(10.0));
        // Read straight after the return, so that the checks and the log search below do not add
        // to the measured time.
        const util::Instant ended = util::now();
        ASSERT_TRUE(cq.heard);
        worst = std::max(worst, latency(pair->caller.log, "< CQFRAME B2BBB", ended));
        b.sleep(0.3);
    }
    ASSERT_TRUE(a.command("LISTEN OFF", 10.0).is_ok());
    auto kiss_a = KissLink::connect(pair->sim.modem("a").kiss, 5.0, pair->caller.log);
    auto kiss_b = KissLink::connect(pair->sim.modem("b").kiss, 5.0, pair->listener.log);
    ASSERT_TRUE(kiss_a && kiss_b);
    // Addressed from the listener to the caller, as a frame in the "l2c" direction is. The same
    // bytes are sent in each round and given to listen_kiss as the frame to expect.
    const auto frame = offlink::kiss_test_frame("B2BBB", "A1AAA", SessionPair::kSid, "l2c");
    double worst_kiss = 0;
    for (int round = 0; round < 3; ++round) {
        const util::Instant start = util::now();
        ASSERT_TRUE(kiss_b->send_frame(frame));
        const ListenResult heard =
            offlink::listen_kiss(a, *kiss_a, frame, start, util::deadline_in(10.0));
        const util::Instant ended = util::now();
        ASSERT_TRUE(heard.heard);
        // The KISS reader logs each frame as it takes it off the port.
        worst_kiss = std::max(worst_kiss, latency(pair->caller.log, "k< frame of", ended));
        b.sleep(0.3);
    }
    // Puts the figures into the test report as whole milliseconds. They are stored and printed
    // before the limits are checked, so they are there for a failed run too.
    RecordProperty("cq_worst_ms", static_cast<int>(worst * 1000));
    RecordProperty("kiss_worst_ms", static_cast<int>(worst_kiss * 1000));
    std::printf("listening ended %.1f ms (CQ) and %.1f ms (KISS) after the frame at most\n",
                worst * 1000, worst_kiss * 1000);
    EXPECT_LT(worst, 0.5);
    EXPECT_LT(worst_kiss, 0.5);
}

}  // namespace
}  // namespace quillmere::testing
