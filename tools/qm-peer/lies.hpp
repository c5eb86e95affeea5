#pragma once

// The lines the peer lies with. Every text a lie puts in a field or argument holds the marker
// "ZQX", so a test can prove that none of it reached a modem command.

#include <string>
#include <string_view>
#include <vector>

#include "ledger.hpp"
#include "proto.hpp"

namespace quillmere::peer {

inline constexpr std::string_view kMarker = "ZQX";

// A callsign with a space, carriage return, line feed and a control character.
std::string bad_call();
// Session ids a listener must refuse: path pieces, separators, spaces, an empty one.
std::vector<std::string> bad_sids();

// The caller's hello "H" and the listener's answer "HA", each with the lies that apply to it
// ("bad-call", "bad-tests", "bad-fields").
ProtoMessage hello(std::string_view call, std::string_view to,
                   const std::vector<std::string>& lies);
ProtoMessage hello_answer(const ProtoMessage& hello, std::string_view call,
                          const std::vector<std::string>& lies);

// Raw bytes of lines that a reader must survive without losing the stream: unknown verbs,
// comments, known verbs with broken arguments, blocks nobody expects, lines of another session.
std::string junk_lines();
// Records of tests that never ran, with absurd attempts and texts, and one echo of the other
// station's own role (made by `other`).
std::vector<Record> untrue_records(Role own, Role other);
// The "flood" lie's n-th record, and its n-th acknowledgement of a record `other` never made.
Record flood_record(Role own, std::uint32_t n);
ProtoMessage flood_ack(Role other, std::uint32_t n);

// Bytes that make a reader lose sync, by lie name ("long-line", "not-utf8", "no-tag",
// "bad-block").
std::string breaking_bytes(std::string_view lie);
const std::vector<std::string_view>& breaking_lies();

// "T" lines with huge or unreadable limits, sizes, counts and test numbers.
std::vector<ProtoMessage> hostile_headers();

}  // namespace quillmere::peer
