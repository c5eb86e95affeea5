// The Interface test against a fake modem (replies the simulator does not give) and the
// procedures' pure rules: directions, seeds, outcomes and the bounds of outside numbers.
#include "procs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "procs_chat.hpp"
#include "procs_transfer.hpp"
#include "support/fake_modem.hpp"

namespace quillmere {
namespace {

using testing::FakeModem;

// A missing key comes back as "(none)", so a test can tell a field that was left out from one that
// is present but empty. The check also keeps a missing key from dereferencing the end of the map.
std::string field(const Record& record, const std::string& key) {
    const auto found = record.fields.find(key);
    return found == record.fields.end() ? std::string("(none)") : found->second;
}

// A station on a fake modem that answers each command from a table (OK when absent).
struct InterfaceFixture {
    // The modem must stay declared before the station: members are initialised in declaration
    // order, and connect_now() asks the modem for its address while the station is being built.
    FakeModem modem;
    StationState station = connect_now();

    // This runs while the fixture is constructed and returns a value, so ASSERT macros cannot be
    // used here. It throws instead, which fails the test with the message. The connection has to
    // be opened before the modem can accept it.
    StationState connect_now() {
        auto connected = StationState::connect(modem.address(), 5.0, EventLog::make());
        if (!connected) throw std::runtime_error(connected.error());
        if (!modem.accept()) throw std::runtime_error("the fake modem saw no connection");
        return std::move(*connected);
    }

