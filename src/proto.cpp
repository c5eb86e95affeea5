/*
 * Converts messages to and from text lines and cuts an incoming byte stream into messages and
 * pieces of raw blocks. Outgoing, the chained with_ and arg_ calls fill a ProtoMessage that
 * to_line escapes and joins. Incoming, bytes go to LineReader::append and the caller calls
 * next_item until it gives nothing; a "D" line sets pending_, which switches the reader from lines
 * to counted raw bytes until the block is used up. The first malformed input yields one ProtoError
 * and closes the reader, which then ignores input until clear().
 */
#include "proto.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "util/quote.hpp"

namespace quillmere {

namespace {

// The trailing space belongs to the tag: it keeps "QM/10 P" from matching, and to_line relies on
// it to separate the verb.
constexpr std::string_view kTag = "QM/1 ";

template <class T>
std::string decimal(T value) {
    // The longest 64-bit value has 20 characters, so the conversion always fits and ec needs no
    // check.
    std::array<char, 24> out{};
    const auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value);
    return std::string(out.data(), end);
}

std::string shortest_plain(double value) {
    // Fixed notation without a precision is the shortest round-trip form; the longest one
    // (-DBL_MAX, or the smallest subnormal) needs a little over 320 characters.
    std::array<char, 400> out{};
    const auto [end, ec] =
        std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed);
    return std::string(out.data(), end);
}

// An optional "+" then one or more digits, nothing else, within the range of T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A second sign stops here, so "+7" gives 7 but "++7" and "-7" give nothing.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool equals_folded(std::string_view text, std::string_view lower_word) {
    // Only `text` is folded, so lower_word must already be lower case. The folding covers ASCII
    // letters and does not depend on the locale.
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// The decimal exponent of the leading digit of a checked mantissa with exponent `exp`, used to
// tell an overflow from an underflow when the value does not fit.
long magnitude(std::string_view mantissa, long exp) {
    const auto dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const auto first = whole.find_first_not_of('0');
    // For "123.4" with exponent 2 the result is 2 + 3 - 0 - 1 = 4, as the value is 1.234e4.
    if (first != std::string_view::npos) return exp + static_cast<long>(whole.size() - first) - 1;
    const std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
    const auto lead = frac.find_first_not_of('0');
    // A mantissa of zeros has no leading digit; the lowest exponent puts it on the underflow side.
    if (lead == std::string_view::npos) return std::numeric_limits<long>::min();
    // For "0.005" with exponent 0, two zeros precede the 5, so the result is 0 - 2 - 1 = -3.
    return exp - static_cast<long>(lead) - 1;
}

std::optional<double> parse_float(std::string_view text) {
    // The sign is taken off first because std::from_chars does not accept a leading "+". It is
    // multiplied back at the end, so "-0" gives negative zero.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_folded(text, "inf") || equals_folded(text, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    // The sign of a NaN is set with copysign because multiplying by -1 need not change it.
    if (equals_folded(text, "nan"))
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i]))
            ++i, ++digits;
    }
    // Digits on either side of the dot are enough: "5." and ".5" pass, "." does not.
    if (digits == 0) return std::nullopt;
    const std::string_view mantissa = text.substr(0, i);
    // The saturation below lets this reach 999999 at most, which fits a 32-bit long.
    long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        const std::size_t exp_start = i;
        while (i < text.size() && is_digit(text[i])) {
            // Saturate: any exponent this large already decides between infinity and zero.
            if (exp < 100000) exp = exp * 10 + (text[i] - '0');
            ++i;
        }
        // An exponent mark needs at least one digit, so "1e" and "1e+" are refused.
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exp = -exp;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // from_chars reports overflow and underflow with the same code and leaves value untouched, so
    // the size is worked out from the text: "1e400" has magnitude 400 and gives infinity, "1e-400"
    // gives 0.
    if (ec == std::errc::result_out_of_range) {
        value = magnitude(mantissa, exp) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when none starts there. `prefix` gets the
// length of the longest start of a valid sequence (at least 1), the bytes one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& prefix) {
    const auto lead = static_cast<unsigned char>(text[i]);
    prefix = 1;
    if (lead < 0x80) return 1;
    std::size_t len = 0;
    // These bounds apply to the second byte only. The narrower ones below refuse overlong forms
    // (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A sequence cut off by the end of the text counts as invalid, with prefix covering the
        // bytes that are there.
        if (i + k >= text.size()) return 0;
        const auto c = static_cast<unsigned char>(text[i + k]);
        if (c < lo || c > hi) return 0;
        // From the third byte on the ordinary continuation range holds again.
        lo = 0x80;
        hi = 0xBF;
        // For E2 82 41 the second byte fits and the third does not, so the result is 0 with a
        // prefix of 2: one replacement stands for both bytes, and 41 is read afresh.
        prefix = k + 1;
    }
    return len;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    std::size_t prefix = 0;
    while (i < text.size()) {
        // Runs of ASCII are the common case on a protocol line.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence(text, i, prefix);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string text) {
    // Valid text is handed back as it came, without building a second string.
    if (valid_utf8(text)) return text;
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    std::size_t prefix = 0;
    while (i < text.size()) {
        const std::size_t len = utf8_sequence(text, i, prefix);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // prefix is at least 1, so the loop always moves on.
            i += prefix;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
    // Continuation bytes are skipped together with their lead byte, so the cut never falls inside
    // a character and the result can be longer than `count` bytes.
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return text.substr(0, i);
}

}  // namespace

