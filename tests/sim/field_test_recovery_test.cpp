// Field tests that lose a link, a caller or a listener on the way, and still end with both
// stations holding the same table.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/field_test_pair.hpp"

namespace quillmere {
namespace {

using testing::FieldTest;
using testing::not_passed;

// The records of one test in a ledger.
std::vector<Record> records_of(const Ledger& ledger, std::uint8_t test) {
    std::vector<Record> records;
    for (const auto& [key, record] : ledger.recs) {
        if (record.test == test) records.push_back(record);
    }
    return records;
}

// Both sessions ended normally with the same table.
void expect_synced(const SessionFile& caller, const SessionFile& listener) {
    // Equal ids rule out two finished sessions that merely look alike.
    EXPECT_EQ(listener.sid, caller.sid);
    EXPECT_TRUE(caller.done);
    EXPECT_TRUE(caller.synced);
    EXPECT_TRUE(listener.done);
    EXPECT_TRUE(listener.synced);
    EXPECT_EQ(caller.ledger.summary().hash, listener.ledger.summary().hash);
    // The hashes alone would tell that the tables differ; comparing the records shows where.
    EXPECT_EQ(caller.ledger.recs, listener.ledger.recs);
}

// Every record of the test is of this attempt and passed; both directions of both stations.
void expect_passed_at(const Ledger& ledger, std::uint8_t test, std::uint32_t att) {
    const auto records = records_of(ledger, test);
    // Two directions for each of two stations make four. A repeated test must still have four:
    // records of the earlier attempt kept beside the new ones would make eight. The count also
    // stops an empty list from passing the loop unchecked.
    EXPECT_EQ(records.size(), 4u) << not_passed(ledger);
    for (const Record& record : records) {
        EXPECT_EQ(record.att, att) << record.canonical_text();
        EXPECT_EQ(record.status, Status::Pass) << record.canonical_text();
    }
}

class Recovery : public FieldTest {
 protected:
    // Changes the settings before a run is started, because the runs read them on threads of their
    // own.
    void SetUp() override {
        start(Mode::Hf);
        caller_config.tests = TestSel::text("1,5,6");
        // Large enough that a direction takes seconds at the simulator's rate.
        caller_config.sizes.small = 200000;
    }
};

TEST_F(Recovery, ALinkDroppedInsideATransferRepeatsTheTestAsAttemptTwo) {
    const auto started = std::chrono::steady_clock::now();
    start_listener();
    start_caller();
    ASSERT_TRUE(caller_progress.wait_note("test 5:", 120.0));
    // Waits long enough for the transfer to be under way, yet well short of the 4 s a direction
    // takes, so the drop falls inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(sim->control("drop a"));
    auto result = join_caller();
    // listener_result is written by the listener's thread and may be read only after this join.
    join_listener();
    testing::report_wall_time(started);

    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(caller_progress.has_note("test 5 repeated (attempt 2)"));
    expect_synced(*result, listener_session());
    expect_passed_at(result->ledger, 5, 2);
    expect_passed_at(result->ledger, 6, 1);
}

TEST_F(Recovery, AStoppedCallerResumesTheRunningTestWithTheNextAttempt) {
    const auto started = std::chrono::steady_clock::now();
    start_listener();
    auto first = run_caller({}, [this](const ProgressEvent& event) {
        const auto* log = std::get_if<ProgressLog>(&event);
        // Runs on the caller's own thread, so it only raises the flag and leaves the stopping to
        // the run.
        if (log && log->text.starts_with("test 6:")) caller_stop.set();
    });
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->done);
    // Counts from zero in the list "1,5,6": 2 is test 6, the one that was interrupted.
    EXPECT_EQ(first->next, 2u);
    EXPECT_EQ(first->att, 1u);

    // The old flag is still set and would stop the second run too. It can be replaced here because
    // the first run's thread has been joined.
    caller_stop = StopFlag{};
    auto second = run_caller(ResumeSel{ResumeSel::Latest{}});
    join_listener();
    testing::report_wall_time(started);

    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->sid, first->sid);
    expect_synced(*second, listener_session());
    // The listener ran through both calls and must have counted them as one session.
    EXPECT_EQ(listener_result->value().size(), 1u);
    expect_passed_at(second->ledger, 5, 1);
    expect_passed_at(second->ledger, 6, 2);
}

TEST_F(Recovery, ARestartedListenerLoadsTheSessionByItsId) {
    const auto started = std::chrono::steady_clock::now();
    start_listener(one_session(), [this](const ProgressEvent& event) {
        const auto* log = std::get_if<ProgressLog>(&event);
        if (log && log->text.starts_with("test 6:")) listener_stop.set();
    });
    start_caller();
    // Only the listener is joined; the caller keeps running and has to find the restarted one.
    join_listener();
    ASSERT_TRUE(listener_result && *listener_result);
    ASSERT_EQ(listener_result->value().size(), 1u);
    // A copy, because start_listener clears listener_result.
    const SessionFile first = listener_result->value().front();
    EXPECT_FALSE(first.done);

    listener_stop = StopFlag{};
    start_listener();
    auto result = join_caller();
    join_listener();
    testing::report_wall_time(started);

    ASSERT_TRUE(result) << result.error();
    const SessionFile& second = listener_session();
    EXPECT_EQ(second.sid, first.sid);
    // An equal start time shows that the session was loaded, not created afresh under the same id.
    EXPECT_EQ(second.started, first.started);
    expect_synced(*result, second);
    expect_passed_at(second.ledger, 5, 1);
    expect_passed_at(second.ledger, 6, 2);
}

}  // namespace
}  // namespace quillmere