    // Keys are whole command lines, such as "MYCALL N0CALL" rather than "MYCALL"; a key that
    // matches no command has no effect and the modem says OK. The answers must be in place before
    // run_interface() sends its first command.
    std::pair<StationInfo, Record> run(std::map<std::string, std::vector<std::string>> answers,
                                       bool listening) {
        // The table is moved into the handler, so the handler owns it and does not refer to a
        // parameter that ends with this call.
        modem.answer([answers = std::move(answers)](const std::string& command) {
            const auto found = answers.find(command);
            return found == answers.end() ? std::vector<std::string>{"OK"} : found->second;
        });
        Config settings;
        settings.mycall = "N0CALL";
        return procs::run_interface(station, settings, listening);
    }
};

// A bare OK to VERSION carries no version text, so the version stays empty and the "ver" field is
// left out, but this counts neither as a failure nor as something to note.
TEST(InterfaceOnFakeModem, APlainOkToVersionAndCleanLeavesThemOut) {
    InterfaceFixture fixture;
    const auto [info, record] = fixture.run({{"VERSION", {"OK"}}}, false);
    EXPECT_EQ(info.version, "");
    EXPECT_EQ(field(record, "ver"), "(none)");
    EXPECT_EQ(record.status, Status::Pass);
    // A plain OK to CLEANTXBUFFER does not show the capability.
    EXPECT_EQ(info.caps, (std::vector<std::string>{"comp", "bw", "chat"}));
    EXPECT_EQ(field(record, "note"), "(none)");
}

TEST(InterfaceOnFakeModem, VersionWordsAreTakenOffTheReplyLine) {
    // One leading VERSION word and the spaces around the rest are taken off, so "VERSION  4.1 "
    // gives "4.1". A second VERSION is part of the version text and stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"VERSION VARA HF v4.9.0", "VARA HF v4.9.0"},
        {"VERSION  4.1 ", "4.1"},
        {"VERSION VERSION 4.2", "VERSION 4.2"},
    };
    for (const auto& [line, version] : cases) {
        InterfaceFixture fixture;
        const auto [info, record] = fixture.run({{"VERSION", {line}}}, false);
        EXPECT_EQ(info.version, version) << line;
        EXPECT_EQ(field(record, "ver"), version) << line;
    }
}

// The station takes only reply-shaped lines as replies; these are such lines out of place.
TEST(InterfaceOnFakeModem, AnUnexpectedLineAsReplyFailsMycallAndListen) {
    InterfaceFixture fixture;
    // Each line has the shape of a reply to some other command, so it is neither OK nor WRONG. It
    // fails the test and is quoted in the note after the command's first word, while the "wrong"
    // field stays absent.
    const auto [info, record] = fixture.run(
        {{"MYCALL N0CALL", {"VERSION 1"}}, {"LISTEN OFF", {"CLEANTXBUFFER OK"}}}, false);
    EXPECT_EQ(record.status, Status::Fail);
    EXPECT_EQ(field(record, "note"), "MYCALL: VERSION 1, LISTEN: CLEANTXBUFFER OK");
    EXPECT_EQ(field(record, "wrong"), "(none)");
}

TEST(InterfaceOnFakeModem, TheListenerSaysListenOnAgainAfterChatOff) {
    // The eighth command repeats the third and comes last, after CLEANTXBUFFER and not directly
    // after CHAT OFF. The order matters here, since the whole list is compared.
    const std::vector<std::string> listener_commands = {
        "VERSION", "MYCALL N0CALL", "LISTEN ON",     "COMPRESSION OFF",
        "BW2300",  "CHAT OFF",      "CLEANTXBUFFER", "LISTEN ON"};
    {
        InterfaceFixture fixture;
        const auto [info, record] = fixture.run({}, true);
        // Waiting for the full count keeps the comparison below from running on a list that is
        // still filling.
        ASSERT_TRUE(fixture.modem.wait_commands(listener_commands.size()));
        EXPECT_EQ(fixture.modem.commands(), listener_commands);
        EXPECT_EQ(record.dir, "l");
        EXPECT_EQ(record.by, Role::Listener);
    }
    {
        // Without chat mode the second LISTEN ON is not sent.
        InterfaceFixture fixture;
        fixture.run({{"CHAT OFF", {"WRONG"}}}, true);
        ASSERT_TRUE(fixture.modem.wait_commands(7));
        EXPECT_EQ(fixture.modem.commands().size(), 7u);
    }
    {
        InterfaceFixture fixture;
        const auto [info, record] = fixture.run({}, false);
        // The caller stops at seven commands even though CHAT OFF was answered OK: it has LISTEN
        // OFF in third place and nothing to switch back on.
        ASSERT_TRUE(fixture.modem.wait_commands(7));
        EXPECT_EQ(fixture.modem.commands()[2], "LISTEN OFF");
        EXPECT_EQ(fixture.modem.commands().size(), 7u);
        EXPECT_EQ(record.dir, "c");
        EXPECT_EQ(record.by, Role::Caller);
        EXPECT_EQ(info.qm, 1u);
        EXPECT_EQ(info.call, "N0CALL");
        EXPECT_EQ(info.tests.size(), 16u);
        EXPECT_EQ(info.tests.front(), 1);
        EXPECT_EQ(info.tests.back(), 16);
    }
}

TEST(InterfaceOnFakeModem, ALostModemFailsEveryCommandAtOnce) {
    InterfaceFixture fixture;
    // Both connections are closed before the first command goes out. The fixture's run() is passed
    // over because an answer table has no use when nothing can be answered.
    fixture.modem.close_command();
    fixture.modem.close_data();
    Config settings;
    settings.mycall = "N0CALL";
    const auto [info, record] = procs::run_interface(fixture.station, settings, false);
    EXPECT_EQ(record.status, Status::Fail);
    // All seven commands end up in "noreply", but the note names just VERSION, MYCALL and LISTEN.
    // Silence on the other four shows in the empty capability list instead.
    EXPECT_EQ(field(record, "note"), "VERSION: no reply, MYCALL: no reply, LISTEN: no reply");
    EXPECT_EQ(field(record, "noreply"), "VERSION,MYCALL,LISTEN,COMPRESSION,BW,CHAT,CLEANTXBUFFER");
    EXPECT_TRUE(info.caps.empty());
}

TEST(FileReply, OnlyWrongAndNoReplyAreFiled) {
    std::vector<std::string> wrong;
    std::vector<std::string> noreply;
    procs::file_reply("A", Reply::ok(), wrong, noreply);
    procs::file_reply("B", Reply::line("B x"), wrong, noreply);
    procs::file_reply("C", Reply::wrong(), wrong, noreply);
    procs::file_reply("D", Reply::none(), wrong, noreply);
    procs::file_reply("E", Reply::wrong(), wrong, noreply);
    // Names are appended in call order, so C comes before E. The OK for A and the text line for B
    // leave both lists untouched.
    EXPECT_EQ(wrong, (std::vector<std::string>{"C", "E"}));
    EXPECT_EQ(noreply, (std::vector<std::string>{"D"}));
}

TEST(TransferOutcome, EachEndStateMapsToItsOutcome) {
    // An unexpected line still counts as done, just like a normal end. A hang and a lost sync are
    // both broken, told apart by their text, and the reason given to gone() is carried over
    // unchanged.
    const std::vector<std::pair<WaitOutcome, TestOutcome>> cases = {
        {WaitOutcome::done(), TestOutcome::done()},
        {WaitOutcome::unexpected("T 6"), TestOutcome::done()},
        {WaitOutcome::interrupted(), TestOutcome::link_lost()},
        {WaitOutcome::hung(), TestOutcome::broken("no progress")},
        {WaitOutcome::sync("bad line"), TestOutcome::broken("the stream lost sync: bad line")},
        {WaitOutcome::gone("stopped"), TestOutcome::ended("stopped")},
    };
    for (const auto& [end, outcome] : cases) {
        EXPECT_EQ(procs::transfer_outcome(end), outcome) << end.to_text();
        // The overload for a whole result must agree with the one for its end state, so the other
        // members are left at their defaults.
        TransferResult result;
        result.end = end;
        EXPECT_EQ(procs::transfer_outcome(result), outcome) << end.to_text();
    }
}

TEST(Directions, RoleDecidesTheSentDirectionAndTheHeaderTheList) {
    EXPECT_EQ(procs::own_direction(Role::Caller), "c2l");
    EXPECT_EQ(procs::own_direction(Role::Listener), "l2c");
    EXPECT_EQ(procs::other_direction(Role::Caller), "l2c");
    EXPECT_EQ(procs::other_direction(Role::Listener), "c2l");
    TestHeader header;
    header.sfx = "#2";
    EXPECT_EQ(procs::direction_text(header, "c2l"), "c2l#2");
    // Just the exact texts "c2l" and "l2c" select a single direction. Other values, including
    // "C2L" in capitals, fall back to both, with c2l first.
    const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
        {"c2l", {"c2l"}},         {"l2c", {"l2c"}},        {"b", {"c2l", "l2c"}},
        {"both", {"c2l", "l2c"}}, {"C2L", {"c2l", "l2c"}}, {"", {"c2l", "l2c"}}};
    for (const auto& [dir, list] : lists) {
        header.dir = dir;
        EXPECT_EQ(procs::direction_list(header), list) << dir;
    }
}

