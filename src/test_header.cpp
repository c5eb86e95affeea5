#include "test_header.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace quillmere {
namespace {

// Kinds other than 1 and 2 are written as "bin", which `kind_of` reads back as 0.
std::string_view kind_text(std::uint8_t kind) {
    switch (kind) {
        case 1:
            return "text";
        case 2:
            return "files";
        default:
            return "bin";
    }
}

std::uint8_t kind_of(const std::optional<std::string>& text) {
    if (text == "files") return 2;
    if (text == "text") return 1;
    return 0;
}

// The test number: one optional "+" then decimal digits only, at most 255.
std::optional<std::uint8_t> test_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Rejects a lone "+", a second sign and "-1" before the conversion.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint8_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The eight-bit target sets the limit: "255" passes, "256" is out of range, and "12x" stops
    // before the end of the text.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ProtoMessage TestHeader::to_message() const {
    // The limit is sent in whole seconds, so 12.6 goes out as 13 and does not come back exactly.
    auto message = ProtoMessage::make("T")
                       .arg_u8(test)
                       .with_u32("att", att)
                       .with_str("dir", dir)
                       .with_str("kind", kind_text(kind))
                       .with_u64("seed", seed)
                       .with_u64("size", size)
                       .with_f64("lim", std::round(lim));
    // Left out when empty; the reader takes a missing field as empty text.
    if (!sfx.empty()) message.with_str("sfx", sfx);
    return message;
}

std::optional<TestHeader> TestHeader::from_message(const ProtoMessage& message) {
    if (message.args.empty()) return std::nullopt;
    const auto number = test_number(message.args.front());
    if (!number) return std::nullopt;
    TestHeader header;
    header.test = *number;
    header.att = message.get_u32("att").value_or(1);
    header.dir = message.get("dir").value_or("b");
    header.kind = kind_of(message.get("kind"));
    header.seed = message.get_u64("seed").value_or(1);
    header.size = message.get_u64("size").value_or(1024);
    // A limit that is no finite number of seconds (NaN, infinity) is as unreadable as text and
    // keeps the default; so does a negative one, which would otherwise end a transfer before any
    // byte moved.
    if (const auto lim = message.get_f64("lim"); lim && std::isfinite(*lim) && *lim >= 0) {
        header.lim = *lim;
    }
    header.sfx = message.get("sfx").value_or("");
    return header;
}

}  // namespace quillmere
