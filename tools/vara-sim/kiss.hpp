#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::sim {

// KISS framing as a VARA FM modem's KISS port speaks it: FEND, command byte, escaped data, FEND.
std::string kiss_encode(const std::string& data);

// Collects KISS frames from a byte stream. Frames are bounded: a frame that grows past
// `kMaxFrame` bytes is dropped whole, so a peer that never sends FEND cannot grow memory.
class KissDeframer {
 public:
    static constexpr std::size_t kMaxFrame = 4096;
    struct Frame {
        std::uint8_t command = 0;
        std::string data;
    };
    // The frames these bytes complete, in order.
    std::vector<Frame> push(const char* bytes, std::size_t count);

 private:
    std::string frame_;
    bool escaped_ = false;
    bool in_frame_ = false;
    bool overflow_ = false;
};

// True when `frame` is an AX.25 UI frame: an address field of at least two 7-byte addresses
// ending with the last-address bit, then control 0x03 (poll/final bit ignored) and a protocol id.
bool is_ax25_ui(const std::string& frame);

// The frame with the command/response bit (bit 7 of each address's last byte) cleared in the
// destination and source addresses, as the modem rebuilds the header on the air.
std::string clear_cr_bits(std::string frame);

}  // namespace quillmere::sim
