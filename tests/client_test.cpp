/*
 * Tests the modem client from the text level up to live connections. The first tests feed raw
 * bytes to the line cutter and the decoding and trimming helpers. The rest connect a client to a
 * fake modem with a command port and a data port one above it. What the modem sends passes through
 * the client's reader threads and arrives as events on one channel, while commands and data
 * written by the client are read back at the modem. The log is checked along the way, and closing
 * is tested from both ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "support/fake_modem.hpp"
#include "support/loopback.hpp"

namespace quillmere {
namespace {

using testing::FakeModem;
using testing::LoopbackListener;

// Gives a view, not a copy, so the text must outlive the span.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Every line the cutter completes for `input`, fed in one piece and byte by byte (a line split
// across reads must come out the same).
std::vector<std::string> cut(std::string_view input, bool byte_by_byte) {
    client::LineCutter cutter;
    std::vector<std::string> lines;
    const auto keep = [&](std::string line) {
        lines.push_back(std::move(line));
        return true;
    };
    if (!byte_by_byte) {
        cutter.feed(bytes_of(input), keep);
    } else {
        for (std::size_t i = 0; i < input.size(); ++i)
            cutter.feed(bytes_of(input.substr(i, 1)), keep);
    }
    return lines;
}

TEST(LineCutter, CutsCommandPortLines) {
    const std::string long_line(5000, 'A');
    // CR and LF each end a line, and blank lines are dropped. White space, Unicode kinds included,
    // is trimmed at the end of a line but kept at its start. Of a line of 5000 bytes the first
    // 4096 come out and the rest is thrown away up to the line end, so the OK after it is still
    // read. Bytes that are not UTF-8 turn into U+FFFD.
    const struct {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"OK\r\n", {"OK"}},
        {"\r\n\r\n", {}},
        {"PTT ON  \r", {"PTT ON"}},
        {"  SN 3.1\r", {"  SN 3.1"}},
        {"A\rB\nC\r\n\nD\r", {"A", "B", "C", "D"}},
        {"   \t\r", {}},
        {"BUSY ON\xc2\xa0\xe3\x80\x80\r", {"BUSY ON"}},
        {long_line + "\rOK\r", {std::string(4096, 'A'), "OK"}},
        {"\xff\xfeOK\r", {"\xef\xbf\xbd\xef\xbf\xbdOK"}},
        {"caf\xc3\xa9 \xe2\x82\r", {"caf\xc3\xa9 \xef\xbf\xbd"}},
        {"no end yet", {}},
    };
    for (const auto& c : cases) {
        // The label is cut to 40 bytes so that the 5000-byte case doesn't flood the output.
        EXPECT_EQ(cut(c.input, false), c.lines) << c.input.substr(0, 40);
        EXPECT_EQ(cut(c.input, true), c.lines) << c.input.substr(0, 40);
    }
}

TEST(LineCutter, StaysBoundedOnAnEndlessLine) {
    client::LineCutter cutter;
    const std::string chunk(4096, 'x');
    bool any = false;
    for (int i = 0; i < 1000; ++i) {
        // The assignment yields true, so the callback records that a line came out and also
        // returns the bool it owes.
        cutter.feed(bytes_of(chunk), [&](std::string) { return any = true; });
    }
    EXPECT_FALSE(any);
    // 1000 chunks of 4096 bytes went in without a line end, yet no more than kLineMax of them are
    // held.
    EXPECT_EQ(cutter.held(), ModemClient::kLineMax);
}

TEST(ModemText, DecodesLossily) {
    // A sequence that starts well but breaks off gives one U+FFFD, and the byte that broke it is
    // kept, as the z shows. Where the second byte can't follow the lead, as in a surrogate (ED A0)
    // or a value above U+10FFFF (F4 90), each byte gives its own, so three and four come out.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\x80", "\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong lead: two bad bytes
        {"\xe2\x82", "\xef\xbf\xbd"},              // truncated sequence: one character
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"a\xf0\x9f\x98z", "a\xef\xbf\xbdz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client::decode_lossy(c.in), c.out) << c.in;
}

TEST(ModemText, SplitsAndTrimsAtUnicodeWhiteSpace) {
    using Words = std::vector<std::string_view>;
    // C2 85 is U+0085, a control character that counts as white space and so parts two words.
    EXPECT_EQ(client::split_words("  BITRATE (4)  1234\tbps\xc2\x85TX "),
              (Words{"BITRATE", "(4)", "1234", "bps", "TX"}));
    EXPECT_EQ(client::split_words(" \xe2\x80\x80 "), Words{});
    EXPECT_EQ(client::split_words("caf\xc3\xa9"), Words{"caf\xc3\xa9"});
    EXPECT_EQ(client::trim("\xe2\x80\xa8 4.80 \xc2\xa0"), "4.80");
    EXPECT_EQ(client::trim_end(" x \t"), " x");
    EXPECT_EQ(client::trim_start(" x "), "x ");
}

// A client connected to a fake modem whose two connections are accepted.
struct Connected {
    // The order of the members matters: connect_now() runs as the initialiser of client and uses
    // modem and log, which must exist by then. On the way out the client is destroyed first.
    FakeModem modem;
    EventLogPtr log = EventLog::make();
    ModemClient client = connect_now();

    ModemClient connect_now() {
        auto connected = ModemClient::connect(modem.address(), 5.0, log);
        // A member initialiser can't use the ASSERT macros, so a failed set-up throws and the test
        // framework reports the exception.
        if (!connected) throw std::runtime_error(connected.error());
        if (!modem.accept()) throw std::runtime_error("the fake modem saw no connection");
        return std::move(*connected);
    }

    // The next event, or a Timeout marker.
    util::Channel<ModemEvent>::Taken next(double secs = 5.0) {
        return client.events().recv_until(util::deadline_in(secs));
    }

    bool log_has(std::string_view text) const {
        for (const auto& line : log->lines_between(0, log->position(), EventLog::kMaxLines)) {
            // Compares the end of the line, which leaves the time at its start out of the match.
            if (line.ends_with(text)) return true;
        }
        return false;
    }

    // The readers write their notes on their own threads; wait a little for them.
    bool log_gets(std::string_view text) const {
        // Waits 200 times 10 ms, so about two seconds at most.
        for (int i = 0; i < 200; ++i) {
            if (log_has(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

ModemEvent event_of(const util::Channel<ModemEvent>::Taken& taken) {
    // A time-out and a closed channel both end up here, so a test that expects an event fails at
    // once when none came.
    if (!std::holds_alternative<ModemEvent>(taken)) throw std::runtime_error("no event");
    return std::get<ModemEvent>(taken);
}

TEST(ModemClient, RefusesTheLastPortBeforeConnecting) {
    // The data port is the command port plus one, and 65535 has no port above it.
    const auto result = ModemClient::connect("127.0.0.1:65535", 1.0, EventLog::make());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "port");
}

TEST(ModemClient, ReportsUnreachableAndUnresolvablePorts) {
    auto log = EventLog::make();
    // A command port with no data port above it: the command connection is closed again.
    auto lone = LoopbackListener::open();
    const auto missing_data = ModemClient::connect(lone.address(), 1.0, log);
    EXPECT_FALSE(missing_data);
    // The client is done with this connection by now, but it still waits in the listener's queue
    // and can be accepted to see how it ended.
    auto accepted = lone.accept(1.0);
    if (accepted) {
        std::array<std::byte, 16> buffer{};
        const auto n = util::read_some(*accepted, buffer);
        EXPECT_TRUE(!n || *n == 0) << "the command connection stayed open";
    }
    EXPECT_FALSE(ModemClient::connect("no-such-host.invalid:8300", 1.0, log));
    EXPECT_FALSE(ModemClient::connect("127.0.0.1", 1.0, log));
    // None of the failed attempts leaves a line in the log.
    EXPECT_EQ(log->position(), 0u);
}

TEST(ModemClient, ConnectsBothPortsAndSendsCommands) {
    Connected c;
    EXPECT_EQ(c.client.addr().port(), c.modem.command_port());
    EXPECT_TRUE(c.log_has("# connected to the command port and the data port (+1)"));
    ASSERT_TRUE(c.client.send_command("LISTEN ON"));
    EXPECT_EQ(c.modem.read_command(), "LISTEN ON");
    EXPECT_TRUE(c.log_has("> LISTEN ON"));
    ASSERT_TRUE(c.client.write_data(bytes_of("QM/1 T 5\n")));
    EXPECT_EQ(c.modem.read_data(9), "QM/1 T 5\n");
}

TEST(ModemClient, DeliversLinesAndChunksWithTheirReadInstants) {
    Connected c;
    const auto before = util::now();
    c.modem.send_command_bytes("PTT ON\r\nPTT OFF\r");
    const auto first = event_of(c.next());
    const auto second = event_of(c.next());
    EXPECT_EQ(first.kind, ModemEvent::Kind(ModemEvent::Line{"PTT ON"}));
    EXPECT_EQ(second.kind, ModemEvent::Kind(ModemEvent::Line{"PTT OFF"}));
    // The time belongs to the read, not to the line: two lines from one read share it.
    EXPECT_EQ(first.at, second.at);
    EXPECT_GE(first.at, before);
    // Checked without waiting, so the line has to be in the log before its event is handed out.
    EXPECT_TRUE(c.log_has("< PTT OFF"));

    c.modem.send_command_bytes(std::string(5000, 'B') + "\r");
    EXPECT_EQ(event_of(c.next()).kind, ModemEvent::Kind(ModemEvent::Line{std::string(4096, 'B')}));

    c.modem.send_data("raw\xff bytes");
    const auto chunk = event_of(c.next());
    // Both calls of bytes_of below must view the same text, or begin and end would belong to
    // different buffers. The byte FF has to arrive as it was sent, since the data port is not
    // decoded as text.
    const std::string_view expected = "raw\xff bytes";
    EXPECT_EQ(chunk.kind, ModemEvent::Kind(ModemEvent::Data{std::vector<std::byte>(
                              bytes_of(expected).begin(), bytes_of(expected).end())}));
}

TEST(ModemClient, ReportsEachPortTheModemCloses) {
    Connected c;
    // Without a line end this is no line: it is dropped when the port closes, neither delivered
    // nor logged.
    c.modem.send_command_bytes("half a li");
    c.modem.close_command();
    EXPECT_EQ(event_of(c.next()).kind, ModemEvent::Kind(ModemEvent::CommandClosed{}));
    c.modem.close_data();
    EXPECT_EQ(event_of(c.next()).kind, ModemEvent::Kind(ModemEvent::DataClosed{}));
    // The channel closes after both ports have ended; with one gone, events of the other still
    // come through.
    EXPECT_TRUE(std::holds_alternative<util::Channel<ModemEvent>::Closed>(c.next()));
    EXPECT_TRUE(c.log_has("# the command port closed"));
    EXPECT_TRUE(c.log_has("# the data port closed"));
    EXPECT_FALSE(c.log_has("half a li"));
}

TEST(ModemClient, ReleaseEndsBothReaders) {
    Connected c;
    { ModemClient gone = std::move(c.client); }
    EXPECT_TRUE(c.modem.command_ended());
    EXPECT_TRUE(c.modem.data_ended());
    EXPECT_TRUE(c.log_gets("# the command port closed"));
    EXPECT_TRUE(c.log_gets("# the data port closed"));
}

TEST(ModemClient, AWriteToAClosedPortFails) {
    Connected c;
    c.modem.close_command();
    c.modem.close_data();
    // The first writes may still be accepted by the kernel; a refused one must follow.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        // The data write is tried when the command went through; a refusal on either port is
        // enough.
        refused = !c.client.send_command("VERSION") || !c.client.write_data(bytes_of("x"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace quillmere
