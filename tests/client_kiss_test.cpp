/*
 * Tests the KISS side of the client at three levels: wrapping data in frames and cutting frames
 * out of a byte stream, building AX.25 addresses and UI frames, and running a live link over a
 * loopback socket. The first two compare against fixed bytes, and encoder output is also pushed
 * through the deframer so that both must agree. The link tests share a fixture in which the test
 * holds the modem's end of the connection. Bytes written there come out of the link's channel as
 * frames, frames sent through the link are read there, and the event log must tell the same story.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client_kiss.hpp"
#include "client_log.hpp"
#include "support/loopback.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"

namespace quillmere {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(KissEncode, EscapesDataAndCommandByte) {
    // FEND (0xC0) inside a frame goes out as DB DC and FESC (0xDB) as DB DD, while a bare DC or DD
    // in the data stays as it is. The command byte carries the port in its high four bits, so port
    // 1 gives 0x10.
    const struct {
        std::uint8_t port;
        Bytes data;
        Bytes wire;
    } cases[] = {
        {0, {0x01, 0xC0, 0xDB, 0x02}, {0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}},
        {0, {}, {0xC0, 0x00, 0xC0}},
        {1, {0x41}, {0xC0, 0x10, 0x41, 0xC0}},
        {0, {0xDC, 0xDD}, {0xC0, 0x00, 0xDC, 0xDD, 0xC0}},
        // Port 12's command byte is FEND itself and must not end the frame early.
        {12, {0x41}, {0xC0, 0xDB, 0xDC, 0x41, 0xC0}},
    };
    for (const auto& c : cases) {
        const Bytes wire = client::kiss_encode(c.port, c.data);
        EXPECT_EQ(wire, c.wire) << "port " << int(c.port);
        KissDeframer deframer;
        const auto frames = deframer.push(wire);
        ASSERT_EQ(frames.size(), 1u) << "port " << int(c.port);
        // The escape in the command byte is undone as well: port 12 gives 12 << 4 = 0xC0, sent as
        // DB DC and read back as 0xC0. The cast is needed because the shift yields an int, which
        // braces refuse to narrow.
        EXPECT_EQ(frames[0], (KissFrame{static_cast<std::uint8_t>(c.port << 4), c.data}));
    }
}

TEST(KissDeframer, CutsFramesWhateverTheReadBoundaries) {
    // Bytes before the first FEND are dropped, and two FENDs in a row give no frame. One FEND may
    // end a frame and start the next. A FESC before an ordinary byte vanishes and the byte stays.
    // A FEND right after a FESC still ends the frame and clears the pending escape, so the DC that
    // follows is plain data.
    const struct {
        const char* name;
        Bytes wire;
        std::vector<KissFrame> frames;
    } cases[] = {
        {"escapes", {0xC0, 0x00, 0x41, 0xDB, 0xDC, 0x42, 0xC0}, {{0x00, {0x41, 0xC0, 0x42}}}},
        {"noise and empty frame", {0x41, 0xC0, 0xC0, 0x00, 0x41, 0xC0}, {{0x00, {0x41}}}},
        {"shared FEND",
         {0xC0, 0x00, 0x41, 0xC0, 0x10, 0x42, 0xC0},
         {{0x00, {0x41}}, {0x10, {0x42}}}},
        {"command only", {0xC0, 0x06, 0xC0}, {{0x06, {}}}},
        {"escaped FESC", {0xC0, 0x00, 0xDB, 0xDD, 0xC0}, {{0x00, {0xDB}}}},
        {"stray escape kept", {0xC0, 0x00, 0xDB, 0x41, 0xC0}, {{0x00, {0x41}}}},
        {"FEND after FESC",
         {0xC0, 0x00, 0x41, 0xDB, 0xC0, 0x00, 0xDC, 0xC0},
         {{0x00, {0x41}}, {0x00, {0xDC}}}},
        {"unfinished", {0xC0, 0x00, 0x41, 0x42}, {}},
        {"no FEND", {0x00, 0x41, 0x42}, {}},
    };
    for (const auto& c : cases) {
        KissDeframer whole;
        EXPECT_EQ(whole.push(c.wire), c.frames) << c.name;
        // A second deframer, because state is carried from one push to the next.
        KissDeframer one_by_one;
        std::vector<KissFrame> got;
        for (const auto b : c.wire) {
            for (auto& f : one_by_one.push(std::span(&b, 1)))
                got.push_back(std::move(f));
        }
        EXPECT_EQ(got, c.frames) << c.name << " (byte by byte)";
    }
}

TEST(KissDeframer, DropsAnOversizedFrameAndRecovers) {
    KissDeframer deframer;
    // The limit counts data bytes without the command byte: kMaxFrame of them must come through,
    // one more must not.
    const Bytes longest(KissDeframer::kMaxFrame, 0x41);
    const Bytes too_long(KissDeframer::kMaxFrame + 1, 0x42);
    const Bytes start = {0xC0, 0x00};
    const Bytes last = {0xC0, 0x00, 0x43, 0xC0};
    Bytes wire;
    // The leading FEND of a piece also closes the frame before it. The overlong frame is dropped
    // whole, not cut short, and the FEND of the last piece brings the deframer back in step.
    for (const Bytes* piece : {&start, &longest, &start, &too_long, &last}) {
        wire.insert(wire.end(), piece->begin(), piece->end());
    }
    const auto frames = deframer.push(wire);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, longest);
    EXPECT_EQ(frames[1], (KissFrame{0x00, {0x43}}));
}

TEST(Ax25, AddressBytes) {
    // Six bytes hold the call, upper-cased, shifted left by one and padded with spaces (0x40);
    // longer calls are cut. The seventh is 0x60 plus the shifted SSID, 0x80 for the C bit and 0x01
    // for the last address: SSID 12 with the C bit gives 0x60 + 0x18 + 0x80 = 0xF8. SSID 20 keeps
    // its low four bits, 4, and a suffix that is no number counts as 0.
    const struct {
        const char* text;
        bool last;
        bool c_bit;
        std::array<std::uint8_t, 7> bytes;
    } cases[] = {
        {"n0call-12", false, true, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0xF8}},
        {"AB", true, false, {0x82, 0x84, 0x40, 0x40, 0x40, 0x40, 0x61}},
        {"LONGCALL-3", false, false, {0x98, 0x9E, 0x9C, 0x8E, 0x86, 0x82, 0x66}},
        {"X-20", false, false, {0xB0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x68}},
        {"X-256", false, false, {0xB0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}},
        {"X-", false, false, {0xB0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}},
        {"X-+7", false, false, {0xB0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x6E}},
        {"X-007", false, false, {0xB0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x6E}},
        {"X--1", false, false, {0xB0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}},
        {"X-1-2", false, false, {0xB0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}},
        {"X-15", true, true, {0xB0, 0x40, 0x40, 0x40, 0x40, 0x40, 0xFF}},
        {"", false, false, {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}},
        {"a/b\xe9", false, false, {0x82, 0x5E, 0x84, 0xD2, 0x40, 0x40, 0x60}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client::ax25_address(c.text, c.last, c.c_bit), c.bytes) << c.text;
    }
}

TEST(Ax25, UiFrameLayout) {
    // Two addresses of 7 bytes, the control byte and the PID make 16 bytes before any info.
    EXPECT_EQ(client::ax25_ui_frame("N0CALL", "AB", {}).size(), 16u);
    const Bytes info = bytes_of("QM/1 K 0a1b2c3d c2l");
    const Bytes frame = client::ax25_ui_frame("N0CALL-1", "ab", info);
    // The destination goes first although it is the second argument, and it carries the C bit
    // (0xE0). The source ends the address field, so its SSID 1 gives 0x60 + 0x02 + 0x01 = 0x63.
    Bytes expected = {0x82, 0x84, 0x40, 0x40, 0x40, 0x40, 0xE0, 0x9C,
                      0x60, 0x86, 0x82, 0x98, 0x98, 0x63, 0x03, 0xF0};
    expected.insert(expected.end(), info.begin(), info.end());
    EXPECT_EQ(frame, expected);
}

// A KISS link connected to a loopback server that plays the modem's KISS port.
class KissLinkTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // The kernel completes the handshake for a listening socket, so connect can return before
        // accept is called and one thread is enough.
        auto opened = KissLink::connect(listener_.address(), 5.0, log_);
        ASSERT_TRUE(opened) << opened.error();
        link_.emplace(std::move(*opened));
        auto accepted = listener_.accept();
        ASSERT_TRUE(accepted);
        modem_ = std::move(*accepted);
    }

    std::vector<std::string> log_lines() const {
        return log_->lines_between(0, log_->position(), 1000);
    }

    // The next frame the link hands out, failing the test on a time-out or a closed channel.
    Bytes next_frame() {
        // The index of the result tells the outcome: 0 a frame, 1 a time-out, 2 a closed channel.
        auto taken = link_->frames().recv_until(util::deadline_in(5));
        if (taken.index() != 0) {
            ADD_FAILURE() << "no frame (" << (taken.index() == 1 ? "time-out" : "closed") << ")";
            return {};
        }
        return std::get<0>(std::move(taken));
    }

    void modem_sends(const Bytes& wire) {
        ASSERT_TRUE(util::write_all(modem_, std::as_bytes(std::span(wire))));
    }

    Bytes modem_reads(std::size_t n) {
        Bytes got(n);
        std::size_t have = 0;
        // A stream may deliver the bytes in pieces. An end or an error leaves the result shorter
        // than n, which the caller's comparison then shows.
        while (have < n) {
            auto r = util::read_some(modem_, std::as_writable_bytes(std::span(got)).subspan(have));
            if (!r || *r == 0) break;
            have += *r;
        }
        got.resize(have);
        return got;
    }

    // Members are destroyed in reverse order: the modem's end closes first, then the link, while
    // the log and the listener outlast both.
    testing::LoopbackListener listener_ = testing::LoopbackListener::open();
    EventLogPtr log_ = EventLog::make();
    std::optional<KissLink> link_;
    util::Fd modem_;
};

TEST_F(KissLinkTest, SendsFramesKissEncodedAndLogsThem) {
    // 16 bytes of header and 2 of info make the 18 that are logged. The wire carries 22: two
    // FENDs, the command byte and one escape come on top.
    const Bytes frame = client::ax25_ui_frame("N0CALL", "AB", Bytes{0xC0, 0x41});
    ASSERT_TRUE(link_->send_frame(frame));
    const Bytes wire = client::kiss_encode(0, frame);
    EXPECT_EQ(modem_reads(wire.size()), wire);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" # connected to the KISS port")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" k> frame of 18 bytes")) << lines[1];
}

TEST_F(KissLinkTest, HandsOutDataFramesOfAnyPortInOrder) {
    const Bytes noise = {0x41, 0x42};
    const Bytes first = client::kiss_encode(0, Bytes{0x01, 0xC0});
    // The low half of command 0x06 is not 0, so this is no data frame: it must be neither handed
    // out nor logged.
    const Bytes not_data = {0xC0, 0x06, 0x05, 0xC0};
    const Bytes second = client::kiss_encode(1, Bytes{0x02, 0xDB, 0x03});
    Bytes wire;
    for (const Bytes* piece : {&noise, &first, &not_data, &second}) {
        wire.insert(wire.end(), piece->begin(), piece->end());
    }
    // Cut inside an escape so the first frame spans two reads.
    const std::size_t cut = 6;
    // The first write ends with the FESC of the first frame, and the DC that completes the escape
    // opens the second.
    modem_sends(Bytes(wire.begin(), wire.begin() + cut));
    modem_sends(Bytes(wire.begin() + cut, wire.end()));
    EXPECT_EQ(next_frame(), (Bytes{0x01, 0xC0}));
    EXPECT_EQ(next_frame(), (Bytes{0x02, 0xDB, 0x03}));

    modem_.reset();  // the KISS port closes: the reader ends and the channel closes
    EXPECT_EQ(link_->frames().recv_until(util::deadline_in(5)).index(), 2u);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].ends_with(" k< frame of 2 bytes")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" k< frame of 3 bytes")) << lines[2];
}

TEST_F(KissLinkTest, ReleaseShutsTheSocketDown) {
    link_.reset();
    std::byte b{};
    const auto r = util::read_some(modem_, std::span(&b, 1));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0u);
}

TEST_F(KissLinkTest, SendFailsOnceThePortIsGone) {
    modem_.reset();
    // Waits until the reader has seen the end, so the writes below start on a connection known to
    // be closed.
    EXPECT_EQ(link_->frames().recv_until(util::deadline_in(5)).index(), 2u);
    // The first write may still be taken before the reset comes back; a later one must fail.
    Result<void> sent;
    for (int i = 0; i < 10 && sent; ++i)
        sent = link_->send_frame(Bytes{0x41});
    EXPECT_FALSE(sent);
}

TEST(KissLinkConnect, ReportsWhyItCannotConnect) {
    std::string refused_address;
    {
        // Leaving this scope closes the listener, which leaves an address where nobody listens.
        auto listener = testing::LoopbackListener::open();
        refused_address = listener.address();
    }
    const auto log = EventLog::make();
    const auto refused = KissLink::connect(refused_address, 5.0, log);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
    const auto malformed = KissLink::connect("no-port-here", 5.0, log);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), "invalid socket address");
    EXPECT_EQ(log->position(), 0u);
}

}  // namespace
}  // namespace quillmere
