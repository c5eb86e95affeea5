// Reading a settings text into a Config.
//
// Each message names what the file holds and what the key takes, with the type of a whole number
// given by its width ("invalid type: string \"x\", expected u32"). A fault with a place in the
// file is reported as a small block: where it stands, the line itself behind its number in a
// gutter (its control characters escaped), a row of carets under the offending text, and then
// the message.

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config.hpp"
#include "config_text.hpp"
#include "util/quote.hpp"

namespace quillmere::config {

namespace {

// A fault found while reading, with its place but not yet the text around it. The readers see only
// parsed nodes, so load_config, which has the source text, turns a fault into the full block
// through report.
struct Fault {
    toml::source_region where;
    std::string message;
};

template <class T>
using Read = std::expected<T, Fault>;

// Points at the value. Faults about a name, such as an unknown key, are built from the key's own
// source instead, so the carets fall under the key.
std::unexpected<Fault> fault(const toml::node& node, std::string message) {
    return std::unexpected<Fault>(Fault{node.source(), std::move(message)});
}

// The value found, as the messages show it.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + util::quote(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            // float_shown keeps a fraction, so a float 3 shows as `3.0` and cannot be mistaken for
            // an integer in the message.
            return fmt::format("floating point `{}`", float_shown(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array:
            return "sequence";
        default:
            return "map";  // tables, and dates and times, which are read as maps
    }
}

std::unexpected<Fault> invalid_type(const toml::node& node, std::string_view expected) {
    return fault(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// Entries of a table in the order they appear in the text (toml++ keeps them by key).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // The entries point into `table` and are valid only as long as it is.
    for (const auto& [key, node] : table)
        entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        if (pa != pb) return pa < pb;
        return a.first->source().begin < b.first->source().begin;
    });
    return entries;
}

std::string one_of(std::span<const std::string_view> names) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    return out;
}

std::unexpected<Fault> unknown_field(const toml::key& key,
                                     std::span<const std::string_view> names) {
    return std::unexpected<Fault>(Fault{
        key.source(), fmt::format("unknown field `{}`, expected {}", key.str(), one_of(names))});
}

Read<std::string> read_text(const toml::node& node) {
    if (const auto* text = node.as_string()) return text->get();
    return invalid_type(node, "a string");
}

// An integer 0 to `max`; `expected` names the type ("u32", "u64").
Read<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max,
                                  std::string_view expected) {
    const auto* integer = node.as_integer();
    if (!integer) return invalid_type(node, expected);
    const std::int64_t value = integer->get();
    // The sign is tested before the cast, because -1 cast to 64 unsigned bits is the largest value
    // and would pass a u64 limit.
    if (value < 0 || static_cast<std::uint64_t>(value) > max)
        return fault(node,
                     fmt::format("invalid value: integer `{}`, expected {}", value, expected));
    return static_cast<std::uint64_t>(value);
}

Read<std::uint32_t> read_u32(const toml::node& node) {
    auto value = read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint32_t>(*value);
}

Read<std::uint64_t> read_u64(const toml::node& node) {
    // TOML integers are signed 64-bit, so with this limit only negative values are refused.
    return read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<double> read_f64(const toml::node& node) {
    if (const auto* f = node.as_floating_point()) return f->get();
    // A whole number is accepted for a float field, so `chat_gap_secs = 3` reads as 3.0.
    // Infinities and NaN pass here too; Config::validate refuses them for that field.
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    return invalid_type(node, "f64");
}

// Names types in TOML's own terms for the "expected table, found" message, where describe gives
// the value itself. Inline tables are told apart from tables with a header.
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::array:
            return "array";
        case toml::node_type::table:
            return node.as_table()->is_inline() ? "inline table" : "table";
        default:
            return "datetime";
    }
}

Result<Mode> mode_named(std::string_view name) {
    if (const auto mode = config::parse_mode(name)) return *mode;
    return fail(fmt::format("unknown variant `{}`, expected `hf` or `fm`", name));
}

