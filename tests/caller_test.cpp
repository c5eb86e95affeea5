/*
 * Checks the caller's decisions that need no test traffic: how session ids and round seeds are
 * derived, which payload sizes and limits a configuration yields, which tests are skipped and why,
 * and how a run fails before its first test. The derivations are called as plain functions. The
 * applicability checks need a live SessionState, which a fixture builds over a fake modem and the
 * tests then edit in place. Skip reasons and errors are compared word for word, so rewording a
 * message means changing it here too.
 */
#include "caller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "caller_plan.hpp"
#include "support/fake_modem.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

// Pins the id derivation in two steps: session_id_input packs the three values into 64 bits, and
// session_id turns those into eight hex digits. splitmix64(0) is e220a8397b1dcdaf, so the id is
// its upper half.
TEST(SessionId, ComesFromTheSplitMixOutputOfSeedProcessAndClock) {
    EXPECT_EQ(caller::session_id(0), "e220a839");
    // The seed is rotated left by 17 bits, the process id fills the upper half.
    EXPECT_EQ(caller::session_id_input(1, 0, 0), 1ULL << 17);
    // Shows a rotation rather than a shift: bit 63 moves to 63 + 17 = 80, which wraps to bit 16. A
    // shift would lose it.
    EXPECT_EQ(caller::session_id_input(1ULL << 63, 0, 0), 1ULL << 16);
    EXPECT_EQ(caller::session_id_input(0, 7, 0), 7ULL << 32);
    EXPECT_EQ(caller::session_id_input(0, 0, 99), 99u);
    // Changing the seed, the process id or the clock value alone must already give another id.
    const std::string base = caller::session_id(caller::session_id_input(1, 100, 5));
    EXPECT_NE(caller::session_id(caller::session_id_input(2, 100, 5)), base);
    EXPECT_NE(caller::session_id(caller::session_id_input(1, 101, 5)), base);
    EXPECT_NE(caller::session_id(caller::session_id_input(1, 100, 6)), base);
    EXPECT_EQ(base.size(), 8u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// One row of the size table: the settings that go in, then the expected size and limit in seconds
// for the small and the large payload.
struct SizeCase {
    const char* name;
    Mode mode;
    std::vector<std::uint32_t> bandwidths;
    Sizes sizes;
    std::uint64_t small;
    double small_secs;
    std::uint64_t large;
    double large_secs;
};

// The two "hf 500" rows hold the same bandwidths in a different order: only a leading 500 brings
// the sizes down to 1024 and 5120. The fm row shows that 500 has no such effect there, and the
// last row that set values win over both mode and bandwidth.
TEST(PlanSizes, FollowTheModemKindAndTheFirstBandwidthUnlessSet) {
    const std::vector<SizeCase> cases = {
        {"hf default", Mode::Hf, {2300}, {}, 5120, 180, 51200, 600},
        {"hf no bandwidth", Mode::Hf, {}, {}, 5120, 180, 51200, 600},
        {"hf 500 first", Mode::Hf, {500, 2300}, {}, 1024, 180, 5120, 600},
        {"hf 500 later", Mode::Hf, {2300, 500}, {}, 5120, 180, 51200, 600},
        {"fm", Mode::Fm, {500}, {}, 10240, 120, 204800, 600},
        {"set", Mode::Hf, {500}, Sizes{7, 8, 9, 10}, 7, 8, 9, 10},
    };
    for (const SizeCase& c : cases) {
        Config config;
        config.mode = c.mode;
        config.bandwidths = c.bandwidths;
        config.sizes = c.sizes;
        EXPECT_EQ(caller::small_size(config), c.small) << c.name;
        EXPECT_EQ(caller::small_limit(config), c.small_secs) << c.name;
        EXPECT_EQ(caller::large_size(config), c.large) << c.name;
        EXPECT_EQ(caller::large_limit(config), c.large_secs) << c.name;
    }
}

// The bandwidth passed in decides, not the first in the list: 500 leads here, yet 2300 still gives
// 5120. In FM mode the argument makes no difference.
TEST(PlanSizes, BandwidthRoundsSizeByTheirOwnBandwidth) {
    Config config;
    config.bandwidths = {500, 2300};
    EXPECT_EQ(caller::small_size(config, 500), 1024u);
    EXPECT_EQ(caller::small_size(config, 2300), 5120u);
    config.mode = Mode::Fm;
    EXPECT_EQ(caller::small_size(config, 500), 10240u);
}

// The literal pins the exact mixing, because both stations must reach the same payload seeds. An
// empty suffix adds nothing: the seed is then just the session seed with the test number XORed in
// from bit 40 up.
TEST(RoundSeed, MixesTheTestAndTheSuffixIntoTheSessionSeed) {
    EXPECT_EQ(caller::round_seed(1, 12, "@500"), 4465948134659197474ULL);
    EXPECT_EQ(caller::round_seed(1, 12, ""), 1 ^ (12ULL << 40));
    EXPECT_NE(caller::round_seed(1, 12, "@2300"), caller::round_seed(1, 12, "@500"));
}

// A caller's session state over a fake modem, with capabilities and the other station's lists.
class Applicability : public ::testing::Test {
 protected:
    // Builds the session in the fixture's optional and returns a reference to it, so a test can
    // change config and file afterwards and check again. Leaving out their_tests gives a peer that
    // listed no tests.
    SessionState& state(Mode mode, std::vector<std::string> mine, std::vector<std::string> theirs,
                        std::vector<std::uint8_t> their_tests = {}) {
        auto station = StationState::connect(modem.address(), 5.0, EventLog::make());
        EXPECT_TRUE(station) << station.error();
        EXPECT_TRUE(modem.accept());
        Config config;
        config.mode = mode;
        SessionFile file;
        file.me.caps = std::move(mine);
        file.peer.caps = std::move(theirs);
        file.peer.tests = std::move(their_tests);
        session.emplace(std::move(*station), config, std::move(file), dir.path(), ProgressSink{},
                        StopFlag{}, Role::Caller);
        return *session;
    }

    testing::FakeModem modem;
    testing::TempDir dir;
    // Declared last, so it is destroyed first, while the modem and the directory it was built with
    // still exist.
    std::optional<SessionState> session;
};

using Caps = std::vector<std::string>;
// The full list, used where capabilities must not be the reason for a skip.
const Caps kAll = {"comp", "bw", "chat", "clean"};

// Test 1 passes although the peer lists only 2 and 5, so it is exempt from the list; 6 is refused.
// With the list emptied 6 passes too: no list means no restriction.
TEST_F(Applicability, SkipsWhatTheOtherStationDoesNotRun) {
    SessionState& s = state(Mode::Fm, kAll, kAll, {2, 5});
    EXPECT_EQ(caller::check_applicable(s, 1), std::nullopt);
    EXPECT_EQ(caller::check_applicable(s, 5), std::nullopt);
    EXPECT_EQ(caller::check_applicable(s, 6),
              "the other station's Quillmere does not run this test");
    s.file.peer.tests.clear();
    EXPECT_EQ(caller::check_applicable(s, 6), std::nullopt);
}

// Tests 6 and 7 need "comp", 9 needs "chat" and 12 needs "bw".
TEST_F(Applicability, NeedsTheCapabilitiesOnBothModems) {
    SessionState& s = state(Mode::Hf, {"bw", "clean"}, kAll);
    EXPECT_EQ(caller::check_applicable(s, 6),
              "COMPRESSION is not accepted by both modems (test 1)");
    EXPECT_EQ(caller::check_applicable(s, 7),
              "COMPRESSION is not accepted by both modems (test 1)");
    EXPECT_EQ(caller::check_applicable(s, 9), "CHAT is not accepted by both modems (test 1)");
    EXPECT_EQ(caller::check_applicable(s, 12), std::nullopt);
    // Now the peer is the side that lacks something, which shows that both lists count: "comp" is
    // in both, so 6 passes, while 9 and 12 are refused.
    s.file.me.caps = kAll;
    s.file.peer.caps = {"comp"};
    EXPECT_EQ(caller::check_applicable(s, 6), std::nullopt);
    EXPECT_EQ(caller::check_applicable(s, 9), "CHAT is not accepted by both modems (test 1)");
    EXPECT_EQ(caller::check_applicable(s, 12), "BW is not accepted by both modems (test 1)");
    // A peer that listed none lets this station's own capabilities decide.
    s.file.peer.caps.clear();
    for (std::uint8_t test : {6, 7, 9, 12})
        EXPECT_EQ(caller::check_applicable(s, test), std::nullopt);
}

// The same session is checked under both modes; the switch takes effect because the mode is read
// from the session's config at each check. Capabilities are complete on both sides, so the mode
// alone causes these skips.
TEST_F(Applicability, SkipsWhatTheModemKindCannotDo) {
    SessionState& hf = state(Mode::Hf, kAll, kAll);
    EXPECT_EQ(caller::check_applicable(hf, 15), "KISS applies to VARA FM only");
    EXPECT_EQ(caller::check_applicable(hf, 16), std::nullopt);
    hf.config.mode = Mode::Fm;
    EXPECT_EQ(caller::check_applicable(hf, 12), "FM has no bandwidth commands");
    EXPECT_EQ(caller::check_applicable(hf, 15), std::nullopt);
}

// The run's errors before any test: the settings, and a named session it cannot load.
class CallerStart : public ::testing::Test {
 protected:
    // Starts a run whose settings differ between calls only in their_call, which is read at each
    // call so that a test can change it in between.
    Result<SessionFile> run(const ResumeSel& resume) {
        Config config;
        config.mycall = "A1AAA";
        config.theircall = their_call;
        config.modem = modem.address();
        config.out = dir.path().string();
        return caller::run(config, resume, ProgressSink{}, StopFlag{});
    }

    std::string their_call = "B2BBB";
    testing::FakeModem modem;
    testing::TempDir dir;
};

TEST_F(CallerStart, FailsOnSettingsAndOnASessionIdItCannotLoad) {
    EXPECT_EQ(run(ResumeSel{ResumeSel::Id{"deadbeef"}}).error(), "no saved session deadbeef");
    // An id that is no plain name never reaches a path; the message shows it quoted.
    EXPECT_EQ(run(ResumeSel{ResumeSel::Id{"../x"}}).error(), "no saved session \"../x\"");
    // No session is named this time, so the empty callsign is what stops the run.
    their_call = "";
    EXPECT_EQ(run(ResumeSel{}).error(),
              "the other station's callsign \"\" is not valid (set --to)");
}

}  // namespace
}  // namespace quillmere