ProtoMessage ProtoMessage::make(std::string verb) {
    ProtoMessage message;
    message.verb = std::move(verb);
    return message;
}

ProtoMessage& ProtoMessage::with_str(std::string_view key, std::string_view text) & {
    return with_string(key, std::string(text));
}

ProtoMessage& ProtoMessage::with_string(std::string_view key, std::string text) & {
    // A key that is already there gets the new text, so when a received line repeats a key the
    // last value wins.
    const auto it = fields.find(key);
    if (it != fields.end()) {
        it->second = std::move(text);
    } else {
        fields.emplace(std::string(key), std::move(text));
    }
    return *this;
}

ProtoMessage& ProtoMessage::with_u8(std::string_view key, std::uint8_t value) & {
    return with_string(key, decimal(static_cast<unsigned>(value)));
}

ProtoMessage& ProtoMessage::with_u32(std::string_view key, std::uint32_t value) & {
    return with_string(key, decimal(value));
}

ProtoMessage& ProtoMessage::with_u64(std::string_view key, std::uint64_t value) & {
    return with_string(key, decimal(value));
}

ProtoMessage& ProtoMessage::with_f64(std::string_view key, double value) & {
    return with_string(key, shortest_plain(value));
}

ProtoMessage& ProtoMessage::arg_str(std::string_view text) & {
    args.emplace_back(text);
    return *this;
}

ProtoMessage& ProtoMessage::arg_string(std::string text) & {
    args.push_back(std::move(text));
    return *this;
}

ProtoMessage& ProtoMessage::arg_u8(std::uint8_t value) & {
    return arg_string(decimal(static_cast<unsigned>(value)));
}

ProtoMessage& ProtoMessage::arg_u32(std::uint32_t value) & {
    return arg_string(decimal(value));
}

ProtoMessage& ProtoMessage::arg_i32(std::int32_t value) & {
    return arg_string(decimal(value));
}

