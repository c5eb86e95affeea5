/*
 * Exercises the utility helpers: quoting of text, bounded durations, the channel between threads,
 * SHA-256 and TCP connections. The table tests print the failing input next to the mismatch. The
 * channel tests read the index of the returned variant: 0 is an item, 1 means nothing has come
 * yet, and 2 means that the queue is empty and no sender is left. The network test plays both ends
 * of a loopback connection in one thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "support/loopback.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/fd.hpp"
#include "util/quote.hpp"

namespace quillmere {
namespace {

TEST(Quote, EscapesAsMessagesShowThem) {
    // The bytes c2 85 are the UTF-8 form of U+0085, a control character, so they are escaped,
    // while the printable c3 a9 passes unchanged. The explicit length 4 keeps the NUL, at which a
    // plain C string would end.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"N0CALL", R"("N0CALL")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\r\n", R"("tab\there\r\n")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"\x1b[1m\x7f", R"("\u{1b}[1m\u{7f}")"},
        {"caf\xc3\xa9 \xc2\x85", "\"caf\xc3\xa9 \\u{85}\""},
        {"it's", R"("it's")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::quote(c.in), c.out) << c.in;
}

TEST(Quote, EscapesControlsOfAReportAndKeepsItsLayout) {
    // Unlike `quote`, this adds no quotation marks and leaves line feeds, tabs, quotes and
    // backslashes alone. A carriage return is still escaped.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"line 1\n\tline \"2\" \\ `k`\n", "line 1\n\tline \"2\" \\ `k`\n"},
        {"a\x1b[2Jb\r\x07\x7f", R"(a\u{1b}[2Jb\r\u{7}\u{7f})"},
        {std::string("nul\0", 4), R"(nul\0)"},
        {"caf\xc3\xa9 \xc2\x9b\n", "caf\xc3\xa9 \\u{9b}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::escape_controls(c.in), c.out) << c.in;
}

TEST(Clock, SecondsAreBoundedForEveryInput) {
    // Negative and NaN inputs become no wait at all; infinity and 1e300 both become the longest
    // wait allowed.
    EXPECT_EQ(util::seconds(-1.0), util::Duration::zero());
    EXPECT_EQ(util::seconds(std::nan("")), util::Duration::zero());
    EXPECT_EQ(util::seconds(std::numeric_limits<double>::infinity()),
              util::seconds(util::kMaxWaitSecs));
    EXPECT_EQ(util::seconds(1e300), util::seconds(util::kMaxWaitSecs));
    EXPECT_NEAR(util::secs_between(util::Instant{}, util::after(util::Instant{}, 1.5)), 1.5, 1e-9);
}

TEST(Channel, HandsOutQueuedItemsThenReportsClosed) {
    auto [tx, rx] = util::Channel<int>::make();
    {
        // Destroying a copy of the sender must not close the channel while `tx` lives, which is
        // why the emptied queue below reports 1 and not 2.
        auto second = tx;
        EXPECT_TRUE(second.send(1));
    }
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(std::get<0>(rx.try_recv()), 1);
    EXPECT_EQ(std::get<0>(rx.recv_until(util::deadline_in(1))), 2);
    EXPECT_EQ(rx.try_recv().index(), 1u);  // empty, senders alive
    { auto gone = std::move(tx); }
    // With the last sender gone the result must be 2, so that a closed channel can be told from a
    // time-out.
    EXPECT_EQ(rx.recv_until(util::deadline_in(5)).index(), 2u);
}

TEST(Channel, TimedWaitEndsAtDeadlineAndWakesOnSend) {
    auto [tx, rx] = util::Channel<int>::make();
    const auto start = util::now();
    EXPECT_EQ(rx.recv_until(util::deadline_in(0.05)).index(), 1u);
    // One millisecond below the 0.05 asked for, as a margin for rounding.
    EXPECT_GE(util::secs_between(start, util::now()), 0.049);

    // The thread owns the only sender. The item must arrive even if the thread has already
    // finished and its sender is gone.
    std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(std::get<0>(rx.recv_until(util::deadline_in(5))), 7);
    // A std::thread that is destroyed unjoined terminates the program.
    sender.join();
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = util::Channel<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(Digest, Sha256IsIncrementalAndHexIsLowerCase) {
    util::Sha256 hash;
    hash.update("ab");
    hash.update("c");
    const auto whole = util::sha256(std::string("abc"));
    // Feeding "ab" and then "c" must equal hashing "abc" at once: the split between updates does
    // not count.
    EXPECT_EQ(hash.digest(), whole);
    EXPECT_EQ(util::hex_lower(whole),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(util::hex_lower(util::sha256(std::string())).substr(0, 16), "e3b0c44298fc1c14");
}

TEST(Net, ResolvesHostAndPortForms) {
    // The brackets separate the colons of an IPv6 address from the one before the port. A missing
    // port is an error, not a default, and 65536 is one past the highest port.
    const struct {
        std::string text;
        bool ok;
        std::uint16_t port;
    } cases[] = {
        {"127.0.0.1:8300", true, 8300}, {"[::1]:9", true, 9},
        {"localhost:1", true, 1},       {"127.0.0.1", false, 0},

        {"127.0.0.1:x", false, 0},      {"127.0.0.1:65536", false, 0},
    };
    for (const auto& c : cases) {
        const auto addr = util::resolve_host_port(c.text);
        EXPECT_EQ(addr.has_value(), c.ok) << c.text;
        if (addr) {
            EXPECT_EQ(addr->port(), c.port) << c.text;
        }
    }
    EXPECT_EQ(util::resolve_host_port("127.0.0.1:x").error(), "invalid port value");
    // The system resolver would stop at the NUL and look up a host other than the one given.
    const auto with_nul = util::resolve_host_port(std::string("127.0.0.1\0.example:8300", 23));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), "data provided contains a nul byte");
}

TEST(Net, ConnectsWritesReadsAndReportsRefusal) {
    auto listener = testing::LoopbackListener::open();
    const auto addr = util::resolve_host_port(listener.address());
    ASSERT_TRUE(addr);
    // The connection completes before `accept` is called, because the kernel finishes the
    // handshake for a listening socket. This lets one thread serve both ends.
    auto client = util::connect_tcp(*addr, 2.0);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(util::set_nodelay(*client));
    ASSERT_TRUE(util::set_send_timeout(*client, 30));
    auto server = listener.accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE(util::write_all(*client, "hello"));
    std::byte buffer[16];
    const auto n = util::read_some(*server, buffer);
    ASSERT_TRUE(n);
    // The buffer has no terminating NUL, so the count must bound the string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *n), "hello");

    // The port is noted before the listener is moved away and destroyed. Nobody listens on it
    // afterwards, so connecting must be refused.
    const auto closed_port = listener.port();
    { auto gone = std::move(listener); }
    const auto refused = util::connect_tcp(addr->with_port(closed_port), 2.0);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quillmere
