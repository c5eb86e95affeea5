#pragma once

// Readers shared by both ends of the session hello ("H" and "HA"): the other station's
// description from the fields it sent, and the settings words the lines carry.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto.hpp"
#include "session_file.hpp"

namespace quillmere::hello {

// The pieces of a ","-separated list, empty pieces skipped.
std::vector<std::string> split_list(std::string_view text);
// The pieces of a ","-separated list that read as decimal 0 to 255 (one leading "+" allowed, no
// spaces), in order; the others are skipped.
std::vector<std::uint8_t> test_numbers(std::string_view text);
// Takes "ver", "caps", "v" and "tests" of a hello into `peer` (the call is each side's own
// business, since it may reach modem commands and file names).
void read_peer(StationInfo& peer, const ProtoMessage& hello);

// "OFF", "TEXT", "FILES" (anything else reads as "OFF").
std::string_view compression_word(std::uint8_t compression);

}  // namespace quillmere::hello
