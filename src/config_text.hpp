#pragma once

// Text helpers of the settings module (not part of its public interface).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::config {

// `text` without white space at either end: ASCII white space and the other Unicode White_Space
// characters, in UTF-8.
std::string_view trim(std::string_view text);

// A number 0 to 255 written as decimal digits with at most one plus sign in front; nothing for
// anything else (empty, a lone sign, another character, a larger value).
std::optional<std::uint8_t> parse_small_unsigned(std::string_view text);

}  // namespace quillmere::config

namespace quillmere::config {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// A float as messages show it: the shortest text that reads back as the same value, in plain
// decimal notation, with ".0" added to a whole number; "inf", "-inf" and "NaN" otherwise.
std::string float_shown(double value);

// A float as a TOML value: the shortest text that reads back as the same value, always with a
// fraction ("3.0", "1.5e300"), or "inf", "-inf", "nan".
std::string float_toml(double value);

}  // namespace quillmere::config