TEST(Directions, TheSeedFollowsHeaderSeedTestAndDirectionText) {
    TestHeader header;
    header.seed = 7;
    header.test = 13;
    // The rule written out: seed ^ (test << 40), then each byte mixed in with SplitMix64.
    const auto mix = [](std::uint64_t z) {
        z += 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    // The test number sits from bit 40 upwards, so a small seed does not overlap it: 13 << 40 is
    // 14293651161088, and XOR with 7 gives 14293651161095 as the start value.
    std::uint64_t x = 7 ^ (std::uint64_t{13} << 40);
    // The cast to unsigned char matters on platforms where char is signed: a byte above 127 would
    // otherwise be sign-extended and flip the upper bits of x.
    for (const char c : std::string("c2l#1"))
        x = mix(x ^ static_cast<unsigned char>(c));
    EXPECT_EQ(procs::direction_seed(header, "c2l#1"), x);
    // The suffix is part of the text that is mixed in, so "#1" and "#2" of one direction get
    // different seeds, as do the two directions.
    EXPECT_NE(procs::direction_seed(header, "c2l#1"), procs::direction_seed(header, "c2l#2"));
    EXPECT_NE(procs::direction_seed(header, "c2l"), procs::direction_seed(header, "l2c"));
}

// Seconds from now to a deadline.
double secs_to(util::Instant deadline) {
    // The clock is read here, slightly after the deadline was computed, which is why the callers
    // compare with a tolerance of one second.
    return util::secs_between(util::now(), deadline);
}

TEST(OutsideNumbers, DeadlinesOfHostileLimitsStayWithinTheClock) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The first two pairs fit twice the limit plus 60 seconds: 30 gives 120 and 0 gives 60.
    // Negative limits, NaN and minus infinity all count as 0.
    const std::vector<std::pair<double, double>> transfer_cases = {
        {30, 120}, {0, 60}, {-5, 60}, {kNan, 60}, {-kInf, 60}};
    for (const auto& [lim, secs] : transfer_cases) {
        EXPECT_NEAR(secs_to(procs::transfer_deadline(lim)), secs, 1.0) << lim;
    }
    // Plus infinity is cut to the longest wait and not treated as 0, unlike NaN and minus infinity
    // above.
    for (const double lim : {1e300, kInf, std::numeric_limits<double>::max()}) {
        const double secs = secs_to(procs::transfer_deadline(lim));
        EXPECT_NEAR(secs, util::kMaxWaitSecs, 1.0) << lim;
        EXPECT_GT(procs::transfer_deadline(lim), util::now());  // no overflow into the past
    }
    // The plain deadline adds no 60 seconds, so NaN and -1 both mean now.
    EXPECT_NEAR(secs_to(procs::deadline(kNan)), 0, 1.0);
    EXPECT_NEAR(secs_to(procs::deadline(-1)), 0, 1.0);
    EXPECT_NEAR(secs_to(procs::deadline(1e300)), util::kMaxWaitSecs, 1.0);
}

