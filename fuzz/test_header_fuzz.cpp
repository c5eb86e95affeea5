// Reads arbitrary bytes as a "T" line: the reader never fails on a line it accepts, and a header
// it yields, written again, reads back as the same header apart from the limit's rounding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "proto.hpp"
#include "test_header.hpp"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "test_header_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quillmere::TestHeader;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto message = quillmere::proto::parse_line(bytes);
    if (!message) return 0;
    auto header = TestHeader::from_message(*message);
    if (!header) return 0;
    const auto line = quillmere::proto::to_line(header->to_message());
    const auto again =
        quillmere::proto::parse_line(std::string_view(line).substr(0, line.size() - 1));
    check(again.has_value(), "a written header is not a line");
    auto back = TestHeader::from_message(*again);
    check(back.has_value(), "a written header does not read back");
    header->lim = std::round(header->lim);
    const bool same_lim =
        back->lim == header->lim || (std::isnan(back->lim) && std::isnan(header->lim));
    back->lim = header->lim = 0;
    check(same_lim && *back == *header, "a written header reads back changed");
    return 0;
}
