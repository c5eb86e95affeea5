#pragma once

// The listener's side of the off-link tests (15 KISS, 16 CQ frame): go-ahead, listen first,
// send, wait for the caller's link and hello, reports exchanged, the "c2l" record stored.

#include <cstdint>

#include "listener_hello.hpp"
#include "offlink.hpp"
#include "proto.hpp"
#include "session.hpp"
#include "test_header.hpp"

namespace quillmere::listener {

// Runs the listener's half of test 15 or 16 for a "T" header with attempt `attempt`; always
// Done (no record when the caller did not end the link or came back before this station sent).
TestOutcome run_offlink_test(ListenerContext& context, SessionState& state, OfflinkKind kind,
                             std::uint32_t attempt);

// The caller's report carried by an "X" message.
OfflinkReport take_offlink_report(ProtoMessage message);

}  // namespace quillmere::listener
