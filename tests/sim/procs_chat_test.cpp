// The halves of the Chat mode and Buffer reporting tests between two simulated stations.
#include "procs_chat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "ledger.hpp"
#include "procs_transfer.hpp"
#include "sim/session_pair.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using testing::SessionPair;
using testing::SimConfig;

// A missing field reads as "(none)", so tests can compare for absence and print a note without a
// check first. Converting that text to a number throws, so numeric fields have to be present.
std::string field(const Record& record, const std::string& key) {
    const auto found = record.fields.find(key);
    return found == record.fields.end() ? std::string("(none)") : found->second;
}

// The test numbers as they appear on the wire and in ledger keys: a chat line starts "QM/1 P 9", a
// buffer receipt "QM/1 K 10".
constexpr std::uint8_t kChat = 9;
constexpr std::uint8_t kBuffer = 10;

// Runs a caller and a listener session against each other and keeps what each half returned. The
// outcomes start as "not run", so a half that was never called cannot pass for done(). `temp` is
// declared before `pair` and therefore outlives it, which keeps the directory in place while the
// sessions shut down.
class PairTest : public ::testing::Test {
 protected:
    void start(const SimConfig& config = {}) {
        auto started = SessionPair::start(config, temp.path());
        ASSERT_TRUE(started) << started.error();
        pair = std::move(*started);
    }
    SessionState& caller() { return *pair->caller.state; }
    SessionState& listener() { return *pair->listener.state; }
    // Looks in the station's own ledger under its own role. The same direction can thus have two
    // records, one at the sender and one at the receiver, and the state passed in decides which is
    // read.
    static std::optional<Record> record(const SessionState& state, std::uint8_t test,
                                        const std::string& dir) {
        return state.file.ledger.get(RecordKey::make(test, dir, state.role));
    }

    testing::TempDir temp;
    std::unique_ptr<SessionPair> pair;
    TestOutcome caller_outcome = TestOutcome::ended("not run");
    TestOutcome listener_outcome = TestOutcome::ended("not run");
};

using ChatProcedure = PairTest;

TEST_F(ChatProcedure, AllLinesOfBothHalvesAreAnswered) {
    start();
    constexpr std::uint32_t kLines = 5;
    constexpr double kGap = 0.2;
    pair->run(
        [&](SessionState& state) {
            caller_outcome = procs::chat_send(state, kChat, 2, kLines, kGap, 120);
            // The listener's chat_receive() is not told how many lines to expect, so G follows the
            // last one. Only then does the listener's sending half begin, while the caller goes on
            // to receive.
            state.send(ProtoMessage::make("G").arg_u8(kChat).with_u32("att", 2));
            const TestOutcome received =
                procs::chat_receive(state, kChat, 2, RecordKey::make(kChat, "l2c", Role::Listener),
                                    procs::chat_deadline(kLines, kGap, 120));
            // Keeps the first outcome that is not done(), so a good receiving half cannot hide a
            // failed sending half.
            if (caller_outcome == TestOutcome::done()) caller_outcome = received;
        },
        [&](SessionState& state) {
            listener_outcome = procs::chat_receive(state, kChat, 2, std::nullopt,
                                                   procs::chat_deadline(kLines, kGap, 120));
            // The listener answers with its own lines only if the caller's half ended well;
            // otherwise the first outcome is kept for the check below.
            if (listener_outcome == TestOutcome::done()) {
                listener_outcome = procs::chat_send(state, kChat, 2, kLines, kGap, 120);
            }
        });
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    // Each station holds two records: one for the direction it sent, with answered lines and
    // round-trip times, and one for the direction it received, with the count of lines got.
    for (SessionState* sender : {&caller(), &listener()}) {
        const auto sent = record(*sender, kChat, std::string(procs::own_direction(sender->role)));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, Status::Pass) << field(*sent, "note");
        EXPECT_EQ(sent->att, 2u);
        EXPECT_EQ(field(*sent, "lines"), "5/5");
        EXPECT_NE(field(*sent, "rtt_med"), "(none)");
        EXPECT_LE(std::stod(field(*sent, "rtt_med")), std::stod(field(*sent, "rtt_max")));
        const auto got = record(*sender, kChat, std::string(procs::other_direction(sender->role)));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, Status::Pass) << field(*got, "note");
        EXPECT_EQ(field(*got, "got"), "5");
    }
    // Checks the raw message. Its fields are separated by spaces, so the spaces inside the text
    // travel as %20.
    EXPECT_TRUE(
        pair->caller.log_has("QM/1 P 9 1 att=2 sid=5e551011 "
                             "txt=line%201%20of%205:%20the%20quick%20brown%20fox"));
}