std::optional<std::string> ProtoMessage::get(std::string_view key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ProtoMessage::sid() const {
    return get("sid");
}

// A missing key and a value that is malformed or out of range both give nothing; a caller that
// must tell them apart needs get().
std::optional<std::uint32_t> ProtoMessage::get_u32(std::string_view key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return parse_unsigned<std::uint32_t>(it->second);
}

std::optional<std::uint64_t> ProtoMessage::get_u64(std::string_view key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return parse_unsigned<std::uint64_t>(it->second);
}

// The text may spell infinity or NaN, or overflow to infinity, so a result is not necessarily
// finite and needs bounding before it is used as a time.
std::optional<double> ProtoMessage::get_f64(std::string_view key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return parse_float(it->second);
}

namespace proto {

std::string escape(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Escaping spaces and control bytes keeps a value in one piece on one line, and escaping
        // "=" keeps an argument from being read as a field: "a b=1" becomes "a%20b%3D1".
        if (c < 0x21 || c > 0x7E || c == '%' || c == '=') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string unescape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A "%" without two hex digits after it stays as it is. Decoded bytes are not looked at
        // again, so "%2541" gives "%41", not "A".
        if (bytes[i] == '%' && i + 2 < bytes.size()) {
            const int hi = hex_value(bytes[i + 1]);
            const int lo = hex_value(bytes[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += bytes[i];
        ++i;
    }
    // Needed even when the line itself was valid UTF-8, because escapes can produce any byte:
    // "%FF" becomes U+FFFD.
    return lossy_utf8(std::move(out));
}

std::string to_line(const ProtoMessage& message) {
    std::string line;
    line.reserve(64);
    line += kTag;
    // The verb, like the field keys below, is written without escaping, so it must contain no
    // space or line end; a key must contain no "=" either.
    line += message.verb;
    for (const auto& arg : message.args) {
        line += ' ';
        line += escape(arg);
    }
    for (const auto& [key, value] : message.fields) {
        line += ' ';
        line += key;
        line += '=';
        line += escape(value);
    }
    line += '\n';
    return line;
}

std::optional<ProtoMessage> parse_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kTag)) return std::nullopt;
    line.remove_prefix(kTag.size());

    // Stays empty until a verb is found, so a line with the tag alone gives nothing. "QM/1 P 3 1
    // att=2" gives verb "P", arguments "3" and "1", and the field att.
    std::optional<ProtoMessage> message;
    while (!line.empty()) {
        const auto space = line.find(' ');
        const std::string_view piece = line.substr(0, space);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        // Repeated spaces give empty pieces, which are skipped.
        if (piece.empty()) continue;
        if (!message) {
            message = ProtoMessage::make(std::string(piece));
            continue;
        }
        const auto eq = piece.find('=');
        // The first "=" splits key from value, and fields may stand between arguments. A piece
        // that starts with "=" has no key and is kept as an argument.
        if (eq != std::string_view::npos && eq > 0) {
            message->with_string(piece.substr(0, eq), unescape(piece.substr(eq + 1)));
        } else {
            message->args.push_back(unescape(piece));
        }
    }
    return message;
}

std::string block_header(std::uint8_t test, std::string_view dir, std::uint64_t length) {
    // The block's `length` raw bytes must follow this line end directly. `dir` is written
    // unescaped, so it must be a single word.
    return fmt::format("{}D {} {} {}\n", kTag, test, dir, length);
}

}  // namespace proto

void LineReader::append(std::string_view bytes) {
    // After an error the bytes are dropped, because the reader no longer knows where a line or
    // block begins.
    if (closed_ || bytes.empty()) return;
    compact();
    buf_.append(bytes);
}

void LineReader::append(std::span<const std::uint8_t> bytes) {
    append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void LineReader::compact() {
    // What is left between drains is at most a partial line, so this moves few bytes.
    if (head_ == 0) return;
    buf_.erase(0, head_);
    // Relies on scanned_ never being behind head_, or the subtraction would wrap. With head_ 10
    // and scanned_ 14 the new values are 0 and 4.
    scanned_ -= head_;
    head_ = 0;
}

ProtoItem LineReader::fail(std::string text) {
    // From here next_item returns nothing, so the error is reported once. `text` is a string of
    // its own and survives the clearing of the buffer it may quote from.
    closed_ = true;
    buf_.clear();
    head_ = 0;
    scanned_ = 0;
    pending_.reset();
    return ProtoError{std::move(text)};
}

void LineReader::clear() {
    buf_.clear();
    // A huge burst of block bytes should not pin its memory for the rest of the run.
    if (buf_.capacity() > 4 * proto::kMaxLineBytes) buf_.shrink_to_fit();
    head_ = 0;
    scanned_ = 0;
    pending_.reset();
    // The reader can be used again after an error only through this reset.
    closed_ = false;
}

std::optional<ProtoItem> LineReader::next_block_piece() {
    // Hands out what has arrived instead of waiting for the whole block: with 600 of 1000 bytes
    // buffered, it gives 600 and leaves 400 for later pieces. pending_ must be set.
    const std::size_t available = buffered();
    if (available == 0) return std::nullopt;
    // The minimum is taken in 64 bits so that a large remainder is not cut before the comparison;
    // the result is at most `available`, so the cast back is lossless.
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(available), pending_->remaining));
    ProtoBlock piece;
    piece.test = pending_->test;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(buf_.data() + head_);
    piece.bytes.assign(begin, begin + take);
    head_ += take;
    // Block bytes are consumed without a search for line ends, so head_ can overtake scanned_,
    // which has to be pulled along for compact().
    scanned_ = std::max(scanned_, head_);
    pending_->remaining -= take;
    if (pending_->remaining == 0) {
        piece.dir = std::move(pending_->dir);
        pending_.reset();
    } else {
        piece.dir = pending_->dir;
    }
    return piece;
}

