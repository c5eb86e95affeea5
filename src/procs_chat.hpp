#pragma once

// The halves of the Chat mode test (short lines "P" answered by "Q", round trips measured) and
// of the Buffer reporting test (payload, its receipt "K", then how the modem reports and clears
// its transmit buffer). Both roles run both halves; each stores its own records and returns how
// the test ended. Run's thread only.

#include <cstdint>
#include <optional>

#include "config.hpp"
#include "ledger.hpp"
#include "session.hpp"
#include "test_header.hpp"
#include "util/clock.hpp"

namespace quillmere::procs {

// The most chat lines a half sends, whatever the settings or the other station's "T" line ask
// (the settings allow no more), and the longest pause between two lines. With them no chat
// deadline or pause can keep a station waiting for more than a few hours.
inline constexpr std::uint32_t kMaxChatLines = 20;
inline constexpr double kMaxChatGapSecs = 600.0;

// The line count and gap as the chat halves use them: at most kMaxChatLines; the gap bounded
// by util::bounded_secs (NaN and negative give 0) and then to kMaxChatGapSecs.
std::uint32_t chat_lines(std::uint32_t lines);
double chat_gap(double gap);
// How long a chat line waits for its answer: 60 s with VARA FM, 120 s with VARA HF.
double chat_line_wait(Mode mode);
// The receiving half's deadline: now + lines x (line wait + gap) + 60 s, with the bounded line
// count and gap (and the line wait bounded by util::bounded_secs).
util::Instant chat_deadline(std::uint32_t lines, double gap, double line_wait);

// Sends `lines` chat lines one at a time, each waiting up to `line_wait` s for its answer and
// the next following after a pause of `gap` s; stores the record of the own direction.
TestOutcome chat_send(SessionState& state, std::uint8_t test, std::uint32_t att,
                      std::uint32_t lines, double gap, double line_wait);
// Answers the other station's chat lines until the record `until` (with at least this attempt)
// is in the ledger, or, without a key, until the go-ahead "G"; a "T" line also ends it and is
// left in `pending`. Stores the record of the received direction.
TestOutcome chat_receive(SessionState& state, std::uint8_t test, std::uint32_t att,
                         const std::optional<RecordKey>& until, util::Instant deadline);

// The longest padding the buffer test writes in its one data write, whatever the header's size:
// enough to keep data queued, and far below what a modem's data port takes at once.
inline constexpr std::uint64_t kMaxPaddingBytes = 65536;

// Sends the header's payload, waits for the receipt "K", then checks how the modem reports an
// empty buffer and answers CLEANTXBUFFER with nothing and with data queued; stores the record.
TestOutcome buffer_send(SessionState& state, const TestHeader& header);
// Receives the header's payload and sends the receipt "K"; stores no record.
TestOutcome buffer_receive(SessionState& state, const TestHeader& header);

}  // namespace quillmere::procs
