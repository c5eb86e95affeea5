// Checks the line codec on arbitrary bytes: a parsed line survives to_line and parse_line again
// unchanged; escaping yields only safe bytes and unescaping gives the text back; unescaping always
// yields valid UTF-8; and a message built from the bytes round-trips through its line form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proto.hpp"

namespace {

using quillmere::ProtoMessage;
namespace proto = quillmere::proto;

// Aborting makes the fuzzing engine or the replay run stop at the input that broke the rule; the
// message on stderr tells which rule it was.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "proto_line_fuzz: %s\n", what);
    std::abort();
}

// Written apart from the library's decoder, so the two do not share a mistake.
bool valid_utf8(std::string_view text) {
    // Each pass takes one sequence: the lead byte gives its length and first bits, each later byte
    // six more. E2 82 AC starts with code 0x02, grows to 0x82 and ends as 0x20AC.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            len = 1;
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            code = c & 0x07;
        } else {
            // 0x80 to 0xBF only continue a sequence, and 0xF8 and above start none.
            return false;
        }
        // Must come before the loop below, which reads up to text[i + len - 1]; a sequence cut off
        // by the end of the text is invalid.
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        // Indexed by length: the smallest code that needs that many bytes. C0 80 decodes to 0 with
        // length 2, is below 0x80 and so is refused as overlong.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMin[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

bool is_hex_upper(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void check_escape(std::string_view bytes) {
    const auto escaped = proto::escape(bytes);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const auto c = static_cast<unsigned char>(escaped[i]);
        // "%" passes here because it introduces an escape; the next check looks at what follows
        // it.
        check(c >= 0x21 && c <= 0x7E && c != '=', "escape left an unsafe byte");
        if (c == '%') {
            check(i + 2 < escaped.size() && is_hex_upper(escaped[i + 1]) &&
                      is_hex_upper(escaped[i + 2]),
                  "escape wrote a bare %");
        }
    }
    const auto back = proto::unescape(escaped);
    check(valid_utf8(back), "unescape gave invalid UTF-8");
    // Bytes that are not UTF-8 cannot come back as they were, since unescape yields valid text;
    // for them only the repaired text is compared, on the next line.
    if (valid_utf8(bytes)) check(back == bytes, "unescape(escape(text)) differs from the text");
    check(proto::unescape(proto::escape(back)) == back, "round trip of repaired text changed it");
    // Here the input itself plays the escaped text, so broken and cut-off "%" sequences reach the
    // decoder.
    check(valid_utf8(proto::unescape(bytes)), "unescape of raw bytes gave invalid UTF-8");
}

void check_parsed_line(std::string_view line) {
    const auto message = proto::parse_line(line);
    if (!message) return;
    check(!message->verb.empty(), "a parsed message without verb");
    for (const auto& arg : message->args) {
        check(!arg.empty() && valid_utf8(arg), "a parsed argument empty or not UTF-8");
    }
    for (const auto& [key, value] : message->fields) {
        check(!key.empty() && valid_utf8(value), "a parsed field with empty key or bad value");
    }
    const auto written = proto::to_line(*message);
    check(!written.empty() && written.back() == '\n', "to_line without its line feed");
    // A lone verb that ends in a carriage return loses it as a line ending; verbs are program
    // constants and never do.
    if (message->args.empty() && message->fields.empty() && message->verb.back() == '\r') return;
    // parse_line is given the line without its line feed. A second parse that fails also counts as
    // a difference, because message holds a value here.
    const auto again = proto::parse_line(std::string_view(written).substr(0, written.size() - 1));
    check(again == message, "parse, to_line, parse changed the message");
}

// A verb or key as the program writes them: printable ASCII without "=" or "%".
std::string constant_word(std::string_view raw) {
    // "a=b%" becomes "ab"; if nothing is left, "V" stands in, so that a verb or key is never
    // empty.
    std::string word;
    for (const char c : raw) {
        if (c > 0x20 && c < 0x7F && c != '=' && c != '%') word += c;
    }
    return word.empty() ? std::string("V") : word;
}

void check_built_message(std::string_view bytes) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // The input is cut at NUL bytes into at most 64 parts. Empty input still gives one empty part,
    // so parts[0] exists, and a NUL at the very end gives an empty last part.
    while (at <= bytes.size() && parts.size() < 64) {
        const auto cut = bytes.find('\0', at);
        parts.push_back(bytes.substr(at, cut == std::string_view::npos ? bytes.npos : cut - at));
        if (cut == std::string_view::npos) break;
        at = cut + 1;
    }
    auto message = ProtoMessage::make(constant_word(parts[0]));
    // want is what the reader should return. It differs from message only in lacking the empty
    // arguments.
    auto want = message;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // Going through escape and unescape first turns the part into valid UTF-8, which the line
        // can carry unchanged.
        const auto text = proto::unescape(proto::escape(parts[i]));
        if (i % 2 == 1) {
            message.arg_str(text);
            // An empty argument leaves nothing to read back from the line, so it is expected to
            // vanish.
            if (!text.empty()) want.arg_str(text);
        } else {
            // The key comes from the first four bytes, the value from the whole part. Parts that
            // give the same key are set in the same order on both messages.
            const auto key = constant_word(parts[i].substr(0, 4));
            message.with_str(key, text);
            want.with_str(key, text);
        }
    }
    const auto line = proto::to_line(message);
    // The first line feed has to be the last byte; an earlier one would let a verb, key or value
    // split the line.
    check(line.find('\n') == line.size() - 1, "a built message spans more than one line");
    check(proto::parse_line(std::string_view(line).substr(0, line.size() - 1)) == want,
          "a built message did not survive its line form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_escape(bytes);
    check_parsed_line(bytes);
    check_built_message(bytes);
    return 0;
}