// A unit variant written as a table: its one entry must hold an empty table or array.
Read<void> unit_variant_value(const toml::node& value) {
    if (const auto* array = value.as_array()) {
        if (array->empty()) return {};
        return fault(value, "expected empty array");
    }
    if (const auto* table = value.as_table()) {
        if (table->empty()) return {};
        return fault(value, "expected empty table");
    }
    return fault(value, fmt::format("expected table, found {}", type_name(value)));
}

// Takes either the plain text form, `mode = "hf"`, or a table with the mode as its only key, `mode
// = { hf = {} }`. Both forms look the name up through mode_named, so they accept the same names
// and give the same message.
Read<Mode> read_mode(const toml::node& node) {
    if (const auto* text = node.as_string()) {
        auto mode = mode_named(text->get());
        if (!mode) return fault(node, mode.error());
        return *mode;
    }
    const auto* table = node.as_table();
    if (!table) return fault(node, "wanted string or table");
    // The size checks must come before front() below, which is undefined on an empty list.
    if (table->empty()) return fault(node, "wanted exactly 1 element, found 0 elements");
    if (table->size() != 1) return fault(node, "wanted exactly 1 element, more than 1 element");
    // The pair is copied out of a temporary list. Its pointers lead into `table`, not into that
    // list, so they stay valid afterwards.
    const auto [key, value] = in_document_order(*table).front();
    auto mode = mode_named(key->str());
    if (!mode) return std::unexpected<Fault>(Fault{key->source(), mode.error()});
    if (auto unit = unit_variant_value(*value); !unit) return std::unexpected(unit.error());
    return *mode;
}

Read<std::vector<std::uint32_t>> read_bandwidths(const toml::node& node) {
    const auto* array = node.as_array();
    if (!array) return invalid_type(node, "a sequence");
    std::vector<std::uint32_t> out;
    for (const auto& element : *array) {
        // The first bad element ends the read and is reported at its own place rather than the
        // list's. Which widths are allowed, and what an empty list means, is left to
        // Config::validate.
        auto hz = read_u32(element);
        if (!hz) return std::unexpected(hz.error());
        out.push_back(*hz);
    }
    return out;
}

Read<TestSel> read_tests(const toml::node& node) {
    if (const auto* text = node.as_string()) return TestSel::text(text->get());
    if (const auto* array = node.as_array()) {
        std::vector<TestNumber> numbers;
        for (const auto& element : *array) {
            const auto* integer = element.as_integer();
            // Anything outside a TestNumber's range stops the loop before the cast, which would
            // turn 257 into 1. The list is then shorter than the array, so the size test below
            // fails: [1, 300, 5] leaves one number out of three, and the fault covers the whole
            // value.
            if (!integer || integer->get() < 0 || integer->get() > 255) break;
            numbers.push_back(static_cast<TestNumber>(integer->get()));
        }
        // Numbers such as 99 pass here, since any 0 to 255 fits; TestSel::resolve refuses the
        // unknown ones. An empty array gives an empty list.
        if (numbers.size() == array->size()) return TestSel::list(std::move(numbers));
    }
    return fault(node, "data did not match any variant of untagged enum TestSel");
}

constexpr std::array<std::string_view, 4> kSizesKeys = {"small", "small_secs", "large",
                                                        "large_secs"};

// Reads the entry of position `index` (in kSizesKeys order) into `sizes`.
Read<void> read_sizes_entry(std::size_t index, const toml::node& node, Sizes& sizes) {
    // Depends on kSizesKeys alternating between a byte count and its time limit: even positions
    // are u64 sizes, odd positions u32 seconds. A reordering of the keys has to be matched here.
    if (index % 2 == 0) {
        auto bytes = read_u64(node);
        if (!bytes) return std::unexpected(bytes.error());
        (index == 0 ? sizes.small : sizes.large) = *bytes;
    } else {
        auto secs = read_u32(node);
        if (!secs) return std::unexpected(secs.error());
        (index == 1 ? sizes.small_secs : sizes.large_secs) = *secs;
    }
    return {};
}

