// Checks the comparison of a received KISS frame with the expected test frame on arbitrary
// bytes: the information part always lies inside the frame, a frame equals itself, and a frame
// that matches with a note carries the expected information.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "offlink.hpp"

namespace {

using quillmere::KissMatch;
namespace offlink = quillmere::offlink;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "offlink_kiss_fuzz: %s\n", what);
    std::abort();
}

void check_frame(std::span<const std::uint8_t> frame) {
    if (const auto info = offlink::kiss_info(frame)) {
        check(info->data() >= frame.data() + 16 &&
                  info->data() + info->size() == frame.data() + frame.size(),
              "the information part is not the frame's tail after its header");
    }
    check(offlink::match_kiss_frame(frame, frame).kind == KissMatch::Kind::Same,
          "a frame does not equal itself");
    static const std::vector<std::uint8_t> expected =
        offlink::kiss_test_frame("A1AAA", "B2BBB", "5e551011", "c2l");
    const KissMatch match = offlink::match_kiss_frame(expected, frame);
    if (match.kind == KissMatch::Kind::CrBitsCleared ||
        match.kind == KissMatch::Kind::OtherAddress) {
        const auto info = offlink::kiss_info(frame);
        const auto want = offlink::kiss_info(expected);
        check(info && want && std::ranges::equal(*info, *want),
              "a noted match without the expected information");
    }
    if (match.kind == KissMatch::Kind::CrBitsCleared) {
        check(frame.size() == expected.size(), "cleared bits in a frame of another length");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_frame(std::span<const std::uint8_t>(data, size));
    return 0;
}
