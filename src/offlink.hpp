#pragma once

// Transmissions without a connected link: one AX.25 UI frame through the KISS port (test 15) or
// the modem's own CQ frame (test 16). Both roles use this module to set the modem up, send with
// the transmitter watched, listen, exchange the sender's report ("X") and judge the direction
// they listened to. Everything runs on the run's thread; every wait handles the station's events
// and ends early once the station holds a modem error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client_kiss.hpp"
#include "config.hpp"
#include "ledger.hpp"
#include "proto.hpp"
#include "station.hpp"
#include "util/clock.hpp"

namespace quillmere {

// Which off-link test: KISS is test 15, CQ frame test 16.
enum class OfflinkKind { Kiss, Cq };

// The sending station's report on its own transmission, as the "X" line carries it.
struct OfflinkReport {
    // Seconds the transmitter was keyed, when both PTT instants are known.
    std::optional<double> tx;
    // The modem's reply to "CQFRAME", "sent" when the KISS port took the frame, or why not.
    std::string reply;
    // The own callsign (CQ frame) or the KISS frame's length in decimal.
    std::string what;
    // The modem took the request.
    bool acc = false;
    // The transmitter was keyed for it.
    bool keyed = false;
    // The transmitter stayed keyed.
    bool stuck = false;

    // `message` with the report's keys added ("tx" with one decimal, only when present).
    ProtoMessage to_message(ProtoMessage message) const;
    // The report an "X" message carries; absent or unreadable keys give the new report's values.
    static OfflinkReport from_message(const ProtoMessage& message);

    bool operator==(const OfflinkReport&) const = default;
};

// What a station listens with.
struct ListenSetup {
    struct Kiss {
        KissLink link;
    };
    struct Cq {};
    // Why the station cannot listen.
    struct Failed {
        std::string text;
    };

    std::variant<Kiss, Cq, Failed> value;
    // The preparation sent the modem a chat or listen command that it did not refuse (one left
    // unanswered may still have been carried out): the side sets chat and listening back after
    // listening, whether the preparation succeeded or not.
    bool modem_changed = false;

    KissLink* kiss_link() {
        auto* kiss = std::get_if<Kiss>(&value);
        return kiss ? &kiss->link : nullptr;
    }
    bool is_cq() const { return std::holds_alternative<Cq>(value); }
};

// What a listening phase found.
struct ListenResult {
    // The S/N the modem reported with the frame.
    std::optional<double> sn;
    // Seconds from the start of listening to the frame.
    std::optional<double> t;
    // Other transmissions heard: calls of other CQ frames, "{n} B" for other KISS frames; at
    // most offlink::kMaxOthersListed of them, the rest only counted in `others_unlisted`.
    std::vector<std::string> others;
    std::size_t others_unlisted = 0;
    // Why this station could not listen.
    std::optional<std::string> error;
    // The other station's frame was heard: the trimmed CQFRAME line, or the KISS frame's length.
    std::optional<std::string> heard;
    // A remark on a frame heard with a difference.
    std::optional<std::string> note;

    bool operator==(const ListenResult&) const = default;
};

// How a heard CQ callsign compares with the expected one.
struct CqMatch {
    enum class Kind { Match, MatchWithNote, Mismatch };

    Kind kind = Kind::Mismatch;
    std::string note;

    bool operator==(const CqMatch&) const = default;
};

// How a received KISS frame compares with the expected one.
struct KissMatch {
    enum class Kind { Same, CrBitsCleared, OtherAddress, Other };

    Kind kind = Kind::Other;

    bool operator==(const KissMatch&) const = default;
};

// The windows and waits of the two test sides, in seconds, from the settings.
struct OfflinkTimes {
    // The caller's wait for the go-ahead and both sides' wait for the other's report.
    double answer = 0;
    // The caller's pause before it sends.
    double before_send = 0;
    double caller_listen = 0;
    double listener_listen = 0;
    // The listener's wait for the caller to link again.
    double relink = 0;