TEST_F(ChatProcedure, HostileLineCountsAndGapsAreBounded) {
    start();
    constexpr std::uint32_t kMany = 4294967295u;
    const double kNan = std::numeric_limits<double>::quiet_NaN();
    pair->run(
        [&](SessionState& state) {
            // The largest 32-bit count and a gap that is not a number must still give a chat that
            // ends: it is cut to 20 lines, and the text says "of 20" as well. The listener's
            // deadline, built from a gap of 1e300 and a NaN limit, must still leave room for all
            // 20.
            caller_outcome = procs::chat_send(state, kChat, 1, kMany, kNan, 120);
            state.send(ProtoMessage::make("G").arg_u8(kChat).with_u32("att", 1));
        },
        [&](SessionState& state) {
            listener_outcome = procs::chat_receive(state, kChat, 1, std::nullopt,
                                                   procs::chat_deadline(kMany, 1e300, kNan));
        });
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    const auto sent = record(caller(), kChat, "c2l");
    ASSERT_TRUE(sent);
    EXPECT_EQ(field(*sent, "lines"), "20/20");
    EXPECT_TRUE(pair->caller.log_has("txt=line%2020%20of%2020:"));
    const auto got = record(listener(), kChat, "c2l");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, Status::Pass);
    EXPECT_EQ(field(*got, "got"), "20");
}

TEST_F(ChatProcedure, ALineNeverAnsweredFailsTheSendingHalf) {
    start();
    pair->run(
        [&](SessionState& state) { caller_outcome = procs::chat_send(state, kChat, 1, 5, 0, 2); },
        [&](SessionState& state) { state.station.sleep(3); });
    // The outcome only says that the procedure ran to its end; the verdict is in the record. A
    // failed line therefore gives done() together with Status::Fail.
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    const auto sent = record(caller(), kChat, "c2l");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, Status::Fail);
    EXPECT_EQ(field(*sent, "note"), "line 1 was not answered within 2 s");
    EXPECT_EQ(field(*sent, "lines"), "0/5");
    EXPECT_EQ(field(*sent, "rtt_med"), "(none)");
}

TEST_F(ChatProcedure, LinesOutOfOrderFailAndATestHeaderEndsTheHalf) {
    start();
    pair->run(
        [&](SessionState& state) {
            for (const std::uint32_t line : {1u, 2u, 4u}) {
                state.send(ProtoMessage::make("P").arg_u8(kChat).arg_u32(line).with_u32("att", 1));
            }
            // Lines of another attempt or test are not counted.
            state.send(ProtoMessage::make("P").arg_u8(kChat).arg_u32(3).with_u32("att", 2));
            state.send(ProtoMessage::make("P").arg_u8(8).arg_u32(3).with_u32("att", 1));
            // Ends the receiving half long before its 30 s deadline, although it belongs to
            // another test.
            state.send(ProtoMessage::make("T").arg_u8(10));
        },
        [&](SessionState& state) {
            listener_outcome =
                procs::chat_receive(state, kChat, 1, std::nullopt, procs::deadline(30));
        });
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    const auto got = record(listener(), kChat, "c2l");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, Status::Fail);
    EXPECT_EQ(field(*got, "got"), "3");
    EXPECT_EQ(field(*got, "note"), "lines out of order: [1, 2, 4]");
    // The header waits for the session loop.
    ASSERT_EQ(listener().pending.size(), 1u);
    EXPECT_EQ(listener().pending.front().verb, "T");
    // A line out of order is still answered; the gap only shows in the record's status and note.
    EXPECT_TRUE(pair->listener.log_has("QM/1 Q 9 4 att=1"));
}

TEST_F(ChatProcedure, ACallersHelloEndsTheListenersHalfAtOnce) {
    start();
    // Taken after start(), so that bringing up the simulator does not count towards the time
    // measured below.
    const auto started = util::now();
    pair->run(
        [&](SessionState& state) {
            state.send(ProtoMessage::make("P").arg_u8(kChat).arg_u32(1).with_u32("att", 1));
            state.send(ProtoMessage::make("H").with_string("call", "N0CAL"));
        },
        [&](SessionState& state) {
            listener_outcome =
                procs::chat_receive(state, kChat, 1, std::nullopt, procs::deadline(600));
        });
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    // Far below the 600 s given as deadline, so it must have been the hello that ended the half.
    EXPECT_LT(util::secs_between(started, util::now()), 60.0);
    const auto got = record(listener(), kChat, "c2l");
    ASSERT_TRUE(got);
    // The line that came before the hello is still recorded.
    EXPECT_EQ(field(*got, "got"), "1");
    // The hello waits for the session loop, which answers it.
    ASSERT_EQ(listener().pending.size(), 1u);
    EXPECT_EQ(listener().pending.front().verb, "H");
}

TEST_F(ChatProcedure, NoLinesBeforeTheDeadlineStopTheReceivingHalf) {
    start();
    pair->run([&](SessionState&) {},
              [&](SessionState& state) {
                  listener_outcome =
                      procs::chat_receive(state, kChat, 1, std::nullopt, procs::deadline(1.5));
              });
    // Unlike lines out of order, silence up to the deadline is a broken outcome and not done().
    // The record is written all the same, with a count of 0.
    EXPECT_EQ(listener_outcome, TestOutcome::broken("the chat stopped"));
    const auto got = record(listener(), kChat, "c2l");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, Status::Fail);
    EXPECT_EQ(field(*got, "note"), "no chat lines arrived");
    EXPECT_EQ(field(*got, "got"), "0");
}

