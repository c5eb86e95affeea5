// The end-of-session summary when the two tables differ: inventories bring them together, or
// three rounds end the session unconfirmed.

#include <gtest/gtest.h>

#include <chrono>

#include "session_file.hpp"
#include "sim/field_test_pair.hpp"

namespace quillmere {
namespace {

using testing::FieldTest;

class DifferingTables : public FieldTest {
 protected:
    void SetUp() override {
        start(Mode::Hf);
        caller_config.tests = TestSel::text("1,5");
    }

    // A first caller run that stops before any test leaves a saved session, into which `edit`
    // writes by hand; the second run resumes it and ends with the summary.
    Result<SessionFile> run_with_edited_ledger(const std::function<void(Ledger&)>& edit) {
        auto first = run_caller({}, [this](const ProgressEvent& event) {
            const auto* log = std::get_if<ProgressLog>(&event);
            if (log && log->text.starts_with("session ")) caller_stop.set();
        });
        if (!first) return first;
        auto saved = session::load_session(caller_state(), first->sid, Role::Caller);
        if (!saved) return fail("the first run saved no session");
        edit(saved->ledger);
        if (auto written = session::save_session(*saved, caller_state()); !written) {
            return fail(written.error());
        }
        caller_stop = StopFlag{};
        start_listener();
        auto second = run_caller(ResumeSel{ResumeSel::Latest{}});
        join_listener();
        return second;
    }
};

TEST_F(DifferingTables, InventoriesBringThemTogether) {
    // An own record the listener never got, marked as acknowledged so that only the inventory
    // exchange can carry it over.
    const Record extra =
        Record::make(5, "c2l#9", Role::Caller, 1, Status::Pass).with_string("n", "1");
    const auto started = std::chrono::steady_clock::now();
    auto result = run_with_edited_ledger([&](Ledger& ledger) {
        ledger.insert(extra);
        ledger.ack(RecordKey::of(extra), extra.att);
    });
    testing::report_wall_time(started);

    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(caller_progress.has_note("the result tables differ (round 1): exchanging"));
    EXPECT_FALSE(caller_progress.has_note("(round 2)"));
    EXPECT_TRUE(result->synced);
    EXPECT_TRUE(result->done);
    const SessionFile& listener = listener_session();
    EXPECT_TRUE(listener.synced);
    EXPECT_EQ(listener.ledger.get(RecordKey::of(extra)), extra);
    EXPECT_EQ(result->ledger.summary().hash, listener.ledger.summary().hash);
    EXPECT_TRUE(caller_progress.has_note("both stations hold the same table"));
}

TEST_F(DifferingTables, ThreeRoundsEndTheSessionUnconfirmed) {
    // A record "of the listener" that the listener never made: no exchange can remove it.
    const auto started = std::chrono::steady_clock::now();
    auto result = run_with_edited_ledger([](Ledger& ledger) {
        ledger.insert(Record::make(5, "l2c#9", Role::Listener, 1, Status::Pass));
    });
    testing::report_wall_time(started);

    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(caller_progress.has_note("the result tables differ (round 3): exchanging"));
    EXPECT_FALSE(caller_progress.has_note("(round 4)"));
    EXPECT_TRUE(result->done);
    EXPECT_FALSE(result->synced);
    EXPECT_TRUE(caller_progress.has_note("(the tables were not confirmed equal)"));
    EXPECT_FALSE(listener_session().synced);
}

}  // namespace
}  // namespace quillmere
