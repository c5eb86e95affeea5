// The end-of-session summary when the two tables differ: inventories bring them together, or
// three rounds end the session unconfirmed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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
    // writes by hand; the second run resumes it (by its id with `by_id`, else as the newest
    // unfinished one) and ends with the summary. `hook` sees the second run's events.
    Result<SessionFile> run_with_edited_session(
        const std::function<void(SessionFile&)>& edit, bool by_id = false,
        std::function<void(const ProgressEvent&)> hook = {}) {
        auto first = run_caller({}, [this](const ProgressEvent& event) {
            const auto* log = std::get_if<ProgressLog>(&event);
            if (log && log->text.starts_with("session ")) caller_stop.set();
        });
        if (!first) return first;
        auto saved = session::load_session(caller_state(), first->sid, Role::Caller);
        if (!saved) return fail("the first run saved no session");
        edit(*saved);
        if (auto written = session::save_session(*saved, caller_state()); !written) {
            return fail(written.error());
        }
        caller_stop = StopFlag{};
        start_listener();
        const ResumeSel resume =
            by_id ? ResumeSel{ResumeSel::Id{saved->sid}} : ResumeSel{ResumeSel::Latest{}};
        auto second = run_caller(resume, std::move(hook));
        join_listener();
        return second;
    }

    Result<SessionFile> run_with_edited_ledger(const std::function<void(Ledger&)>& edit) {
        return run_with_edited_session([&](SessionFile& file) { edit(file.ledger); });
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

// A session that once ended with equal tables, resumed by its id against a listener whose table
// is now another: the old "finished" and "tables equal" marks must not outlive the new summary.
TEST_F(DifferingTables, AResumedFinishedSessionMustConfirmItsTablesAgain) {
    const auto started = std::chrono::steady_clock::now();
    std::string sid;
    std::optional<SessionFile> during;
    auto result = run_with_edited_session(
        [&](SessionFile& file) {
            sid = file.sid;
            file.next = file.tests.size();
            file.done = true;
            file.synced = true;
            file.ledger.insert(Record::make(5, "l2c#9", Role::Listener, 1, Status::Pass));
        },
        true,
        [&](const ProgressEvent& event) {
            const auto* log = std::get_if<ProgressLog>(&event);
            if (log && log->text.starts_with("the result tables differ (round 1)")) {
                during = session::load_session(caller_state(), sid, Role::Caller);
            }
        });
    testing::report_wall_time(started);

    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(during);
    EXPECT_FALSE(during->done) << "the saved file still says finished during the new run";
    EXPECT_FALSE(during->synced) << "the saved file still says equal during the new run";
    EXPECT_TRUE(caller_progress.has_note("the result tables differ (round 3): exchanging"));
    EXPECT_TRUE(result->done);
    EXPECT_FALSE(result->synced);
    EXPECT_TRUE(caller_progress.has_note("(the tables were not confirmed equal)"));
    EXPECT_FALSE(caller_progress.has_note("both stations hold the same table"));
    const auto saved = session::load_session(caller_state(), result->sid, Role::Caller);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->synced);
}

// The listener's side of the same: its saved copy of a finished session says equal and finished,
// and the caller comes back with that session's id while the listener's table holds a record
// "of the caller" that the caller never made. The listener must not report the old marks.
TEST_F(DifferingTables, AListenerResumingAFinishedSessionMustConfirmItsTablesAgain) {
    const auto started = std::chrono::steady_clock::now();
    start_listener();
    auto first = run_caller();
    join_listener();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->synced);
    auto saved = session::load_session(listener_state(), first->sid, Role::Listener);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->done);
    ASSERT_TRUE(saved->synced);
    saved->ledger.insert(Record::make(5, "c2l#9", Role::Caller, 1, Status::Pass));
    ASSERT_TRUE(session::save_session(*saved, listener_state()));

    start_listener();
    auto second = run_caller(ResumeSel{ResumeSel::Id{first->sid}});
    join_listener();
    testing::report_wall_time(started);

    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(caller_progress.has_note("the result tables differ (round 3): exchanging"));
    EXPECT_FALSE(second->synced);
    const SessionFile& listener = listener_session();
    EXPECT_EQ(listener.sid, first->sid);
    EXPECT_TRUE(listener.done);
    EXPECT_FALSE(listener.synced) << "the listener kept the old run's \"tables equal\"";
}

}  // namespace
}  // namespace quillmere