std::optional<ProtoItem> LineReader::take_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty result means the line was used up with nothing to report, as for blank lines, "#"
    // lines and block headers; next_item then carries on.
    if (line.empty() || line.front() == '#') return std::nullopt;
    // Comes before parsing because first_chars, used for the error text, needs valid UTF-8.
    if (!valid_utf8(line)) return fail("bytes that are not a protocol line");
    auto message = proto::parse_line(line);
    if (!message) {
        return fail(fmt::format("unexpected data {}", util::quote(first_chars(line, 40))));
    }
    if (message->verb != "D") return std::move(*message);

    const auto& args = message->args;
    const auto test = args.size() >= 3 ? parse_unsigned<std::uint8_t>(args[0]) : std::nullopt;
    const auto length = args.size() >= 3 ? parse_unsigned<std::uint64_t>(args[2]) : std::nullopt;
    if (!test || !length) return fail("a malformed block header");
    if (*length > proto::kMaxBlockBytes) return fail("a block longer than the protocol allows");
    // The length is checked before the block is opened. A block of length 0 opens none and yields
    // no piece, so the next byte starts a new line.
    if (*length > 0) pending_ = Pending{args[1], *test, *length};
    return std::nullopt;
}

std::optional<ProtoItem> LineReader::next_item() {
    while (!closed_) {
        // While a block is open its bytes are never searched, so a line end inside it is plain
        // data.
        if (pending_) return next_block_piece();
        if (buffered() == 0) {
            // Nothing left: start the buffer over so it never grows from consumed bytes.
            buf_.clear();
            head_ = 0;
            scanned_ = 0;
            return std::nullopt;
        }
        // Starts where the last search gave up, so a long line arriving in small parts is not
        // searched from its beginning each time.
        const std::size_t from = std::max(scanned_, head_);
        const void* found = std::memchr(buf_.data() + from, '\n', buf_.size() - from);
        if (found == nullptr) {
            scanned_ = buf_.size();
            // An unfinished line that is already too long fails now, so a stream without line ends
            // cannot grow the buffer without limit.
            if (buffered() > proto::kMaxLineBytes) {
                return fail("a line longer than the protocol allows");
            }
            return std::nullopt;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - buf_.data());
        // Judged by the line's length, not by how much happened to be buffered, so the outcome
        // does not depend on where the stream was cut.
        if (lf - head_ > proto::kMaxLineBytes)
            return fail("a line longer than the protocol allows");
        const std::string_view line(buf_.data() + head_, lf - head_);
        // Moved on before take_line runs: a block header makes head_ the start of the block's
        // bytes, and fail() sets both positions to 0, which a later update would overwrite. `line`
        // stays valid because the buffer itself is unchanged.
        head_ = lf + 1;
        scanned_ = head_;
        // With no item the loop goes round again, so a block header and the first piece of its
        // block can be handled in one call.
        if (auto item = take_line(line)) return item;
    }
    return std::nullopt;
}

}  // namespace quillmere