    bool operator==(const OfflinkTimes&) const = default;
};

namespace offlink {

// The windows for the modem kind, `busy_wait_secs`, `connect_secs` and `resume_wait_secs`.
OfflinkTimes times(const Config& config);

// Bounds on what other stations put into a record, which keep its "R" line within the line
// limit however much arrives: the other transmissions listed (the rest are counted), the bytes
// of one listed CQ call, and the bytes of the reply taken from the sending station's report.
inline constexpr std::size_t kMaxOthersListed = 16;
inline constexpr std::size_t kMaxOtherCallBytes = 16;
inline constexpr std::size_t kMaxReportReplyBytes = 512;

inline constexpr std::string_view kCrBitsNote =
    "the address's command/response bits were not carried (VARA FM clears them)";
inline constexpr std::string_view kOtherAddressNote = "the frame arrived with other address bytes";

// 15 for KISS, 16 for CQ frame.
std::uint8_t test_number(OfflinkKind kind);
// The noun of the verdict texts: "the KISS frame" or "CQFRAME".
std::string_view noun(OfflinkKind kind);

// CQ frame: "CHAT ON" (VARA FM only) and "LISTEN CQ", the second only when the first was taken;
// KISS: opens the KISS port (5 s).
ListenSetup prepare_modem(StationState& station, const Config& config, OfflinkKind kind);
// Waits for the transmitter (30 s) and then a busy channel (`busy_wait_secs`); true when clear.
bool wait_channel_clear(StationState& station, const Config& config);
// Sends the own CQ frame and watches the transmitter.
OfflinkReport send_cq(StationState& station, const Config& config);
// Sends the KISS test frame to `destination` and watches the transmitter; without a link the
// report says there is no KISS port and nothing is waited for.
OfflinkReport send_kiss(StationState& station, KissLink* link, const Config& config,
                        std::string_view destination, std::string_view sid,
                        std::string_view direction);
// Marks the report keyed when the "PTT ON" count rises above `ptt_on_before` within 15 s, then
// waits for the release (30 s, else stuck and a station reset), takes the keyed time and lets a
// busy channel clear (5 s).
void watch_transmitter(StationState& station, std::uint32_t ptt_on_before, OfflinkReport& report);
// Listens on the command-port lines from `start` until a CQ frame of `expected` is heard, the
// deadline passes, the station breaks or a link comes up.
ListenResult listen_cq(StationState& station, std::string_view expected, util::Instant start,
                       util::Instant deadline);
// Listens on the KISS link for `expected` (frames that carry its information count too).
ListenResult listen_kiss(StationState& station, KissLink& link,
                         std::span<const std::uint8_t> expected, util::Instant start,
                         util::Instant deadline);
// True when "BUSY ON" and after it "BUSY OFF" came at or after `start`, before the deadline,
// a modem error or a link.
bool watch_busy(StationState& station, util::Instant start, util::Instant deadline);
// "CHAT ON"/"CHAT OFF", then "LISTEN ON"/"LISTEN OFF" (10 s each; replies not used).
void restore_modem(StationState& station, bool chat_on, bool listen_on);

// The UI frame from `source` to `destination` with the information "QM/1 K {sid} {direction}".
std::vector<std::uint8_t> kiss_test_frame(std::string_view source, std::string_view destination,
                                          std::string_view sid, std::string_view direction);
// The information part of an AX.25 UI frame (after address, control and protocol bytes); none
// when the frame does not have that shape.
std::optional<std::span<const std::uint8_t>> kiss_info(std::span<const std::uint8_t> frame);
// How `received` compares with `expected`.
KissMatch match_kiss_frame(std::span<const std::uint8_t> expected,
                           std::span<const std::uint8_t> received);

// A CQ line: first word exactly "CQFRAME", the second (upper-cased) the callsign, the rest the
// words after it joined by single spaces; none without a second word.
std::optional<std::pair<std::string, std::string>> parse_cqframe_line(std::string_view line);
CqMatch match_cq_call(std::string_view heard, std::string_view expected);
// Trimmed, upper-cased, one final "-0" removed.
std::string normalize_call(std::string_view text);
// The text before and after the first "-" (the SSID part empty without one).
std::pair<std::string, std::string> split_call(std::string_view text);

// Copies of the log entries at or after `since`, in order.
std::vector<std::pair<util::Instant, std::string>> lines_since(
    const std::vector<std::pair<util::Instant, std::string>>& lines, util::Instant since);
// Now plus `secs`.
util::Instant deadline(double secs);

// The record of the direction a station listened to, from its own listening and the other
// station's report (when it came).
Record judge(OfflinkKind kind, std::string_view direction, Role by, std::uint32_t attempt,
             const std::optional<OfflinkReport>& report, const ListenResult& listened);

}  // namespace offlink

}  // namespace quillmere
