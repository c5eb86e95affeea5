/*
 * Checks the TOML side of the settings through `config::load_config`, `config::config_to_toml` and
 * `config::sizes_to_toml`: which texts are read and into what record, how faults are reported, and
 * what text a record is written as. Most tests are tables of cases walked by one loop, with the
 * offending text streamed into the assertion so that a failure names its case. The reading tests
 * compare whole records or error texts, down to line, column and caret row. The writing tests
 * compare exact text, then feed written text back through the reader and expect an equal record.
 * Wording, key order and number formats are therefore all pinned here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "config.hpp"

namespace quillmere {
namespace {

// The top of the signed 64-bit range that TOML integers are held to here. `seed` and two of the
// sizes are unsigned 64-bit, so a record can hold values the file cannot; the tests use this
// number as the last accepted value and this number plus one as the first refused.
constexpr std::uint64_t kI64Max = 9223372036854775807ULL;

// The tail of the top-level "unknown field" message, compared literally. The keys stand in the
// same order in which `config_to_toml` writes them, so adding or moving a setting means changing
// this list and the expected texts further down together.
const std::string kAllKeys =
    "`mycall`, `theircall`, `mode`, `modem`, `kiss`, `bandwidths`, `tests`, `speed_secs`, "
    "`busy_wait_secs`, `out`, `state_dir`, `seed`, `noanswer_call`, `connect_secs`, "
    "`resume_wait_secs`, `link_silence_secs`, `chat_lines`, `chat_gap_secs`, "
    "`reconnect_cycles`, `sizes`";

// Reading checks form and type, not sense: an unparsable selection such as "nonsense" and a gap of
// minus infinity both load. Each case states only what differs from the defaults, so a key that
// disturbs some other field fails as well.
TEST(ReadSettings, AcceptedForms) {
    const struct {
        std::string text;
        std::function<void(Config&)> expect;  // applied to the defaults
    } cases[] = {
        {"", [](Config&) {}},
        {"# only a comment\n\n   # another\n", [](Config&) {}},
        {"mycall = \" n0call \"\nout = \"\"",
         [](Config& c) {
             // Surrounding blanks are part of the value; reading neither trims nor changes case.
             c.mycall = " n0call ";
             c.out = "";
         }},
        {"state_dir = \"\"\nnoanswer_call = ''",
         [](Config& c) {
             // An empty string counts as present. These two keys are left out of the default text,
             // so an empty value must stay distinct from an absent one.
             c.state_dir = "";
             c.noanswer_call = "";
         }},
        {R"(theircall = "a\"b\u00e9\t")", [](Config& c) { c.theircall = "a\"b\xc3\xa9\t"; }},
        {"mode = \"fm\"", [](Config& c) { c.mode = Mode::Fm; }},
        {"mode = \"hf\"", [](Config&) {}},
        {"mode = {fm = {}}", [](Config& c) { c.mode = Mode::Fm; }},
        {"mode = {fm = []}", [](Config& c) { c.mode = Mode::Fm; }},
        {"[mode.fm]", [](Config& c) { c.mode = Mode::Fm; }},
        {"bandwidths = []", [](Config& c) { c.bandwidths = {}; }},
        {"bandwidths = [0, 4294967295, 500]",
         [](Config& c) {
             // Both ends of the 32-bit range are accepted, and the order given is kept. One more,
             // 4294967296, is refused in the table of faults below.
             c.bandwidths = {0, 4294967295U, 500};
         }},
        {"tests = [3, 1, 3]",
         [](Config& c) {
             // The list is stored as written: neither sorted nor stripped of the repeated 3.
             c.tests = TestSel::list({3, 1, 3});
         }},
        {"tests = [0, 255]",
         [](Config& c) {
             // Both ends of the 8-bit range; 300 and -1 are refused below.
             c.tests = TestSel::list({0, 255});
         }},
        {"tests = []", [](Config& c) { c.tests = TestSel::list({}); }},
        {"tests = \"1,2,5-8\"", [](Config& c) { c.tests = TestSel::text("1,2,5-8"); }},
        {"tests = \"nonsense\"", [](Config& c) { c.tests = TestSel::text("nonsense"); }},
        {"speed_secs = 0\nchat_lines = 99",
         [](Config& c) {
             c.speed_secs = 0;
             c.chat_lines = 99;
         }},
        {"busy_wait_secs = 4294967295", [](Config& c) { c.busy_wait_secs = 4294967295U; }},
        {"seed = 9223372036854775807", [](Config& c) { c.seed = kI64Max; }},
        {"seed = 0x10", [](Config& c) { c.seed = 16; }},
        {"connect_secs = 0\nlink_silence_secs = 7",
         [](Config& c) {
             c.connect_secs = 0;
             c.link_silence_secs = 7;
         }},
        {"chat_gap_secs = 2", [](Config& c) { c.chat_gap_secs = 2.0; }},
        {"chat_gap_secs = -1.5e2", [](Config& c) { c.chat_gap_secs = -150.0; }},
        {"chat_gap_secs = -inf",
         [](Config& c) { c.chat_gap_secs = -std::numeric_limits<double>::infinity(); }},
        {"[sizes]\nsmall = 1000", [](Config& c) { c.sizes.small = 1000; }},
        {"[sizes]", [](Config&) {}},
        {"sizes = {large = 5, large_secs = 6}",
         [](Config& c) {
             // Sizes left out of the table keep their defaults, so `small` and `small_secs` are
             // untouched here.
             c.sizes.large = 5;
             c.sizes.large_secs = 6;
         }},
        {"sizes.small_secs = 9", [](Config& c) { c.sizes.small_secs = 9; }},
        {"sizes = [1000, 60, 5000, 600, \"ignored\"]",
         [](Config& c) {
             // An array fills the sizes by position: small, small_secs, large, large_secs.
             // Elements after the fourth are skipped without a type check, which is why a string
             // passes there, while a string in second place is refused below. A shorter array
             // leaves the rest at their defaults.
             c.sizes = Sizes{1000, 60, 5000, 600};
         }},
        {"sizes = [1000]", [](Config& c) { c.sizes.small = 1000; }},
        {"sizes = []", [](Config&) {}},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no change made by one case leaks into the next.
        Config want = config::default_config();
        c.expect(want);
        const auto got = config::load_config(c.text);
        // Must come before `*got`, since reading the value of a failed result is undefined. The
        // streamed `got.error()` is evaluated only when the assertion fails, which is the only
        // time there is an error to read.
        ASSERT_TRUE(got) << c.text << "\n" << got.error();
        EXPECT_EQ(*got, want) << c.text;
    }
}

// The head and tail of a reading error: position first, message last.
void expect_fault(const std::string& text, int line, int column, const std::string& message) {
    // Leaves the quoted source line and the carets between head and tail unchecked; the report
    // test below compares those in full for a few chosen texts.
    const auto got = config::load_config(text);
    // A fatal assertion in a helper returns from the helper only, so the caller's loop still goes
    // on to the remaining cases.
    ASSERT_FALSE(got) << text;
    const std::string head = "config: TOML parse error at line " + std::to_string(line) +
                             ", column " + std::to_string(column) + "\n";
    EXPECT_TRUE(got.error().starts_with(head)) << text << "\n" << got.error();
    // The leading line feed ties the message to the start of the last line; without it a longer
    // message that merely ends in the same words would pass.
    EXPECT_TRUE(got.error().ends_with("\n" + message + "\n")) << text << "\n" << got.error();
}

// An unknown key is marked at the key, a wrong value at its first character: in `mode = "HF"` that
// is the opening quote, column 8. A table header used where a string belongs is marked at the
// header, so `[modem]` gives column 1. `bandwidths` blames the single faulty element (column 20
// for the second number), whereas `tests` blames the whole value (column 9), because its message
// says only that no accepted form matched.
TEST(ReadSettings, RefusedFormsNameTheFaultAndWhere) {
    const struct {
        std::string text;
        int line;
        int column;
        std::string message;
    } cases[] = {
        {"bogus = 1", 1, 1, "unknown field `bogus`, expected one of " + kAllKeys},
        {"mycall = \"x\"\nMode = \"hf\"", 2, 1,
         "unknown field `Mode`, expected one of " + kAllKeys},
        {"[sizes]\nsmall = 1\nhuge = 2", 3, 1,
         "unknown field `huge`, expected one of `small`, `small_secs`, `large`, `large_secs`"},
        {"sizes = {medium = 1}", 1, 10,
         "unknown field `medium`, expected one of `small`, `small_secs`, `large`, `large_secs`"},
        {"mode = \"HF\"", 1, 8, "unknown variant `HF`, expected `hf` or `fm`"},
        {"mode = \"\"", 1, 8, "unknown variant ``, expected `hf` or `fm`"},
        {"mode = 1", 1, 8, "wanted string or table"},
        {"mode = [\"hf\"]", 1, 8, "wanted string or table"},
        {"mode = {}", 1, 8, "wanted exactly 1 element, found 0 elements"},
        {"mode = {hf = {}, fm = {}}", 1, 8, "wanted exactly 1 element, more than 1 element"},
        {"mode = {vhf = {}}", 1, 9, "unknown variant `vhf`, expected `hf` or `fm`"},
        {"mode = {fm = [1]}", 1, 14, "expected empty array"},
        {"mode = {fm = {a = 1}}", 1, 14, "expected empty table"},
        {"mode = {fm = \"\"}", 1, 14, "expected table, found string"},
        {"tests = [300]", 1, 9, "data did not match any variant of untagged enum TestSel"},
        {"tests = [-1]", 1, 9, "data did not match any variant of untagged enum TestSel"},
        {"tests = [1, 2.0]", 1, 9, "data did not match any variant of untagged enum TestSel"},
        {"tests = 5", 1, 9, "data did not match any variant of untagged enum TestSel"},
        {"tests = {all = true}", 1, 9, "data did not match any variant of untagged enum TestSel"},
        {"speed_secs = -1", 1, 14, "invalid value: integer `-1`, expected u32"},
        {"speed_secs = 4294967296", 1, 14, "invalid value: integer `4294967296`, expected u32"},
        {"speed_secs = 1.5", 1, 14, "invalid type: floating point `1.5`, expected u32"},
        {"chat_lines = 2.0", 1, 14, "invalid type: floating point `2.0`, expected u32"},
        {"chat_lines = 1e20", 1, 14,
         "invalid type: floating point `100000000000000000000.0`, expected u32"},
        {"chat_lines = -0.0", 1, 14, "invalid type: floating point `-0.0`, expected u32"},
        {"chat_lines = nan", 1, 14, "invalid type: floating point `NaN`, expected u32"},
        {"chat_lines = -inf", 1, 14, "invalid type: floating point `-inf`, expected u32"},
        {"busy_wait_secs = \"60\"", 1, 18, R"(invalid type: string "60", expected u32)"},
        {"resume_wait_secs = true", 1, 20, "invalid type: boolean `true`, expected u32"},
        {"reconnect_cycles = [3]", 1, 20, "invalid type: sequence, expected u32"},
        {"connect_secs = -5", 1, 16, "invalid value: integer `-5`, expected u32"},
        {"link_silence_secs = {}", 1, 21, "invalid type: map, expected u32"},
        {"seed = -1", 1, 8, "invalid value: integer `-1`, expected u64"},
        {"seed = 2026-01-01", 1, 8, "invalid type: map, expected u64"},
        {"seed = 1.0", 1, 8, "invalid type: floating point `1.0`, expected u64"},
        {"mycall = 5", 1, 10, "invalid type: integer `5`, expected a string"},
        {"theircall = false", 1, 13, "invalid type: boolean `false`, expected a string"},
        {"out = [\"a\"]", 1, 7, "invalid type: sequence, expected a string"},
        {"state_dir = {a = \"b\"}", 1, 13, "invalid type: map, expected a string"},
        {"noanswer_call = 1.25", 1, 17, "invalid type: floating point `1.25`, expected a string"},
        {"[modem]", 1, 1, "invalid type: map, expected a string"},
        {"chat_gap_secs = \"3\"", 1, 17, R"(invalid type: string "3", expected f64)"},
        {"chat_gap_secs = []", 1, 17, "invalid type: sequence, expected f64"},
        {"bandwidths = 2300", 1, 14, "invalid type: integer `2300`, expected a sequence"},
        {"bandwidths = \"2300\"", 1, 14, R"(invalid type: string "2300", expected a sequence)"},
        {"bandwidths = [500, 4294967296]", 1, 20,
         "invalid value: integer `4294967296`, expected u32"},
        {"bandwidths = [500,\n  \"q\\\"\\u0007\"]", 2, 3,
         R"(invalid type: string "q\"\u{7}", expected u32)"},
        {"sizes = 3", 1, 9, "invalid type: integer `3`, expected struct Sizes"},
        {"sizes = \"big\"", 1, 9, R"(invalid type: string "big", expected struct Sizes)"},
        {"sizes = true", 1, 9, "invalid type: boolean `true`, expected struct Sizes"},
        {"[sizes]\nsmall = -1", 2, 9, "invalid value: integer `-1`, expected u64"},
        {"[sizes]\nsmall_secs = 4294967296", 2, 14,
         "invalid value: integer `4294967296`, expected u32"},
        {"sizes = [1, \"x\"]", 1, 13, R"(invalid type: string "x", expected u32)"},
        {"sizes = [1, 2, 3.5]", 1, 16, "invalid type: floating point `3.5`, expected u64"},
        {"[[sizes]]\nsmall = 1", 1, 1, "invalid type: map, expected u64"},
        // The first faulty entry in document order ends the read, whatever the key order.
        {"speed_secs = -1\nbogus = 1", 1, 14, "invalid value: integer `-1`, expected u32"},
        {"tests = 5\nchat_lines = \"x\"", 1, 9,
         "data did not match any variant of untagged enum TestSel"},
        {"[sizes]\nsmall_secs = \"x\"\nlarge = -1", 2, 14,
         R"(invalid type: string "x", expected u32)"},
        {"zzz = 1\n[sizes]\nbad = 1", 1, 1, "unknown field `zzz`, expected one of " + kAllKeys},
    };
    for (const auto& c : cases)
        expect_fault(c.text, c.line, c.column, c.message);
}

TEST(ReadSettings, ReportQuotesTheLineWithCaretsUnderTheFault) {
    const struct {
        std::string text;
        // Five rows: the head, an empty gutter, the numbered source line, the carets, the message.
        // The carets span the faulty part as displayed, quotes included, so `"HF"` gets four.
        std::string report;
    } cases[] = {
        {"mode = \"HF\"",
         "config: TOML parse error at line 1, column 8\n"
         "  |\n"
         "1 | mode = \"HF\"\n"
         "  |        ^^^^\n"
         "unknown variant `HF`, expected `hf` or `fm`\n"},
        // Gutter as wide as the line number; CR of a CRLF line end not shown.
        {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n  chat_lines = 1.5 # x\r\n",
         "config: TOML parse error at line 10, column 16\n"
         "   |\n"
         "10 |   chat_lines = 1.5 # x\n"
         "   |                ^^^\n"
         "invalid type: floating point `1.5`, expected u32\n"},
        // A value running over several lines is marked to the end of its first line.
        {"tests = [1,\n 300]",
         "config: TOML parse error at line 1, column 9\n"
         "  |\n"
         "1 | tests = [1,\n"
         "  |         ^^^\n"
         "data did not match any variant of untagged enum TestSel\n"},
        // Columns count characters, not bytes.
        {"out = \"\xc3\xa9\xc3\xa9\"\nbogus = 1",
         "config: TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | bogus = 1\n"
         "  | ^^^^^\n"
         "unknown field `bogus`, expected one of " +
             kAllKeys + "\n"},
        {"kiss = \"\xc3\xa9\", speed_secs = 1",
         "config: TOML parse error at line 1, column 11\n"
         "  |\n"
         "1 | kiss = \"\xc3\xa9\", speed_secs = 1\n"
         "  |           ^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw ','\n"},
        // Bytes that are not UTF-8 are shown as U+FFFD.
        {"out = \"\xff\"",
         "config: TOML parse error at line 1, column 7\n"
         "  |\n"
         "1 | out = \"\xef\xbf\xbd\"\n"
         "  |       ^\n"
         "Encountered invalid utf-8 sequence\n"},
        // Control characters are shown escaped, and the carets move and widen with the escapes.
        {"mycall = \"\xc2\x9b\xc2\x9b\" x",
         "config: TOML parse error at line 1, column 15\n"
         "  |\n"
         "1 | mycall = \"\\u{9b}\\u{9b}\" x\n"
         "  |                         ^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
        {"mode = \"\xc2\x9b\"",
         "config: TOML parse error at line 1, column 8\n"
         "  |\n"
         "1 | mode = \"\\u{9b}\"\n"
         "  |        ^^^^^^^^\n"
         "unknown variant `\xc2\x9b`, expected `hf` or `fm`\n"},
        {"mode = \"\x1b\"",
         "config: TOML parse error at line 1, column 9\n"
         "  |\n"
         "1 | mode = \"\\u{1b}\"\n"
         "  |         ^^^^^^\n"
         "Error while parsing string: unescaped control characters other than TAB (U+0009) are "
         "explicitly prohibited\n"},
        // A tab before the fault is repeated under the line, so the terminal's tab stops move
        // both rows alike.
        {"\tmycall =\t1",
         "config: TOML parse error at line 1, column 11\n"
         "  |\n"
         "1 | \tmycall =\t1\n"
         "  | \t        \t^\n"
         "invalid type: integer `1`, expected a string\n"},
    };
    for (const auto& c : cases) {
        const auto got = config::load_config(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.report);
    }
}

// A repeated key is marked at its second value, not at the key, hence column 10. A number too
// large for the parser and a string that never closes are marked just past the end of the text:
// `seed = ` takes 7 characters and the digits 20, which gives column 28.
TEST(ReadSettings, SyntaxErrorsAndRepeatedKeysCarryTheirPosition) {
    const struct {
        std::string text;
        int line;
        int column;
        // Left empty where only the position is pinned and the parser's own wording is free to
        // differ.
        std::string message;
    } cases[] = {
        {"mycall = \"a\"\nmycall = \"b\"", 2, 10,
         "Error while parsing key-value pair: cannot redefine existing string 'mycall'"},
        {"[sizes]\nsmall = 1\n[sizes]", 3, 1,
         "Error while parsing table header: cannot redefine existing table 'sizes'"},
        {"seed = 99999999999999999999", 1, 28, ""},
        {"mycall = \"unterminated", 1, 23, ""},
    };
    for (const auto& c : cases) {
        const auto got = config::load_config(c.text);
        ASSERT_FALSE(got) << c.text;
        // The head is built here rather than through `expect_fault`, which would insist on a
        // message for every case.
        const std::string head = "config: TOML parse error at line " + std::to_string(c.line) +
                                 ", column " + std::to_string(c.column) + "\n";
        EXPECT_TRUE(got.error().starts_with(head)) << c.text << "\n" << got.error();
        if (!c.message.empty()) {
            EXPECT_TRUE(got.error().ends_with("\n" + c.message + "\n")) << got.error();
        }
    }
}

// Returns `part` written `times` times in a row; a count of zero or less gives an empty string.
std::string repeated(std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// A key of a hundred thousand dotted parts nests tables that deep; reading it must end in an
// error, not in a stack overflow.
TEST(ReadSettings, RefusesKeysNestedTooDeeply) {
    // The limit is worded as a count of dots, and the expected message shows that the refusal
    // comes from this count rather than from the nesting itself.
    const std::string message = "more than 256 dots outside strings and comments";
    // The places where a dotted key can stand: before an equals sign, in a table header, in an
    // array-of-tables header, and after an earlier line with blanks around its dots. Each must be
    // caught, since each would build the same deep nesting.
    for (const std::string& text :
         {repeated("a.", 100000) + "b = 1", "[" + repeated("a.", 100000) + "b]",
          "[[" + repeated("a.", 100000) + "b]]", "x = 1\n" + repeated("a . ", 100000) + "b = 1"}) {
        const auto got = config::load_config(text);
        // The input is not streamed here, unlike in the other tests, because it runs to at least
        // two hundred thousand characters.
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().starts_with("config: TOML parse error at line ")) << got.error();
        EXPECT_TRUE(got.error().ends_with("\n" + message + "\n")) << got.error().substr(0, 200);
    }
    const auto most = config::load_config(repeated("a.", 256) + "b = 1");
    ASSERT_FALSE(most);  // read, then refused for its key
    EXPECT_TRUE(most.error().starts_with("config: TOML parse error at line 1, column 1\n"));
    EXPECT_NE(most.error().find("unknown field `a`"), std::string::npos);
    // One dot more is refused by the count, at the dot that exceeds it. Each "a." takes two
    // characters, so dot number 257 stands at column 2 * 257 = 514.
    const auto over = config::load_config(repeated("a.", 257) + "b = 1");
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().starts_with("config: TOML parse error at line 1, column 514\n"))
        << over.error().substr(0, 200);
}

// Dots in strings and comments nest nothing and are not counted.
TEST(ReadSettings, DotsInStringsAndCommentsAreNoNesting) {
    // Well above the limit of 256, so a single run counted by mistake is enough to fail a case.
    const std::string dots = repeated(".", 1000);
    const struct {
        std::string text;
        // The value expected in `out`. The cases aim at the spots where a scanner could lose track
        // of whether it is inside a string: a lone quote in a comment opens nothing, an escaped
        // quote closes nothing, and a doubled backslash does not escape the quote after it. In the
        // multi-line form an escaped quote followed by two plain ones is still content, and five
        // quotes at the end are two of content plus the closing three. A line feed directly after
        // the opening quotes is dropped.
        std::string out;
    } cases[] = {
        {"out = \"" + dots + "\" # " + dots, dots},
        {"out = '" + dots + "'", dots},
        {"# \"\n" + repeated("# " + dots + "\n", 3) + "out = \"x\"", "x"},
        {"out = \"\"\"\n" + dots + "\n\\\"\"\"" + dots + "\"\"\"", dots + "\n\"\"\"" + dots},
        {"out = \"\"\"" + dots + "\"\"\"\"\"", dots + "\"\""},
        {"out = '''\n" + dots + "\n'''", dots + "\n"},
        {"out = \"\\\"" + dots + "\\\\\"", "\"" + dots + "\\"},
    };
    for (const auto& c : cases) {
        const auto got = config::load_config(c.text);
        ASSERT_TRUE(got) << c.text.substr(0, 60) << "\n" << got.error().substr(0, 300);
        EXPECT_EQ(got->out, c.out) << c.text.substr(0, 60);
    }
    // The same rule seen from the writer: whatever quoting it picks for long runs of dots must be
    // read back without counting them.
    Config config;
    config.mycall = dots;
    // Quotes, a comment sign and a line feed come before and between the dots, so text written
    // without proper escaping would leave the string early and expose the dots to the count.
    config.out = "\"'#" + dots + "\n" + dots;
    const auto text = config::config_to_toml(config);
    ASSERT_TRUE(text);
    // Comparing the result directly with a record is true only when it holds a value and that
    // value is equal, so a failed read fails here too.
    EXPECT_EQ(config::load_config(*text), config);
}

// Optional settings without a value, such as `state_dir` and `connect_secs`, have no line at all.
// `[sizes]` has to come last, because in TOML any key after a table header belongs to that table;
// the header is written even when the table is empty.
const std::string kDefaultsText =
    "mycall = \"\"\n"
    "theircall = \"\"\n"
    "mode = \"hf\"\n"
    "modem = \"127.0.0.1:8300\"\n"
    "kiss = \"127.0.0.1:8100\"\n"
    "bandwidths = [2300]\n"
    "tests = \"all\"\n"
    "speed_secs = 120\n"
    "busy_wait_secs = 60\n"
    "out = \".\"\n"
    "seed = 1\n"
    "resume_wait_secs = 300\n"
    "chat_lines = 5\n"
    "chat_gap_secs = 3.0\n"
    "reconnect_cycles = 3\n"
    "\n"
    "[sizes]\n";

TEST(WriteSettings, DefaultsGiveFifteenLinesAndTheSizesHeader) {
    // `value()` throws when writing failed, which the test framework reports as a failure of this
    // test.
    EXPECT_EQ(config::config_to_toml(config::default_config()).value(), kDefaultsText);
    EXPECT_EQ(config::sizes_to_toml(Sizes{}).value(), "[sizes]\n");
}

// Sets the optional settings missing from the default text, to check that each appears at its
// fixed place among the others and not appended at the end.
TEST(WriteSettings, PresentOptionalFieldsTakeTheirPlace) {
    Config c;
    c.mycall = "N0CALL";
    c.mode = Mode::Fm;
    c.bandwidths = {500, 2300, 2750};
    // Written as `[5, 2]`: the writer keeps the order of the list, as the reader does.
    c.tests = TestSel::list({5, 2});
    c.state_dir = "/var/q";
    c.noanswer_call = "N2CALL-3";
    c.connect_secs = 45;
    c.link_silence_secs = 100;
    c.chat_gap_secs = 0.25;
    // A gap in the middle: `large` is absent and gets no line, yet `large_secs` after it is still
    // written.
    c.sizes = Sizes{1000, 60, std::nullopt, 600};
    EXPECT_EQ(config::config_to_toml(c).value(),
              "mycall = \"N0CALL\"\n"
              "theircall = \"\"\n"
              "mode = \"fm\"\n"
              "modem = \"127.0.0.1:8300\"\n"
              "kiss = \"127.0.0.1:8100\"\n"
              "bandwidths = [500, 2300, 2750]\n"
              "tests = [5, 2]\n"
              "speed_secs = 120\n"
              "busy_wait_secs = 60\n"
              "out = \".\"\n"
              "state_dir = \"/var/q\"\n"
              "seed = 1\n"
              "noanswer_call = \"N2CALL-3\"\n"
              "connect_secs = 45\n"
              "resume_wait_secs = 300\n"
              "link_silence_secs = 100\n"
              "chat_lines = 5\n"
              "chat_gap_secs = 0.25\n"
              "reconnect_cycles = 3\n"
              "\n"
              "[sizes]\n"
              "small = 1000\n"
              "small_secs = 60\n"
              "large_secs = 600\n");
}

// Whole numbers in a float setting keep a decimal point, 100 becoming `100.0` and 1e300 becoming
// `1.0e300`. In strings, control characters without a short escape take the four-digit form, and
// non-ASCII characters pass unchanged.
TEST(WriteSettings, ValueForms) {
    const struct {
        std::function<void(Config&)> change;
        // The complete line expected, with its line feed, so that nothing may follow the value.
        std::string line;
    } cases[] = {
        {[](Config& c) { c.bandwidths = {}; }, "bandwidths = []\n"},
        {[](Config& c) { c.tests = TestSel::list({}); }, "tests = []\n"},
        {[](Config& c) { c.mycall = "q\"b\\s\tn\nr\r\x01\x7f\xc3\xa9"; },
         "mycall = \"q\\\"b\\\\s\\tn\\nr\\r\\u0001\\u007F\xc3\xa9\"\n"},
        {[](Config& c) { c.out = std::string("a\0b", 3); }, "out = \"a\\u0000b\"\n"},
        {[](Config& c) { c.chat_gap_secs = 0; }, "chat_gap_secs = 0.0\n"},
        {[](Config& c) { c.chat_gap_secs = 100; }, "chat_gap_secs = 100.0\n"},
        {[](Config& c) { c.chat_gap_secs = 1e300; }, "chat_gap_secs = 1.0e300\n"},
        {[](Config& c) { c.chat_gap_secs = 1.5e-7; }, "chat_gap_secs = 1.5e-7\n"},
        {[](Config& c) { c.chat_gap_secs = -2.5; }, "chat_gap_secs = -2.5\n"},
        {[](Config& c) { c.chat_gap_secs = std::numeric_limits<double>::infinity(); },
         "chat_gap_secs = inf\n"},
        {[](Config& c) { c.chat_gap_secs = std::nan(""); }, "chat_gap_secs = nan\n"},
        {[](Config& c) { c.seed = kI64Max; }, "seed = 9223372036854775807\n"},
    };
    for (const auto& c : cases) {
        Config config;
        c.change(config);
        const auto text = config::config_to_toml(config);
        ASSERT_TRUE(text) << text.error();
        // The line feed put before the text lets the first line, `mycall`, match like the others,
        // and makes the searched line match only from the start of a line.
        EXPECT_NE(("\n" + *text).find("\n" + c.line), std::string::npos) << *text;
    }
}

// The writer refuses instead of producing text that could not be read back as the same record. The
// byte strings cover different kinds of invalid UTF-8: a byte that can never occur, an overlong
// form, an encoded surrogate, a sequence cut short and a stray continuation byte.
TEST(WriteSettings, RefusesWhatTomlCannotHold) {
    const struct {
        std::function<void(Config&)> change;
        std::string error;
    } cases[] = {
        {[](Config& c) { c.seed = kI64Max + 1; },
         "seed 9223372036854775808 is out of range for a TOML integer (at most "
         "9223372036854775807)"},
        {[](Config& c) { c.seed = std::numeric_limits<std::uint64_t>::max(); },
         "seed 18446744073709551615 is out of range for a TOML integer (at most "
         "9223372036854775807)"},
        {[](Config& c) { c.sizes.small = kI64Max + 1; },
         "sizes.small 9223372036854775808 is out of range for a TOML integer (at most "
         "9223372036854775807)"},
        {[](Config& c) { c.sizes.large = std::numeric_limits<std::uint64_t>::max(); },
         "sizes.large 18446744073709551615 is out of range for a TOML integer (at most "
         "9223372036854775807)"},
        {[](Config& c) { c.mycall = "N0\xff"; },
         "mycall is not valid UTF-8, which a TOML string "
         "must be"},
        {[](Config& c) { c.tests = TestSel::text("\xc0\xaf"); },
         "tests is not valid UTF-8, which a TOML string must be"},
        {[](Config& c) { c.state_dir = "\xed\xa0\x80"; },
         "state_dir is not valid UTF-8, which a TOML string must be"},
        {[](Config& c) { c.noanswer_call = "\xe2\x82"; },
         "noanswer_call is not valid UTF-8, which a TOML string must be"},
        {[](Config& c) {  // the first fault in key order is the one reported
             // `kiss` is written before `seed`, so its fault is the one named although both values
             // are unwritable.
             c.kiss = "\x80";
             c.seed = kI64Max + 1;
         },
         "kiss is not valid UTF-8, which a TOML string must be"},
    };
    for (const auto& c : cases) {
        Config config;
        c.change(config);
        const auto text = config::config_to_toml(config);
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error(), c.error);
    }
}

// Written and read back, a record comes back equal.
void expect_round_trip(const Config& config) {
    // Unsuitable for a NaN, which compares unequal even to itself; that value has its own test at
    // the end.
    const auto text = config::config_to_toml(config);
    ASSERT_TRUE(text) << text.error();
    const auto back = config::load_config(*text);
    ASSERT_TRUE(back) << *text << "\n" << back.error();
    EXPECT_EQ(*back, config) << *text;
}

TEST(WriteSettings, ReadingTheTextGivesBackTheRecord) {
    const std::function<void(Config&)> records[] = {
        [](Config&) {},
        [](Config& c) {
            c.tests = TestSel::list({5, 2});
        },
        [](Config& c) {
            c.tests = TestSel::list({3, 1, 3, 0, 255});
        },
        [](Config& c) { c.tests = TestSel::list({}); },
        [](Config& c) { c.tests = TestSel::text(" 1,2,5-8 "); },
        [](Config& c) {
            // This record puts settings at their limits: zeros, the largest 32-bit values, the
            // largest writable seed, and empty strings in optional settings.
            c.mycall = "N0CALL-7";
            c.theircall = "w1aw";
            c.mode = Mode::Fm;
            c.modem = "[::1]:8300";
            c.kiss = "radio.local:8100";
            c.bandwidths = {};
            c.speed_secs = 0;
            c.busy_wait_secs = 4294967295U;
            c.out = "/tmp/out dir";
            c.state_dir = "";
            c.seed = kI64Max;
            c.noanswer_call = "";
            c.connect_secs = 0;
            c.resume_wait_secs = 1;
            c.link_silence_secs = 4294967295U;
            c.chat_lines = 99;
            c.chat_gap_secs = 0.1;
            c.reconnect_cycles = 0;
            // The zeros are present values and must not come back as absent ones.
            c.sizes = Sizes{kI64Max, 4294967295U, 0, 0};
        },
        [](Config& c) {
            // The NUL is appended as a separate string because a NUL inside the literal would end
            // it when converted to `std::string`. The blanks after the hexadecimal escapes matter
            // too: such an escape swallows every hex digit that follows it.
            c.mycall = std::string("quote\" back\\ tab\t nl\n cr\r bell\x07 del\x7f nul") +
                       std::string(1, '\0') + " \xc3\xa9 \xe6\x97\xa5 \xc2\x85 \xf0\x9f\x93\xbb";
            // Holds runs of both quote characters, including the triple ones that close TOML's
            // multi-line strings, so copying the text between quotes unescaped would break it.
            c.out = "'single' \"\"\" '''";
            c.tests = TestSel::text("\x1b[0m,#,=");
        },
        [](Config& c) {
            c.bandwidths = {500, 2300, 2750, 0};
            c.chat_gap_secs = 1e300;
            c.sizes.large = 1;
        },
        [](Config& c) { c.chat_gap_secs = 5e-324; },
        [](Config& c) { c.chat_gap_secs = std::numeric_limits<double>::max(); },
        [](Config& c) { c.chat_gap_secs = -0.0; },
        [](Config& c) { c.chat_gap_secs = 123456.789; },
        [](Config& c) { c.chat_gap_secs = 1e21; },
        [](Config& c) { c.chat_gap_secs = -std::numeric_limits<double>::infinity(); },
        [](Config& c) { c.sizes.small_secs = 5; },
    };
    for (const auto& change : records) {
        Config config;
        change(config);
        expect_round_trip(config);
    }
}

TEST(WriteSettings, EveryFloatComesBackExactly) {
    // A fixed seed gives the same 2000 bit patterns on every run, so a failure can be repeated.
    std::mt19937_64 bits(20260101);
    for (int i = 0; i < 2000; ++i) {
        Config config;
        // Random bits rather than random values, so that tiny, huge and negative numbers all turn
        // up instead of a narrow range of magnitudes.
        config.chat_gap_secs = std::bit_cast<double>(bits());
        // The text `nan` does not carry a NaN's payload bits, so the bitwise comparison below
        // could not hold. About one pattern in 2000 is skipped this way.
        if (std::isnan(config.chat_gap_secs)) continue;
        const auto text = config::config_to_toml(config);
        ASSERT_TRUE(text);
        const auto back = config::load_config(*text);
        ASSERT_TRUE(back) << *text << "\n" << back.error();
        // Compared as bits because `==` on doubles takes -0.0 and 0.0 as equal and would hide a
        // lost sign.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->chat_gap_secs),
                  std::bit_cast<std::uint64_t>(config.chat_gap_secs))
            << *text;
    }
}

TEST(WriteSettings, NanComesBackAsNan) {
    Config config;
    config.chat_gap_secs = std::nan("");
    auto back = config::load_config(config::config_to_toml(config).value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::isnan(back->chat_gap_secs));
    // Loading accepts a NaN gap, and `validate` is the step that refuses it, so a caller must not
    // take a successful load as proof of usable settings.
    EXPECT_FALSE(back->validate(false)) << "refused before any run";
}

}  // namespace
}  // namespace quillmere
