/*
 * Makes control characters visible in messages and reports. Both public functions run the same
 * scanner, append_escaped, which walks the text by UTF-8 sequence, handles two-byte C1 controls
 * itself and gives each one-byte character to a callback. The callback is the only difference
 * between them: quote escapes its delimiters as well, while escape_controls leaves the layout
 * characters alone.
 */
#include "util/quote.hpp"

#include <fmt/format.h>

namespace quillmere::util {

namespace {

// Length of the UTF-8 sequence starting at `lead`, or 0 when `lead` cannot start one.
std::size_t utf8_length(unsigned char lead) {
    // The high bits of the lead byte give the length: 0xC3 is 110xxxxx, so 2. A continuation byte
    // such as 0x82 matches no pattern and gives 0.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

void append_escaped_ascii(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\0':
            out += "\\0";
            return;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", c);
    } else {
        out += static_cast<char>(c);
    }
}

// Appends `text` with its control characters escaped; `escape_ascii` shows each one-byte
// character.
template <class EscapeAscii>
void append_escaped(std::string& out, std::string_view text, EscapeAscii escape_ascii) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = utf8_length(lead);
        if (len == 1) {
            escape_ascii(out, lead);
            ++i;
            continue;
        }
        // C1 controls (U+0080 to U+009F) are two-byte sequences C2 80 .. C2 9F.
        if (len == 2 && lead == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                i += 2;
                continue;
            }
        }
        // A byte that cannot lead, or a sequence cut off by the end of the text, is copied as a
        // single byte. This keeps the index within the text and the loop moving: a final E2 82 is
        // copied as E2, then 82.
        const std::size_t take = (len == 0 || i + len > text.size()) ? 1 : len;
        out.append(text.substr(i, take));
        i += take;
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, append_escaped_ascii);
    out += '"';
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, [](std::string& to, unsigned char c) {
        const bool is_control = c < 0x20 || c == 0x7F;
        // Only controls reach append_escaped_ascii, since it would also put a backslash before
        // quotes and backslashes.
        if (is_control && c != '\n' && c != '\t') {
            append_escaped_ascii(to, c);
        } else {
            to += static_cast<char>(c);
        }
    });
    return out;
}

}  // namespace quillmere::util
