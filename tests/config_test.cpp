/*
 * Tests the configuration record and the helpers that read its parts: test lists, callsigns, modes
 * and addresses. The parsers are driven by tables of input and expected value or exact error text,
 * so a reworded message fails here. The validation tests start from one valid record, change a
 * field or two and look at which check answers first. Since validate() also rewrites some fields,
 * further tests pin down which ones change, and that this happens even when validation fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "config.hpp"

namespace quillmere {
namespace {

TEST(TestCatalogue, NamesEveryNumber) {
    // Numbers outside 1 to 16 get the fallback name instead of an error.
    EXPECT_EQ(config::test_name(0), "Unknown test");
    EXPECT_EQ(config::test_name(1), "Interface");
    EXPECT_EQ(config::test_name(2), "Connect / disconnect");
    EXPECT_EQ(config::test_name(15), "KISS");
    EXPECT_EQ(config::test_name(16), "CQ frame");
    EXPECT_EQ(config::test_name(17), "Unknown test");
    EXPECT_EQ(config::test_name(255), "Unknown test");
}

const TestList kAll = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The expected outcome of a resolution: the list, or the error text.
struct Resolved {
    // An empty list can be a valid result, so the error text alone tells success from failure.
    TestList list;
    std::string error;
};

Resolved outcome(const Result<TestList>& result) {
    if (result) return {*result, ""};
    return {{}, result.error()};
}

TEST(TestList, ParsesItemsAndRanges) {
    // Results come out sorted and without duplicates, so "7, 3 ,3,1-2" gives 1, 2, 3, 7. A range
    // that runs backwards is empty and no error, as are blank items between commas. A plus sign
    // and leading zeros are accepted. Some literals are split in two because a hex escape would
    // otherwise swallow the a, 5 or 6 that follows it.
    const struct {
        std::string text;
        TestList list;
    } cases[] = {
        {"7, 3 ,3,1-2", {1, 2, 3, 7}},
        {"5-3", {}},
        {"5-3,9", {9}},
        {"+5", {5}},
        {" 1 - 3 ", {1, 2, 3}},
        {"16-16", {16}},
        {"all", kAll},
        {" all\t", kAll},
        {"\xe2\x80\x83"
         "all\xc2\xa0",
         kAll},  // Unicode white space (em space, no-break space)
        {"", {}},
        {"   ", {}},
        {",,,", {}},
        {" , 4 ,", {4}},
        {"0005", {5}},
        {"\xc2\xa0"
         "5,\xe3\x80\x80"
         "6",
         {5, 6}},
        {"1-16,3", kAll},
    };
    for (const auto& c : cases) {
        const auto result = config::parse_test_list(c.text);
        ASSERT_TRUE(result) << c.text << ": " << result.error();
        EXPECT_EQ(*result, c.list) << c.text;
    }
}

TEST(TestList, RefusesBadItems) {
    // A number that can be read but names no test is told apart from text that is no number; 256
    // already falls in the second group. An item is split at its first dash, so "-5" complains
    // about the empty left side and "1-2-3" about "2-3". A range is reported by its first missing
    // test, 17 for "3-20". The word all counts when it stands alone and in lower case. Quotes,
    // backslashes and control characters are escaped in the message.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"3-20", "there is no test 17"},
        {"0", "there is no test 0"},
        {"0-3", "there is no test 0"},
        {"200-255", "there is no test 200"},
        {"256", R"(bad test number "256")"},
        {"99999999999999999999", R"(bad test number "99999999999999999999")"},
        {"-5", R"(bad test number "")"},
        {"5-", R"(bad test number "")"},
        {"+", R"(bad test number "+")"},
        {"++5", R"(bad test number "++5")"},
        {"1-2-3", R"(bad test number "2-3")"},
        {"all,3", R"(bad test number "all")"},
        {"ALL", R"(bad test number "ALL")"},
        {"x-300", R"(bad test number "x")"},  // the left side is read first
        {"1-x", R"(bad test number "x")"},
        {"1 2", R"(bad test number "1 2")"},
        {"1,\"q\\", R"(bad test number "\"q\\")"},
        {"3\n,4\x01", R"(bad test number "4\u{1}")"},
        {"2,17,x", "there is no test 17"},
        {"5\xa0", "bad test number \"5\xa0\""},                  // a stray byte is no white space
        {"5\xe2\x80\x8b", "bad test number \"5\xe2\x80\x8b\""},  // zero width space is none  // the
                                                                 // first faulty item ends the parse
    };
    for (const auto& c : cases) {
        const auto result = config::parse_test_list(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

TEST(TestSelection, ResolvesBothForms) {
    // A selection holds either text or a list of numbers, and both end up sorted and without
    // duplicates. The numbers are checked in the order given, before any sorting: {17, 0}
    // complains about 17, not 0. A default selection means all tests, while an empty list means
    // none and is valid.
    const struct {
        TestSel sel;
        Resolved want;
    } cases[] = {
        {TestSel{}, {kAll, ""}},
        {TestSel::text("all"), {kAll, ""}},
        {TestSel::text(" all "), {kAll, ""}},
        {TestSel::text("2,1-2"), {{1, 2}, ""}},
        {TestSel::text("0"), {{}, "there is no test 0"}},
        {TestSel::list({5, 5, 1}), {{1, 5}, ""}},
        {TestSel::list({}), {{}, ""}},
        {TestSel::list({17, 0}), {{}, "there is no test 17"}},
        {TestSel::list({3, 0}), {{}, "there is no test 0"}},
    };
    for (const auto& c : cases) {
        const auto got = outcome(c.sel.resolve());
        EXPECT_EQ(got.list, c.want.list);
        EXPECT_EQ(got.error, c.want.error);
    }
}

TEST(Callsign, FollowsTheBaseAndSsidRules) {
    // The base has 3 to 7 letters and digits with at least one of each, which is why ABC and 123
    // fail. The SSID after the dash is 1 to 15; a plus sign and leading zeros pass, but 0, a blank
    // or a second dash do not. Case doesn't matter, and white space around the call is not trimmed
    // here.
    const struct {
        std::string call;
        bool valid;
    } cases[] = {
        {"AB1", true},           {"ABCDEF1", true},
        {"n0call", true},        {"1AB", true},
        {"AB", false},           {"ABCDEFG1", false},
        {"ABC", false},          {"123", false},
        {"N0 CALL", false},      {"N0-CALL", false},
        {" N0CALL", false},      {"", false},
        {"N0CALL-1", true},      {"N0CALL-15", true},
        {"N0CALL-05", true},     {"N0CALL-+5", true},
        {"N0CALL-0", false},     {"N0CALL-16", false},
        {"N0CALL-", false},      {"N0CALL-+", false},
        {"N0CALL--1", false},    {"N0CALL-1-2", false},
        {"N0CALL-256", false},   {"N0CALL- 5", false},
        {"N0C\xc3\x84L", false}, {"N0CALL-000000000007", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config::is_valid_callsign(c.call), c.valid) << c.call;
}

// A record that passes the caller's validation; each case changes one thing.
Config valid_config() {
    // The default modem address is numeric, so these cases pass the address check without a name
    // lookup.
    Config c = config::default_config();
    c.mycall = "N0CALL";
    c.theircall = "N1CALL";
    return c;
}

TEST(Validation, ReportsTheFirstFailingCheck) {
    const struct {
        std::string what;
        std::function<void(Config&)> change;
        // True for a caller, who must name another station. A listener may leave that call empty
        // or even give its own.
        bool their_call_required;
        std::string error;  // empty: passes
    } cases[] = {
        {"valid caller", [](Config&) {}, true, ""},
        {"empty mycall", [](Config& c) { c.mycall = ""; }, true,
         R"(your callsign "" is not a valid callsign (set mycall))"},
        {"quoted mycall", [](Config& c) { c.mycall = "a\"b\\"; }, false,
         R"(your callsign "A\"B\\" is not a valid callsign (set mycall))"},
        {"listener needs no other call", [](Config& c) { c.theircall = ""; }, false, ""},
        {"caller needs the other call", [](Config& c) { c.theircall = ""; }, true,
         R"(the other station's callsign "" is not valid (set --to))"},
        {"own call", [](Config& c) { c.theircall = " n0call"; }, true,
         "the other station's callsign is your own"},
        {"own call for a listener", [](Config& c) { c.theircall = "N0CALL"; }, false, ""},
        {"other SSID", [](Config& c) { c.theircall = "N0CALL-2"; }, true, ""},
        {"noanswer lower case", [](Config& c) { c.noanswer_call = "n0call-3"; }, true, ""},
        {"noanswer with spaces", [](Config& c) { c.noanswer_call = " N0CALL-3 "; }, true,
         R"(noanswer_call " N0CALL-3 " is not a valid callsign)"},
        {"noanswer empty", [](Config& c) { c.noanswer_call = ""; }, true,
         R"(noanswer_call "" is not a valid callsign)"},
        {"bad bandwidth",
         [](Config& c) {
             // The first bad entry is the one named: 999, not 7.
             c.bandwidths = {2300, 999, 7};
         },
         true, "bandwidth 999 is not one of 500, 2300, 2750"},
        {"all bandwidths",
         [](Config& c) {
             c.bandwidths = {500, 2300, 2750};
         },
         true, ""},
        {"FM bandwidths unchecked",
         [](Config& c) {
             // The list of allowed bandwidths applies to HF; in FM mode any number passes.
             c.mode = Mode::Fm;
             c.bandwidths = {1234};
         },
         true, ""},
        {"tests before speed",
         [](Config& c) {
             // Both fields are wrong, and the error must be the one about the tests.
             c.tests = TestSel::text("0");
             c.speed_secs = 0;
         },
         true, "there is no test 0"},
        {"bad test number", [](Config& c) { c.tests = TestSel::text("1,x"); }, true,
         R"(bad test number "x")"},
        {"list of tests",
         [](Config& c) {
             c.tests = TestSel::list({16, 17});
         },
         true, "there is no test 17"},
        {"no tests at all", [](Config& c) { c.tests = TestSel::list({}); }, true, ""},
        {"speed 0", [](Config& c) { c.speed_secs = 0; }, true, "speed_secs must be 1-600"},
        {"speed 601", [](Config& c) { c.speed_secs = 601; }, true, "speed_secs must be 1-600"},
        {"chat lines 0", [](Config& c) { c.chat_lines = 0; }, true, "chat_lines must be 1-20"},
        {"chat lines 21", [](Config& c) { c.chat_lines = 21; }, true, "chat_lines must be 1-20"},
        {"cycles 0", [](Config& c) { c.reconnect_cycles = 0; }, true,
         "reconnect_cycles must be 1-10"},
        {"cycles 11", [](Config& c) { c.reconnect_cycles = 11; }, true,
         "reconnect_cycles must be 1-10"},
        {"upper bounds",
         [](Config& c) {
             // The limits themselves are allowed; 601, 21 and 11 are refused above.
             c.speed_secs = 600;
             c.chat_lines = 20;
             c.reconnect_cycles = 10;
         },
         true, ""},
        {"lower bounds",
         [](Config& c) {
             c.speed_secs = 1;
             c.chat_lines = 1;
             c.reconnect_cycles = 1;
             // A gap of 0 is allowed. The cases below refuse negative, infinite and NaN values.
             // NaN compares false with any number, so a check for less than 0 alone would let it
             // through.
             c.chat_gap_secs = 0;
         },
         true, ""},
        {"negative gap", [](Config& c) { c.chat_gap_secs = -0.5; }, true,
         "chat_gap_secs must be a finite number of seconds, 0 or more"},
        {"infinite gap",
         [](Config& c) { c.chat_gap_secs = std::numeric_limits<double>::infinity(); }, true,
         "chat_gap_secs must be a finite number of seconds, 0 or more"},
        {"NaN gap", [](Config& c) { c.chat_gap_secs = std::nan(""); }, true,
         "chat_gap_secs must be a finite number of seconds, 0 or more"},
        {"gap before modem",
         [](Config& c) {
             // Both fields are wrong here too; the gap is reported and the address is not reached.
             c.chat_gap_secs = -1;
             c.modem = "nowhere";
         },
         true, "chat_gap_secs must be a finite number of seconds, 0 or more"},
        {"cycles before gap",
         [](Config& c) {
             c.chat_gap_secs = -1;
             c.reconnect_cycles = 0;
         },
         true, "reconnect_cycles must be 1-10"},
        {"IPv6 modem", [](Config& c) { c.modem = "[::1]:8300"; }, true, ""},
        {"unchecked fields",
         [](Config& c) {
             // validate() accepts these fields whatever they hold, so code that uses them can't
             // take a passed validation as proof that they make sense.
             c.kiss = "not an address";
             c.busy_wait_secs = 0;
             c.out = "";
             c.state_dir = "";
             c.connect_secs = 0;
             c.resume_wait_secs = 0;
             c.link_silence_secs = 0;
             c.sizes.small = 0;
         },
         true, ""},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, because validate() may rewrite the one it is called on.
        Config config = valid_config();
        c.change(config);
        const auto result = config.validate(c.their_call_required);
        EXPECT_EQ(result ? "" : result.error(), c.error) << c.what;
    }
}

TEST(Validation, ModemAddressMustResolve) {
    const struct {
        std::string modem;
        // What follows the prefix comes from the resolver and can differ between systems, so the
        // test asks for the prefix and for some text after it.
        std::string error_prefix;
    } cases[] = {
        {"no-such-host.invalid:8300", R"(modem address "no-such-host.invalid:8300": )"},
        {"127.0.0.1", R"(modem address "127.0.0.1": )"},
        {"", R"(modem address "": )"},
    };
    for (const auto& c : cases) {
        Config config = valid_config();
        config.modem = c.modem;
        const auto result = config.validate(true);
        ASSERT_FALSE(result) << c.modem;
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        EXPECT_GT(result.error().size(), c.error_prefix.size()) << "the resolver's text follows";
    }
}

TEST(Validation, NormalisesEvenWhenALaterCheckFails) {
    Config config = valid_config();
    // Both calls are trimmed and upper-cased, the other station's even when it isn't required,
    // while noanswer_call keeps its lower case. An empty HF bandwidth list becomes {2300}. All of
    // this is in place although speed_secs then fails, so a caller may find the record changed
    // after an error.
    config.mycall = " n0call-7\t";
    config.theircall = " w1aw ";
    config.noanswer_call = "n9zz-3";
    config.bandwidths = {};
    config.speed_secs = 0;
    ASSERT_EQ(config.validate(false).error(), "speed_secs must be 1-600");
    EXPECT_EQ(config.mycall, "N0CALL-7");
    EXPECT_EQ(config.theircall, "W1AW");
    EXPECT_EQ(config.noanswer_call, "n9zz-3");
    EXPECT_EQ(config.bandwidths, std::vector<std::uint32_t>{2300});
}

TEST(Validation, ChangesNothingButCallsAndHfBandwidths) {
    Config config = valid_config();
    config.mode = Mode::Fm;
    // In FM mode an empty list stays empty; the default of 2300 is filled in for HF alone.
    config.bandwidths = {};
    // Validation resolves the tests to check them but doesn't store the result: 3, 1, 3 must stay
    // unsorted and with its duplicate.
    config.tests = TestSel::list({3, 1, 3});
    const Config before = config;
    ASSERT_TRUE(config.validate(true));
    EXPECT_EQ(config, before);

    config.mycall = "x";
    config.theircall = " q ";
    ASSERT_FALSE(config.validate(true));
    EXPECT_EQ(config.theircall, "Q");  // normalised although the first check failed
}

TEST(NoAnswerTarget, UsesTheSettingOrTheOtherBaseCall) {
    // Without a setting, the call is cut at its first dash and gets SSID 15, so N1CALL-7-9 gives
    // N1CALL-15 and an empty call gives just "-15". A setting is returned as it is, even when
    // empty, because what counts is whether it is present.
    const struct {
        std::string theircall;
        std::optional<std::string> noanswer_call;
        std::string target;
    } cases[] = {
        {"N1CALL-7", std::nullopt, "N1CALL-15"},   {"N1CALL", std::nullopt, "N1CALL-15"},
        {"N1CALL-7-9", std::nullopt, "N1CALL-15"}, {"", std::nullopt, "-15"},
        {"N1CALL-7", "N2CALL-3", "N2CALL-3"},      {"N1CALL-7", "", ""},
    };
    for (const auto& c : cases) {
        // Not validated, so the target is worked out from the raw fields.
        Config config;
        config.theircall = c.theircall;
        config.noanswer_call = c.noanswer_call;
        EXPECT_EQ(config.noanswer_target(), c.target) << c.theircall;
    }
}

TEST(ResolveAddress, GivesTheFirstAddress) {
    // Numeric addresses need no name server, and an IPv6 address keeps its brackets when written
    // back.
    const auto v4 = config::resolve_address("127.0.0.1:8300");
    ASSERT_TRUE(v4) << v4.error();
    EXPECT_EQ(v4->to_string(), "127.0.0.1:8300");
    const auto v6 = config::resolve_address("[::1]:8301");
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->to_string(), "[::1]:8301");
    EXPECT_FALSE(config::resolve_address("127.0.0.1:port"));
}

TEST(ModemKind, ReadsOnlyTheExactTextForms) {
    // No trimming and no change of case, unlike the callsigns. The last case gives its length
    // explicitly, since a view made from the literal alone would stop at the zero byte and equal
    // "hf".
    const struct {
        std::string_view text;
        std::optional<Mode> mode;
    } cases[] = {
        {"hf", Mode::Hf},     {"fm", Mode::Fm},      {"HF", std::nullopt},
        {"Fm", std::nullopt}, {" hf", std::nullopt}, {"fm ", std::nullopt},
        {"", std::nullopt},   {"vhf", std::nullopt}, {std::string_view("hf\0", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::parse_mode(c.text), c.mode) << c.text;
    }
    // The text written for a mode must read back as the same mode.
    for (const Mode mode : {Mode::Hf, Mode::Fm}) {
        EXPECT_EQ(config::parse_mode(config::mode_text(mode)), mode);
    }
}

TEST(ConfigRecord, DefaultsAndIndependentCopies) {
    const Config defaults = config::default_config();
    EXPECT_EQ(defaults, Config{});
    EXPECT_EQ(defaults.modem, "127.0.0.1:8300");
    EXPECT_EQ(defaults.tests, TestSel::text("all"));
    EXPECT_EQ(defaults.chat_gap_secs, 3.0);
    EXPECT_EQ(config::mode_text(Mode::Hf), "hf");
    EXPECT_EQ(config::mode_text(Mode::Fm), "fm");

    Config original = valid_config();
    original.tests = TestSel::list({1, 2});
    Config copy = original.clone();
    // The three changes touch a vector inside the variant, a plain vector and a string. If the
    // clone shared any of them with the original, the checks below would see it.
    std::get<std::vector<TestNumber>>(copy.tests.value).push_back(3);
    copy.bandwidths.push_back(500);
    copy.mycall += "X";
    EXPECT_EQ(original.tests, TestSel::list({1, 2}));
    EXPECT_EQ(original.bandwidths, std::vector<std::uint32_t>{2300});
    EXPECT_EQ(original.mycall, "N0CALL");
}

}  // namespace
}  // namespace quillmere
