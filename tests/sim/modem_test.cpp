/*
 * Drives simulated VARA modems the way a host program would, with commands on one port and payload
 * on another, and checks the replies, the links, the data and the timing. The command and address
 * tests start their own simulator; the link tests take two stations, a and b, from a fixture whose
 * start() launches it and whose link() connects them. A station keeps the lines its modem sent, so
 * count() looks at the whole connection unless an offset taken from lines().size() is given. Modem
 * seconds run 20 times faster than real ones, so an option of 20 s is 1 s here.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "sim_fixture.hpp"

#include "util/clock.hpp"

namespace quillmere::testing {
namespace {

// One row of the command table: the modem kind that gets the command, the command line as sent,
// and the full reply expected.
struct CommandCase {
    const char* kind;
    const char* command;
    const char* reply;
};

// The rows share one connection for each modem and run in order, so what a row sets is still set
// for the rows after it. No row makes a link, which is why CLEANTXBUFFER finds an empty buffer.
TEST(SimCommands, AnswerEveryCommandAsTheModemKindDoes) {
    const CommandCase cases[] = {
        {"hf", "VERSION", "VERSION VARA HF v4.9.0"},
        {"fm", "VERSION", "VERSION VARA FM v4.3.8"},
        {"hf", "MYCALL N0CALL", "OK"},
        {"hf", "MYCALL N0CALL N0CALL-1 N0CALL-2", "OK"},
        {"hf", "MYCALL", "WRONG"},
        {"hf", "MYCALL N0CALL!", "WRONG"},
        {"hf", "LISTEN ON", "OK"},
        {"hf", "LISTEN OFF", "OK"},
        {"fm", "LISTEN CQ", "OK"},
        {"hf", "LISTEN MAYBE", "WRONG"},
        {"hf", "COMPRESSION OFF", "OK"},
        {"hf", "COMPRESSION TEXT", "OK"},
        {"fm", "COMPRESSION FILES", "OK"},
        {"hf", "COMPRESSION ZIP", "WRONG"},
        {"hf", "BW500", "OK"},
        {"hf", "BW2300", "OK"},
        {"hf", "BW2750", "OK"},
        {"hf", "BW1000", "WRONG"},
        {"fm", "BW2300", "WRONG"},
        {"hf", "CHAT ON", "OK"},
        {"fm", "CHAT OFF", "OK"},
        {"hf", "CLEANTXBUFFER", "CLEANTXBUFFER BUFFEREMPTY"},
        {"hf", "RETRIES 3", "OK"},
        {"hf", "RETRIES 0", "OK"},
        {"hf", "RETRIES many", "WRONG"},
        {"hf", "CONNECT A1AAA", "WRONG"},
        {"hf", "DISCONNECT", "OK"},
        {"hf", "ABORT", "OK"},
        {"hf", "CQFRAME N0CALL 2750", "OK"},
        {"hf", "CQFRAME N0CALL 1234", "WRONG"},
        {"hf", "TUNE", "WRONG"},
        {"hf", "version", "WRONG"},
    };
    // One simulator process serves both kinds, so every row can pick its modem without a restart.
    auto sim = SimProcess::start(sim_config({}, 20000, {"h:hf", "f:fm"}));
    ASSERT_TRUE(sim) << sim.error();
    auto hf = SimHost::connect(sim->modem("h"));
    auto fm = SimHost::connect(sim->modem("f"));
    ASSERT_TRUE(hf && fm);
    for (const auto& c : cases) {
        // The conversion to std::string makes this a comparison of text; == on two const char
        // pointers would compare addresses.
        SimHost& host = std::string(c.kind) == "hf" ? *hf : *fm;
        EXPECT_EQ(host.command(c.command), c.reply) << c.kind << " " << c.command;
    }
    // The row with three callsigns got its "OK" as the direct reply; the registration is reported
    // on a line of its own.
    EXPECT_TRUE(hf->wait_for("REGISTERED N0CALL N0CALL-1 N0CALL-2"));
    EXPECT_FALSE(hf->saw_line_feed());
    EXPECT_FALSE(fm->saw_line_feed());
}

// The count of one shows that 5000 characters are refused as a single line and not once for each
// piece read. The VERSION in between shows that the rest of the long line does not leak into the
// next command.
TEST(SimCommands, OverlongLineIsRefusedAndTheNextLineStillWorks) {
    auto sim = SimProcess::start();
    ASSERT_TRUE(sim) << sim.error();
    auto host = SimHost::connect(sim->modem("a"));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->command(std::string(5000, 'X')), "WRONG");
    EXPECT_EQ(host->command("VERSION"), "VERSION VARA HF v4.9.0");
    EXPECT_EQ(host->count("WRONG"), 1u);
}

TEST(SimCommands, SendsUnaskedAliveLines) {
    auto sim = SimProcess::start(sim_config({"--alive-secs", "2"}));  // 0.1 s at the scale
    ASSERT_TRUE(sim) << sim.error();
    auto host = SimHost::connect(sim->modem("a"));
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->wait_for("IAMALIVE", 2.0));
}

// A bad option has to make start() itself fail, not produce a modem that misbehaves later. The
// modem names cover an unknown kind, a missing kind, a space in the name and too many or too few
// fields; a name used twice is tried last.
TEST(SimAddresses, BadOptionsStopTheStart) {
    for (const char* modem : {"a:vhf", "a", "a b:hf", "a:hf:1:2"}) {
        EXPECT_FALSE(SimProcess::start(sim_config({}, 20000, {modem}))) << modem;
    }
    EXPECT_FALSE(SimProcess::start(sim_config({"--rate", "0"})));
    // The list needs exactly three positive numbers: the rows have two, a zero, a word in the
    // middle, and four.
    for (const char* rates : {"100,200", "100,200,0", "100,x,300", "1,2,3,4"}) {
        EXPECT_FALSE(SimProcess::start(sim_config({"--bw-rates", rates}))) << rates;
    }
    EXPECT_FALSE(SimProcess::start(sim_config({"--ack-secs", "-1"})));
    EXPECT_FALSE(SimProcess::start(sim_config({"--bogus"})));
    EXPECT_FALSE(SimProcess::start(sim_config({}, 20000, {"a:hf", "a:fm"}))) << "names twice";
}

// No ports are given for the modems, so the simulator picks them. The data port has to be the
// command port plus one, and only the FM modem of the two gets a KISS port.
TEST(SimAddresses, FreePortsGiveConsecutiveCommandAndDataPorts) {
    auto sim = SimProcess::start(sim_config({}, 20000, {"x:hf", "y:fm"}));
    ASSERT_TRUE(sim) << sim.error();
    ASSERT_EQ(sim->modems().size(), 2u);
    const SimModem& x = sim->modem("x");
    const SimModem& y = sim->modem("y");
    EXPECT_EQ(x.kind, "hf");
    EXPECT_EQ(x.data, fmt::format("127.0.0.1:{}", x.cmd_port + 1));
    EXPECT_TRUE(x.kiss.empty());
    EXPECT_EQ(y.kind, "fm");
    EXPECT_NE(y.kiss_port, 0);
    EXPECT_TRUE(sim->control_address().starts_with("127.0.0.1:"));
}

// The helpers of the fixture run inside ASSERT_NO_FATAL_FAILURE because a failed ASSERT in a
// helper returns from the helper only; without the wrapper the test would go on with no simulator
// or no link.
class SimLinkTest : public SimPairTest {};

// Both sides report the same CONNECTED line, with the caller's callsign first, also on the called
// side. The called side then hangs up, which shows that either end can close the link for both.
TEST_F(SimLinkTest, AnsweredCallConnectsBothSidesAndDisconnects) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    EXPECT_GE(a->count("PENDING"), 1u);
    EXPECT_GE(b->count("PENDING"), 1u);
    EXPECT_EQ(a->count("CONNECTED A1AAA B2BBB 2300"), 1u);
    EXPECT_EQ(b->count("CONNECTED A1AAA B2BBB 2300"), 1u);
    EXPECT_EQ(b->command("DISCONNECT"), "OK");
    EXPECT_TRUE(a->wait_for("DISCONNECTED"));
    EXPECT_TRUE(b->wait_for("DISCONNECTED"));
}

// Only the caller is set to 500. The called modem was left at its default, which the test above
// shows as 2300, and still has to report 500.
TEST_F(SimLinkTest, LinkUsesTheCallersBandwidth) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(a->command("BW500"), "OK");
    ASSERT_NO_FATAL_FAILURE(link());
    EXPECT_EQ(b->count("CONNECTED A1AAA B2BBB 500"), 1u);
}

TEST_F(SimLinkTest, FmLinkIsNarrow) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 20000, {"a:fm", "b:fm"})));
    ASSERT_NO_FATAL_FAILURE(link());
    EXPECT_EQ(a->count("CONNECTED A1AAA B2BBB NARROW"), 1u);
}

// The caller stays the same and only the listening mode of b changes. LISTEN CQ counts as
// listening for calls too. Two retries keep the unanswered case short enough for the 3 s wait.
TEST_F(SimLinkTest, OnlyAListeningModemAnswers) {
    struct Case {
        const char* listen;
        bool answers;
    };
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(a->command("RETRIES 2"), "OK");
    for (const Case c :
         {Case{"LISTEN OFF", false}, Case{"LISTEN CQ", true}, Case{"LISTEN ON", true}}) {
        ASSERT_EQ(b->command(c.listen), "OK");
        ASSERT_EQ(a->command("CONNECT A1AAA B2BBB"), "OK");
        const auto end = a->wait_line(
            [](const std::string& line) {
                // Either outcome ends the wait, so a wrong answer fails at the comparison below
                // and not by running out of time. "DISCONNECTED" does not start with "CONNECTED",
                // so the two cannot be confused.
                return line.starts_with("CONNECTED") || line == "DISCONNECTED";
            },
            3.0);
        ASSERT_TRUE(end) << c.listen;
        EXPECT_EQ(end->starts_with("CONNECTED"), c.answers) << c.listen;
        if (c.answers) {
            // ABORT drops only the caller's side at once, and b must notice the silence by itself.
            // Both have to be down before the next row, since a linked modem refuses CONNECT.
            ASSERT_EQ(a->command("ABORT"), "OK");
            ASSERT_TRUE(a->wait_for("DISCONNECTED"));
            ASSERT_TRUE(b->wait_for("DISCONNECTED", 3.0)) << "b's link times out";
        }
    }
}

// Each attempt is one keying: three retries give three PTT ON and three PTT OFF lines on the
// caller and three busy periods on the other modem. PENDING must not appear, as nobody answers to
// that callsign.
TEST_F(SimLinkTest, UnansweredCallKeysOncePerRetry) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(a->command("RETRIES 3"), "OK");
    // Marks where the caller's log stands, so that the counts below take in only the lines of this
    // call.
    const std::size_t from = a->lines().size();
    ASSERT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK");
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 5.0));
    // Leaves time for a fourth keying to show up if the modem went on after DISCONNECTED.
    a->idle(0.3);
    EXPECT_EQ(a->count("PTT ON", from), 3u);
    EXPECT_EQ(a->count("PTT OFF", from), 3u);
    EXPECT_EQ(a->count("PENDING", from), 0u);
    // The idle modem heard the attempts as a busy channel.
    b->idle(0.1);
    EXPECT_EQ(b->count("BUSY ON"), 3u);
    EXPECT_EQ(b->count("BUSY OFF"), 3u);
    // RETRIES 0 goes back to the default number of attempts (10).
    ASSERT_EQ(a->command("RETRIES 0"), "OK");
    // A fresh mark keeps the three keyings of the first call out of the count; from the old mark
    // it would be 13 and not 10.
    const std::size_t again = a->lines().size();
    ASSERT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK");
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 5.0));
    EXPECT_EQ(a->count("PTT ON", again), 10u);
}

// With a single attempt there is no next keying to wait for, yet the modem has to go on listening
// for an answer before it gives up. The time is taken from the release of the transmitter to
// DISCONNECTED.
TEST_F(SimLinkTest, LastAttemptIsFollowedByItsListeningGap) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--attempt-secs", "6"})));  // 0.3 s scaled
    ASSERT_EQ(a->command("RETRIES 1"), "OK");
    ASSERT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK");
    ASSERT_TRUE(a->wait_for("PTT OFF", 2.0));
    const util::Instant released = util::now();
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 2.0));
    // The interval is 0.3 s at the scale; the limit of 0.25 s leaves a little room for the line
    // that was waited for arriving late.
    EXPECT_GT(util::secs_between(released, util::now()), 0.25);
    EXPECT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK") << "idle after the gap";
}

// All three commands have to cancel an outgoing call, LISTEN OFF among them. Waiting for PTT ON
// makes sure that the call is really running when the command arrives.
TEST_F(SimLinkTest, CallEndsWhenListeningChangesOrOnAbort) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char* stop : {"LISTEN OFF", "ABORT", "DISCONNECT"}) {
        ASSERT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK");
        ASSERT_TRUE(a->wait_for("PTT ON"));
        EXPECT_EQ(a->command(stop), "OK");
        EXPECT_TRUE(a->wait_for("DISCONNECTED", 1.0)) << stop;
        // DISCONNECTED alone would not prove that the modem is free again, so a second call has to
        // be accepted. It is then aborted to give the next command a clean start.
        EXPECT_EQ(a->command("CONNECT A1AAA Z9ZZZ"), "OK") << "idle again after " << stop;
        ASSERT_EQ(a->command("ABORT"), "OK");
        ASSERT_TRUE(a->wait_for("DISCONNECTED", 1.0));
    }
}

// The caller tries a new call and the called side tries a CQ frame, so both roles are shown to
// refuse while linked.
TEST_F(SimLinkTest, ConnectWhileLinkedIsWrong) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    EXPECT_EQ(a->command("CONNECT A1AAA B2BBB"), "WRONG");
    EXPECT_EQ(b->command("CQFRAME B2BBB 500"), "WRONG");
}

TEST_F(SimLinkTest, DataArrivesIntactAtTheRateWithBufferFallingToZero) {
    const double rate = 100000;
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, rate)));
    ASSERT_EQ(a->command("COMPRESSION OFF"), "OK");
    ASSERT_NO_FATAL_FAILURE(link());
    const std::string payload = random_bytes(200000);
    const util::Instant t0 = util::now();
    // The write runs on its own thread so that reading starts at once; on one thread, a write that
    // blocked on a full socket would hold up the reader that has to time the transfer.
    std::thread writer([&] { a->write_data(payload); });
    const std::string got = b->read_data(payload.size(), 10.0);
    const double secs = util::secs_between(t0, util::now());
    writer.join();
    ASSERT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    const double expected = static_cast<double>(payload.size()) / rate;
    EXPECT_GT(secs, expected * 0.8);
    EXPECT_LT(secs, expected * 1.3);

    // The list of values below is only complete once the last report has come in.
    ASSERT_TRUE(a->wait_for("BUFFER 0", 2.0));
    std::vector<unsigned long> buffers;
    for (const auto& line : a->lines()) {
        if (line.starts_with("BUFFER ")) buffers.push_back(std::stoul(line.substr(7)));
    }
    // One value alone would count as sorted, so at least two are needed for the next check to mean
    // something.
    ASSERT_GE(buffers.size(), 2u);
    // Read from the back, the values must not fall, which is the same as never rising in the order
    // sent: 900, 400, 0 passes and 400, 900, 0 does not.
    EXPECT_TRUE(std::is_sorted(buffers.rbegin(), buffers.rend())) << "BUFFER never rises";
    EXPECT_EQ(buffers.back(), 0u);
    // The bit rate is eight times the byte rate: 100000 bytes per second make 800000 bps.
    EXPECT_GE(a->count("BITRATE (8)  800000 bps TX"), 1u);
    EXPECT_TRUE(b->wait_for("SN 12.0"));
    EXPECT_TRUE(b->wait_for("BITRATE (8)  800000 bps RX"));
    b->idle(0.2);
    // Keyings are counted on both sides over the whole link, so a missing or doubled
    // acknowledgement makes the counts differ. The pause before this lets the last one finish.
    EXPECT_EQ(a->count("PTT ON"), b->count("PTT ON")) << "one acknowledgement per frame";
    EXPECT_GE(a->count("PTT ON"), 4u);
}

// The rate has to follow the BW command with no restart in between. 8000 bytes take 2 s at 4000
// bytes per second, 0.4 s at 20000 and about 0.33 s at 24000; the limits are wide because the
// short transfers weigh fixed delays more heavily.
TEST_F(SimLinkTest, HfLinkRateFollowsTheBandwidth) {
    struct Case {
        const char* bw;
        double rate;
        const char* bitrate;
    };
    const Case cases[] = {
        {"BW500", 4000, "BITRATE (8)  32000 bps TX"},
        {"BW2300", 20000, "BITRATE (8)  160000 bps TX"},
        {"BW2750", 24000, "BITRATE (8)  192000 bps TX"},
    };
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--bw-rates", "4000,20000,24000"}, 0)));
    ASSERT_EQ(a->command("COMPRESSION OFF"), "OK");
    const std::string payload = random_bytes(8000);
    for (const Case& c : cases) {
        ASSERT_EQ(a->command(c.bw), "OK");
        ASSERT_NO_FATAL_FAILURE(link());
        const util::Instant t0 = util::now();
        a->write_data(payload);
        const std::string got = b->read_data(payload.size(), 10.0);
        const double secs = util::secs_between(t0, util::now());
        EXPECT_TRUE(got == payload) << c.bw;
        const double expected = static_cast<double>(payload.size()) / c.rate;
        EXPECT_GT(secs, expected * 0.7) << c.bw;
        EXPECT_LT(secs, expected * 1.5) << c.bw;
        // The three bit rates differ, so a line left over from an earlier row cannot satisfy this
        // wait.
        EXPECT_TRUE(a->wait_for(c.bitrate)) << c.bw;
        ASSERT_EQ(a->command("DISCONNECT"), "OK");
        ASSERT_TRUE(a->wait_for("DISCONNECTED"));
        ASSERT_TRUE(b->wait_for("DISCONNECTED"));
    }
}

// The first four rows give no rate and expect the defaults, for instance 1200 bps or 150 bytes per
// second at BW500. In the fifth, the single rate wins over the list: 20000 times 8 is 160000,
// where the list would give 32000. The last passes the rate through the extra options, and 300
// times 8 is 2400 even at BW2750.
TEST_F(SimLinkTest, RatePerBandwidthByDefaultAndOneRateWhenGiven) {
    struct Case {
        double rate;  // 0: no --rate
        std::vector<std::string> extra;
        std::vector<std::string> modems;
        const char* bw;  // nullptr: no BW command
        const char* bitrate;
    };
    const std::vector<std::string> hf = {"a:hf", "b:hf"};
    const Case cases[] = {
        {0, {}, hf, "BW500", "BITRATE (8)  1200 bps RX"},
        {0, {}, hf, "BW2300", "BITRATE (8)  6400 bps RX"},
        {0, {}, hf, "BW2750", "BITRATE (8)  7600 bps RX"},
        {0, {}, {"a:fm", "b:fm"}, nullptr, "BITRATE (8)  8000 bps RX"},
        {20000, {"--bw-rates", "4000,5000,6000"}, hf, "BW500", "BITRATE (8)  160000 bps RX"},
        {0, {"--rate", "300"}, hf, "BW2750", "BITRATE (8)  2400 bps RX"},
    };
    for (const Case& c : cases) {
        // The null check is needed because fmt throws when it is given a null string pointer.
        const std::string label = fmt::format("{} {}", c.rate, c.bw ? c.bw : "FM");
        ASSERT_NO_FATAL_FAILURE(start(sim_config(c.extra, c.rate, c.modems))) << label;
        if (c.bw) {
            ASSERT_EQ(a->command(c.bw), "OK");
        }
        ASSERT_NO_FATAL_FAILURE(link());
        a->write_data("hello\n");
        EXPECT_EQ(b->read_data(6, 5.0), "hello\n") << label;
        EXPECT_TRUE(b->wait_for(c.bitrate)) << label;
    }
}

// Each station is written by one thread and read by another at the same time. The payloads differ
// in length and content, so bytes that crossed into the wrong direction would show.
TEST_F(SimLinkTest, BothDirectionsAtOnceStayIntact) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 200000)));
    ASSERT_NO_FATAL_FAILURE(link());
    const std::string ab = random_bytes(150000, 1);
    const std::string ba = random_bytes(120000, 2);
    std::thread wa([&] { a->write_data(ab); });
    std::thread wb([&] { b->write_data(ba); });
    std::string at_a;
    std::thread ra([&] { at_a = a->read_data(ba.size(), 10.0); });
    const std::string at_b = b->read_data(ab.size(), 10.0);
    // at_a is filled by the reader thread and may be looked at only after this join.
    ra.join();
    wa.join();
    wb.join();
    EXPECT_TRUE(at_b == ab);
    EXPECT_TRUE(at_a == ba);
}

// The report has to give the full 1000 bytes, so it must come on the write, before any of them
// have been sent.
TEST_F(SimLinkTest, EachWriteReportedWithTheOption) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--buffer-on-write"})));
    ASSERT_NO_FATAL_FAILURE(link());
    a->write_data(std::string(1000, 'x'));
    EXPECT_TRUE(a->wait_for("BUFFER 1000"));
    EXPECT_TRUE(a->wait_for("BUFFER 0"));
}

// The text repeats one chat line, so it compresses very well. Uncompressed, 100000 bytes at 50000
// per second take about 2 s; with TEXT it has to take less than half the time measured in the
// first pass.
TEST_F(SimLinkTest, CompressedTextTravelsFasterThanUncompressed) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 50000)));
    std::string text;
    while (text.size() < 100000)
        text += "QM/1 P 9 1 att=1 txt=\"the quick brown fox\"\n";
    double secs[2] = {0, 0};
    for (const int pass : {0, 1}) {
        ASSERT_EQ(a->command(pass == 0 ? "COMPRESSION OFF" : "COMPRESSION TEXT"), "OK");
        ASSERT_NO_FATAL_FAILURE(link());
        const util::Instant t0 = util::now();
        std::thread writer([&] { a->write_data(text); });
        const std::string got = b->read_data(text.size(), 10.0);
        secs[pass] = util::secs_between(t0, util::now());
        writer.join();
        EXPECT_TRUE(got == text);
        ASSERT_EQ(a->command("DISCONNECT"), "OK");
        ASSERT_TRUE(a->wait_for("DISCONNECTED"));
        ASSERT_TRUE(b->wait_for("DISCONNECTED"));
    }
    EXPECT_LT(secs[1], secs[0] * 0.5) << "OFF " << secs[0] << " s, TEXT " << secs[1] << " s";
}

// The OK comes while 30000 bytes are still queued, and the link must stay up until they are out.
// Bytes written after the command but before the queue is empty are still sent, behind the others.
TEST_F(SimLinkTest, DisconnectSendsTheQueueFirst) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    const std::string payload = random_bytes(30000);
    a->write_data(payload);
    ASSERT_EQ(a->command("DISCONNECT"), "OK");
    a->write_data("written after DISCONNECT\n");
    // The later line is 25 bytes long with its line end.
    const std::string got = b->read_data(payload.size() + 25, 10.0);
    EXPECT_TRUE(got == payload + "written after DISCONNECT\n");
    EXPECT_TRUE(a->wait_for("DISCONNECTED", 3.0));
    EXPECT_TRUE(b->wait_for("DISCONNECTED", 3.0));
}

// ABORT is tried in the middle of a transmission. The own side must report the end within 0.3 s,
// while the peer hears nothing more and goes down only after its timeout of 1 s, for which 0.7 s
// to 2.0 s is accepted.
TEST_F(SimLinkTest, AbortEndsOwnSideAtOnceAndThePeerTimesOut) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--peer-timeout-secs", "20"})));  // 1 s scaled
    ASSERT_NO_FATAL_FAILURE(link());
    a->write_data(random_bytes(20000));
    ASSERT_TRUE(a->wait_for("PTT ON"));
    const util::Instant t0 = util::now();
    ASSERT_EQ(a->command("ABORT"), "OK");
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 0.5));
    EXPECT_LT(util::secs_between(t0, util::now()), 0.3);
    // Equal counts mean that each keying was ended, the one cut off by ABORT included.
    EXPECT_EQ(a->count("PTT ON"), a->count("PTT OFF")) << "the transmitter is released";
    ASSERT_TRUE(b->wait_for("DISCONNECTED", 3.0));
    const double secs = util::secs_between(t0, util::now());
    EXPECT_GT(secs, 0.7);
    EXPECT_LT(secs, 2.0);
}

TEST_F(SimLinkTest, CleanTxBufferDropsQueuedBytes) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("stall a 5"), "ok");
    a->write_data(std::string(500, 'x'));
    // Data and commands travel on separate connections with no order between them, so the bytes
    // need a moment to reach the modem before the command asks about them.
    a->idle(0.2);
    EXPECT_EQ(a->command("CLEANTXBUFFER"), "CLEANTXBUFFER OK");
    EXPECT_TRUE(a->wait_for("BUFFER 0"));
    EXPECT_EQ(a->command("CLEANTXBUFFER"), "CLEANTXBUFFER BUFFEREMPTY");
}

// Bytes in a frame being sent still count as buffered, so the answer is OK and not BUFFEREMPTY,
// yet the frame cannot be called back and reaches the peer whole. The low rate keeps it on the air
// long enough for the command to land inside it.
TEST_F(SimLinkTest, CleanTxBufferCountsBytesOnTheAir) {
    // One frame of 200 bytes, 0.17 s on the air.
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 1000)));
    ASSERT_EQ(a->command("COMPRESSION OFF"), "OK");
    ASSERT_NO_FATAL_FAILURE(link());
    const std::string payload = random_bytes(200);
    a->write_data(payload);
    ASSERT_TRUE(a->wait_for("PTT ON"));
    EXPECT_EQ(a->command("CLEANTXBUFFER"), "CLEANTXBUFFER OK");
    EXPECT_TRUE(b->read_data(payload.size(), 3.0) == payload) << "a frame on the air still arrives";
    EXPECT_TRUE(a->wait_for("BUFFER 0"));
    EXPECT_EQ(a->command("CLEANTXBUFFER"), "CLEANTXBUFFER BUFFEREMPTY");
}

// The first six bytes that b reads must be the later line. Had the modem kept the early write, b
// would read the start of that one. The short pause lets the early bytes arrive before the link
// exists.
TEST_F(SimLinkTest, DataWithoutLinkIsDropped) {
    ASSERT_NO_FATAL_FAILURE(start());
    a->write_data("nobody hears this\n");
    a->idle(0.1);
    ASSERT_NO_FATAL_FAILURE(link());
    a->write_data("hello\n");
    EXPECT_EQ(b->read_data(6, 3.0), "hello\n");
}

}  // namespace
}  // namespace quillmere::testing
