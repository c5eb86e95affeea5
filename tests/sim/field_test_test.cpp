// Whole field tests: a caller run and a listener run, each on its own thread and its own
// simulated modem, through every test, the summary and the goodbye.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "sim/field_test_pair.hpp"

namespace quillmere {
namespace {

using testing::FieldTest;
using testing::not_passed;

class WholeSession : public FieldTest {
 protected:
    // Runs every test and checks what both stations end with; `skipped` is the one test the
    // modem kind cannot run.
    void run_all(Mode mode, std::uint8_t skipped) {
        start(mode);
        const auto started = std::chrono::steady_clock::now();
        start_listener();
        auto result = run_caller();
        join_listener();
        testing::report_wall_time(started);

        ASSERT_TRUE(result) << result.error();
        const SessionFile& caller = *result;
        EXPECT_TRUE(caller.done);
        EXPECT_TRUE(caller.synced);
        ASSERT_TRUE(listener_result && *listener_result) << listener_result->error();
        ASSERT_EQ((*listener_result)->size(), 1u);
        const SessionFile& listener = listener_session();
        EXPECT_EQ(listener.sid, caller.sid);
        EXPECT_TRUE(listener.done);
        EXPECT_TRUE(listener.synced);
        EXPECT_EQ(caller.ledger.summary().hash, listener.ledger.summary().hash);
        EXPECT_EQ(caller.ledger.recs, listener.ledger.recs);

        std::set<std::uint8_t> tested;
        for (const auto& [key, record] : caller.ledger.recs)
            tested.insert(record.test);
        for (std::uint8_t test = 1; test <= 16; ++test)
            EXPECT_TRUE(tested.contains(test)) << +test;

        std::vector<std::uint8_t> skips;
        for (const auto& [key, record] : caller.ledger.recs) {
            if (record.status == Status::Skip) skips.push_back(record.test);
        }
        EXPECT_EQ(skips, std::vector<std::uint8_t>{skipped});
        EXPECT_EQ(caller.ledger.summary().fail, 0u) << not_passed(caller.ledger);
        EXPECT_EQ(caller.ledger.summary().interrupted, 0u) << not_passed(caller.ledger);
        EXPECT_TRUE(caller_progress.has_note("both stations hold the same table"));
        EXPECT_TRUE(listener_progress.has_note("session " + caller.sid + " ended"));
    }
};

TEST_F(WholeSession, AllSixteenTestsWithTwoHfModems) {
    run_all(Mode::Hf, 15);
}

TEST_F(WholeSession, AllSixteenTestsWithTwoFmModems) {
    run_all(Mode::Fm, 12);
}

}  // namespace
}  // namespace quillmere
