#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client.hpp"
#include "client_log.hpp"
#include "proto.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quillmere {

// One BITRATE notice: the speed level, the bit rate, and whether it describes this station's own
// transmission (TX) rather than what it receives.
struct BitrateReport {
    std::uint32_t level = 0;
    std::uint32_t bps = 0;
    bool tx = false;
    bool operator==(const BitrateReport&) const = default;
};

// The answer to one modem command.
struct Reply {
    enum class Kind { Ok, Wrong, Text, NoReply };
    Kind kind = Kind::NoReply;
    std::string text;  // the reply line, for Text only

    static Reply ok() { return {Kind::Ok, {}}; }
    static Reply wrong() { return {Kind::Wrong, {}}; }
    static Reply line(std::string text) { return {Kind::Text, std::move(text)}; }
    static Reply none() { return {Kind::NoReply, {}}; }

    bool is_ok() const { return kind == Kind::Ok; }
    // "OK", "WRONG", the line, or "no reply".
    std::string to_text() const;
    bool operator==(const Reply&) const = default;
};

// How a wait for the next protocol item ended.
struct NextItem {
    // An item from the data port with the arrival instant of the bytes that carried it.
    struct Item {
        ProtoItem item;
        util::Instant at;
        bool operator==(const Item&) const = default;
    };
    struct LinkDown {
        bool operator==(const LinkDown&) const = default;
    };
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    // Never made by the station; the session's receive loop uses it for lines it dealt with.
    struct Handled {
        bool operator==(const Handled&) const = default;
    };
    // The station can go no further; the text says why.
    struct Closed {
        std::string text;
        bool operator==(const Closed&) const = default;
    };
    using Value = std::variant<Item, LinkDown, Timeout, Handled, Closed>;

    Value value;
    bool operator==(const NextItem&) const = default;
};

// Durations of a modem reset, in seconds; the defaults are the ones every run uses.
struct ResetTimes {
    double settle = 0.2;       // quiet time before the commands
    double reply = 10.0;       // for each command's reply
    double link_down = 20.0;   // for the link to drop after ABORT
    double disconnect = 70.0;  // for the link to drop after a DISCONNECT that follows
    double ptt_off = 15.0;     // for the transmitter to go off
    double after = 0.5;        // quiet time at the end
    bool operator==(const ResetTimes&) const = default;
};

// The run's view of its own VARA modem: the connection, every status the modem reported, the
// protocol items received on the data port, and the waits the tests are built from.
//
// Used only from the run's thread; takes no lock. The reader threads reach it only through the
// client's event channel, and events are applied only inside `pump` (and so inside every wait),
// so the fields below change only while the run's thread pumps. Once `error` is set the station
// is broken for good: commands get no reply at once, data writes fail, waits end at their first
// check, and `next_item` hands out what is queued and then Closed. Releasing the state closes
// both modem connections.
class StationState {
 public:
    // Once `lines` holds more than kLinesMax entries, its oldest kLinesTrim go in one step.
    static constexpr std::size_t kLinesMax = 20000;
    static constexpr std::size_t kLinesTrim = 10000;
    static constexpr double kLateDataSecs = 0.6;  // data may trail a DISCONNECTED this long

    // Connects to the modem at "host:port" (see ModemClient::connect). On failure: "cannot reach
    // the modem's command and data ports at {quoted address}: {error}".
    static Result<StationState> connect(std::string_view address, double timeout_secs,
                                        EventLogPtr log);

    StationState(StationState&&) noexcept = default;
    StationState& operator=(StationState&&) noexcept = default;

    // Sends a command and waits up to `secs` for its reply: the oldest reply queued that was read
    // after the command was written. A reply read earlier belongs to an earlier command that gave
    // up on it, and is dropped. A command that times out leaves nothing behind for later commands:
    // the modem may have lost its reply, and a count of replies owed would then make every later
    // command throw its own answer away.
    Reply command(std::string_view cmd, double secs);
    // "CONNECT {own} {other}" (10 s); an Ok reply sets `connecting`.
    Reply connect_call(std::string_view own, std::string_view other);
    // Waits up to 30 s for the modem to drain, then "DISCONNECT" (10 s) whatever the wait gave.
    Reply disconnect();
    // Brings the modem to an idle state: ABORT, CLEANTXBUFFER, waits for the link and the
    // transmitter to go down (DISCONNECT if the link stays up), then empties the stream reader
    // and the inbox. True when the link is down at the end.
    bool reset(const ResetTimes& times = {});

