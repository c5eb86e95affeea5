/*
 * Checks what simulated modems send and hear without a link: CQ frames ordered by a host command
 * and UI frames written to a modem's KISS port. Each test starts named modems of kind hf or fm,
 * lets one of them send, and compares the exact host lines or frame bytes at the others.
 * kiss_frame() and read_kiss() are the two directions of KISS framing, and ui_frame() carries both
 * bytes that need escaping through them. Receivers must be listening or connected before the
 * sender starts, and results are read only after waits that let the lines arrive.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "sim_fixture.hpp"
#include "util/clock.hpp"

namespace quillmere::testing {
namespace {

std::string kiss_frame(const std::string& data, char command = '\0') {
    std::string out = "\xC0";
    // Appended as a char because the default command is a zero byte, which would end a string
    // literal. It goes out unescaped, so a command of 0xC0 or 0xDB would break the framing.
    out.push_back(command);
    for (const char c : data) {
        if (c == '\xC0') {
            out += "\xDB\xDC";
        } else if (c == '\xDB') {
            out += "\xDB\xDD";
        } else {
            out.push_back(c);
        }
    }
    return out + "\xC0";
}

// The data of the next KISS data frame arriving on `fd` within `secs`.
std::optional<std::string> read_kiss(const util::Fd& fd, double secs) {
    std::string frame;
    bool in_frame = false;
    bool escaped = false;
    const util::Instant deadline = util::deadline_in(secs);
    while (true) {
        const double left = util::secs_between(util::now(), deadline);
        if (left <= 0) return std::nullopt;
        pollfd p{fd.get(), POLLIN, 0};
        // The extra millisecond keeps the last fraction of the wait from becoming a zero timeout
        // that spins. An error or an interrupted poll just goes round again until the deadline.
        if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char c = 0;
        // One byte at a time, so that whatever follows the closing 0xC0 stays in the socket for
        // the next call. The second read in a test relies on this to find a surplus frame.
        if (::read(fd.get(), &c, 1) != 1) return std::nullopt;
        if (c == '\xC0') {
            // Only a command byte plus at least one data byte makes a frame; substr(1) drops the
            // command byte without checking it. Any other 0xC0 starts afresh, so repeated
            // delimiters and bytes from the middle of a frame are skipped.
            if (in_frame && frame.size() > 1) return frame.substr(1);
            frame.clear();
            in_frame = true;
            escaped = false;
        } else if (escaped) {
            frame.push_back(c == '\xDC' ? '\xC0' : (c == '\xDD' ? '\xDB' : c));
            escaped = false;
        } else if (c == '\xDB') {
            escaped = true;
        } else if (in_frame) {
            frame.push_back(c);
        }
    }
}

// Builds a seven-byte AX.25 address: six characters, each shifted left one bit, then `last_byte`
// as given. Short callsigns are padded with spaces and longer ones cut at six: "B2BBB" starts 0x84
// 0x64 and ends its characters with 0x40, a shifted space.
std::string address(const std::string& call, unsigned char last_byte) {
    std::string out;
    for (std::size_t i = 0; i < 6; ++i) {
        out.push_back(static_cast<char>((i < call.size() ? call[i] : ' ') << 1));
    }
    out.push_back(static_cast<char>(last_byte));
    return out;
}

// A UI frame from A1AAA to B2BBB with the destination's command bit set, and a 0xC0 and 0xDB
// in its information to prove the escaping.
std::string ui_frame() {
    // 0xE0 has the command bit 0x80 set; 0x61 has it clear and its lowest bit set, which marks the
    // last address. The two addresses fill bytes 0 to 13, so the control byte 0x03 is at index 14,
    // followed by the protocol byte 0xF0.
    return address("B2BBB", 0xE0) + address("A1AAA", 0x61) + "\x03\xF0" +
           "QM/1 K 0123abcd c2l \xC0\xDB";
}

util::Fd open_kiss(const SimModem& m) {
    auto addr = util::resolve_host_port(m.kiss);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // an Fd.
    EXPECT_TRUE(addr);
    auto fd = util::connect_tcp(*addr, 5.0);
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : util::Fd();
}

class SimOfflinkTest : public SimPairTest {};

TEST_F(SimOfflinkTest, CqFrameIsHeardByModemsListeningForCq) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 20000, {"a:hf", "b:hf", "c:hf"})));
    auto c = SimHost::connect(sim->modem("c"));
    ASSERT_TRUE(c);
    ASSERT_EQ(b->command("LISTEN CQ"), "OK");
    ASSERT_EQ(c->command("LISTEN ON"), "OK");
    const std::size_t from = a->lines().size();
    // Taken after the reply to LISTEN CQ, so that the comparison below starts with the first line
    // the frame itself causes.
    const std::size_t heard_from = b->lines().size();
    ASSERT_EQ(a->command("CQFRAME A1AAA 500"), "OK");
    ASSERT_TRUE(a->wait_for("CANCELPENDING", 2.0));
    const std::vector<std::string> sent(a->lines().begin() + static_cast<long>(from),
                                        a->lines().end());
    const std::vector<std::string> expected = {
        "OK", "PENDING", "PTT ON", "BITRATE (1)  41 bps TX", "PTT OFF", "CANCELPENDING"};
    EXPECT_EQ(sent, expected);
    ASSERT_TRUE(b->wait_for("BUSY OFF"));
    const std::vector<std::string> heard(b->lines().begin() + static_cast<long>(heard_from),
                                         b->lines().end());
    const std::vector<std::string> expected_heard = {"BITRATE (1)  41 bps RX", "BUSY ON", "SN 12.0",
                                                     "CQFRAME A1AAA 500", "BUSY OFF"};
    EXPECT_EQ(heard, expected_heard);
    c->idle(0.2);
    // c must have noticed the transmission; otherwise the zero count below would also hold for a
    // modem that heard nothing at all.
    EXPECT_EQ(c->count("BUSY ON"), 1u);
    EXPECT_EQ(c->count("CQFRAME A1AAA 500"), 0u) << "only LISTEN CQ reports CQ frames";
}

TEST_F(SimOfflinkTest, FmCqFrameIsHeardWithItsTwoWords) {
    struct Case {
        const char* command;
        const char* heard;
    };
    const Case cases[] = {
        {"CQFRAME A1AAA", "CQFRAME A1AAA NARROW 0"},
        {"CQFRAME A1AAA WIDE", "CQFRAME A1AAA WIDE 0"},
        {"CQFRAME A1AAA WIDE 3", "CQFRAME A1AAA WIDE 3"},
    };
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 20000, {"a:fm", "b:fm"})));
    ASSERT_EQ(b->command("LISTEN CQ"), "OK");
    for (const Case& c : cases) {
        ASSERT_EQ(a->command(c.command), "OK");
        // Each case expects a different line, so the wait has to deliver the new CQFRAME line and
        // not one from an earlier round.
        const auto heard = b->wait_for("CQFRAME", 2.0);
        EXPECT_EQ(heard, c.heard) << c.command;
        ASSERT_TRUE(a->wait_for("CANCELPENDING", 2.0));
    }
    EXPECT_EQ(b->count("BITRATE (1)  570 bps RX"), 3u);
    EXPECT_EQ(a->command("CQFRAME A1AAA WIDE 3 4"), "WRONG");
}

// HF modems a and b, FM modems f and g (with hosts), all listening for calls and CQ frames.
TEST_F(SimOfflinkTest, ModemsOfTheOtherKindHearNothing) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 20000, {"a:hf", "b:hf", "f:fm", "g:fm"})));
    auto f = SimHost::connect(sim->modem("f"));
    auto g = SimHost::connect(sim->modem("g"));
    ASSERT_TRUE(f && g);
    ASSERT_EQ(f->command("MYCALL F3FFF"), "OK");
    for (SimHost* host : {&*b, &*f, &*g})
        ASSERT_EQ(host->command("LISTEN CQ"), "OK");

    // An HF call to an FM modem's callsign goes unanswered; its attempts are no busy channel
    // for FM modems.
    ASSERT_EQ(a->command("RETRIES 2"), "OK");
    ASSERT_EQ(a->command("CONNECT A1AAA F3FFF"), "OK");
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 3.0));
    // Has to be checked before a sends its CQ frame, since a modem's own CQ frame gives its host a
    // PENDING line too.
    EXPECT_EQ(a->count("PENDING"), 0u);
    // An HF CQ frame reaches the HF modem only.
    ASSERT_EQ(a->command("CQFRAME A1AAA 500"), "OK");
    ASSERT_TRUE(b->wait_for("CQFRAME A1AAA 500", 2.0));
    ASSERT_TRUE(a->wait_for("CANCELPENDING", 2.0));
    // An FM KISS frame and an FM CQ frame reach the FM modem only.
    util::Fd kf = open_kiss(sim->modem("f"));
    util::Fd kg = open_kiss(sim->modem("g"));
    ASSERT_TRUE(util::write_all(kf, kiss_frame(ui_frame())));
    ASSERT_TRUE(read_kiss(kg, 3.0));
    ASSERT_EQ(f->command("CQFRAME F3FFF"), "OK");
    ASSERT_TRUE(g->wait_for("CQFRAME F3FFF", 2.0));
    ASSERT_TRUE(f->wait_for("CANCELPENDING", 2.0));

    b->idle(0.2);
    EXPECT_EQ(b->count("BUSY ON"), 3u) << "two call attempts and the CQ frame";
    EXPECT_EQ(g->count("BUSY ON"), 2u) << "the KISS frame and the CQ frame";
    // f sent both FM frames and must not hear them, nor anything from HF. This has to run before
    // the control command below, which makes f report BUSY ON.
    for (const auto& line : f->lines()) {
        EXPECT_FALSE(line.starts_with("BUSY") || line.starts_with("CQFRAME") ||
                     line.starts_with("SN"))
            << "f heard " << line;
    }
    EXPECT_EQ(b->count("CQFRAME F3FFF NARROW 0"), 0u);
    EXPECT_EQ(g->count("CQFRAME A1AAA 500"), 0u);
    // A busy channel from the control interface still reaches every modem.
    ASSERT_EQ(sim->control("busy 0.1"), "ok");
    EXPECT_TRUE(f->wait_for("BUSY ON", 1.0));
    EXPECT_TRUE(b->wait_for("BUSY ON", 1.0));
}

TEST_F(SimOfflinkTest, KissFrameComesOutOfTheOtherFmModemsWithoutCommandBits) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, 20000, {"a:fm", "b:fm", "c:fm", "d:hf"})));
    util::Fd ka = open_kiss(sim->modem("a"));
    util::Fd kb = open_kiss(sim->modem("b"));
    util::Fd kc = open_kiss(sim->modem("c"));
    const std::string frame = ui_frame();
    // A frame that is not UI (control 0x3F) and a non-data KISS command are not sent.
    std::string sabm = frame;
    sabm[14] = '\x3F';
    // The two frames that must not go out are written first on the same connection. Had the first
    // been sent, the first read would differ from `expected`; the second has the same data as the
    // good frame, so it would show up as a surplus frame in the 0.3 s read.
    ASSERT_TRUE(util::write_all(ka, kiss_frame(sabm)));
    ASSERT_TRUE(util::write_all(ka, kiss_frame(frame, '\x06')));
    ASSERT_TRUE(util::write_all(ka, kiss_frame(frame)));
    std::string expected = frame;
    // Byte 6 ends the destination address: 0xE0 becomes 0x60. The source's last byte, 0x61, has
    // the bit clear already and stays as it is.
    expected[6] = static_cast<char>(expected[6] & 0x7F);
    for (const util::Fd* fd : {&kb, &kc}) {
        const auto got = read_kiss(*fd, 3.0);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected);
        EXPECT_FALSE(read_kiss(*fd, 0.3)) << "only the UI frame goes out";
    }
    EXPECT_TRUE(a->wait_for("PTT ON"));
    EXPECT_TRUE(a->wait_for("PTT OFF"));
    EXPECT_TRUE(b->wait_for("SN "));
    EXPECT_FALSE(read_kiss(ka, 0.1)) << "the sender does not hear itself";
}

TEST_F(SimOfflinkTest, KissCommandBitsKeptWithTheOption) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--kiss-keep-cr"}, 20000, {"a:fm", "b:fm"})));
    util::Fd ka = open_kiss(sim->modem("a"));
    util::Fd kb = open_kiss(sim->modem("b"));
    ASSERT_TRUE(util::write_all(ka, kiss_frame(ui_frame())));
    // Here byte 6 must still be 0xE0. A timeout gives nullopt, which never equals a string, so a
    // missing frame fails as well.
    EXPECT_EQ(read_kiss(kb, 3.0), ui_frame());
}

}  // namespace
}  // namespace quillmere::testing
