#pragma once

#include <string>
#include <string_view>

namespace quillmere::util {

// The one quoting used in every message: the text between double quotes, a backslash before a
// double quote or backslash, tab/CR/LF/NUL as \t \r \n \0, and every other control character
// (C0, DEL, C1) as \u{hex}. Other characters, non-ASCII included, pass unchanged.
std::string quote(std::string_view text);

// A report of several lines as it may reach the terminal: every control character shown as
// `quote` shows it, except the line feeds and tabs that lay the report out. Nothing is added
// around the text and nothing else is escaped, so a text without such control characters comes
// back byte for byte.
std::string escape_controls(std::string_view text);

}  // namespace quillmere::util
