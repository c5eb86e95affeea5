#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere {

// One "QM/1" protocol line: a verb, positional arguments and key=value fields. Verbs and keys are
// program constants (no space, "=" or "%"); arguments and values are any text and are escaped on
// the wire. Builders add one thing and return the message so calls chain; on a temporary they
// move it along, on a named message they change it in place.
struct ProtoMessage {
    std::string verb;
    std::vector<std::string> args;
    // Ascending byte order of keys; one value per key.
    std::map<std::string, std::string, std::less<>> fields;

    bool operator==(const ProtoMessage&) const = default;

    // A message with this verb and nothing else.
    static ProtoMessage make(std::string verb);

    // Fields: each sets `key`, replacing an earlier value of that key.
    ProtoMessage& with_str(std::string_view key, std::string_view text) &;
    ProtoMessage& with_string(std::string_view key, std::string text) &;
    ProtoMessage& with_u8(std::string_view key, std::uint8_t value) &;
    ProtoMessage& with_u32(std::string_view key, std::uint32_t value) &;
    ProtoMessage& with_u64(std::string_view key, std::uint64_t value) &;
    // The shortest decimal that reads back as `value`, never with an exponent; whole values
    // without a decimal point (3.0 -> "3", 1e21 -> "1000000000000000000000").
    ProtoMessage& with_f64(std::string_view key, double value) &;
    // The value's fmt text form ("{}").
    template <class T>
    ProtoMessage& with_display(std::string_view key, const T& value) & {
        return with_string(key, fmt::format("{}", value));
    }

    // Positional arguments, appended at the end.
    ProtoMessage& arg_str(std::string_view text) &;
    ProtoMessage& arg_string(std::string text) &;
    ProtoMessage& arg_u8(std::uint8_t value) &;
    ProtoMessage& arg_u32(std::uint32_t value) &;
    ProtoMessage& arg_i32(std::int32_t value) &;
    template <class T>
    ProtoMessage& arg_display(const T& value) & {
        return arg_string(fmt::format("{}", value));
    }

    // The same builders on a temporary, so `ProtoMessage::make("T").arg_u8(5).with_str(..)`
    // yields the finished message by value.
    ProtoMessage with_str(std::string_view key, std::string_view text) && {
        return std::move(with_str(key, text));
    }
    ProtoMessage with_string(std::string_view key, std::string text) && {
        return std::move(with_string(key, std::move(text)));
    }
    ProtoMessage with_u8(std::string_view key, std::uint8_t value) && {
        return std::move(with_u8(key, value));
    }
    ProtoMessage with_u32(std::string_view key, std::uint32_t value) && {
        return std::move(with_u32(key, value));
    }
    ProtoMessage with_u64(std::string_view key, std::uint64_t value) && {
        return std::move(with_u64(key, value));
    }
    ProtoMessage with_f64(std::string_view key, double value) && {
        return std::move(with_f64(key, value));
    }
    template <class T>
    ProtoMessage with_display(std::string_view key, const T& value) && {
        return std::move(with_display(key, value));
    }
    ProtoMessage arg_str(std::string_view text) && { return std::move(arg_str(text)); }
    ProtoMessage arg_string(std::string text) && { return std::move(arg_string(std::move(text))); }
    ProtoMessage arg_u8(std::uint8_t value) && { return std::move(arg_u8(value)); }
    ProtoMessage arg_u32(std::uint32_t value) && { return std::move(arg_u32(value)); }
    ProtoMessage arg_i32(std::int32_t value) && { return std::move(arg_i32(value)); }
    template <class T>
    ProtoMessage arg_display(const T& value) && {
        return std::move(arg_display(value));
    }

    // The field's text, or none when absent.
    std::optional<std::string> get(std::string_view key) const;
    // get("sid").
    std::optional<std::string> sid() const;
    // An optional "+" then one or more decimal digits, in range; anything else gives none.
    std::optional<std::uint32_t> get_u32(std::string_view key) const;
    std::optional<std::uint64_t> get_u64(std::string_view key) const;
    // Optional sign, digits with optional fraction and exponent, or inf / infinity / nan in any
    // letter case; anything else gives none. Out-of-range magnitudes read as infinity or zero.
    std::optional<double> get_f64(std::string_view key) const;
};

// A piece of a data block as it arrived: at least one byte; the pieces of one block add up to the
// length its header announced, in order.
struct ProtoBlock {
    std::string dir;
    std::vector<std::uint8_t> bytes;
    std::uint8_t test = 0;

    bool operator==(const ProtoBlock&) const = default;
};

// Why the stream from the other station lost sync; the reader is closed after it.
struct ProtoError {
    std::string text;

    bool operator==(const ProtoError&) const = default;
};

// What the data-port reader yields.
using ProtoItem = std::variant<ProtoMessage, ProtoBlock, ProtoError>;

namespace proto {

// Longest line the reader waits for, without its line feed; one byte more is an error.
inline constexpr std::size_t kMaxLineBytes = 8192;
// Longest data block a header may announce.
inline constexpr std::uint64_t kMaxBlockBytes = 4096;

// Bytes below 0x21, above 0x7E, "%" and "=" become "%XX" (upper-case hex); others stay.
std::string escape(std::string_view bytes);
// "%XX" with two hex digits (either case) becomes that byte, anything else stays; the result is
// then made valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string unescape(std::string_view bytes);
// "QM/1 VERB args... key=value...\n".
std::string to_line(const ProtoMessage& message);
// One line without its line feed (one trailing carriage return is allowed); none when it is not
// a protocol line. Never fails otherwise.
std::optional<ProtoMessage> parse_line(std::string_view line);
// The header line of a data block of `length` bytes (1 to kMaxBlockBytes), line feed included;
// the block's bytes follow it directly in the same write.
std::string block_header(std::uint8_t test, std::string_view dir, std::uint64_t length);

}  // namespace proto

// Cuts the byte stream from the other station into protocol items. Memory stays bounded: at most
// kMaxLineBytes of a line wait for their line feed, block bytes are handed on as they arrive.
// Single-threaded: owned and called by the run's thread only.
class LineReader {
 public:
    struct Pending {
        std::string dir;
        std::uint8_t test = 0;
        std::uint64_t remaining = 0;  // never 0 while pending

        bool operator==(const Pending&) const = default;
    };

    // Adds received bytes. A closed reader drops them: a lost stream stays lost until emptied.
    void append(std::string_view bytes);
    void append(std::span<const std::uint8_t> bytes);
    // The next complete item, or none when more bytes are needed or the reader is closed. Call it
    // until it returns none after each append.
    std::optional<ProtoItem> next_item();
    // Closes the reader (buffer emptied, block in progress dropped) and returns the error item.
    ProtoItem fail(std::string text);
    // Back to an empty, open reader (a new link or a station reset).
    void clear();

    bool closed() const { return closed_; }
    const std::optional<Pending>& pending() const { return pending_; }
    // Bytes received and not yet consumed.
    std::size_t buffered() const { return buf_.size() - head_; }

 private:
    std::optional<ProtoItem> next_block_piece();
    // The item a complete line gives, or none when the line is skipped or starts a block.
    std::optional<ProtoItem> take_line(std::string_view line);
    void compact();

    // buf_[head_..] is unconsumed; buf_[head_..scanned_) is known to hold no line feed.
    std::string buf_;
    std::size_t head_ = 0;
    std::size_t scanned_ = 0;
    std::optional<Pending> pending_;
    bool closed_ = false;
};

}  // namespace quillmere
