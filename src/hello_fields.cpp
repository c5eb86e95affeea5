/*
 * Reads the list and number fields of a session hello into a StationInfo and gives the word for a
 * compression setting. read_peer passes its lists through split_list, and the test list on through
 * read_u8, which refuses bad numbers. Nothing here reports an error: a missing field gets a
 * default and a bad piece is left out.
 */
#include "hello_fields.hpp"

#include <charconv>

#include "session.hpp"

namespace quillmere::hello {

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (!piece.empty()) pieces.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pieces;
}

namespace {

std::optional<std::uint8_t> read_u8(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first character it can't use, so the end check refuses "12x"; "256"
    // parses but fails the range check.
    if (error != std::errc() || end != piece.data() + piece.size() || value > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::vector<std::uint8_t> test_numbers(std::string_view text) {
    std::vector<std::uint8_t> numbers;
    for (const std::string& piece : split_list(text)) {
        if (const auto number = read_u8(piece)) numbers.push_back(*number);
    }
    return numbers;
}

void read_peer(StationInfo& peer, const ProtoMessage& hello) {
    peer.version = hello.get("ver").value_or(std::string());
    peer.caps = split_list(hello.get("caps").value_or(std::string()));
    // Without a readable "v" the peer counts as 1.
    peer.qm = hello.get_u32("v").value_or(1);
    peer.tests = test_numbers(hello.get("tests").value_or(std::string()));
}

std::string_view compression_word(std::uint8_t compression) {
    switch (compression) {
        case ModemSettings::kCompText:
            return "TEXT";
        case ModemSettings::kCompFiles:
            return "FILES";
        default:
            return "OFF";
    }
}

}  // namespace quillmere::hello