TEST(OutsideNumbers, ChatLinesAndGapsAreBounded) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    // Zero lines stay zero, and the cap first takes effect at 21, which becomes 20.
    EXPECT_EQ(procs::chat_lines(0), 0u);
    EXPECT_EQ(procs::chat_lines(5), 5u);
    EXPECT_EQ(procs::chat_lines(20), 20u);
    EXPECT_EQ(procs::chat_lines(21), procs::kMaxChatLines);
    EXPECT_EQ(procs::chat_lines(4294967295u), procs::kMaxChatLines);
    EXPECT_EQ(procs::chat_gap(3), 3.0);
    EXPECT_EQ(procs::chat_gap(kNan), 0.0);
    EXPECT_EQ(procs::chat_gap(-1), 0.0);
    EXPECT_EQ(procs::chat_gap(1e300), procs::kMaxChatGapSecs);
    EXPECT_EQ(procs::chat_line_wait(Mode::Fm), 60.0);
    EXPECT_EQ(procs::chat_line_wait(Mode::Hf), 120.0);

    // lines x (wait + gap) + 60, with every number bounded first.
    EXPECT_NEAR(secs_to(procs::chat_deadline(5, 3, 120)), 5 * 123 + 60, 1.0);
    // The line count is cut to 20 and the gap to its maximum before they are multiplied, so a huge
    // header value cannot stretch the deadline.
    EXPECT_NEAR(secs_to(procs::chat_deadline(4294967295u, 1e300, 120)),
                20 * (120 + procs::kMaxChatGapSecs) + 60, 1.0);
    // NaN counts as 0 for the gap and for the wait: 20 x (0 + 0) + 60 leaves 60 seconds.
    EXPECT_NEAR(secs_to(procs::chat_deadline(4294967295u, kNan, kNan)), 60, 1.0);
    EXPECT_NEAR(secs_to(procs::chat_deadline(0, 3, 120)), 60, 1.0);
}

}  // namespace
}  // namespace quillmere