// Takes a table by key or an array by position, so [1000, 60] sets `small` to 1000 and
// `small_secs` to 60. Entries not given stay absent, which leaves the choice to the test plan.
Read<Sizes> read_sizes(const toml::node& node) {
    Sizes sizes;
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : in_document_order(*table)) {
            const auto* name = std::find(kSizesKeys.begin(), kSizesKeys.end(), key->str());
            if (name == kSizesKeys.end()) return unknown_field(*key, kSizesKeys);
            const auto index = static_cast<std::size_t>(name - kSizesKeys.begin());
            if (auto read = read_sizes_entry(index, *value, sizes); !read)
                return std::unexpected(read.error());
        }
        return sizes;
    }
    if (const auto* array = node.as_array()) {
        // Limits the loop to positions that have a key; array elements after the fourth are not
        // read.
        const std::size_t count = std::min(array->size(), kSizesKeys.size());
        for (std::size_t i = 0; i < count; ++i)
            if (auto read = read_sizes_entry(i, *array->get(i), sizes); !read)
                return std::unexpected(read.error());
        return sizes;
    }
    return invalid_type(node, "struct Sizes");
}

// Stores a read value into a field, or passes the fault on.
template <class T, class Field>
Read<void> store(Read<T> read, Field& field) {
    // The field is written only after a good read. Field may differ from T: assigning a string or
    // number to an optional field is what marks it as present.
    if (!read) return std::unexpected(read.error());
    field = std::move(*read);
    return {};
}

using FieldReader = std::function<Read<void>(const toml::node&, Config&)>;

// Ties a top-level key to the function that reads its value and stores it in the matching Config
// field.
struct FieldRule {
    std::string_view key;
    FieldReader read;
};

const std::array<FieldRule, 20>& field_rules() {
    // Built on the first call and shared afterwards. The row order is also the order in which an
    // unknown-field message lists the keys. A new setting needs a row here and a larger size both
    // here and in field_keys; a size raised without a row would leave an empty key with no reader,
    // and calling that throws.
    static const std::array<FieldRule, 20> kRules = {{
        {"mycall", [](const auto& n, Config& c) { return store(read_text(n), c.mycall); }},
        {"theircall", [](const auto& n, Config& c) { return store(read_text(n), c.theircall); }},
        {"mode", [](const auto& n, Config& c) { return store(read_mode(n), c.mode); }},
        {"modem", [](const auto& n, Config& c) { return store(read_text(n), c.modem); }},
        {"kiss", [](const auto& n, Config& c) { return store(read_text(n), c.kiss); }},
        {"bandwidths",
         [](const auto& n, Config& c) { return store(read_bandwidths(n), c.bandwidths); }},
        {"tests", [](const auto& n, Config& c) { return store(read_tests(n), c.tests); }},
        {"speed_secs", [](const auto& n, Config& c) { return store(read_u32(n), c.speed_secs); }},
        {"busy_wait_secs",
         [](const auto& n, Config& c) { return store(read_u32(n), c.busy_wait_secs); }},
        {"out", [](const auto& n, Config& c) { return store(read_text(n), c.out); }},
        {"state_dir", [](const auto& n, Config& c) { return store(read_text(n), c.state_dir); }},
        {"seed", [](const auto& n, Config& c) { return store(read_u64(n), c.seed); }},
        {"noanswer_call",
         [](const auto& n, Config& c) { return store(read_text(n), c.noanswer_call); }},
        {"connect_secs",
         [](const auto& n, Config& c) { return store(read_u32(n), c.connect_secs); }},
        {"resume_wait_secs",
         [](const auto& n, Config& c) { return store(read_u32(n), c.resume_wait_secs); }},
        {"link_silence_secs",
         [](const auto& n, Config& c) { return store(read_u32(n), c.link_silence_secs); }},
        {"chat_lines", [](const auto& n, Config& c) { return store(read_u32(n), c.chat_lines); }},
        {"chat_gap_secs",
         [](const auto& n, Config& c) { return store(read_f64(n), c.chat_gap_secs); }},
        {"reconnect_cycles",
         [](const auto& n, Config& c) { return store(read_u32(n), c.reconnect_cycles); }},
        {"sizes", [](const auto& n, Config& c) { return store(read_sizes(n), c.sizes); }},
    }};
    return kRules;
}

