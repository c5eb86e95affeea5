// Checks the reading of a heard CQ frame on arbitrary modem lines: a CQ line gives a callsign of
// upper-case words without white space, so nothing of the line beyond that one word reaches the
// comparison; normalising is stable and every callsign matches itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client.hpp"
#include "offlink.hpp"

namespace {

namespace offlink = quillmere::offlink;
using quillmere::CqMatch;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "offlink_cqframe_fuzz: %s\n", what);
    std::abort();
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void check_line(std::string_view bytes) {
    // The station hands on command-port lines decoded and without trailing white space.
    const std::string line(quillmere::client::trim_end(quillmere::client::decode_lossy(bytes)));
    const auto parsed = offlink::parse_cqframe_line(line);
    if (!parsed) return;
    const std::string& call = parsed->first;
    check(!call.empty(), "a CQ line with an empty callsign");
    for (const char c : call) {
        check(!is_space(c), "white space in a heard callsign");
        check(!(c >= 'a' && c <= 'z'), "a heard callsign not upper-cased");
    }
    check(line.find("CQFRAME") != std::string::npos, "a CQ line without its word");
    check(offlink::match_cq_call(call, call).kind == CqMatch::Kind::Match,
          "a callsign does not match itself");
    const std::string normal = offlink::normalize_call(call);
    check(offlink::normalize_call(normal) == normal || normal.ends_with("-0"),
          "normalising twice changed the call");
    const auto match = offlink::match_cq_call(call, "AB1CDEF-3");
    check(match.kind != CqMatch::Kind::MatchWithNote || match.note.ends_with(normal),
          "the six-character note does not name the heard call");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_line(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
