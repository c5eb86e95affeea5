/*
 * Checks how a TestHeader is turned into a protocol line and back, and when two TestOutcome values
 * count as equal. The write tests go from header to message to line and compare the exact text,
 * while the read tests pass a line through a helper that parses it and then builds the header.
 * Round trips join both directions and cut the line's final newline before reading. Each test
 * builds its own values, so the order they run in does not matter.
 */
#include "test_header.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto.hpp"

namespace quillmere {
namespace {

// Empty when either step refuses: the line does not parse, or its message gives no header. A
// caller cannot tell which of the two it was.
std::optional<TestHeader> read_line(const std::string& line) {
    const auto message = proto::parse_line(line);
    if (!message) return std::nullopt;
    return TestHeader::from_message(*message);
}

TEST(TestHeaderWrite, WritesEveryKeyInKeyOrderAndLeavesOutAnEmptySuffix) {
    // The seed is the largest 64-bit value, so a detour through a signed or floating type would
    // change the digits expected below.
    TestHeader header{.test = 5,
                      .att = 2,
                      .dir = "c2l",
                      .kind = 2,
                      .seed = UINT64_MAX,
                      .size = TestHeader::kTimedRunSize,
                      .lim = 60,
                      .sfx = ""};
    EXPECT_EQ(proto::to_line(header.to_message()),
              "QM/1 T 5 att=2 dir=c2l kind=files lim=60 seed=18446744073709551615 "
              "size=1073741824\n");
    // A suffix that is not empty takes its sorted place between seed and size.
    header.kind = 1;
    header.sfx = "#3";
    EXPECT_EQ(proto::to_line(header.to_message()),
              "QM/1 T 5 att=2 dir=c2l kind=text lim=60 seed=18446744073709551615 "
              "sfx=#3 size=1073741824\n");
    // Only 1 and 2 have names of their own here; another number is still written, as "bin", rather
    // than left out.
    header.kind = 9;
    EXPECT_EQ(header.to_message().get("kind"), "bin");
}

TEST(TestHeaderWrite, RoundsTheLimitToWholeSecondsAndReadsItBack) {
    // 1000000.5 must give 1000001: halves round away from zero, where rounding to even would give
    // 1000000, and all seven digits are written without an exponent.
    const std::vector<std::pair<double, std::string>> cases = {
        {2.4, "2"}, {2.6, "3"}, {180, "180"}, {0.2, "0"}, {1e6 + 0.5, "1000001"}};
    for (const auto& [lim, text] : cases) {
        TestHeader header;
        header.test = 3;
        header.lim = lim;
        const auto message = header.to_message();
        EXPECT_EQ(message.get("lim"), text) << lim;
        const auto line = proto::to_line(message);
        const auto back = read_line(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back) << lim;
        EXPECT_EQ(back->lim, std::round(lim));
    }
}

TEST(TestHeaderRead, AWrittenHeaderReadsBackUnchanged) {
    // 255 and 4294967295 are the largest test number and attempt that can be read back. The suffix
    // holds a space and a percent sign, which would be misread unless escaped. The limit is whole
    // because writing rounds it, and a fraction would break the equality.
    const TestHeader header{.test = 255,
                            .att = 4294967295u,
                            .dir = "both",
                            .kind = 1,
                            .seed = 0,
                            .size = 0,
                            .lim = 7,
                            .sfx = "a b=%"};
    const auto line = proto::to_line(header.to_message());
    EXPECT_EQ(read_line(line.substr(0, line.size() - 1)), header);
}

TEST(TestHeaderRead, MissingOrUnreadableKeysTakeTheirDefaults) {
    TestHeader defaults;
    defaults.test = 7;
    struct Case {
        std::string line;
        TestHeader want;
    };
    auto with = [&](auto change) {
        TestHeader header = defaults;
        change(header);
        return header;
    };
    // A bad value costs only its own key, and the header survives. 4294967296 and
    // 18446744073709551616 are one past the 32-bit and 64-bit maximum. One leading plus is
    // accepted, kind names are case-sensitive, and any direction is kept as given, even an empty
    // one.
    const std::vector<Case> cases = {
        {"QM/1 T +7", defaults},
        {"QM/1 T 7 att=x seed=-1 size=1.5 lim=soon kind=BIN", defaults},
        {"QM/1 T 7 att=4294967296 seed=18446744073709551616 size=+", defaults},
        {"QM/1 T 7 att=+3", with([](TestHeader& h) { h.att = 3; })},
        {"QM/1 T 7 kind=text", with([](TestHeader& h) { h.kind = 1; })},
        {"QM/1 T 7 kind=files", with([](TestHeader& h) { h.kind = 2; })},
        {"QM/1 T 7 kind=Files", defaults},
        {"QM/1 T 7 dir=sideways", with([](TestHeader& h) { h.dir = "sideways"; })},
        {"QM/1 T 7 dir=", with([](TestHeader& h) { h.dir = ""; })},
        {"QM/1 T 7 sfx=%231", with([](TestHeader& h) { h.sfx = "#1"; })},
        {"QM/1 T 7 seed=+9 size=0", with([](TestHeader& h) { h.seed = 9, h.size = 0; })},
        {"QM/1 T 7 lim=2.5e1", with([](TestHeader& h) { h.lim = 25; })},
        {"QM/1 T 7 lim=0", with([](TestHeader& h) { h.lim = 0; })},
        // No finite number of seconds that is not negative: a negative number, NaN, either
        // infinity, and one too large for a double.
        {"QM/1 T 7 lim=-3", defaults},
        {"QM/1 T 7 lim=-0.4", defaults},
        {"QM/1 T 7 lim=nan", defaults},
        {"QM/1 T 7 lim=-NaN", defaults},
        {"QM/1 T 7 lim=inf", defaults},
        {"QM/1 T 7 lim=-infinity", defaults},
        {"QM/1 T 7 lim=1e400", defaults},
        {"QM/1 T 7 extra words", defaults},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_line(c.line), c.want) << c.line;
    }
}

TEST(TestHeaderRead, ALargeLimitIsKeptForTheProceduresToBound) {
    // The reader keeps a finite limit as the line says it; the procedures bound every limit
    // they wait on.
    const auto header = read_line("QM/1 T 7 lim=1e300");
    ASSERT_TRUE(header);
    // 1e300 still fits a double, whose maximum is about 1.8e308; the 1e400 among the cases above
    // does not and falls back to the default.
    EXPECT_EQ(header->lim, 1e300);
}

TEST(TestHeaderRead, ATestNumberThatIsMissingOrUnreadableGivesNoHeader) {
    // Unlike the keys, the test number has no default to fall back on. 256 is the first value too
    // large, and att=1 is a key, so it supplies no argument.
    for (const std::string line :
         {"QM/1 T", "QM/1 T +", "QM/1 T -", "QM/1 T 300", "QM/1 T 256", "QM/1 T -7", "QM/1 T 7x",
          "QM/1 T ++7", "QM/1 T 0x7", "QM/1 T %207", "QM/1 T att=1"}) {
        EXPECT_EQ(read_line(line), std::nullopt) << line;
    }
    // Built without parsing a line, so that from_message itself meets an argument that is present
    // but empty.
    auto empty_argument = ProtoMessage::make("T").arg_str("");
    EXPECT_EQ(TestHeader::from_message(empty_argument), std::nullopt);
    EXPECT_EQ(read_line("QM/1 T 255")->test, 255);
    EXPECT_EQ(read_line("QM/1 T 0")->test, 0);
}

TEST(TestOutcomeEq, SameVariantAndForBrokenAndEndedTheSameText) {
    EXPECT_TRUE(TestOutcome::broken("no progress").eq(TestOutcome::broken("no progress")));
    EXPECT_FALSE(TestOutcome::broken("no progress").eq(TestOutcome::broken("other")));
    // The texts match, so the kind alone must make these two differ.
    EXPECT_FALSE(TestOutcome::broken("no progress").eq(TestOutcome::ended("no progress")));
    EXPECT_TRUE(TestOutcome::ended("stop").eq(TestOutcome::ended("stop")));
    EXPECT_TRUE(TestOutcome::done().eq(TestOutcome::done()));
    EXPECT_FALSE(TestOutcome::done().eq(TestOutcome::link_lost()));
    // Done and LinkLost carry no text; a stray one does not make two of them differ.
    EXPECT_TRUE(TestOutcome::done().eq(TestOutcome{TestOutcome::Kind::Done, "x"}));
}

}  // namespace
}  // namespace quillmere
