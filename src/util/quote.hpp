#pragma once

#include <string>
#include <string_view>

namespace quillmere::util {

// The one quoting used in every message: the text between double quotes, a backslash before a
// double quote or backslash, tab/CR/LF/NUL as \t \r \n \0, and every other control character
// (C0, DEL, C1) as \u{hex}. Other characters, non-ASCII included, pass unchanged.
std::string quote(std::string_view text);

}  // namespace quillmere::util
