/*
 * Drives a StationState against a fake modem and checks how it turns what arrives on the command
 * and data ports into state, replies and received items. Input reaches the station in two ways:
 * through the modem's ports and the pump, which tests timing and closed ports, or directly into
 * handle_event(), which needs no waiting. Commands pair a reply with the command that asked for
 * it, while notices change the link, transmitter and buffer state that the waiting functions look
 * at. Once the station's `error` is set, commands and writes fail at once, but items already in
 * the inbox can still be taken.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "station.hpp"
#include "support/fake_modem.hpp"

namespace quillmere {

// Failures show a reply by its text form.
void PrintTo(const Reply& reply, std::ostream* out) {
    *out << reply.to_text();
}

namespace {

using namespace std::chrono_literals;
using testing::FakeModem;

// A station connected to a fake modem; replies come from `answers` (command -> lines) once
// `answer()` is called.
struct Fixture {
    // The order matters: `station` is initialized by connect_now(), which uses `modem` and `log`,
    // so both must be declared before it.
    FakeModem modem;
    EventLogPtr log = EventLog::make();
    StationState station = connect_now();

    StationState connect_now() {
        auto connected = StationState::connect(modem.address(), 5.0, log);
        // Failures throw because this runs in a member initializer and returns a value, where
        // GoogleTest's ASSERT macros, which need a void function, cannot be used. An exception
        // here fails the test before its body goes on.
        if (!connected) throw std::runtime_error(connected.error());
        if (!modem.accept()) throw std::runtime_error("the fake modem saw no connection");
        return std::move(*connected);
    }

    // A command that is not in the map gets no lines at all, so leaving one out is how a test
    // makes the modem stay silent. The map is moved into the handler, as it is used long after
    // this call has returned.
    void answer(std::map<std::string, std::vector<std::string>> answers) {
        modem.answer([answers = std::move(answers)](const std::string& command) {
            const auto found = answers.find(command);
            return found == answers.end() ? std::vector<std::string>{} : found->second;
        });
    }

    // Applies events until `done` holds; false when it does not within 5 s.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = util::deadline_in(5.0);
        while (!done() && util::now() < deadline)
            station.pump(deadline);
        return done();
    }

    // Applies a command-port line as if it had just arrived.
    void notice(std::string text) {
        // Bypasses the modem's port, so the state has changed when this returns and nothing needs
        // pumping. The fake modem takes no part in it.
        station.handle_event(util::now(), ModemEvent::Line{std::move(text)});
    }
    void data(std::string_view bytes) {
        const auto span = std::as_bytes(std::span(bytes.data(), bytes.size()));
        station.handle_event(util::now(), ModemEvent::Data{{span.begin(), span.end()}});
    }

    std::vector<std::string> log_lines() const {
        return log->lines_between(0, log->position(), EventLog::kMaxLines);
    }
    bool log_has(std::string_view text) const {
        for (const auto& line : log_lines()) {
            if (line.ends_with(text)) return true;
        }
        return false;
    }
};

double secs_since(util::Instant start) {
    return util::secs_between(start, util::now());
}

TEST(StationConnect, NamesTheAddressInItsError) {
    // 65535 is the highest port number there is, so there is no room for a second port above it.
    const auto refused = StationState::connect("127.0.0.1:65535", 1.0, EventLog::make());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "cannot reach the modem's command and data ports at \"127.0.0.1:65535\": port");
}

TEST(StationCommand, TakesEachKindOfReply) {
    Fixture f;
    // CLEANTXBUFFER gets two notices ahead of its reply. They must be applied as notices, which
    // the buffer value of 10 shows below, and not be taken for the reply.
    f.answer({{"LISTEN ON", {"OK"}},
              {"BW9999", {"WRONG"}},
              {"VERSION", {"VERSION 4.80"}},
              {"CLEANTXBUFFER", {"PTT OFF", "BUFFER 10", "CLEANTXBUFFER BUFFEREMPTY"}},
              {"TUNE", {"TUNE 5"}}});
    const struct {
        std::string command;
        Reply reply;
    } cases[] = {
        {"LISTEN ON", Reply::ok()},
        {"BW9999", Reply::wrong()},
        {"VERSION", Reply::line("VERSION 4.80")},
        {"CLEANTXBUFFER", Reply::line("CLEANTXBUFFER BUFFEREMPTY")},
        {"TUNE", Reply::line("TUNE 5")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.station.command(c.command, 5.0), c.reply) << c.command;
        EXPECT_EQ(f.station.outstanding, 0u) << c.command;
    }
    EXPECT_EQ(f.station.wrong_count, 1u);
    EXPECT_EQ(f.station.version, "4.80");
    EXPECT_EQ(f.station.buffer, 10u);
    EXPECT_EQ(f.modem.commands(), (std::vector<std::string>{"LISTEN ON", "BW9999", "VERSION",
                                                            "CLEANTXBUFFER", "TUNE"}));
    EXPECT_TRUE(f.log_has("> VERSION"));
    EXPECT_TRUE(f.log_has("< VERSION 4.80"));
    EXPECT_EQ(Reply::none().to_text(), "no reply");
    EXPECT_EQ(Reply::line("TUNE 5").to_text(), "TUNE 5");
    EXPECT_EQ(Reply::wrong().to_text(), "WRONG");
}

TEST(StationCommand, ReplyShapedLinesWithNothingOutstandingAreNotQueued) {
    Fixture f;
    // With no command waiting, these still have their effect as notices, as the count of WRONG and
    // the version text show. Queued, the OK could be taken as the answer to a later command.
    f.notice("OK");
    f.notice("WRONG");
    f.notice("VERSION 4.80");
    EXPECT_TRUE(f.station.replies.empty());
    EXPECT_EQ(f.station.outstanding, 0u);
    EXPECT_EQ(f.station.wrong_count, 1u);
    EXPECT_EQ(f.station.version, "4.80");
    EXPECT_EQ(f.station.lines.size(), 3u);
}

TEST(StationCommand, AMissingReplyTimesOutWithoutBreakingTheStation) {
    Fixture f;
    f.answer({{"PING", {"OK"}}});
    const auto start = util::now();
    EXPECT_EQ(f.station.command("SILENT", 0.2), Reply::none());
    EXPECT_GE(secs_since(start), 0.2);
    EXPECT_TRUE(f.log_has("# no reply to SILENT in 0 s"));
    // The command is still owed a reply after it gave up. This count is what lets a late reply be
    // recognized instead of being handed to the next command.
    EXPECT_EQ(f.station.outstanding, 1u);
    EXPECT_FALSE(f.station.error);
}

// A reply that comes after its command gave up, but before the next command is written, must not
// answer that next command.
TEST(StationCommand, ALateReplyReadBeforeTheNextCommandIsDropped) {
    Fixture f;
    f.modem.answer([](const std::string& command) -> std::vector<std::string> {
        if (command == "SLOW") {
            std::this_thread::sleep_for(300ms);
            return {"WRONG"};
        }
        if (command == "VERSION") return {"VERSION 4.80"};
        return {};
    });
    EXPECT_EQ(f.station.command("SLOW", 0.1), Reply::none());
    // The command gives up after 0.1 s and WRONG arrives after about 0.3 s. The sleep pumps for
    // 0.5 s, so the late reply is read in this gap, before VERSION is written.
    f.station.sleep(0.5);
    EXPECT_EQ(f.station.command("VERSION", 5.0), Reply::line("VERSION 4.80"));
    EXPECT_EQ(f.station.outstanding, 0u);
    EXPECT_TRUE(f.log_has("# a late reply dropped: WRONG"));
    EXPECT_EQ(f.station.wrong_count, 1u);
}

// A modem that never answers one command must cost the next command nothing: it takes its own
// answer as soon as it comes, and so does every command after it.
TEST(StationCommand, ALostReplyCostsTheNextCommandNothing) {
    Fixture f;
    f.answer({{"COMPRESSION OFF", {"OK"}}, {"VERSION", {"VERSION 4.80"}}});
    // Left out of the answers, so this command stays owed a reply for good. Were the next reply
    // dropped on its account, COMPRESSION OFF would wait out its 5 s, which the limit of 1 s below
    // would show.
    EXPECT_EQ(f.station.command("LISTEN ON", 0.2), Reply::none());
    const auto start = util::now();
    EXPECT_EQ(f.station.command("COMPRESSION OFF", 5.0), Reply::ok());
    EXPECT_LT(secs_since(start), 1.0);
    EXPECT_EQ(f.station.command("VERSION", 5.0), Reply::line("VERSION 4.80"));
    EXPECT_EQ(f.station.command("COMPRESSION OFF", 5.0), Reply::ok());
}

TEST(StationCommand, ConnectCallSetsConnectingOnlyOnOk) {
    Fixture f;
    f.answer({{"CONNECT N0CALL N1CALL", {"OK"}}, {"CONNECT N0CALL BAD", {"WRONG"}}});
    EXPECT_EQ(f.station.connect_call("N0CALL", "BAD"), Reply::wrong());
    EXPECT_FALSE(f.station.connecting);
    EXPECT_EQ(f.station.connect_call("N0CALL", "N1CALL"), Reply::ok());
    EXPECT_TRUE(f.station.connecting);
    f.notice("CONNECTED N0CALL N1CALL 2300");
    EXPECT_FALSE(f.station.connecting);
    EXPECT_TRUE(f.station.linked);
}

TEST(StationCommand, DisconnectGoesOutAtOnceWhenNothingIsQueued) {
    Fixture f;
    f.answer({{"DISCONNECT", {"OK", "DISCONNECTED"}}});
    f.notice("CONNECTED N0CALL N1CALL 2300");
    // Disconnecting waits for queued data to go out, so the test first reports an empty buffer;
    // the 2 s limit shows that no such wait took place.
    f.notice("BUFFER 0");
    const auto start = util::now();
    EXPECT_EQ(f.station.disconnect(), Reply::ok());
    EXPECT_LT(secs_since(start), 2.0);
    EXPECT_TRUE(f.station.wait_link_down(util::deadline_in(5.0)));
}

TEST(StationCommand, DisconnectWaitsForTheBufferToDrainFirst) {
    Fixture f;
    f.answer({{"DISCONNECT", {"OK", "DISCONNECTED"}}});
    f.notice("CONNECTED N0CALL N1CALL 2300");
    f.notice("BUFFER 40");
    std::thread drain([&] {
        std::this_thread::sleep_for(500ms);
        f.modem.send_line("BUFFER 0");
    });
    const auto start = util::now();
    EXPECT_EQ(f.station.disconnect(), Reply::ok());
    const double took = secs_since(start);
    // The thread has to be joined before the function ends: destroying a joinable std::thread
    // terminates the program. The check before it is an EXPECT, which does not return early.
    drain.join();
    EXPECT_GE(took, 0.5);
    EXPECT_EQ(f.station.buffer, 0u);
}

// Each case: the lines applied in order, then what must hold.
TEST(StationNotices, ApplyTheirTable) {
    using Check = std::function<void(const StationState&)>;
    const struct {
        std::vector<std::string> lines;
        Check check;
    } cases[] = {
        {{"SN -3.5", "SN 4", "SN inf"},
         [](const StationState& s) {
             // "inf" is read as a number and kept, equal to HUGE_VAL.
             EXPECT_EQ(s.sn, (std::vector<double>{-3.5, 4.0, HUGE_VAL}));
             EXPECT_TRUE(s.heard_at);
         }},
        {{"SN x"},
         [](const StationState& s) {
             // The value is unreadable and dropped, but the notice still shows that something was
             // heard.
             EXPECT_TRUE(s.sn.empty());
             EXPECT_TRUE(s.heard_at);
         }},
        {{"SN", "sn 3"},
         [](const StationState& s) {
             EXPECT_TRUE(s.sn.empty());
             EXPECT_FALSE(s.heard_at);
         }},
        {{"PTT ON", "PTT OFF", "PTT ON"},
         [](const StationState& s) {
             EXPECT_TRUE(s.ptt);
             EXPECT_EQ(s.ptt_on_count, 2u);
             EXPECT_EQ(s.ptt_off_count, 1u);
             EXPECT_TRUE(s.ptt_on_at && s.ptt_off_at && *s.ptt_off_at <= *s.ptt_on_at);
         }},
        {{"PTT MAYBE", "ptt on"},
         [](const StationState& s) {
             EXPECT_FALSE(s.ptt);
             EXPECT_EQ(s.ptt_on_count + s.ptt_off_count, 0u);
         }},
        {{"BUSY ON"}, [](const StationState& s) { EXPECT_TRUE(s.busy); }},
        {{"BUSY ON", "BUSY OFF", "BUSY"}, [](const StationState& s) { EXPECT_FALSE(s.busy); }},
        {{"WRONG", "WRONG again"}, [](const StationState& s) { EXPECT_EQ(s.wrong_count, 2u); }},
        {{"BUFFER 300", "BUFFER +70"},
         [](const StationState& s) {
             // `buffer` follows the latest report, 70, and `buffer_max` keeps the highest, 300. A
             // leading plus sign is accepted.
             EXPECT_EQ(s.buffer, 70u);
             EXPECT_EQ(s.buffer_max, 300u);
             EXPECT_TRUE(s.buffer_at);
         }},
        {{"BUFFER -1", "BUFFER 18446744073709551616", "BUFFER 1x", "BUFFER +", "BUFFER"},
         [](const StationState& s) {
             // The second value is 2^64, one more than 64 bits hold. It must be refused and not
             // wrapped to 0, which would read as an empty buffer.
             EXPECT_FALSE(s.buffer);
             EXPECT_FALSE(s.buffer_at);
         }},
        {{"BUFFER 18446744073709551615"},
         [](const StationState& s) {
             EXPECT_EQ(s.buffer, std::numeric_limits<std::uint64_t>::max());
         }},
        {{"PENDING", "PENDING x"},
         [](const StationState& s) {
             EXPECT_EQ(s.pending_count, 2u);
             EXPECT_TRUE(s.heard_at);
         }},
        {{"VERSION VARA HF v4.9.0 "},
         [](const StationState& s) { EXPECT_EQ(s.version, "VARA HF v4.9.0"); }},
        {{"  VERSION \xe2\x80\x83 4.80"},
         [](const StationState& s) { EXPECT_EQ(s.version, "4.80"); }},
        {{"VERSION"}, [](const StationState& s) { EXPECT_FALSE(s.version); }},
        {{"BITRATE (4)  1234 bps RX"},
         [](const StationState& s) {
             // RX means that the other station was received, so it sets `heard_at`; the TX report
             // in the next case is about the own sending and does not.
             EXPECT_EQ(s.bitrates, (std::vector<BitrateReport>{{4, 1234, false}}));
             EXPECT_TRUE(s.heard_at);
         }},
        {{"BITRATE (4)  1234 bps TX"},
         [](const StationState& s) {
             EXPECT_EQ(s.bitrates, (std::vector<BitrateReport>{{4, 1234, true}}));
             EXPECT_FALSE(s.heard_at);
         }},
        {{"BITRATE 4 1234", "BITRATE (x) 12 bps TX", "BITRATE (4) -1 bps TX"},
         [](const StationState& s) { EXPECT_TRUE(s.bitrates.empty()); }},
        {{"BITRATE ((+7)) 9600 bps"},
         [](const StationState& s) {
             EXPECT_TRUE(s.bitrates.empty());  // the first has only four words
         }},
        {{"BITRATE ((+7)) 9600 bps tx"},
         [](const StationState& s) {
             // Repeated parentheses and the plus sign are taken off the number. The last word is
             // compared exactly, so "tx" is not "TX" and reads as receiving, as the false shows.
             EXPECT_EQ(s.bitrates, (std::vector<BitrateReport>{{7, 9600, false}}));
         }},
        {{"MISSING SOUNDCARD"}, [](const StationState& s) { EXPECT_TRUE(s.no_soundcard); }},
        {{"MISSING"}, [](const StationState& s) { EXPECT_FALSE(s.no_soundcard); }},
        {{"CONNECTED A1AAA B2BBB 500"},
         [](const StationState& s) {
             EXPECT_TRUE(s.linked);
             EXPECT_EQ(s.connected_line, "CONNECTED A1AAA B2BBB 500");
             EXPECT_EQ(s.connected_count, 1u);
             EXPECT_TRUE(s.connected_at);
         }},
        {{"CONNECTED A1AAA B2BBB 500", "BUFFER 99", "DISCONNECTED"},
         [](const StationState& s) {
             // The end of a link sets `buffer` and `in_flight` to 0, so a wait for the buffer does
             // not go on for data that can no longer be sent; `buffer_max` stays as the peak.
             EXPECT_FALSE(s.linked);
             EXPECT_EQ(s.buffer, 0u);
             EXPECT_EQ(s.in_flight, 0u);
             EXPECT_EQ(s.buffer_max, 99u);
             EXPECT_EQ(s.disconnected_count, 1u);
             EXPECT_TRUE(s.disconnected_at);
         }},
        {{"IAMALIVE", "REGISTERED N0CALL", "", "\xef\xbf\xbd\xef\xbf\xbd"},
         [](const StationState& s) {
             EXPECT_EQ(s.lines.size(), 4u);
             EXPECT_EQ(s.lines.back().second, "\xef\xbf\xbd\xef\xbf\xbd");
             EXPECT_FALSE(s.linked || s.ptt || s.busy || s.buffer || s.heard_at);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        Fixture f;
        const auto before = util::now();
        for (const auto& line : c.lines)
            f.notice(line);
        EXPECT_GE(f.station.last_line_at, before);
        c.check(f.station);
    }
}

TEST(StationNotices, MedianSnIsTheUpperMiddleInTotalOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The values are sorted and the one at index n / 2 is taken: 1, 3, 5, 7 gives index 2, which
    // is 5, and -4, -1 gives index 1, which is -1. NaN sorts after the numbers, so 1, 2, NaN gives
    // 2.
    const struct {
        std::vector<double> sn;
        std::optional<double> median;
    } cases[] = {
        {{1, 5, 3, 7}, 5.0}, {{2}, 2.0}, {{}, std::nullopt}, {{nan, 1, 2}, 2.0}, {{-4, -1}, -1.0},
    };
    Fixture f;
    for (const auto& c : cases) {
        f.station.sn = c.sn;
        EXPECT_EQ(f.station.median_sn(), c.median);
    }
    f.station.sn = {0.0, -0.0};
    // In total order -0.0 comes before 0.0, so index 1 is the positive zero although it was put in
    // first. The two zeros compare equal, so the sign bit is checked instead.
    EXPECT_FALSE(std::signbit(*f.station.median_sn()));
}

TEST(StationNotices, TheLineLogStaysBounded) {
    Fixture f;
    // The bound is inclusive, so this adds kLinesMax + 1 lines, one more than the limit. The trim
    // happens when the next line arrives: kLinesTrim old lines go and the new one is added.
    for (std::size_t i = 0; i <= StationState::kLinesMax; ++i)
        f.notice("IAMALIVE");
    EXPECT_EQ(f.station.lines.size(), StationState::kLinesMax + 1);
    f.notice("LAST");
    EXPECT_EQ(f.station.lines.size(), StationState::kLinesMax + 1 - StationState::kLinesTrim + 1);
    EXPECT_EQ(f.station.lines.back().second, "LAST");
}

TEST(StationData, ReceivedItemsReachTheInboxAndTheLog) {
    Fixture f;
    // The first call ends 4 bytes into a 10-byte block and the second brings the other 6. The
    // reader hands out what it has instead of waiting for the whole block, so the inbox gets the
    // message and two pieces. The "#" is left over as the start of a line.
    f.data("QM/1 T 5 a%20b att=2\nQM/1 D 3 c2l 10\nabcd");
    f.data("efghij#");
    ASSERT_EQ(f.station.inbox.size(), 3u);
    EXPECT_EQ(f.station.inbox[0].first,
              ProtoItem(ProtoMessage::make("T").arg_str("5").arg_str("a b").with_str("att", "2")));
    EXPECT_TRUE(f.log_has("d< QM/1 T 5 a%20b att=2"));
    EXPECT_TRUE(f.log_has("d< [block 3 c2l 4 B]"));
    EXPECT_TRUE(f.log_has("d< [block 3 c2l 6 B]"));
    // The newline completes the "#" line, which adds no item. The next line cannot be read and
    // becomes one ProtoError, and the well-formed "T" after it is no longer looked at.
    f.data("\n?garbage\nQM/1 T 6\n");
    ASSERT_EQ(f.station.inbox.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<ProtoError>(f.station.inbox[3].first));
    EXPECT_TRUE(f.log_has("d< [lost sync: unexpected data \"?garbage\"]"));
    // A lost stream stays lost: later bytes are dropped, not buffered.
    f.data(std::string(100000, 'x'));
    EXPECT_EQ(f.station.inbox.size(), 4u);
    EXPECT_EQ(f.station.reader.buffered(), 0u);
}

TEST(StationData, ABlockDirectionCannotBreakALogLine) {
    Fixture f;
    f.data("QM/1 D 3 c2l%0A%20%20%201.000%20#%20forged 2\nab");
    ASSERT_EQ(f.station.inbox.size(), 1u);
    EXPECT_EQ(std::get<ProtoBlock>(f.station.inbox[0].first).dir, "c2l\n   1.000 # forged");
    // The inbox holds the decoded direction with its newline, while the log writes it in encoded
    // form. Written decoded, the part after the newline would stand in the log as a line of its
    // own.
    EXPECT_TRUE(f.log_has("d< [block 3 c2l%0A%20%20%201.000%20#%20forged 2 B]"));
}

TEST(StationData, ANewLinkStartsAFreshStream) {
    Fixture f;
    // Leaves one message in the inbox and a line without its end in the reader. Both must go with
    // a new link, or the old line would be joined to the first bytes of the new stream.
    f.data("QM/1 T 1\nQM/1 T 2");
    ASSERT_EQ(f.station.inbox.size(), 1u);
    f.notice("CONNECTED A1AAA B2BBB 500");
    EXPECT_TRUE(f.station.inbox.empty());
    EXPECT_EQ(f.station.reader.buffered(), 0u);
    f.data("bad\n");
    ASSERT_TRUE(f.station.reader.closed());
    f.notice("CONNECTEDX");  // a line that begins so empties the stream, nothing more
    EXPECT_FALSE(f.station.reader.closed());
    EXPECT_EQ(f.station.connected_count, 1u);
    f.data("QM/1 T 3\n");
    ASSERT_EQ(f.station.inbox.size(), 1u);
}

TEST(StationData, SendMessageWritesAndLogsTheLine) {
    Fixture f;
    EXPECT_TRUE(f.station.send_message(ProtoMessage::make("E").arg_u8(5).with_u64("sent", 10)));
    EXPECT_EQ(f.modem.read_data(17), "QM/1 E 5 sent=10\n");
    EXPECT_TRUE(f.log_has("d> QM/1 E 5 sent=10"));
    // The 17 bytes of the line, newline included, are written but not yet covered by a report from
    // the modem. `in_flight` holds them until a BUFFER notice does, so that a buffer of 0 reported
    // earlier is not mistaken for everything sent.
    EXPECT_EQ(f.station.in_flight, 17u);
    f.notice("BUFFER 17");
    EXPECT_EQ(f.station.in_flight, 0u);
}

TEST(StationPump, AppliesABurstAndReportsAQuietChannel) {
    Fixture f;
    EXPECT_FALSE(f.station.pump(util::deadline_in(0.05)));
    f.modem.send_command_bytes("PTT ON\rBUSY ON\rSN 1\r");
    // Once the burst has arrived, one pump with a passed deadline applies all of it.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(f.station.pump(util::now()));
    EXPECT_TRUE(f.station.ptt && f.station.busy);
    EXPECT_EQ(f.station.sn.size(), 1u);
    EXPECT_FALSE(f.station.pump(util::now()));
}

TEST(StationWaits, EndAsSoonAsTheirConditionHolds) {
    Fixture f;
    EXPECT_TRUE(f.station.wait_link_down(util::now()));
    EXPECT_TRUE(f.station.wait_ptt_off(util::now()));
    EXPECT_FALSE(f.station.wait_link_up(util::deadline_in(0.05)));
    EXPECT_FALSE(f.station.wait_buffer_empty(util::now()));  // no report yet
    EXPECT_TRUE(f.station.wait_drained(0.0));                // no link

    f.modem.send_command_bytes("CONNECTED A B 500\rPTT ON\rBUFFER 40\r");
    EXPECT_TRUE(f.station.wait_link_up(util::deadline_in(5.0)));
    // wait_link_up() may return after the first of the three lines. BUFFER is the last of them, so
    // once it has been applied PTT ON has been too.
    ASSERT_TRUE(f.pump_until([&] { return f.station.buffer == 40u; }));
    EXPECT_FALSE(f.station.wait_ptt_off(util::deadline_in(0.05)));
    EXPECT_FALSE(f.station.wait_drained(0.05));
    EXPECT_FALSE(f.station.wait_buffer_empty(util::deadline_in(0.05)));

    f.modem.send_command_bytes("PTT OFF\rBUFFER 0\r");
    EXPECT_TRUE(f.station.wait_ptt_off(util::deadline_in(5.0)));
    EXPECT_TRUE(f.station.wait_buffer_empty(util::deadline_in(5.0)));
    EXPECT_TRUE(f.station.wait_drained(5.0));
    EXPECT_TRUE(f.station.write_data("xyz"));
    // The last report still says 0, but the three bytes just written are in flight, so the buffer
    // does not count as empty.
    EXPECT_FALSE(f.station.wait_buffer_empty(util::now()));
    EXPECT_FALSE(f.station.wait_drained(0.05));

    // A buffer reported as the largest number must not count as drained.
    f.notice("BUFFER 18446744073709551615");
    // Adding bytes in flight to the largest 64-bit number would wrap round to a small one.
    EXPECT_FALSE(f.station.wait_drained(0.05));
    f.modem.send_line("DISCONNECTED");
    EXPECT_TRUE(f.station.wait_drained(5.0));
    EXPECT_TRUE(f.station.wait_buffer_empty(util::now()));
    EXPECT_TRUE(f.station.wait_link_down(util::now()));
}

TEST(StationWaits, SleepPumpsForItsTime) {
    Fixture f;
    f.modem.send_line("PTT ON");
    const auto start = util::now();
    f.station.sleep(0.2);
    EXPECT_GE(secs_since(start), 0.2);
    EXPECT_TRUE(f.station.ptt);
}

TEST(StationNextItem, WithoutALinkGivesLinkDown) {
    Fixture f;
    f.modem.send_data("QM/1 T 1\n");
    const auto start = util::now();
    // Without a link and with no recent disconnect there is nothing to wait for, so the result
    // comes at once although the deadline is 5 s away.
    EXPECT_EQ(f.station.next_item(util::deadline_in(5.0)).value,
              NextItem::Value(NextItem::LinkDown{}));
    EXPECT_LT(secs_since(start), 1.0);
}

TEST(StationNextItem, WhileLinkedWaitsUpToTheDeadline) {
    Fixture f;
    f.notice("CONNECTED A B 500");
    EXPECT_EQ(f.station.next_item(util::now()).value, NextItem::Value(NextItem::Timeout{}));
    const auto start = util::now();
    EXPECT_EQ(f.station.next_item(util::deadline_in(0.1)).value,
              NextItem::Value(NextItem::Timeout{}));
    EXPECT_GE(secs_since(start), 0.1);

    const auto sent = util::now();
    f.modem.send_data("QM/1 T 1\n");
    const auto next = f.station.next_item(util::deadline_in(5.0));
    const auto* item = std::get_if<NextItem::Item>(&next.value);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->item, ProtoItem(ProtoMessage::make("T").arg_str("1")));
    EXPECT_GE(item->at, sent);
}

// Data sent before a link dropped may arrive just after the DISCONNECTED notice.
TEST(StationNextItem, ListensForTrailingDataAfterADisconnect) {
    Fixture f;
    f.notice("CONNECTED A B 500");
    f.notice("DISCONNECTED");

    // 0.3 s after the notice, data that arrives is still delivered.
    f.station.disconnected_at = util::now() - 300ms;
    f.modem.send_data("QM/1 T 1\n");
    EXPECT_TRUE(
        std::holds_alternative<NextItem::Item>(f.station.next_item(util::deadline_in(5.0)).value));

    // Nothing more comes: the wait ends with LinkDown when the 0.6 s have passed.
    auto start = util::now();
    // The test moves `disconnected_at` back instead of waiting. With 0.4 s of the 0.6 s used up,
    // 0.2 s remain, which the bounds of 0.15 and 1.0 enclose.
    f.station.disconnected_at = start - 400ms;
    EXPECT_EQ(f.station.next_item(util::deadline_in(5.0)).value,
              NextItem::Value(NextItem::LinkDown{}));
    EXPECT_GE(secs_since(start), 0.15);
    EXPECT_LT(secs_since(start), 1.0);

    // Within the 0.6 s a passed deadline gives Timeout, not LinkDown, and a wait ends at its own
    // deadline, not at the end of the 0.6 s...
    f.station.disconnected_at = util::now();
    EXPECT_EQ(f.station.next_item(util::now()).value, NextItem::Value(NextItem::Timeout{}));
    start = util::now();
    f.station.disconnected_at = start;
    EXPECT_EQ(f.station.next_item(util::deadline_in(0.1)).value,
              NextItem::Value(NextItem::Timeout{}));
    EXPECT_GE(secs_since(start), 0.1);
    // 0.1 s is the call's own deadline; a wait to the end of the 0.6 s would exceed 0.4.
    EXPECT_LT(secs_since(start), 0.4);
    // ...but still hands out data that already arrived.
    f.modem.send_data("QM/1 T 2\n");
    ASSERT_TRUE(f.pump_until([&] { return !f.station.inbox.empty(); }));
    // Emptied so that the item returned below must come from data not yet pumped, and not from the
    // inbox.
    f.station.inbox.clear();
    f.modem.send_data("QM/1 T 3\n");
    std::this_thread::sleep_for(50ms);
    f.station.disconnected_at = util::now();
    EXPECT_TRUE(std::holds_alternative<NextItem::Item>(f.station.next_item(util::now()).value));

    // 0.6 s or more after the notice: LinkDown at once, even with data waiting.
    f.station.disconnected_at = util::now() - 700ms;
    f.modem.send_data("QM/1 T 4\n");
    std::this_thread::sleep_for(50ms);
    start = util::now();
    EXPECT_EQ(f.station.next_item(util::deadline_in(5.0)).value,
              NextItem::Value(NextItem::LinkDown{}));
    EXPECT_LT(secs_since(start), 1.0);
}

TEST(StationBroken, AClosedDataPortEndsEverything) {
    Fixture f;
    f.answer({{"PING", {"OK"}}});
    f.notice("CONNECTED A B 500");
    f.modem.send_data("QM/1 T 1\nQM/1 T 2\n");
    f.modem.close_data();
    ASSERT_TRUE(f.pump_until([&] { return f.station.error.has_value(); }));
    EXPECT_EQ(f.station.error, "the modem closed the data port");

    // One clock runs over all the calls down to the reset. Several of them have limits of 5 s, so
    // a single one that waited its limit out would break the 0.6 s bound at the end.
    const auto start = util::now();
    EXPECT_EQ(f.station.command("PING", 5.0), Reply::none());
    EXPECT_FALSE(f.log_has("> PING"));
    EXPECT_FALSE(f.station.write_data("x"));
    EXPECT_FALSE(f.station.send_message(ProtoMessage::make("T")));
    // The link was never reported down, and a broken station cannot learn of it any more, so the
    // wait ends with false. The transmitter wait below succeeds because PTT was never on.
    EXPECT_FALSE(f.station.wait_link_down(util::deadline_in(5.0)));
    EXPECT_TRUE(f.station.wait_ptt_off(util::deadline_in(5.0)));
    f.station.sleep(5.0);

    // Queued items first, then the error.
    EXPECT_TRUE(
        std::holds_alternative<NextItem::Item>(f.station.next_item(util::deadline_in(5.0)).value));
    EXPECT_TRUE(
        std::holds_alternative<NextItem::Item>(f.station.next_item(util::deadline_in(5.0)).value));
    EXPECT_EQ(f.station.next_item(util::deadline_in(5.0)).value,
              NextItem::Value(NextItem::Closed{"the modem closed the data port"}));

    EXPECT_FALSE(f.station.reset());
    EXPECT_LT(secs_since(start), 0.6);  // the reset's own 0.7 s of quiet time end at once too
    EXPECT_TRUE(f.modem.commands().empty());
}

TEST(StationBroken, BothPortsClosedReadsAsTheCommandPortLost) {
    Fixture f;
    f.modem.send_data("QM/1 T 1\n");
    f.modem.close_command();
    f.modem.close_data();
    ASSERT_TRUE(f.pump_until([&] { return f.station.error.has_value(); }));
    // Once both readers are gone, every pump returns after one pass.
    const auto start = util::now();
    // pump() returns true here at once, unlike on a quiet channel, where it waits for the deadline
    // and returns false. Three full waits would take 15 s.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(f.station.pump(util::deadline_in(5.0)));
    EXPECT_LT(secs_since(start), 1.0);
    EXPECT_EQ(f.station.error, "the modem closed the command port");
    EXPECT_FALSE(f.station.wait_link_up(util::deadline_in(5.0)));
    EXPECT_TRUE(
        std::holds_alternative<NextItem::Item>(f.station.next_item(util::deadline_in(5.0)).value));
    EXPECT_EQ(f.station.next_item(util::deadline_in(5.0)).value,
              NextItem::Value(NextItem::Closed{"the modem closed the command port"}));
}

// A refused write breaks the station by itself, before any closing event is applied.
TEST(StationBroken, ARefusedWriteBreaksTheStation) {
    const struct {
        bool command_port;
        std::string error;
    } cases[] = {
        {true, "the command port refused a write"},
        {false, "the data port refused a write"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.command_port ? f.modem.close_command() : f.modem.close_data();
        // The first writes after the close may still be taken by the system; later ones fail.
        // A zero time limit keeps the command from pumping.
        for (int i = 0; i < 400 && !f.station.error; ++i) {
            // The casts give both arms the type void, as the two calls return different types, and
            // discard the results. With a 5 ms pause, 400 rounds give the system about 2 s to
            // report the closed port.
            c.command_port ? (void)f.station.command("PING", 0.0) : (void)f.station.write_data("x");
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(f.station.error, c.error);
        const auto logged = f.log->position();
        EXPECT_EQ(f.station.command("PING", 5.0), Reply::none());
        EXPECT_EQ(f.log->position(), logged);
        EXPECT_FALSE(f.station.write_data("x"));
    }
}

ResetTimes quick_reset() {
    // Short limits, in seconds, for the cases that wait out a missing reply or a link that stays
    // up. Designated initializers must follow the order in which the struct declares its members.
    return ResetTimes{.settle = 0.01,
                      .reply = 0.3,
                      .link_down = 0.3,
                      .disconnect = 0.3,
                      .ptt_off = 0.3,
                      .after = 0.01};
}

TEST(StationReset, SendsItsCommandsAndEmptiesTheStream) {
    using Answers = std::map<std::string, std::vector<std::string>>;
    const std::vector<std::string> abort_and_clean = {"ABORT", "CLEANTXBUFFER"};
    const std::vector<std::string> with_disconnect = {"ABORT", "CLEANTXBUFFER", "DISCONNECT"};
    // `down` is what reset() must return: whether the link is down at the end. DISCONNECT is
    // expected just where ABORT left a link or a call standing; missing replies do not stop the
    // sequence, as the last case shows.
    const struct {
        std::string name;
        bool linked;
        bool calling;
        Answers answers;
        std::vector<std::string> commands;
        bool down;
    } cases[] = {
        {"idle", false, false,
         Answers{{"ABORT", {"OK"}}, {"CLEANTXBUFFER", {"CLEANTXBUFFER BUFFEREMPTY"}}},
         abort_and_clean, true},
        {"a call under way", false, true,
         Answers{{"ABORT", {"OK", "DISCONNECTED"}}, {"CLEANTXBUFFER", {"CLEANTXBUFFER OK"}}},
         abort_and_clean, true},
        {"a call that needs a disconnect", false, true,
         Answers{{"ABORT", {"OK"}},
                 {"CLEANTXBUFFER", {"CLEANTXBUFFER OK"}},
                 {"DISCONNECT", {"OK", "DISCONNECTED"}}},
         with_disconnect, true},
        {"abort drops the link", true, false,
         Answers{{"ABORT", {"OK", "DISCONNECTED"}}, {"CLEANTXBUFFER", {"CLEANTXBUFFER OK"}}},
         abort_and_clean, true},
        {"the link needs a disconnect", true, false,
         Answers{{"ABORT", {"OK"}},
                 {"CLEANTXBUFFER", {"CLEANTXBUFFER OK"}},
                 {"DISCONNECT", {"OK", "PTT ON", "DISCONNECTED", "PTT OFF"}}},
         with_disconnect, true},
        {"the link stays up", true, false, Answers{{"ABORT", {"OK"}}, {"DISCONNECT", {"OK"}}},
         with_disconnect, false},
        {"no replies at all", false, false, Answers{}, abort_and_clean, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.answer(c.answers);
        if (c.linked) f.notice("CONNECTED A B 500");
        // A whole line and a partial one, so both inbox and reader have something to lose. This
        // must come after CONNECTED, which empties the stream by itself.
        f.data("QM/1 T 1\nQM/1 T");
        f.station.connecting = c.calling;
        EXPECT_EQ(f.station.reset(quick_reset()), c.down);
        EXPECT_EQ(f.modem.commands(), c.commands);
        EXPECT_TRUE(f.station.inbox.empty());
        EXPECT_EQ(f.station.reader.buffered(), 0u);
        EXPECT_FALSE(f.station.connecting);
        EXPECT_TRUE(f.log_has("# reset"));
    }
}

TEST(StationReset, WaitsForTheTransmitterAndTheDefaultQuietTimes) {
    Fixture f;
    f.answer({{"ABORT", {"OK"}}, {"CLEANTXBUFFER", {"CLEANTXBUFFER OK"}}});
    f.notice("PTT ON");
    // The transmitter goes off a second after the commands, well after the final quiet time
    // would have ended had the reset not waited for it.
    std::thread unkey([&] {
        // Waits until both ABORT and CLEANTXBUFFER have been seen, so the second of keying is
        // counted from the last command. If they do not come, the thread ends without sending PTT
        // OFF.
        if (!f.modem.wait_commands(2)) return;
        std::this_thread::sleep_for(1s);
        f.modem.send_line("PTT OFF");
    });
    const auto start = util::now();
    EXPECT_TRUE(f.station.reset());
    const double took = secs_since(start);
    unkey.join();
    EXPECT_FALSE(f.station.ptt);
    EXPECT_GE(took, 1.7);  // 0.2 s, the second of keying, 0.5 s
    EXPECT_LT(took, 4.0);
}

// Whatever the modem sends, the station stays whole and its memory bounded.
TEST(StationBadInput, GarbageFromTheModemIsContained) {
    Fixture f;
    std::string garbage;
    std::uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        // A fixed start value and unsigned arithmetic, which wraps by definition, give the same
        // bytes in every run. The top byte is used because the low bits of such a generator repeat
        // after short periods.
        x = x * 1103515245u + 12345u;
        garbage += static_cast<char>(x >> 24);
    }
    f.modem.send_command_bytes(garbage);
    f.modem.send_command_bytes(std::string(1 << 20, 'z'));  // one endless line
    // The carriage return ends the long line, and "OK" marks the end of this input, which is how
    // the test knows that what was sent before it on the command port has been handled.
    f.modem.send_command_bytes("\rOK\r");
    f.modem.send_data(garbage);
    f.modem.send_data(std::string(1 << 20, 'q'));
    ASSERT_TRUE(f.pump_until(
        [&] { return !f.station.lines.empty() && f.station.lines.back().second == "OK"; }));
    for (const auto& [at, text] : f.station.lines) {
        EXPECT_LE(text.size(), 3 * ModemClient::kLineMax);  // each bad byte may grow to 3
        EXPECT_EQ(client::decode_lossy(text), text);
    }
    EXPECT_TRUE(f.station.replies.empty());
    EXPECT_EQ(f.station.reader.buffered(), 0u);
    EXPECT_LE(f.station.inbox.size(), 64u);
    // A modem that closes mid-line breaks the station, nothing more.
    f.modem.send_command_bytes("PTT O");
    f.modem.close_command();
    ASSERT_TRUE(f.pump_until([&] { return f.station.error.has_value(); }));
    // The last line never got its carriage return, so it must not be applied.
    EXPECT_FALSE(f.station.ptt);
}

}  // namespace
}  // namespace quillmere
