#pragma once

// The procedures that move seeded payload between the stations, shared by both roles: the
// transfer tests and the two halves of the Abort test, with the direction rules and the small
// operations the other procedures share. Each takes the run's session state and the test's
// header, stores its own records and returns how the test ended. Run's thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger.hpp"
#include "session.hpp"
#include "session_transfer.hpp"
#include "test_header.hpp"
#include "util/clock.hpp"

namespace quillmere::procs {

// The direction a station sends: "c2l" for the caller, "l2c" for the listener.
std::string_view own_direction(Role role);
// The direction a station receives.
std::string_view other_direction(Role role);
// The direction followed by the header's suffix, as records, blocks and "E" lines carry it.
std::string direction_text(const TestHeader& header, std::string_view direction);
// The directions a header asks for: "c2l" or "l2c" alone, otherwise "c2l" then "l2c".
std::vector<std::string> direction_list(const TestHeader& header);
// The payload seed of a direction text, the same on both stations: the header's seed with its
// test number folded in and the text mixed in.
std::uint64_t direction_seed(const TestHeader& header, std::string_view direction_text);

// The engine's requests for the direction text `text` of the header: its seed, size, kind and
// test; the sending limit is the header's bounded `lim`; the receiving side follows its own
// sending exactly when `dir` is "b".
SendSpec send_spec(const TestHeader& header, const std::string& text);
ReceiveSpec receive_spec(const TestHeader& header, const std::string& text);
// Empties the station's S/N readings, BITRATE reports and largest BUFFER value, so that the
// records made next describe what follows only.
void clear_readings(StationState& station);

// Every number of seconds that reaches a wait or a pause from outside (the other station's "T"
// line, the settings) is first bounded by util::bounded_secs: NaN and negative give 0, more than
// util::kMaxWaitSecs gives that. The instant `secs` seconds from now, bounded that way.
util::Instant deadline(double secs);
// The deadline of one transfer-engine run of a test with the time limit `lim`: now plus twice
// the bounded limit plus 60 s.
util::Instant transfer_deadline(double lim);

// How a test ends for the end state of a transfer or a wait: Done and Unexpected give Done,
// Interrupted LinkLost, Hung Broken "no progress", Sync Broken "the stream lost sync: {}", Gone
// Ended with its text.
TestOutcome transfer_outcome(const WaitOutcome& end);
TestOutcome transfer_outcome(const TransferResult& result);

// One transfer test's half: with "both", or "b" on the caller, one engine run that sends the own
// direction and receives the other; otherwise one run per listed direction, the readings of the
// first cleared before the second. A lost link stores "interrupted" records for the listed
// directions that have none of this attempt.
TestOutcome run_transfer(SessionState& state, const TestHeader& header);

// The Abort test's sending half: keeps the modem's queue short but filled with random payload,
// sends ABORT once a data frame is on the air, and judges how the modem let go of the
// transmitter and the link. Stores its record, resets the station and returns Done, except when
// the data port refuses a write (Ended, nothing stored, no reset).
TestOutcome abort_send(SessionState& state, const TestHeader& header);
// The Abort test's receiving half: discards what arrives until the link ends (180 s at most)
// and judges how long after the other station was last heard it ended. Stores its record,
// resets the station and returns Done, except when the station closes (Ended).
TestOutcome abort_receive(SessionState& state, const TestHeader& header);

}  // namespace quillmere::procs