std::array<std::string_view, 20> field_keys() {
    std::array<std::string_view, 20> keys;
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = field_rules()[i].key;
    return keys;
}

Read<Config> read_root(const toml::table& root) {
    // Starts from the defaults, so a key that is not in the text keeps its default value. On a
    // fault this local record is dropped, and the caller gets only the fault.
    Config config = default_config();
    for (const auto& [key, node] : in_document_order(root)) {
        const auto& rules = field_rules();
        const auto rule = std::find_if(rules.begin(), rules.end(),
                                       [&](const FieldRule& r) { return r.key == key->str(); });
        if (rule == rules.end()) return unknown_field(*key, field_keys());
        if (auto read = rule->read(*node, config); !read) return std::unexpected(read.error());
    }
    return config;
}

// Line `number` (1-based) of `text` without its line end; empty past the end.
std::string_view line_of(std::string_view text, std::size_t number) {
    for (std::size_t n = 1; n < number; ++n) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
    text = text.substr(0, text.find('\n'));
    // Drops the carriage return of a CRLF line end, which would otherwise be printed inside the
    // report.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, std::not_fn(is_continuation)));
}

// The report: position, the offending line with carets under the fault, then the message.
// The line is shown with its control characters escaped, so that none reaches a terminal raw.
// The reader counts columns in characters of the file, so each character before the fault is
// matched under the line by as many spaces as it is shown with (a tab by a tab, for the terminal
// to move both rows to the same stop), and each character of the fault by as many carets.
std::string report(std::string_view text, const Fault& fault) {
    const auto& begin = fault.where.begin;
    if (begin.line == 0) return fault.message + "\n";
    const std::string raw = utf8_lossy(line_of(text, begin.line));
    const std::size_t column = begin.column;
    const std::size_t count = char_count(raw);
    const std::size_t left_on_line = count >= column ? count - column + 1 : 0;
    const auto& end = fault.where.end;
    std::size_t carets = left_on_line;
    if (end.line == begin.line) carets = end.column > begin.column ? end.column - begin.column : 1;
    carets = std::max<std::size_t>(1, std::min(carets, left_on_line));

    const std::size_t first = std::max<std::size_t>(column, 1) - 1;
    std::string line;
    std::string under = " ";
    std::size_t index = 0;
    for (std::size_t at = 0; at < raw.size(); ++index) {
        std::size_t next = at + 1;
        while (next < raw.size() && is_continuation(raw[next]))
            ++next;
        const std::string shown =
            util::escape_controls(std::string_view(raw).substr(at, next - at));
        at = next;
        line += shown;
        if (index < first) {
            under += shown == "\t" ? std::string("\t") : std::string(char_count(shown), ' ');
        } else if (index < first + carets) {
            under.append(char_count(shown), '^');
        }
    }
    // A fault past the end of the line: each missing character counts one column.
    for (; index < first + carets; ++index)
        under += index < first ? ' ' : '^';

    const std::string number = std::to_string(begin.line);
    const std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}\n{}\n",
                       begin.line, column, gutter, number, line, gutter, under, fault.message);
}

// The TOML reader walks the tables of a document recursively once it has read them, so a key of
// tens of thousands of dotted parts overflows the stack. Each level of table nesting takes a dot
// in a key or a table header, so bounding the dots outside strings and comments bounds the depth.
constexpr std::size_t kMostDots = 256;

