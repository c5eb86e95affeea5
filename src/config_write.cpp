// Writing a Config as its settings text.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>

#include "config.hpp"
#include "config_text.hpp"

namespace quillmere::config {

namespace {

// A TOML integer is a signed 64-bit number here, so the upper half of the std::uint64_t range has
// no written form: 9223372036854775807 is accepted and 9223372036854775808 is refused.
constexpr std::uint64_t kLargestTomlInteger = std::numeric_limits<std::int64_t>::max();

// A TOML basic string: quote and backslash escaped, control characters as escapes.
std::string basic_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20
        // test below. As unsigned char it is 195 and is copied as it stands.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

// The lines of one record, refusing what a TOML text cannot hold.
class Writer {
 public:
    void text(std::string_view key, std::string_view value) {
        // This has to come before basic_string, which copies high bytes without looking at them. A
        // refused value adds no line.
        if (!is_utf8(value)) {
            refuse(fmt::format("{} is not valid UTF-8, which a TOML string must be", key));
            return;
        }
        line(key, basic_string(value));
    }
    void integer(std::string_view key, std::uint64_t value) {
        if (value > kLargestTomlInteger) {
            refuse(fmt::format("{} {} is out of range for a TOML integer (at most {})", key, value,
                               kLargestTomlInteger));
            return;
        }
        line(key, std::to_string(value));
    }
    // The value is written without quotes or checks, so the caller must pass text that is already
    // a TOML value.
    void raw(std::string_view key, std::string_view value) { line(key, value); }

    template <class T>
    void integers(std::string_view key, const std::vector<T>& values) {
        // The values 500 and 2300 give [500, 2300]; an empty vector gives [], so the key is still
        // written.
        line(key, fmt::format("[{}]", fmt::join(values, ", ")));
    }

    // Callable only on an rvalue, because it moves the text or the error out and leaves the writer
    // spent. A recorded error wins over whatever lines were gathered.
    Result<std::string> finish() && {
        if (error_) return fail(std::move(*error_));
        return std::move(text_);
    }

 private:
    void line(std::string_view key, std::string_view value) {
        text_ += fmt::format("{} = {}\n", key, value);
    }
    void refuse(std::string message) {
        // Only the first refusal is kept. Writing goes on after it, so callers need no check per
        // key, and the error names the earliest bad key in writing order.
        if (!error_) error_ = std::move(message);
    }

    std::string text_;
    std::optional<std::string> error_;
};

template <class T>
void optional_integer(Writer& w, std::string_view key, const std::optional<T>& value) {
    // An unset value leaves its key out altogether, which keeps it distinct from a value of 0.
    if (value) w.integer(key, *value);
}

void write_tests(Writer& w, const TestSel& tests) {
    if (const auto* text = std::get_if<std::string>(&tests.value))
        w.text("tests", *text);
    else
        w.integers("tests", std::get<std::vector<TestNumber>>(tests.value));
}

}  // namespace

Result<std::string> sizes_to_toml(const Sizes& sizes) {
    Writer w;
    optional_integer(w, "small", sizes.small);
    optional_integer(w, "small_secs", sizes.small_secs);
    optional_integer(w, "large", sizes.large);
    optional_integer(w, "large_secs", sizes.large_secs);
    auto body = std::move(w).finish();
    // The writer knows only the bare key, so the table name is put in front here: an error about
    // small_secs starts with "sizes.small_secs".
    if (!body) return fail("sizes." + body.error());
    // The header is written even when all four sizes are unset, leaving an empty table.
    return "[sizes]\n" + *body;
}

Result<std::string> config_to_toml(const Config& c) {
    Writer w;
    w.text("mycall", c.mycall);
    w.text("theircall", c.theircall);
    w.text("mode", mode_text(c.mode));
    w.text("modem", c.modem);
    w.text("kiss", c.kiss);
    w.integers("bandwidths", c.bandwidths);
    write_tests(w, c.tests);
    w.integer("speed_secs", c.speed_secs);
    w.integer("busy_wait_secs", c.busy_wait_secs);
    w.text("out", c.out);
    if (c.state_dir) w.text("state_dir", *c.state_dir);
    w.integer("seed", c.seed);
    if (c.noanswer_call) w.text("noanswer_call", *c.noanswer_call);
    optional_integer(w, "connect_secs", c.connect_secs);
    w.integer("resume_wait_secs", c.resume_wait_secs);
    optional_integer(w, "link_silence_secs", c.link_silence_secs);
    w.integer("chat_lines", c.chat_lines);
    w.raw("chat_gap_secs", float_toml(c.chat_gap_secs));
    w.integer("reconnect_cycles", c.reconnect_cycles);
    auto top = std::move(w).finish();
    if (!top) return top;
    // The sizes come last because in TOML each key after a [sizes] header belongs to that table. A
    // top-level key written below it would be read as part of sizes.
    auto sizes = sizes_to_toml(c.sizes);
    if (!sizes) return sizes;
    return *top + "\n" + *sizes;
}

}  // namespace quillmere::config
