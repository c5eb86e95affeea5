#pragma once

// One session on the listener's side, from the caller's hello to its end: the answers to the
// caller's settings, headers, summary and goodbye, the listener's half of every test, and the
// wait for the caller to come back whenever the link drops. Runs on the listener run's thread.

#include <cstdint>
#include <string>

#include "listener_hello.hpp"
#include "proto.hpp"
#include "session.hpp"
#include "test_header.hpp"

namespace quillmere::listener {

// Runs the session that `hello` started until it ends.
SessionEnd run_session(ListenerContext& context, SessionState& session, const ProtoMessage& hello);

// The listener's half of Connect / disconnect: the caller's call, then a call back. Always Done.
TestOutcome run_connect_disconnect(ListenerContext& context, SessionState& session,
                                   std::uint32_t att);

// What tells a "T" header from a repeat of it: test argument, "att" ("1" when absent), "dir"
// and "sfx" as written, joined with "|".
std::string repeat_key(const ProtoMessage& header);

}  // namespace quillmere::listener
