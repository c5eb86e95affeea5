// Arbitrary command-port bytes, cut at arbitrary places: the line cutter and the notice parsers
// must never crash, must hand out only bounded, valid, trimmed lines, and must cut the same lines
// however the stream is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "client.hpp"
#include "station.hpp"

namespace {

using quillmere::ModemClient;
namespace client = quillmere::client;

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string> cut(std::span<const std::byte> bytes, std::size_t step) {
    client::LineCutter cutter;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
        cutter.feed(bytes.subspan(i, std::min(step, bytes.size() - i)), [&](std::string line) {
            lines.push_back(std::move(line));
            return true;
        });
        check(cutter.held() <= ModemClient::kLineMax);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 17;
    const auto bytes = std::as_bytes(std::span(data + 1, size - 1));
    const auto whole = cut(bytes, bytes.size() + 1);
    check(cut(bytes, step) == whole);
    for (const auto& line : whole) {
        check(!line.empty() && line.size() <= 3 * ModemClient::kLineMax);
        check(line.find_first_of("\r\n") == std::string::npos);
        check(client::decode_lossy(line) == line);
        check(client::trim_end(line) == line);
        for (const auto word : client::split_words(line)) {
            check(!word.empty() && client::trim(word) == word);
        }
        if (const auto report = quillmere::station::parse_bitrate(line)) {
            check(line.find("BITRATE") != std::string::npos);
        }
    }
    return 0;
}
