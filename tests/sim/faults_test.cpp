/*
 * Injects faults into a running modem simulator through its control line and checks what two
 * attached hosts, a and b, then see on their command and data ports. A test starts the simulator
 * first, links the pair where the fault needs a link, and sets the fault before the action that is
 * to meet it. Peer time-outs are given in simulated seconds that pass twenty times as fast as the
 * test's clock, so 10 means 0.5 s. Lower time bounds sit a little under the time asked for, and
 * upper bounds leave room for a slow machine.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "sim_fixture.hpp"
#include "util/clock.hpp"

namespace quillmere::testing {
namespace {

class SimFaultTest : public SimPairTest {};

// True when the peer closed `fd` within `secs`.
bool closed_within(const util::Fd& fd, double secs) {
    // A closed peer makes the descriptor readable, so poll wakes for the close as well as for
    // data. A time-out (0) and a poll error (-1) both count as not closed.
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(secs * 1000)) <= 0) return false;
    char c = 0;
    // Only end of file reads as 0. A byte still waiting would be consumed here and give false, so
    // the caller must have no unread data on this port.
    return ::read(fd.get(), &c, 1) == 0;
}

TEST_F(SimFaultTest, DropEndsTheLinkOnBothSides) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    // The command names one end, yet both hosts must hear of it.
    EXPECT_EQ(sim->control("drop b"), "ok");
    EXPECT_TRUE(a->wait_for("DISCONNECTED", 0.5));
    EXPECT_TRUE(b->wait_for("DISCONNECTED", 0.5));
    // The first drop has already cleared the link, so a second one finds nothing to end.
    EXPECT_EQ(sim->control("drop b"), "error not linked");
}

TEST_F(SimFaultTest, ClosesTheCommandOrDataPort) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(sim->control("close a data"), "ok");
    EXPECT_TRUE(closed_within(a->data, 2.0));
    EXPECT_EQ(a->command("VERSION"), "VERSION VARA HF v4.9.0") << "the command port stays";
    EXPECT_EQ(sim->control("close a cmd"), "ok");
    EXPECT_TRUE(closed_within(a->cmd, 2.0));
    // The port still listens: a new host can connect.
    auto again = SimHost::connect(sim->modem("a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->command("VERSION"), "VERSION VARA HF v4.9.0");
}

TEST_F(SimFaultTest, LostHostEndsItsLinkAndThePeerTimesOut) {
    // At twenty to one the 10 s become 0.5 s, and the 2 s wait below leaves b four times that.
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--peer-timeout-secs", "10"})));  // 0.5 s
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("close a cmd"), "ok");
    EXPECT_TRUE(b->wait_for("DISCONNECTED", 2.0));
}

TEST_F(SimFaultTest, AnswersChosenCommandsWrongOrNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Rules match the start of a command: this one catches both COMPRESSION OFF and COMPRESSION
    // TEXT. The number in place of "always" says how many matching commands a rule covers, so "2
    // LISTEN" is used up by LISTEN ON and LISTEN CQ and the third LISTEN gets its normal answer.
    ASSERT_EQ(sim->control("wrong a always COMPRESSION"), "ok");
    ASSERT_EQ(sim->control("noreply a 1 CHAT ON"), "ok");
    ASSERT_EQ(sim->control("wrong a 2 LISTEN"), "ok");
    EXPECT_EQ(a->command("COMPRESSION OFF"), "WRONG");
    EXPECT_EQ(a->command("COMPRESSION TEXT"), "WRONG");
    // An empty optional means no reply line came within the 0.3 s, unlike WRONG, which is a reply.
    EXPECT_EQ(a->command("CHAT ON", 0.3), std::nullopt);
    EXPECT_EQ(a->command("CHAT ON"), "OK") << "the no-reply rule was for one command";
    EXPECT_EQ(a->command("CHAT OFF"), "OK");
    EXPECT_EQ(a->command("LISTEN ON"), "WRONG");
    EXPECT_EQ(a->command("LISTEN CQ"), "WRONG");
    EXPECT_EQ(a->command("LISTEN ON"), "OK");
    EXPECT_EQ(b->command("COMPRESSION OFF"), "OK") << "rules are per modem";
    ASSERT_EQ(sim->control("clear a"), "ok");
    EXPECT_EQ(a->command("COMPRESSION OFF"), "OK");
    // A refused CONNECT does not call.
    ASSERT_EQ(sim->control("wrong a 1 CONNECT"), "ok");
    // With b listening, a call that went out in spite of the refusal would have a station to
    // reach.
    ASSERT_EQ(b->command("LISTEN ON"), "OK");
    EXPECT_EQ(a->command("CONNECT A1AAA B2BBB"), "WRONG");
    // Gives a wrongly started call time to key before the count below is taken.
    a->idle(0.3);
    EXPECT_EQ(a->count("PTT ON"), 0u);
}

TEST_F(SimFaultTest, SilentPeerSendsNothingAndTheLinkTimesOut) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--peer-timeout-secs", "20"})));  // 1 s
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("silent b on"), "ok");
    // Taken after the silence begins. The time-out may run from something heard slightly earlier,
    // hence a lower bound of 0.8 s for a time-out of 1 s.
    const util::Instant t0 = util::now();
    b->write_data("from the silent side\n");
    a->write_data("to the silent side\n");
    // 21 is the full length of b's line with its newline; the empty result shows that not even a
    // part of it came through.
    EXPECT_EQ(a->read_data(21, 0.5), "") << "nothing comes from a silent modem";
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 3.0));
    EXPECT_GT(util::secs_between(t0, util::now()), 0.8);
    // a's frame was never acknowledged.
    EXPECT_EQ(a->count("BUFFER 0"), 0u);
}

TEST_F(SimFaultTest, SilenceForAWhileDelaysButLosesNothing) {
    // 100 simulated seconds are 5 s here, ten times the silence below, so the link outlives it.
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--peer-timeout-secs", "100"})));
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("silent b 0.5"), "ok");
    b->write_data("held back\n");
    // The first read ends inside the 0.5 s of silence and must come back empty; the second reaches
    // past it and must get all 10 bytes.
    EXPECT_EQ(a->read_data(10, 0.3), "");
    EXPECT_EQ(a->read_data(10, 2.0), "held back\n");
}

TEST_F(SimFaultTest, BusyChannelForAWhile) {
    ASSERT_NO_FATAL_FAILURE(start());
    const util::Instant t0 = util::now();
    ASSERT_EQ(sim->control("busy 0.4"), "ok");
    // The command names no modem, so both hosts must report the busy channel. While a is waited
    // for, b's two lines may already have come in; the loop relies on wait_for finding lines that
    // arrived before it was called.
    for (SimHost* host : {&*a, &*b}) {
        ASSERT_TRUE(host->wait_for("BUSY ON", 1.0));
        ASSERT_TRUE(host->wait_for("BUSY OFF", 2.0));
    }
    EXPECT_GT(util::secs_between(t0, util::now()), 0.35);
}

TEST_F(SimFaultTest, StallHoldsTheDataFlow) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("stall a 0.6"), "ok");
    a->write_data("stalled\n");
    // 0.4 s is shorter than the stall of 0.6 s, so this read must time out with nothing; the next
    // one spans the end of the stall.
    EXPECT_EQ(b->read_data(8, 0.4), "");
    EXPECT_EQ(b->read_data(8, 2.0), "stalled\n");
}

TEST_F(SimFaultTest, CorruptChangesOneByteAtTheOffset) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    a->write_data("before the fault\n");
    // These 17 bytes are read before the fault is set because the offset counts from the control
    // command, not from the start of the link. Counted from the start, offset 5000 would fall on
    // payload byte 4983.
    ASSERT_EQ(b->read_data(17, 3.0), "before the fault\n");
    ASSERT_EQ(sim->control("corrupt a 5000 0x01"), "ok");
    const std::string payload = random_bytes(12000);
    a->write_data(payload);
    std::string expected = payload;
    // The mask is applied by exclusive or: 0x01 flips the lowest bit, so 0x41 would become 0x40.
    expected[5000] = static_cast<char>(expected[5000] ^ 0x01);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 12000 random bytes twice.
    EXPECT_TRUE(b->read_data(payload.size(), 5.0) == expected);
    b->write_data(payload);
    EXPECT_TRUE(a->read_data(payload.size(), 5.0) == payload) << "only a's direction";
    // The same bytes go the same way again: the fault was used up by one byte and does not return
    // 5000 bytes into the next payload.
    a->write_data(payload);
    EXPECT_TRUE(b->read_data(payload.size(), 5.0) == payload) << "only one byte";
}

TEST_F(SimFaultTest, StuckTransmitterStaysKeyedForItsTime) {
    ASSERT_NO_FATAL_FAILURE(start());
    const util::Instant t0 = util::now();
    // Sent through standard input here, while the later stuck commands use the control port, so
    // both ways in are covered.
    ASSERT_EQ(sim->control_stdin("stuck a 0.5"), "ok");
    ASSERT_TRUE(a->wait_for("PTT ON", 1.0));
    // The modem is idle and keyed at once: the fault holds the transmitter without a call or link
    // behind it.
    EXPECT_EQ(sim->control("status a"), "ok state=idle keyed=1 busy=0 buffer=0 listen=off");
    EXPECT_TRUE(b->wait_for("BUSY ON", 1.0)) << "a stuck transmitter holds the channel";
    ASSERT_TRUE(a->wait_for("PTT OFF", 2.0));
    EXPECT_GT(util::secs_between(t0, util::now()), 0.45);
    EXPECT_TRUE(b->wait_for("BUSY OFF", 1.0));
    // A call attempt while stuck keys nothing new and does not release the transmitter.
    ASSERT_EQ(sim->control("stuck a 30"), "ok");
    // One attempt lets the unanswered call to Z9ZZZ end within the 2 s wait below.
    ASSERT_EQ(a->command("RETRIES 1"), "OK");
    ASSERT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK");
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 2.0));
    // Counted from the start of the test: one PTT ON for each stuck command and none for the call.
    // The single PTT OFF belongs to the first, timed one, so the end of the call has not released
    // the second.
    EXPECT_EQ(a->count("PTT ON"), 2u);
    EXPECT_EQ(a->count("PTT OFF"), 1u);
    ASSERT_EQ(sim->control("stuck a off"), "ok");
    EXPECT_TRUE(a->wait_for("PTT OFF", 0.5));
    ASSERT_EQ(sim->control("stuck a 30"), "ok");
    ASSERT_EQ(sim->control("clear a"), "ok");
    EXPECT_TRUE(a->wait_for("PTT OFF", 0.5)) << "clear releases the transmitter";
    EXPECT_EQ(sim->control("stuck a 1 later"), "error stuck takes now, cq, kiss or abort");
    EXPECT_EQ(sim->control("stuck a never"), "error stuck needs seconds or off");
}

// The transmitter stays keyed after an own frame; each case sends one from FM modem a.
TEST_F(SimFaultTest, StuckTransmitterAfterCqAndKissFrames) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 20000, {"a:fm", "b:fm"})));
    for (const char* when : {"cq", "kiss"}) {
        ASSERT_EQ(sim->control(fmt::format("stuck a 0.5 {}", when)), "ok");
        // Marks where this round's lines begin, so the count below leaves out keying from the
        // round before.
        const std::size_t from = a->lines().size();
        // Turned into a string because comparing the two character pointers would compare
        // addresses, not text.
        if (std::string(when) == "cq") {
            ASSERT_EQ(a->command("CQFRAME A1AAA"), "OK");
            ASSERT_TRUE(a->wait_for("CANCELPENDING", 2.0));
        } else {
            auto kiss = util::resolve_host_port(sim->modem("a").kiss);
            ASSERT_TRUE(kiss);
            auto fd = util::connect_tcp(*kiss, 5.0);
            ASSERT_TRUE(fd);
            // A UI frame from A1AAA to B2BBB: two addresses, control 0x03, protocol 0xF0.
            std::string frame = "\xC0";
            // The zero byte after the opening 0xC0 is the KISS command for data on port 0. It is
            // pushed as a character because appending it as a C string would add nothing.
            frame.push_back('\0');
            for (const char* call : {"B2BBB ", "A1AAA "}) {
                // AX.25 addresses hold six characters, padded with spaces and each shifted left by
                // one bit: 'B' (0x42) goes out as 0x84. None of the shifted values here is 0xC0,
                // so the frame needs no KISS escapes.
                for (const char* p = call; *p; ++p)
                    frame.push_back(static_cast<char>(*p << 1));
                // The byte after each call has its lowest bit set on the last address only. The
                // sender comes second, so A1AAA gets 0x61 and B2BBB 0x60.
                frame.push_back(call[0] == 'A' ? '\x61' : '\x60');
            }
            // The 'h' ends the escape \xF0 because it is no hex digit; a text starting with a to f
            // or a digit would be taken into the escape. The closing 0xC0 ends the KISS frame.
            frame += "\x03\xF0hello\xC0";
            ASSERT_TRUE(util::write_all(*fd, frame));
            ASSERT_TRUE(b->wait_for("SN ", 2.0)) << "the frame went out";
        }
        // Measured from the sign that the frame is over, not from the command, so that the time of
        // the frame itself does not count towards the 0.5 s hold.
        const util::Instant ended = util::now();
        ASSERT_TRUE(a->wait_for("PTT OFF", 2.0)) << when;
        EXPECT_GT(util::secs_between(ended, util::now()), 0.4) << when;
        // The frame and the hold are one keying: the transmitter does not drop and key again
        // between them.
        EXPECT_EQ(a->count("PTT ON", from), 1u) << when;
        // Releases what is left of the fault so that the next round starts without it.
        ASSERT_EQ(sim->control("clear a"), "ok");
    }
}

TEST_F(SimFaultTest, StuckTransmitterAfterAbort) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(sim->control("stuck a 0.6 abort"), "ok");
    ASSERT_EQ(a->command("ABORT"), "OK") << "an idle modem's ABORT keys nothing";
    // Leaves time for a keying that should not happen to show up. The rule must also survive this
    // ABORT, since the one on the link below still has to trigger it.
    a->idle(0.1);
    EXPECT_EQ(a->count("PTT ON"), 0u);
    ASSERT_NO_FATAL_FAILURE(link());
    // Taken after the link is up, since setting up the link keys the transmitter too.
    const std::size_t from = a->lines().size();
    const util::Instant t0 = util::now();
    ASSERT_EQ(a->command("ABORT"), "OK");
    // DISCONNECTED has to come within 0.5 s although the transmitter is held for 0.6 s: the end of
    // the link does not wait for the release.
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 0.5));
    EXPECT_EQ(a->count("PTT ON", from), 1u) << "keyed at the ABORT";
    ASSERT_TRUE(a->wait_for("PTT OFF", 2.0));
    EXPECT_GT(util::secs_between(t0, util::now()), 0.55);
}

TEST_F(SimFaultTest, DisconnectedAfterAbortAtOnceLateOrNever) {
    struct Case {
        // Goes into the control command as it stands, as in "abortdisc a 0.5".
        const char* setting;
        bool calling;  // ABORT a call rather than a link
        double min_secs;
        double max_secs;  // < 0: never
    };
    const Case cases[] = {
        {"now", false, 0.0, 0.2}, {"0.5", false, 0.45, 1.0}, {"never", false, 0, -1},
        {"0.5", true, 0.45, 1.0}, {"never", true, 0, -1},
    };
    // 4 simulated seconds are 0.2 s, which keeps the wait for b at the end of each link case
    // short.
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--peer-timeout-secs", "4"})));  // 0.2 s
    for (const Case& c : cases) {
        const std::string label = fmt::format("{} {}", c.setting, c.calling ? "call" : "link");
        ASSERT_EQ(sim->control(fmt::format("abortdisc a {}", c.setting)), "ok");
        if (c.calling) {
            ASSERT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK");
            // ABORT must meet a call under way, so wait until it has keyed.
            ASSERT_TRUE(a->wait_for("PTT ON"));
        } else {
            ASSERT_NO_FATAL_FAILURE(link());
        }
        const std::size_t from = a->lines().size();
        const util::Instant t0 = util::now();
        ASSERT_EQ(a->command("ABORT"), "OK");
        // Asked before waiting for DISCONNECTED: the setting holds back the report alone, while
        // the modem itself is idle at once even when the line comes late or never.
        EXPECT_EQ(sim->control("status a"), "ok state=idle keyed=0 busy=0 buffer=0 listen=off")
            << label << ": the modem has left the call or link";
        // Waits 0.3 s past the latest allowed time, so a line that is slightly late fails on its
        // time instead of looking lost: 1.3 s for "0.5", 0.5 s for "now". For "never", a full
        // second must pass without it.
        const bool came =
            a->wait_for("DISCONNECTED", c.max_secs < 0 ? 1.0 : c.max_secs + 0.3).has_value();
        const double secs = util::secs_between(t0, util::now());
        if (c.max_secs < 0) {
            EXPECT_FALSE(came) << label;
        } else {
            EXPECT_TRUE(came) << label;
            EXPECT_GE(secs, c.min_secs) << label;
            EXPECT_LT(secs, c.max_secs) << label;
        }
        a->idle(0.1);
        // After the short idle, a second DISCONNECTED for the same ABORT would be counted here;
        // "never" leaves the count at zero.
        EXPECT_LE(a->count("DISCONNECTED", from), 1u) << label;
        // A call to Z9ZZZ has no partner, so only the link cases have a b that must be free again
        // before the next case links.
        if (!c.calling) {
            ASSERT_TRUE(b->wait_for("DISCONNECTED", 2.0)) << label;
        }
    }
    EXPECT_EQ(sim->control("abortdisc a soon"), "error abortdisc needs seconds, never or now");
}

TEST_F(SimFaultTest, KeysAgainAfterAbort) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(sim->control("rekey a 0.3 0.2"), "ok");
    ASSERT_NO_FATAL_FAILURE(link());
    // Enough data to keep a busy sending when the ABORT comes.
    a->write_data(random_bytes(50000));
    ASSERT_TRUE(a->wait_for("PTT ON"));
    ASSERT_EQ(a->command("ABORT"), "OK");
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 0.5));
    // Counting and timing start after DISCONNECTED, so keying that belongs to the aborted transfer
    // is left out. The start is slightly later than the ABORT, hence a bound of 0.2 s for a delay
    // of 0.3 s.
    const std::size_t from = a->lines().size();
    const util::Instant t0 = util::now();
    ASSERT_TRUE(a->wait_for("PTT ON", 2.0)) << "keyed once more after the abort";
    EXPECT_GT(util::secs_between(t0, util::now()), 0.2);
    ASSERT_TRUE(a->wait_for("PTT OFF", 1.0));
    // Longer than the delay of 0.3 s, so a fault that kept repeating would key again in this time
    // and break the count of one.
    a->idle(0.5);
    EXPECT_EQ(a->count("PTT ON", from), 1u);
    ASSERT_EQ(sim->control("rekey a off"), "ok");
    EXPECT_EQ(sim->control("rekey a later"), "error rekey needs seconds or off");
}

TEST_F(SimFaultTest, DisconnectIgnoredWhileDialling) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(sim->control("dialdisc a ignore"), "ok");
    // Sets the number of attempts, and so the three PTT ON lines that show the call ran its full
    // course.
    ASSERT_EQ(a->command("RETRIES 3"), "OK");
    ASSERT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK");
    ASSERT_TRUE(a->wait_for("PTT ON"));
    // The command is still answered with OK; the fault shows only in the call going on.
    ASSERT_EQ(a->command("DISCONNECT"), "OK");
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 3.0));
    // Checked before the link below, whose own keying would add to this count of the whole test.
    EXPECT_EQ(a->count("PTT ON"), 3u) << "the call went on to its last attempt";
    // A link still ends on DISCONNECT.
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(a->command("DISCONNECT"), "OK");
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 3.0));
    ASSERT_EQ(sim->control("dialdisc a obey"), "ok");
    ASSERT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK");
    ASSERT_TRUE(a->wait_for("PTT ON"));
    ASSERT_EQ(a->command("DISCONNECT"), "OK");
    // The call still has its three attempts, so ending within 0.2 s shows that DISCONNECT cut it
    // short.
    EXPECT_TRUE(a->wait_for("DISCONNECTED", 0.2));
}

TEST_F(SimFaultTest, LateDataArrivesAfterDisconnected) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(sim->control("latedata b 0.6"), "ok");
    ASSERT_NO_FATAL_FAILURE(link());
    const std::string payload = random_bytes(10000) + "the last words\n";
    a->write_data(payload);
    // Sent right behind the 10015 bytes without waiting for them to arrive; the link has to
    // deliver them all before it ends.
    ASSERT_EQ(a->command("DISCONNECT"), "OK");
    ASSERT_TRUE(b->wait_for("DISCONNECTED", 3.0));
    // Takes only what is there already. The wait must stay well below the 0.6 s delay, or the late
    // bytes would be counted as early ones.
    const std::string early = b->read_data(payload.size(), 0.05);
    EXPECT_LT(early.size(), payload.size()) << "the last bytes trail DISCONNECTED";
    // Asks for exactly the missing bytes, so the read can return when the last one arrives.
    const std::string rest = b->read_data(payload.size() - early.size(), 3.0);
    EXPECT_TRUE(early + rest == payload);
    ASSERT_EQ(sim->control("latedata b off"), "ok");
    ASSERT_NO_FATAL_FAILURE(link());
    a->write_data("prompt\n");
    // 0.3 s is half the old delay, so data still held back would miss it.
    EXPECT_EQ(b->read_data(7, 0.3), "prompt\n");
}

TEST_F(SimFaultTest, AnswersChosenCommandsOkOrWithAnyLine) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Two rules for CLEANTXBUFFER stand at once and are used up in the order they were set: first
    // OK, then FAILED. The third command finds neither and gets the modem's own BUFFEREMPTY.
    ASSERT_EQ(sim->control("ok a 1 CLEANTXBUFFER"), "ok");
    ASSERT_EQ(sim->control("ok a always VERSION"), "ok");
    // The reply may be any line, even one that belongs to another command.
    ASSERT_EQ(sim->control("answer a 1 MYCALL = VERSION VARA HF v4.9.0"), "ok");
    ASSERT_EQ(sim->control("answer a 1 CLEANTXBUFFER = CLEANTXBUFFER FAILED"), "ok");
    EXPECT_EQ(a->command("CLEANTXBUFFER"), "OK");
    EXPECT_EQ(a->command("CLEANTXBUFFER"), "CLEANTXBUFFER FAILED");
    EXPECT_EQ(a->command("CLEANTXBUFFER"), "CLEANTXBUFFER BUFFEREMPTY");
    EXPECT_EQ(a->command("VERSION"), "OK");
    EXPECT_EQ(a->command("VERSION"), "OK");
    EXPECT_EQ(a->command("MYCALL N0CALL"), "VERSION VARA HF v4.9.0");
    a->idle(0.2);
    EXPECT_EQ(a->count("REGISTERED N0CALL"), 0u) << "the answered command is not carried out";
    // Covers a missing reply, a missing prefix, an empty reply, and a reply given to "ok", which
    // has a fixed one. All four get the same error text.
    for (const char* bad :
         {"answer a 1 MYCALL", "answer a 1 = OK", "answer a 1 MYCALL =", "ok a 1 MYCALL = OK"}) {
        EXPECT_EQ(sim->control(bad), "error answer needs PREFIX = REPLY") << bad;
    }
}

TEST_F(SimFaultTest, MutedLinesAreLeftOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(sim->control("mute a always BUFFER 0"), "ok");
    ASSERT_EQ(sim->control("mute a 1 DISCONNECTED"), "ok");
    ASSERT_NO_FATAL_FAILURE(link());
    const std::string payload = random_bytes(10000);
    a->write_data(payload);
    ASSERT_EQ(b->read_data(payload.size(), 3.0).size(), payload.size());
    // b ends the link, so a's DISCONNECTED, the one left out, is not an answer to a command of its
    // own host.
    ASSERT_EQ(b->command("DISCONNECT"), "OK");
    ASSERT_TRUE(b->wait_for("DISCONNECTED", 3.0));
    // Lets a's last lines come in before the counts below, which would otherwise pass too early.
    a->idle(0.3);
    EXPECT_EQ(a->count("BUFFER 0"), 0u);
    // Counts by the start of the line, so any BUFFER value qualifies. The check above found no
    // "BUFFER 0", which leaves values above zero.
    const auto buffers =
        std::count_if(a->lines().begin(), a->lines().end(),
                      [](const std::string& l) { return l.starts_with("BUFFER "); });
    EXPECT_GE(buffers, 2) << "the other BUFFER lines still come";
    EXPECT_EQ(a->count("DISCONNECTED"), 0u);
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(a->command("DISCONNECT"), "OK");
    EXPECT_TRUE(a->wait_for("DISCONNECTED", 3.0)) << "only one DISCONNECTED was left out";
}

TEST_F(SimFaultTest, NoticeReachesTheHostAsWritten) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char* text :
         {"CQFRAME a1aaa-0 500", "BITRATE (1)  41 bps RX", "MISSING SOUNDCARD"}) {
        // The extra spaces around the modem's name must be dropped, while the double space inside
        // the BITRATE text has to arrive unchanged.
        ASSERT_EQ(sim->control(fmt::format("notice  b   {}", text)), "ok");
        // Comparing the returned line with the text also catches anything added after it, which a
        // match on the start of the line would accept.
        EXPECT_EQ(b->wait_for(text, 1.0), text);
    }
    EXPECT_EQ(a->count("MISSING SOUNDCARD"), 0u) << "only the named modem's host";
    // Without a text the line is refused as an unknown command, not as a notice with an empty
    // text.
    EXPECT_EQ(sim->control("notice b"), "error unknown command notice");
}

TEST_F(SimFaultTest, ConditionsSetTheReportedSignalAndLevel) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("sn b -9"), "ok");
    a->write_data("weak\n");
    ASSERT_EQ(b->read_data(5, 3.0), "weak\n");
    const auto sn = b->wait_for("SN ");
    ASSERT_TRUE(sn);
    // The number starts after the three characters "SN ". It is only required to be below -8,
    // which leaves it some room around the -9 that was set.
    EXPECT_LT(std::stod(sn->substr(3)), -8.0);
    // 160000 bps is 20000 bytes a second. It is the same for level 1 here and level 14 below: the
    // condition moves the level, not the reported rate.
    EXPECT_TRUE(b->wait_for("BITRATE (1)  160000 bps RX"));
    ASSERT_EQ(sim->control("sn b 30"), "ok");
    a->write_data("strong\n");
    ASSERT_EQ(b->read_data(7, 3.0), "strong\n");
    EXPECT_TRUE(b->wait_for("BITRATE (14)  160000 bps RX"));
}

TEST_F(SimFaultTest, ControlRefusesBadLinesAndWorksThroughStandardInput) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(sim->control("drop nosuch"), "error no modem nosuch");
    EXPECT_EQ(sim->control("explode a"), "error unknown command explode");
    // A mask of 0 would leave the byte as it was, so it is refused.
    EXPECT_EQ(sim->control("corrupt a 1 0"), "error mask must be 1 to 255");
    EXPECT_EQ(sim->control("stall a soon"), "error stall needs seconds");
    EXPECT_EQ(sim->control_stdin("status a"), "ok state=idle keyed=0 busy=0 buffer=0 listen=off");
    ASSERT_EQ(sim->control_stdin("wrong b always VERSION"), "ok");
    EXPECT_EQ(b->command("VERSION"), "WRONG");
}

// utime + stime of a process in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in brackets and may itself hold spaces or brackets,
    // so counting starts behind the last ')'. Adding 2 steps over it and the space to field 3. The
    // process must still exist, since its entry is gone once it has been reaped.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // Skips fields 3 to 13, which leaves the stream at utime (14) and stime (15).
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

TEST_F(SimFaultTest, IdleSimulatorUsesNoProcessorTime) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    // Lets the work of setting up the link finish before the first reading.
    a->idle(0.2);
    const long before = cpu_ticks(sim->pid());
    b->idle(2.0);
    // With the usual 100 ticks a second, 2 ticks are 20 ms, or 1 % of the time waited; a loop that
    // polls without sleeping would use far more.
    EXPECT_LE(cpu_ticks(sim->pid()) - before, 2) << "ticks in 2 s with an idle link";
}

TEST_F(SimFaultTest, MovesOneMegabytePerSecond) {
    const double rate = 1e6;
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, rate)));
    // Keeps the figure a count of bytes sent as they are.
    ASSERT_EQ(a->command("COMPRESSION OFF"), "OK");
    ASSERT_NO_FATAL_FAILURE(link());
    const std::string payload = random_bytes(3000000);
    const util::Instant t0 = util::now();
    // Writing 3 MB can block once the buffers on the way are full, so it runs beside the read that
    // empties them.
    std::thread writer([&] { a->write_data(payload); });
    const std::string got = b->read_data(payload.size(), 10.0);
    // Taken before the join, so the thread's own end is not part of the time. 3 MB at the full
    // rate take 3 s; the 95 % below allows about 3.16 s.
    const double secs = util::secs_between(t0, util::now());
    writer.join();
    EXPECT_TRUE(got == payload);
    const double achieved = static_cast<double>(got.size()) / secs;
    EXPECT_GE(achieved, 0.95 * rate) << achieved << " B/s";
    RecordProperty("bytes_per_second", static_cast<int>(achieved));
}

}  // namespace
}  // namespace quillmere::testing
