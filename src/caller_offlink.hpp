#pragma once

// The caller's side of the off-link tests (15 KISS, 16 CQ frame): go-ahead, link dropped, send
// first, listen, link again, reports exchanged, the "l2c" record stored.

#include <cstdint>

#include "offlink.hpp"
#include "session.hpp"
#include "test_header.hpp"

namespace quillmere::caller {

// Runs the caller's half of test 15 or 16 with attempt `attempt`. LinkLost, Ended or Broken
// when the listener gave no go-ahead (nothing sent off-link, no record); Done otherwise.
TestOutcome run_offlink_test(SessionState& state, OfflinkKind kind, std::uint32_t attempt);

}  // namespace quillmere::caller
