/*
 * Checks the text protocol from single values up to a byte stream, mostly with tables of input and
 * expected result. Messages are built, rendered to a line and parsed back, with escaping and typed
 * fields tested on their own. Stream tests append chunks to a LineReader and call next_item()
 * until it is empty, getting messages, pieces of blocks or one error. Those items are turned into
 * text, so a whole sequence can be compared at once. The reader keeps state between chunks: an
 * unfinished line, the rest of a block, and a closed state after an error that lasts until
 * clear().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "proto.hpp"

namespace quillmere {
namespace {

using namespace std::string_literals;

// ---- messages and their line form ----

TEST(ProtoLine, RendersArgumentsEscapedAndFieldsInKeyOrder) {
    struct Case {
        ProtoMessage message;
        std::string line;
    };
    // Fields come out sorted by key whatever the order of the calls, so "att" precedes "dir", and
    // setting a key twice keeps the later value. An escaped character is written byte by byte,
    // which turns the two UTF-8 bytes of "é" into %C3%A9. The display forms go through ordinary
    // text first: 0xabc is written as 2748.
    const std::vector<Case> cases = {
        {ProtoMessage::make("T").arg_u8(5).arg_str("a b").with_str("dir", "c2l").with_u32("att", 2),
         "QM/1 T 5 a%20b att=2 dir=c2l\n"},
        {ProtoMessage::make("R").with_str("v", "50%").with_str("k", "x=y").with_str("c", "é"),
         "QM/1 R c=%C3%A9 k=x%3Dy v=50%25\n"},
        {ProtoMessage::make("X").arg_str("").arg_str("z"), "QM/1 X  z\n"},
        {ProtoMessage::make("X").with_str("e", ""), "QM/1 X e=\n"},
        {ProtoMessage::make("N").arg_i32(-7).arg_u32(4294967295u).with_u64("n", UINT64_MAX),
         "QM/1 N -7 4294967295 n=18446744073709551615\n"},
        {ProtoMessage::make("C").arg_str("a\tb\r\n").with_str("t", "\x7F~!"),
         "QM/1 C a%09b%0D%0A t=%7F~!\n"},
        {ProtoMessage::make("S").with_str("k", "old").with_string("k", "new"), "QM/1 S k=new\n"},
        {ProtoMessage::make("H").with_display("sid", 0xabcu).arg_display(std::string("é")),
         "QM/1 H %C3%A9 sid=2748\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proto::to_line(c.message), c.line);
    }
}

// Parsed arguments and fields are plain text, so the expected messages hold "5" and "2" as strings
// although a sender may have written numbers. A line is refused when it does not start with
// exactly "QM/1 " or when no verb follows.
TEST(ProtoLine, ParsesLines) {
    struct Case {
        std::string line;
        std::optional<ProtoMessage> want;
    };
    const std::vector<Case> cases = {
        {"QM/1 T 5 a%20b att=2 dir=c2l", ProtoMessage::make("T")
                                             .arg_str("5")
                                             .arg_str("a b")
                                             .with_str("att", "2")
                                             .with_str("dir", "c2l")},
        // "=" first makes an argument; a repeated key keeps the later value.
        {"QM/1 X =5 k=1 k=2", ProtoMessage::make("X").arg_str("=5").with_str("k", "2")},
        // Runs of spaces give no empty pieces; an empty value stays a field.
        {"QM/1  X   a  e=", ProtoMessage::make("X").arg_str("a").with_str("e", "")},
        // Tabs are no separators; one trailing carriage return goes.
        {"QM/1 X a\tb\r", ProtoMessage::make("X").arg_str("a\tb")},
        {"QM/1 X a\r\r", ProtoMessage::make("X").arg_str("a\r")},
        // Only the first "=" splits; the verb is never unescaped.
        {"QM/1 A%20 k=a=b", ProtoMessage::make("A%20").with_str("k", "a=b")},
        {"QM/1 T", ProtoMessage::make("T")},
        {"QM/1 ", std::nullopt},
        {"QM/1    ", std::nullopt},
        {"QM/1", std::nullopt},
        {"QM/2 T", std::nullopt},
        {"qm/1 T", std::nullopt},
        {" QM/1 T", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proto::parse_line(c.line), c.want) << c.line;
    }
}

TEST(ProtoLine, RoundTripsThroughTheLineForm) {
    // The values hold the characters that give a line its structure: space, "=", "%" and line
    // feed. The lone "=" would be hard to tell from a field if it were not written as %3D.
    const auto message = ProtoMessage::make("R")
                             .arg_str("x y=z%")
                             .arg_str("=")
                             .arg_str("é\n")
                             .with_str("sid", "0a1b2c3d")
                             .with_str("note", "50% of \"it\"\t")
                             .with_f64("t", 12.5);
    const auto line = proto::to_line(message);
    // The first line feed found must be the last byte. A raw one from the third argument would cut
    // the message in two on the stream.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    // parse_line() takes a line without its line feed, so the last byte is cut off before parsing.
    EXPECT_EQ(proto::parse_line(std::string_view(line).substr(0, line.size() - 1)), message);
}

TEST(ProtoEscape, EscapesAndUnescapes) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    // Bytes from "!" to "~" pass through, except "%" and "="; the rest become "%" and two capital
    // hex digits. The s suffix on "\0" keeps the zero byte, which a plain literal would lose when
    // converted to std::string.
    const std::vector<Case> cases = {
        {"50%", "50%25"},
        {"x=y", "x%3Dy"},
        {"é", "%C3%A9"},
        {" \t\x01", "%20%09%01"},
        {"\x7F\xFF", "%7F%FF"},
        {"!~azAZ09#&:/\\\"'", "!~azAZ09#&:/\\\"'"},
        {""s, ""},
        {"\0"s, "%00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proto::escape(c.raw), c.escaped) << c.raw;
    }

    struct Back {
        std::string escaped;
        std::string raw;
    };
    // A "%" without two hex digits after it stays as it is. In "%%41" the first "%" is such a
    // case, and the following %41 becomes "A", giving "%A". Hex digits are read in either case.
    const std::vector<Back> back = {
        {"%4", "%4"},
        {"%G1", "%G1"},
        {"%%41", "%A"},
        {"%c3%a9", "é"},
        {"%C3%A9", "é"},
        {"a%", "a%"},
        {"%41%", "A%"},
        {"%2", "%2"},
        {"%00", "\0"s},
        // Invalid UTF-8 after unescaping: each maximal bad sequence becomes one U+FFFD.
        {"%FF", "\xEF\xBF\xBD"},
        {"a%C3", "a\xEF\xBF\xBD"},
        {"%E2%82", "\xEF\xBF\xBD"},
        {"%E2%82x", "\xEF\xBF\xBDx"},
        {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"\xE9t\xC3\xA9", "\xEF\xBF\xBDt\xC3\xA9"},
    };
    // The replacement counts follow from which bytes can start a sequence. E2 82 is a valid
    // beginning cut short and gives one U+FFFD, while C0 can never start a character, so C0 80
    // gives two. ED A0 80 would be a surrogate and F4 90 80 80 lies above U+10FFFF, so each of
    // their bytes is replaced separately.
    for (const auto& c : back) {
        EXPECT_EQ(proto::unescape(c.escaped), c.raw) << c.escaped;
    }
}

// ---- typed fields ----

TEST(ProtoFields, WritesFloatsInShortestPlainDecimal) {
    struct Case {
        double value;
        std::string text;
    };
    // The text is the shortest one that reads back as the same double. 9007199254740993 is 2^53 +
    // 1, which a double cannot hold; the literal itself rounds to 9007199254740992 before the
    // message sees it.
    const std::vector<Case> cases = {
        {3.0, "3"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"},
        {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"},
        {9007199254740993.0, "9007199254740992"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProtoMessage::make("X").with_f64("v", c.value).get("v"), c.text) << c.value;
    }

    // Extremes read back exactly and never use an exponent.
    const std::vector<double> extremes = {std::numeric_limits<double>::max(),
                                          -std::numeric_limits<double>::max(),
                                          std::numeric_limits<double>::denorm_min(),
                                          std::numeric_limits<double>::min(),
                                          1e300,
                                          2.2250738585072009e-308,
                                          -0.0,
                                          0.30000000000000004};
    // Without an exponent these texts get long: the largest double takes 309 digits before the
    // point, and the smallest needs more than 300 zeros after it. A fixed small buffer in the
    // writer would fail here.
    for (const double value : extremes) {
        const auto message = ProtoMessage::make("X").with_f64("v", value);
        const auto text = *message.get("v");
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        const auto back = message.get_f64("v");
        // Stops before the value is dereferenced when the text could not be read back.
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, value) << text;
        // The sign is compared on its own because -0.0 == 0.0 is true, so the check above would
        // not notice a lost minus.
        EXPECT_EQ(std::signbit(*back), std::signbit(value)) << text;
    }
}

TEST(ProtoFields, ReadsUnsignedNumbers) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> u32;
        std::optional<std::uint64_t> u64;
    };
    // Each text is read at both widths. 4294967296 is 2^32, so it is refused as 32 bits but read
    // as 64, and 2^64 is refused by both: a number out of range is neither wrapped nor clamped.
    // One leading plus and leading zeros are accepted; a minus is not, even in "-0".
    const std::vector<Case> cases = {
        {"0", 0, 0},
        {"+5", 5, 5},
        {"007", 7, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", std::nullopt, 4294967296u},
        {"18446744073709551615", std::nullopt, UINT64_MAX},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"-0", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto message = ProtoMessage::make("X").with_str("n", c.text);
        EXPECT_EQ(message.get_u32("n"), c.u32) << c.text;
        EXPECT_EQ(message.get_u64("n"), c.u64) << c.text;
    }
    // An absent field gives the same empty result as an unreadable one, so a caller of the typed
    // getters cannot tell the two apart.
    EXPECT_EQ(ProtoMessage::make("X").get_u32("n"), std::nullopt);
    EXPECT_EQ(ProtoMessage::make("X").get_f64("n"), std::nullopt);
    EXPECT_EQ(ProtoMessage::make("X").get("n"), std::nullopt);
    EXPECT_EQ(ProtoMessage::make("X").with_str("sid", "0a1b2c3d").sid(), "0a1b2c3d");
}

TEST(ProtoFields, ReadsFloats) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    // Out-of-range values are not refused here, unlike the unsigned numbers: 1e400 becomes
    // infinity and 1e-400 becomes zero. The number needs a digit before or after the point, and an
    // "e" needs digits behind it. Leading spaces, hex and "nan(1)" are refused although the C
    // function strtod takes them.
    const std::vector<Case> cases = {
        {"1.5", 1.5},
        {"-2", -2.0},
        {"+3", 3.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1E-3", 0.001},
        {"2.5e+2", 250.0},
        {"inf", inf},
        {"-INF", -inf},
        {"+Infinity", inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"0e99999999", 0.0},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinit", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProtoMessage::make("X").with_str("f", c.text).get_f64("f"), c.value) << c.text;
    }
    // NaN is unequal to itself, so these texts cannot sit in the table above, which compares with
    // EXPECT_EQ.
    for (const auto* text : {"nan", "NaN", "-nan", "+NAN"}) {
        const auto value = ProtoMessage::make("X").with_str("f", text).get_f64("f");
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_TRUE(std::isnan(*value)) << text;
    }
}

// ---- the stream reader ----

// One readable line per item, so a failing case shows the whole sequence.
std::string describe(const ProtoItem& item) {
    if (const auto* message = std::get_if<ProtoMessage>(&item)) {
        // The message is rendered anew and not quoted from the input, so expected lines use the
        // escaped form: a raw carriage return inside an argument shows as %0D. The line feed is
        // dropped to keep table entries short.
        auto line = proto::to_line(*message);
        line.pop_back();
        return line;
    }
    if (const auto* block = std::get_if<ProtoBlock>(&item)) {
        // Block bytes are shown raw, without escapes, so line feeds and carriage returns inside a
        // block appear as themselves in the expected text.
        return "block " + std::to_string(block->test) + " " + block->dir + " [" +
               std::string(block->bytes.begin(), block->bytes.end()) + "]";
    }
    return "error: " + std::get<ProtoError>(item).text;
}

// Appends each chunk and drains the reader after it, as the station does.
std::vector<std::string> read_chunks(LineReader& reader, const std::vector<std::string>& chunks) {
    std::vector<std::string> items;
    for (const auto& chunk : chunks) {
        // Draining before the next append matters for blocks: a block is handed out in the pieces
        // that have arrived, so other cuts give other items.
        reader.append(chunk);
        while (auto item = reader.next_item())
            items.push_back(describe(*item));
    }
    return items;
}

// Starts from a fresh reader, so nothing is carried over from an earlier case. Tests that check
// state across calls pass their own reader.
std::vector<std::string> read_chunks(const std::vector<std::string>& chunks) {
    LineReader reader;
    return read_chunks(reader, chunks);
}

using Items = std::vector<std::string>;

TEST(LineReader, CutsLinesAndBlocks) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Items want;
    };
    // The longest line that is still accepted, not counting its line feed. One more byte makes the
    // reader fail at once, without waiting for the line to end.
    const std::string long_a(8192, 'a');
    // A trailing carriage return counts towards the line limit even though it is stripped, so 8192
    // bytes plus "\r\n" fail. A block header needs three arguments and ignores further arguments
    // and fields. A block of length 0 gives no item at all. For an unknown line the error quotes
    // at most 40 characters: 20 "x" and 20 "é" make 40 characters but 60 bytes.
    const std::vector<Case> cases = {
        {"one line", {"QM/1 T 5 a%20b att=2\n"}, {"QM/1 T 5 a%20b att=2"}},
        {"line split over reads", {"QM/1 T", " 5\nQM/1", " E\n"}, {"QM/1 T 5", "QM/1 E"}},
        {"two carriage returns", {"QM/1 T 5\r\r\n"}, {"QM/1 T 5"}},
        {"carriage return split from its line feed", {"QM/1 T 5\r", "\n"}, {"QM/1 T 5"}},
        {"carriage return inside a line stays", {"QM/1 T a\rb\n"}, {"QM/1 T a%0Db"}},
        {"comment and empty lines skipped",
         {"QM/1 A\n\n#note\r\n\r\nQM/1 B\n"},
         {"QM/1 A", "QM/1 B"}},
        {"no line feed yet", {"QM/1 T 5"}, {}},
        {"block in two pieces then a line",
         {"QM/1 D 3 c2l 10\nabcd", "efghij", "QM/1 E\n"},
         {"block 3 c2l [abcd]", "block 3 c2l [efghij]", "QM/1 E"}},
        {"block bytes are not scanned",
         {"QM/1 D 1 l2c 6\n\n#\r\nQM\nQM/1 X\n"},
         {"block 1 l2c [\n#\r\nQM]", "QM/1 X"}},
        {"two blocks in one read",
         {"QM/1 D 1 a 2\nxyQM/1 D 2 b 1\nz"},
         {"block 1 a [xy]", "block 2 b [z]"}},
        {"header cut before its bytes", {"QM/1 D 7 c2l", " 3\n", "abc"}, {"block 7 c2l [abc]"}},
        {"header with plus signs, escaped direction and fields",
         {"QM/1 D +3 c%202l +2 sid=0a1b2c3d extra\nok"},
         {"block 3 c 2l [ok]"}},
        {"empty block then the next line", {"QM/1 D 3 c2l 0\nQM/1 E\n"}, {"QM/1 E"}},
        {"largest block",
         {"QM/1 D 255 c2l 4096\n" + std::string(4096, 'q')},
         {"block 255 c2l [" + std::string(4096, 'q') + "]"}},
        {"8192 bytes wait for their line feed", {long_a}, {}},
        {"8192-byte line is read",
         {long_a, "\n"},
         {"error: unexpected data \"" + std::string(40, 'a') + "\""}},
        {"8193 bytes fail", {long_a + "a"}, {"error: a line longer than the protocol allows"}},
        {"8193 bytes fail one byte at a time",
         {long_a, "a"},
         {"error: a line longer than the protocol allows"}},
        {"8193-byte line fails even with its line feed",
         {long_a + "a\nQM/1 T\n"},
         {"error: a line longer than the protocol allows"}},
        {"8192 bytes and a carriage return fail",
         {long_a + "\r\n"},
         {"error: a line longer than the protocol allows"}},
        {"tag without space", {"QM/1\nQM/1 T\n"}, {"error: unexpected data \"QM/1\""}},
        {"other tag", {"QM/2 T 5\n"}, {"error: unexpected data \"QM/2 T 5\""}},
        {"tag and spaces only", {"QM/1   \n"}, {"error: unexpected data \"QM/1   \""}},
        {"quoted with escapes",
         {"a\"b\\c\td\r\x01\n"},
         {"error: unexpected data \"a\\\"b\\\\c\\td\\r\\u{1}\""}},
        {"first forty characters, not bytes",
         {std::string(20, 'x') + "ééééééééééééééééééééééé\n"},
         {"error: unexpected data \"" + std::string(20, 'x') + "éééééééééééééééééééé\""}},
        {"invalid UTF-8", {"QM/1 T \xFF\n"}, {"error: bytes that are not a protocol line"}},
        {"overlong UTF-8", {"QM/1 T \xC0\xAF\n"}, {"error: bytes that are not a protocol line"}},
        {"invalid UTF-8 in a comment is skipped", {"#\xFF\nQM/1 T\n"}, {"QM/1 T"}},
        {"header with two arguments", {"QM/1 D 3 c2l\n"}, {"error: a malformed block header"}},
        {"test number above 255", {"QM/1 D 300 c2l 10\n"}, {"error: a malformed block header"}},
        {"negative length", {"QM/1 D 3 c2l -1\n"}, {"error: a malformed block header"}},
        {"length not a number", {"QM/1 D 3 c2l 1x\n"}, {"error: a malformed block header"}},
        {"length too large for 64 bits",
         {"QM/1 D 3 c2l 99999999999999999999\n"},
         {"error: a malformed block header"}},
        {"length as a field only", {"QM/1 D 3 c2l len=4\n"}, {"error: a malformed block header"}},
        {"block too long",
         {"QM/1 D 3 c2l 4097\n"},
         {"error: a block longer than the protocol allows"}},
        {"huge block",
         {"QM/1 D 3 c2l 18446744073709551615\n"},
         {"error: a block longer than the protocol allows"}},
        {"verb d is a message", {"QM/1 d 3\n"}, {"QM/1 d 3"}},
        {"nothing after an error",
         {"QM/1 A\nQM/2\nQM/1 B\n", "QM/1 C\n"},
         {"QM/1 A", "error: unexpected data \"QM/2\""}},
    };
    // A case passes just when the items match in number and order, which is how the last case
    // shows that input after an error gives nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(read_chunks(c.chunks), c.want) << c.name;
    }
}

TEST(LineReader, ErrorClosesUntilCleared) {
    LineReader reader;
    // The 8-byte block takes "abc" and then "garba", and what is left, "ge", is read as a line and
    // fails. The reader therefore goes back to lines at the exact byte where the block ends.
    EXPECT_EQ(read_chunks(reader, {"QM/1 D 1 c2l 8\nabc", "garbage\n"}),
              (Items{"block 1 c2l [abc]", "block 1 c2l [garba]", "error: unexpected data \"ge\""}));
    EXPECT_TRUE(reader.closed());
    // An error empties the buffer, and bytes appended while the reader is closed are not kept, so
    // a closed reader does not grow.
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(read_chunks(reader, {"QM/1 T\n"}), Items{});
    EXPECT_EQ(reader.buffered(), 0u);

    reader.clear();
    EXPECT_FALSE(reader.closed());
    EXPECT_EQ(read_chunks(reader, {"QM/1 T\n"}), Items{"QM/1 T"});

    // Clearing mid-block drops the rest of the block and any partial line.
    read_chunks(reader, {"QM/1 D 1 c2l 8\nab"});
    ASSERT_TRUE(reader.pending().has_value());
    // Two of the eight bytes have been handed out, so 6 are left for test 1 in direction c2l.
    EXPECT_EQ(*reader.pending(), (LineReader::Pending{"c2l", 1, 6}));
    // Without this call the next six bytes would be taken as block data, and the start of the
    // following line would vanish into the block.
    reader.clear();
    EXPECT_FALSE(reader.pending().has_value());
    EXPECT_EQ(read_chunks(reader, {"QM/1 E\n"}), Items{"QM/1 E"});

    // fail() closes the reader like an error of its own and returns the item, so the caller can
    // pass it on directly.
    const auto error = reader.fail("stop");
    EXPECT_EQ(error, ProtoItem(ProtoError{"stop"}));
    EXPECT_TRUE(reader.closed());
}

TEST(LineReader, ItemsDoNotDependOnHowTheStreamIsCut) {
    // The stream holds the places where a cut could do harm: a CR LF pair, line feeds inside
    // blocks, an empty block, a header directly after block bytes, and an error at the end.
    const std::string stream =
        "QM/1 H sid=0a1b2c3d\r\n#c\n\nQM/1 D 2 c2l 5\nab\ncdQM/1 D 2 c2l 0\nQM/1 T 1 x%20y\n"
        "QM/1 D 9 l2c 2\n\r\nQM/1 E n=8\nQM/2\n";
    // Whole blocks: join the pieces, which are cut wherever the reads were.
    const auto whole_blocks = [](LineReader& reader, const std::vector<std::string>& chunks) {
        Items items;
        // Declared outside the chunk loop because a block may begin in one chunk and end in a
        // later one.
        std::string block;
        for (const auto& chunk : chunks) {
            reader.append(chunk);
            while (auto item = reader.next_item()) {
                if (const auto* piece = std::get_if<ProtoBlock>(&*item)) {
                    block.append(piece->bytes.begin(), piece->bytes.end());
                    // While bytes are still pending this was not the last piece, so it is kept and
                    // the next item is fetched. When nothing is pending the block is complete and
                    // is filed as one item.
                    if (reader.pending()) continue;
                    items.push_back("block " + piece->dir + " [" + block + "]");
                    block.clear();
                } else {
                    items.push_back(describe(*item));
                }
            }
        }
        return items;
    };
    LineReader reference;
    const auto want = whole_blocks(reference, {stream});
    // The reference is checked against a written list first; otherwise a fault that affects each
    // way of cutting equally would go unseen.
    ASSERT_EQ(want, (Items{"QM/1 H sid=0a1b2c3d", "block c2l [ab\ncd]", "QM/1 T 1 x%20y",
                           "block l2c [\r\n]", "QM/1 E n=8", "error: unexpected data \"QM/2\""}));
    // The first cut tries each position from 0 to the end, and the second moves on from it in
    // steps of 7 to limit the number of runs. Where the cuts coincide or touch an end, an empty
    // chunk is appended as well.
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        for (std::size_t b = a; b <= stream.size(); b += 7) {
            LineReader reader;
            const std::vector<std::string> chunks = {stream.substr(0, a), stream.substr(a, b - a),
                                                     stream.substr(b)};
            EXPECT_EQ(whole_blocks(reader, chunks), want) << a << " " << b;
        }
    }
}

TEST(LineReader, MemoryStaysBoundedOnEndlessInput) {
    // An endless line, then endless blocks handed on piece by piece.
    LineReader reader;
    const std::string garbage(1000, 'g');
    // 100 chunks of 1000 bytes arrive without a line feed. The limit is passed with the ninth, at
    // 9000 bytes, and the closed reader ignores the rest, so a single error is counted.
    std::size_t errors = 0;
    for (int i = 0; i < 100; ++i) {
        reader.append(garbage);
        while (auto item = reader.next_item())
            errors += std::holds_alternative<ProtoError>(*item);
        EXPECT_LE(reader.buffered(), proto::kMaxLineBytes);
    }
    EXPECT_EQ(errors, 1u);

    // The reader is still closed from the endless line and would drop the blocks below without
    // this.
    reader.clear();
    // The header takes 18 bytes, so header and block make 4114. Cuts of 1500 give chunks of 1500,
    // 1500 and 1114 bytes, of which the first carries 1482 block bytes.
    const std::string block = proto::block_header(4, "c2l", 4096) + std::string(4096, 'b');
    std::uint64_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
        for (std::size_t at = 0; at < block.size(); at += 1500) {
            reader.append(std::string_view(block).substr(at, 1500));
            while (auto item = reader.next_item()) {
                // std::get throws if the item is an error or a message, so the test fails on
                // anything but a block piece.
                bytes += std::get<ProtoBlock>(*item).bytes.size();
            }
            // Once drained, a reader in the middle of a block holds nothing back: the bytes went
            // out with the pieces, and just the count of those missing is kept.
            if (reader.pending()) {
                EXPECT_EQ(reader.buffered(), 0u);
            }
            EXPECT_LE(reader.buffered(), proto::kMaxLineBytes);
        }
    }
    // The total of 4096000 bytes shows that none were lost or doubled at the cuts or between
    // blocks.
    EXPECT_EQ(bytes, 1000u * 4096u);
}

TEST(ProtoBlockHeader, IsALineTheReaderAccepts) {
    // The writer's text is fixed here, and the next check feeds such a header to the reader, so
    // the two sides cannot drift apart. The block bytes are not part of the header and must follow
    // it directly.
    EXPECT_EQ(proto::block_header(3, "c2l", 10), "QM/1 D 3 c2l 10\n");
    EXPECT_EQ(read_chunks({proto::block_header(16, "l2c", 2) + "hi"}), Items{"block 16 l2c [hi]"});
}

}  // namespace
}  // namespace quillmere
