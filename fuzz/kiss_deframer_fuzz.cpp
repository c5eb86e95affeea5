// Feeds arbitrary bytes to the KISS deframer in several cuttings (which must agree) and checks
// that every data frame it yields survives a round trip through kiss_encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "client_kiss.hpp"

namespace {

using quillmere::KissDeframer;
using quillmere::KissFrame;

// One deframer takes all the pieces, so a frame cut between two of them must be carried over
// inside it. The piece length must not be zero, or the loop would never advance.
std::vector<KissFrame> push_in_pieces(std::span<const std::uint8_t> bytes, std::size_t piece) {
    KissDeframer deframer;
    std::vector<KissFrame> frames;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        for (auto& f : deframer.push(bytes.subspan(at, std::min(piece, bytes.size() - at)))) {
            frames.push_back(std::move(f));
        }
    }
    return frames;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The extra one keeps the length above zero for empty input.
    const auto whole = push_in_pieces(bytes, bytes.size() + 1);
    for (const std::size_t piece : {1, 3, 64})
        check(push_in_pieces(bytes, piece) == whole);

    for (const auto& frame : whole) {
        check(frame.data.size() <= KissDeframer::kMaxFrame);
        // The high four bits carry the port: 0x30 gives port 3, which must come back as command
        // 0x30.
        const auto port = static_cast<std::uint8_t>(frame.command >> 4);
        KissDeframer again;
        const auto back = again.push(quillmere::client::kiss_encode(port, frame.data));
        check(back.size() == 1 && back[0].data == frame.data &&
              back[0].command == static_cast<std::uint8_t>(port << 4));
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The size picks the two flags: 6 sets both, 4 the first, 9 the second, 7 neither.
    const auto address = quillmere::client::ax25_address(text, size % 2 == 0, size % 3 == 0);
    // AX.25 keeps two reserved bits, 0x60, set in the seventh address byte, whatever the text or
    // flags.
    check((address[6] & 0x60) == 0x60);
    return 0;
}