// Where the first dot past kMostDots outside strings and comments stands, if there is one.
std::optional<toml::source_position> dot_past_limit(std::string_view text) {
    // A small scanner that follows just enough TOML to tell code from comments and the four kinds
    // of string, because a dot inside those adds no nesting.
    enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    In in = In::Code;
    bool escaped = false;
    std::size_t dots = 0;
    // The column starts at 0 because each character adds one before it is examined, so the first
    // character of a line stands at column 1.
    toml::source_position at{1, 0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++at.column;
        if (c == '\n') {
            ++at.line;
            at.column = 0;
            escaped = false;
            // A line end closes comments and single-line strings, so an unclosed quote hides dots
            // only to the end of its line. The multi-line kinds carry on.
            if (in == In::Comment || in == In::Basic || in == In::Literal) in = In::Code;
            continue;
        }
        // Skips the character after a backslash, so \" does not close the string, and the second
        // backslash of a pair does not start another escape. Only the two basic kinds set this
        // flag; in literal strings a backslash is plain text.
        if (escaped) {
            escaped = false;
            continue;
        }
        const auto run_of = [&](char quote) {
            std::size_t n = 1;
            while (i + n < text.size() && text[i + n] == quote)
                ++n;
            return n;
        };
        switch (in) {
            case In::Code:
                if (c == '#') {
                    in = In::Comment;
                } else if (c == '"' || c == '\'') {
                    // Three quotes open a multi-line string. An empty string "" has only two, so
                    // it opens a single-line one that the next quote closes. Near the end of the
                    // text substr gives fewer characters and the comparison is false.
                    const bool multi = text.substr(i, 3) == std::string(3, c);
                    in = c == '"' ? (multi ? In::MultiBasic : In::Basic)
                                  : (multi ? In::MultiLiteral : In::Literal);
                    // Steps over the other two opening quotes, which would otherwise be read as
                    // part of the content or its end. The column moves with the index here because
                    // the skipped characters never reach the counter above.
                    if (multi) {
                        i += 2;
                        at.column += 2;
                    }
                } else if (c == '.' && ++dots > kMostDots) {
                    // Reached at the 257th dot. The count runs over the whole text and takes in
                    // the decimal points of floats, so it may exceed the real depth but never
                    // falls below it.
                    return at;
                }
                break;
            case In::Comment:
                break;
            case In::Basic:
                if (c == '\\') escaped = true;
                if (c == '"') in = In::Code;
                break;
            case In::Literal:
                if (c == '\'') in = In::Code;
                break;
            case In::MultiBasic:
            case In::MultiLiteral: {
                if (in == In::MultiBasic && c == '\\') {
                    escaped = true;
                    break;
                }
                const char quote = in == In::MultiBasic ? '"' : '\'';
                if (c != quote) break;
                // Takes the whole run of quotes at once, since TOML lets one or two quotes stand
                // right before the closing three. A run of four is thus one quote of content and
                // the end; a run of one or two is content only.
                const std::size_t n = run_of(quote);
                i += n - 1;
                at.column += static_cast<toml::source_index>(n - 1);
                if (n >= 3) in = In::Code;
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Result<Config> load_config(std::string_view text) {
    // This has to come before toml::parse, because the depth must be bounded before the parser
    // builds and walks its tables.
    if (const auto at = dot_past_limit(text)) {
        return fail("config: " +
                    report(text, Fault{toml::source_region{*at, *at, {}},
                                       fmt::format("more than {} dots outside strings and comments",
                                                   kMostDots)}));
    }
    toml::table root;
    try {
        // Syntax errors arrive as exceptions and are turned into the same block as the faults
        // found by the readers, so the caller handles one form of error.
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return fail("config: " +
                    report(text, Fault{error.source(), std::string(error.description())}));
    }
    // Only types and keys are settled from here on; limits such as the range of `speed_secs` are
    // checked later by Config::validate.
    auto config = read_root(root);
    if (!config) return fail("config: " + report(text, config.error()));
    // Moves the record out of the reader's result, which has a different error type from the one
    // returned, without copying its texts and lists.
    return std::move(*config);
}

}  // namespace quillmere::config
