/*
 * Wraps data in KISS frames, takes such frames back out of a byte stream, and tests and edits the
 * AX.25 headers inside them. The deframer keeps its state between calls, so a frame or an escape
 * pair may be split across reads.
 */
#include "kiss.hpp"

namespace quillmere::sim {

namespace {

constexpr char kFend = static_cast<char>(0xC0);
constexpr char kFesc = static_cast<char>(0xDB);
constexpr char kTfend = static_cast<char>(0xDC);
constexpr char kTfesc = static_cast<char>(0xDD);

// Length of the address field, or 0 when no address ends within the frame.
std::size_t address_length(const std::string& frame) {
    // Addresses are 7 bytes long and the low bit of the last byte marks the final one, so two
    // addresses give 14.
    for (std::size_t end = 7; end <= frame.size(); end += 7) {
        if ((static_cast<unsigned char>(frame[end - 1]) & 0x01) != 0) return end;
    }
    return 0;
}

}  // namespace

std::string kiss_encode(const std::string& data) {
    std::string out;
    out.reserve(data.size() + 8);
    out.push_back(kFend);
    // Command byte 0: a data frame for port 0.
    out.push_back('\0');
    for (const char c : data) {
        if (c == kFend) {
            out.push_back(kFesc);
            out.push_back(kTfend);
        } else if (c == kFesc) {
            out.push_back(kFesc);
            out.push_back(kTfesc);
        } else {
            out.push_back(c);
        }
    }
    out.push_back(kFend);
    return out;
}

std::vector<KissDeframer::Frame> KissDeframer::push(const char* bytes, std::size_t count) {
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < count; ++i) {
        const char b = bytes[i];
        if (b == kFend) {
            // One FEND both ends a frame and opens the next; the empty frame between two adjacent
            // FENDs is skipped.
            if (in_frame_ && !frame_.empty() && !overflow_) {
                frames.push_back(Frame{static_cast<std::uint8_t>(frame_[0]), frame_.substr(1)});
            }
            frame_.clear();
            escaped_ = false;
            in_frame_ = true;
            overflow_ = false;
            continue;
        }
        if (!in_frame_) continue;
        char value = b;
        if (escaped_) {
            escaped_ = false;
            if (b == kTfend) value = kFend;
            if (b == kTfesc) value = kFesc;
        } else if (b == kFesc) {
            escaped_ = true;
            continue;
        }
        // Tested before the append, so the buffer holds at most 4097 bytes: the command byte and
        // 4096 of data.
        if (frame_.size() > kMaxFrame) {
            overflow_ = true;
            continue;
        }
        frame_.push_back(value);
    }
    return frames;
}

bool is_ax25_ui(const std::string& frame) {
    const std::size_t addr = address_length(frame);
    if (addr < 14 || frame.size() < addr + 2) return false;
    return (static_cast<unsigned char>(frame[addr]) & ~0x10u) == 0x03;
}

std::string clear_cr_bits(std::string frame) {
    // Offsets 6 and 13 are the last bytes of the destination and source addresses.
    for (const std::size_t pos : {std::size_t{6}, std::size_t{13}}) {
        if (pos < frame.size()) frame[pos] = static_cast<char>(frame[pos] & 0x7F);
    }
    return frame;
}

}  // namespace quillmere::sim
