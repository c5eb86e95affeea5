/*
 * Provides the character-level work behind settings: trimming, small numbers, UTF-8 checks and the
 * text of floats. Trimming, checking and repairing all rest on one decoder, which reports length 0
 * for a malformed sequence, so they agree on what a character is. Float texts come from
 * std::to_chars and are then adjusted to show a fraction.
 */
#include "config_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace quillmere::config {

namespace {

constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white(char32_t c) {
    for (const char32_t w : kWhiteSpace)
        if (c == w) return true;
    return false;
}

// One character decoded from UTF-8; `length` 0 when the bytes are not a well-formed sequence
// (truncated, overlong, a surrogate, past U+10FFFF).
struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;
};

// `at` must be inside `text`. The lead byte sets the length and the first bits, and each following
// byte adds six: C2 A0 starts with 2 and gives (2 << 6) | 0x20 = 0xA0.
Decoded decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    std::size_t len = 0;
    char32_t min = 0;
    char32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, min = 0x80, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, min = 0x800, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, c = lead & 0x07;
    } else {
        return {};
    }
    // Checked before the following bytes are read, so a sequence cut off by the end of the text is
    // never read past it.
    if (at + len > text.size()) return {};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if ((b & 0xC0) != 0x80) return {};
        c = (c << 6) | (b & 0x3F);
    }
    // `min` is the smallest value that needs this many bytes, so C0 80, which decodes to 0, is
    // refused as overlong.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    return {c, len};
}

// Byte count of the white-space character that starts `text`, 0 when none does.
std::size_t white_at_front(std::string_view text) {
    if (text.empty()) return 0;
    const Decoded d = decode_at(text, 0);
    return d.length > 0 && is_white(d.code) ? d.length : 0;
}

// Byte count of the white-space character that ends `text`, 0 when none does.
std::size_t white_at_back(std::string_view text) {
    // Steps back over continuation bytes to the lead byte, at most four bytes. For E3 80 80 the
    // first two steps are skipped and the third decodes U+3000 with length 3. The length must
    // equal the distance to the end, or stray bytes follow the character.
    for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
        const std::size_t at = text.size() - len;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        const Decoded d = decode_at(text, at);
        return d.length == len && is_white(d.code) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    // The result is a view into the caller's text and lives no longer than it. A malformed
    // sequence counts as no white space and stops the trimming.
    while (const std::size_t n = white_at_front(text))
        text.remove_prefix(n);
    while (const std::size_t n = white_at_back(text))
        text.remove_suffix(n);
    return text;
}

std::optional<std::uint8_t> parse_small_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after every digit, so `value` never passes 2559 and a long run of digits cannot
        // overflow. Leading zeros are accepted.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

namespace {

std::string to_chars_text(double value, std::optional<std::chars_format> format) {
    // Large enough for any double in plain notation, whose shortest form stays under 330
    // characters even near the smallest or largest values.
    std::array<char, 400> buffer{};
    const auto result =
        format ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, *format)
               : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = decode_at(text, i).length;
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = decode_at(text, i).length;
        if (len == 0) {
            out += "\xef\xbf\xbd";
            // Moves on by one byte only, so a cut-off sequence such as E2 82 gives two replacement
            // characters and a valid character after it is kept.
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string float_shown(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = to_chars_text(value, std::chars_format::fixed);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string float_toml(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const std::string text = to_chars_text(value, std::nullopt);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    if (e == std::string::npos) return mantissa;
    // std::stoi drops the plus sign and leading zeros of the exponent: "1e-07" becomes "1.0e-7"
    // and "1.5e+300" becomes "1.5e300".
    return mantissa + "e" + std::to_string(std::stoi(text.substr(e + 1)));
}

}  // namespace quillmere::config
