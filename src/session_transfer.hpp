#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "session.hpp"
#include "util/clock.hpp"

namespace quillmere {

// What this side sends in a transfer.
struct SendSpec {
    std::string dir;         // direction text of the blocks and the "E" line
    std::uint64_t seed = 0;  // payload seed
    std::uint64_t size = 0;  // bytes to send; session::kTimedRunSize for a timed run
    // Time limit of the sending in seconds from the start of the transfer. NaN and negative
    // limits count as 0 and limits beyond util::kMaxWaitSecs as that (util::seconds).
    double limit = 0.0;
    std::uint8_t kind = 0;  // payload kind: 0 random bytes, 1 sentences, 2 log lines
    std::uint8_t test = 0;

    bool operator==(const SendSpec&) const = default;
};

// What this side expects to receive.
struct ReceiveSpec {
    std::string dir;
    std::uint64_t seed = 0;
    std::uint64_t size =
        0;  // bytes the other side is to send; session::kTimedRunSize for a timed run
    std::uint32_t att = 1;  // attempt number given to the receiving record
    // The received direction starts only once the other station has confirmed this side's own
    // sending; then "tl" counts from that moment (or the first piece, whichever is first).
    bool follows = false;
    std::uint8_t kind = 0;
    std::uint8_t test = 0;

    bool operator==(const ReceiveSpec&) const = default;
};

// The other station's record whose arrival confirms this side's sending.
struct ConfirmSpec {
    RecordKey key;
    std::uint32_t att = 1;

    bool operator==(const ConfirmSpec&) const = default;
};

// What one transfer came to.
struct TransferResult {
    WaitOutcome end;               // Done when everything awaited happened
    std::optional<Record> record;  // the receiving record, whenever a ReceiveSpec was given
    std::uint64_t sent = 0;        // payload bytes written to the data port
    double secs = 0.0;             // from the start of the transfer to its end
    bool cut_short = false;        // the sending stopped at its time limit before `size`
    bool stored = false;           // `record` was already stored by the transfer

    bool operator==(const TransferResult&) const = default;
};

// The receiving side's timing marks (monotonic instants).
struct TransferTiming {
    util::Instant start{};                 // "tl" counts from here
    std::optional<util::Instant> first{};  // arrival of the first block piece
    std::uint64_t first_len = 0;           // its length in bytes
    std::optional<util::Instant> last{};   // latest block piece, then the matching "E" line
    double gap = 0.0;                      // longest interval between two consecutive pieces, s

    bool operator==(const TransferTiming&) const = default;
};

namespace session {

// The size that marks a timed run: the sender goes on until its time limit.
inline constexpr std::uint64_t kTimedRunSize = 0x40000000;

// The best of `reports` with the given `tx` flag: highest level, then highest bit rate, then the
// later report.
std::optional<BitrateReport> best_bitrate(const std::vector<BitrateReport>& reports, bool tx);

// The modem queue the sender keeps filled, in bytes: ten seconds of the best transmit bit rate
// reported, else a default for the mode and the session's bandwidth; bounded to 2048..32768.
std::uint64_t buffer_target(const std::vector<BitrateReport>& reports, Mode mode,
                            std::uint32_t bandwidth);

// What the receiving record of a transfer is made from.
struct ReceiveFacts {
    ReceiveSpec request;
    WaitOutcome end;
    bool saw_end = false;                   // the matching "E" line arrived
    std::uint64_t sender_count = 0;         // its "sent" count
    std::uint64_t bytes = 0;                // the verifier's total
    std::optional<std::uint64_t> mismatch;  // offset of the first differing byte
    std::string digest;                     // first 8 bytes of SHA-256 of the received bytes, hex
    TransferTiming timing;
    std::optional<BitrateReport> rx_best;  // best received-frame BITRATE report
    std::optional<double> median_sn;
};

// The receiving record: "n", "s", the timing fields, "lvl", "sn" and the status rules.
Record receiving_record(Role role, const ReceiveFacts& facts);

}  // namespace session

}  // namespace quillmere