    // Writes raw bytes to the data port and counts them in flight; false (and `error` set) when
    // the port refuses them, or at once when the station is broken.
    bool write_data(std::span<const std::byte> bytes);
    bool write_data(std::string_view bytes);
    // Renders the message as its protocol line, logs it with "d>", and writes it.
    bool send_message(const ProtoMessage& message);

    // Waits for reader events up to `deadline` and applies every one queued; true when at least
    // one was applied (a lost channel counts, as a command port closing).
    bool pump(util::Instant deadline);
    // Applies one reader event that arrived at `at`.
    void handle_event(util::Instant at, ModemEvent::Kind kind);
    // Applies one command-port line as a status notice (every line goes through it).
    void parse_notice(std::string_view text, util::Instant at);

    // The next protocol item: queued items first, then Closed when broken, else waits up to
    // `deadline` while linked. Without a link it gives LinkDown, except within kLateDataSecs of a
    // DISCONNECTED notice, when it still waits (up to the deadline) for data that trails it.
    NextItem next_item(util::Instant deadline);

    // Pumps for `secs`; ends early once broken.
    void sleep(double secs);
    // Each wait is true as soon as its condition holds; at the deadline, or once broken, it
    // gives whether the condition holds then.
    bool wait_link_down(util::Instant deadline);
    bool wait_ptt_off(util::Instant deadline);
    bool wait_link_up(util::Instant deadline);
    // The modem reported an empty buffer (a report of 0) and nothing was written since.
    bool wait_buffer_empty(util::Instant deadline);
    // True when the modem's buffer plus the bytes in flight reaches 0, or the link is (or goes)
    // down, within `secs`.
    bool wait_drained(double secs);

    // The median of `sn` (the upper middle value for an even count), none when empty.
    std::optional<double> median_sn() const;

    // The run's event log.
    EventLog& log() const { return *client_.log(); }
    const EventLogPtr& log_ptr() const { return client_.log(); }

    // Modem status, from its notices.
    bool linked = false;
    bool connecting = false;
    bool ptt = false;
    bool busy = false;
    bool no_soundcard = false;
    std::optional<std::uint64_t> buffer;        // bytes last reported in the transmit buffer
    std::uint64_t buffer_max = 0;               // largest report (cleared per test by the session)
    std::uint64_t in_flight = 0;                // bytes written since the last BUFFER report
    std::vector<double> sn;                     // every S/N reported (cleared per test)
    std::vector<BitrateReport> bitrates;        // every BITRATE reported (cleared per test)
    std::optional<std::string> connected_line;  // the whole last CONNECTED line
    std::optional<std::string> version;
    std::uint32_t connected_count = 0;
    std::uint32_t disconnected_count = 0;
    std::uint32_t pending_count = 0;
    std::uint32_t ptt_on_count = 0;
    std::uint32_t ptt_off_count = 0;
    std::uint32_t wrong_count = 0;
    util::Instant last_line_at;  // the last command-port line (the creation time at first)
    std::optional<util::Instant> ptt_on_at;
    std::optional<util::Instant> ptt_off_at;
    std::optional<util::Instant> connected_at;
    std::optional<util::Instant> disconnected_at;
    std::optional<util::Instant> buffer_at;
    std::optional<util::Instant> heard_at;  // last sign of the other station: SN, PENDING, RX rate

    // Stream and queues.
    LineReader reader;
    std::deque<std::pair<ProtoItem, util::Instant>> inbox;
    // Reply-shaped command-port lines not yet taken, with the instants they were read.
    std::deque<std::pair<std::string, util::Instant>> replies;
    std::vector<std::pair<util::Instant, std::string>> lines;  // every command-port line
    std::optional<std::string> error;                          // set once; never cleared
    std::uint64_t outstanding = 0;  // commands sent whose reply has not come off the port

 private:
    explicit StationState(ModemClient client);

    void handle_line(std::string text, util::Instant at);
    void handle_data(std::span<const std::byte> bytes, util::Instant at);
    void clear_stream();
    // Takes the answer to the command written at `sent_at` off `replies`, dropping replies read
    // before it; none while no answer is there.
    std::optional<Reply> take_reply(util::Instant sent_at);
    // Pumps until `done()` holds, `deadline` passes, or the station breaks; gives `done()`.
    template <class Done>
    bool wait_until(util::Instant deadline, Done done);

    ModemClient client_;
};

// Text parsers of the modem's notices.
namespace station {

// A BITRATE notice: at least five words, the first "BITRATE", the level in the second (without
// its parentheses) and the bit rate in the third; TX when the fifth word is exactly "TX".
std::optional<BitrateReport> parse_bitrate(std::string_view text);

// True when a command-port line has the shape of a command reply.
bool is_reply(std::string_view line);

}  // namespace station

}  // namespace quillmere
