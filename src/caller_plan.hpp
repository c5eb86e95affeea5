#pragma once

// The caller's plan of each test: whether it can run with these two stations, its sizes, limits,
// direction and payload, and the order in which the caller's half calls the procedures. Runs on
// the caller's run thread with the run's session state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "session.hpp"
#include "test_header.hpp"

namespace quillmere::caller {

// Transfer sizes (bytes) and limits (seconds) from the settings, with the defaults for the modem
// kind. `bandwidth` stands in for the first configured bandwidth (test 12 sizes each round by
// its own bandwidth); absent: the first configured one.
std::uint64_t small_size(const Config& config, std::optional<std::uint32_t> bandwidth = {});
double small_limit(const Config& config);
std::uint64_t large_size(const Config& config);
double large_limit(const Config& config);

// The header seed of a round of a test: the session seed mixed with the test number and the
// round's suffix, the way both stations derive payload seeds.
std::uint64_t round_seed(std::uint64_t seed, std::uint8_t test, std::string_view sfx);

// Nothing when the test can run with this pair of stations and modems, else why it is skipped.
std::optional<std::string> check_applicable(const SessionState& session, std::uint8_t test);

// The caller's half of one attempt of a test, run after the link has the test's settings. Test
// 1 and numbers outside 2 to 16 are Done at once.
TestOutcome run_test(SessionState& session, std::uint8_t test, std::uint32_t att);

// Announces the header and runs the transfer procedure with it.
TestOutcome run_transfer_test(SessionState& session, const TestHeader& header);

// Announces a test: re-sends the records the listener has not acknowledged, then the "T" line.
void announce(SessionState& session, ProtoMessage header);

}  // namespace quillmere::caller