TEST_F(ChatProcedure, ALostLinkInterruptsTheHalves) {
    start();
    pair->run(
        [&](SessionState& state) { caller_outcome = procs::chat_send(state, kChat, 1, 5, 0, 30); },
        [&](SessionState& state) {
            listener_outcome =
                procs::chat_receive(state, kChat, 1, std::nullopt, procs::deadline(30));
        },
        [&] { ASSERT_TRUE(pair->sim.control("drop a")); });
    // A lost link is reported by both halves, and both records say Interrupted rather than Fail,
    // which keeps a dropped link apart from a chat that went wrong.
    EXPECT_EQ(caller_outcome, TestOutcome::link_lost());
    EXPECT_EQ(listener_outcome, TestOutcome::link_lost());
    const auto sent = record(caller(), kChat, "c2l");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, Status::Interrupted);
    EXPECT_EQ(field(*sent, "note"), "the link dropped during the chat");
    const auto got = record(listener(), kChat, "c2l");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, Status::Interrupted);
}

// The header both halves work from. Its direction is "b", yet the sender's record is filed under
// "c2l", so lookups must use the sender's direction. `att` keeps its default, which the receipt
// shows as att=1.
TestHeader buffer_header(std::uint64_t size) {
    TestHeader header;
    header.test = kBuffer;
    header.dir = "b";
    header.seed = 77;
    header.size = size;
    header.lim = 30;
    return header;
}

// A slow link, so that the padding is still queued half a second after it was written.
SimConfig slow_sim() {
    SimConfig config;
    // In bytes per second: half a second takes only about 1000 bytes off the queue, and 10240
    // bytes need about 5 s.
    config.rate = 2000;
    return config;
}

class BufferProcedure : public PairTest {
 protected:
    void run(const TestHeader& header, const std::function<void()>& meanwhile = {}) {
        pair->run(
            [&](SessionState& state) { caller_outcome = procs::buffer_send(state, header); },
            [&](SessionState& state) { listener_outcome = procs::buffer_receive(state, header); },
            meanwhile);
    }
};

TEST_F(BufferProcedure, IntactDataAndBothCleanReadingsPass) {
    start(slow_sim());
    run(buffer_header(10240));
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    const auto sent = record(caller(), kBuffer, "c2l");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, Status::Pass) << field(*sent, "note");
    EXPECT_EQ(field(*sent, "recv"), "intact");
    // The two readings must differ: the modem answers BUFFEREMPTY when nothing is queued and OK
    // when there was data to clear.
    EXPECT_EQ(field(*sent, "empty"), "CLEANTXBUFFER BUFFEREMPTY");
    EXPECT_EQ(field(*sent, "queued"), "CLEANTXBUFFER OK");
    EXPECT_GT(std::stoull(field(*sent, "max")), 0u);
    EXPECT_EQ(field(*sent, "note"), "(none)");
    // The receiver stores nothing; its receipt carried the count.
    EXPECT_FALSE(record(listener(), kBuffer, "c2l"));
    // The count equals the header's size exactly, so the padding is not part of what the receiver
    // reports.
    EXPECT_TRUE(pair->listener.log_has("QM/1 K 10 c2l att=1 got=10240 ok=1"));
}

TEST_F(BufferProcedure, DamagedDataFailsTheSendingRecord) {
    start(slow_sim());
    // The 100th byte the caller sends from now on lies in the first block's payload.
    ASSERT_TRUE(pair->sim.control("corrupt a 100"));
    run(buffer_header(4096));
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    const auto sent = record(caller(), kBuffer, "c2l");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, Status::Fail);
    // The sender learns of the damage from the receipt: ok=0 in the listener's message becomes
    // "differed" here, and the record fails although both procedures ran to their end.
    EXPECT_EQ(field(*sent, "recv"), "differed");
    EXPECT_EQ(field(*sent, "note"), "the data arrived damaged");
    EXPECT_TRUE(pair->listener.log_has("ok=0"));
}

TEST_F(BufferProcedure, NoReceiptFailsWithoutConfirmation) {
    start();
    TestHeader header = buffer_header(2048);
    header.lim = 0;  // the receipt is awaited for 60 s
    // Does not use the fixture's run(), whose listener would call buffer_receive() and send a
    // receipt.
    pair->run([&](SessionState& state) { caller_outcome = procs::buffer_send(state, header); },
              [&](SessionState& state) {
                  // Takes the data without answering, then drops the link.
                  state.station.sleep(3);
                  state.station.command("DISCONNECT", 10);
              });
    // The disconnect comes after about 3 s, well inside the 60 s wait for the receipt, so the
    // caller reports a lost link and an interrupted test, not a missing receipt.
    EXPECT_EQ(caller_outcome, TestOutcome::link_lost());
    const auto sent = record(caller(), kBuffer, "c2l");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, Status::Interrupted);
    EXPECT_EQ(field(*sent, "note"), "the link dropped during the test");
}

}  // namespace
}  // namespace quillmere
