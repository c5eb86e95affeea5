/*
 * Links two stations through the modem simulator and checks how their sessions exchange records,
 * acknowledgements and inventories, drop lines of another session, and leave a wait when the link
 * goes silent or a stop is requested. The exchange tests give each station a lambda that runs on
 * its own thread, where calls to receive and the await functions drive the protocol and update
 * that station's ledger. Ledgers, emitted events and logs are compared after both threads have
 * been joined. The watchdog and stop tests instead call the listener directly on the test's own
 * thread.
 */
#include "session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/session_pair.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using testing::SessionPair;

class SessionsOverSimulator : public ::testing::Test {
 protected:
    void SetUp() override {
        auto started = SessionPair::start(testing::SimConfig{}, dir.path());
        ASSERT_TRUE(started) << started.error();
        // A failed assertion above leaves SetUp early, and GoogleTest then skips the test body, so
        // the tests can use the pair without checking it.
        pair = std::move(*started);
    }

    // The attempt is fixed at 1; a test that needs an older record lowers it afterwards.
    static Record record_of(Role by, std::uint8_t test, std::string dir, Status status) {
        Record record = Record::make(test, std::move(dir), by, 1, status);
        record.set_str("n", "4096");
        return record;
    }

    // Receives until `done` holds or the deadline passes; true when it held.
    static bool receive_until(SessionState& state, const std::function<bool()>& done,
                              double secs = 10.0) {
        // One deadline covers the whole loop, so steady traffic cannot extend the wait.
        const util::Instant deadline = util::deadline_in(secs);
        while (!done()) {
            const NextItem next = state.receive(deadline);
            if (std::holds_alternative<NextItem::Timeout>(next.value) ||
                std::holds_alternative<NextItem::LinkDown>(next.value) ||
                std::holds_alternative<NextItem::Closed>(next.value)) {
                // The condition is checked once more, because the last receive may have changed
                // the state before it gave up.
                return done();
            }
        }
        return true;
    }

    // Declared before the pair so that it is destroyed after it, keeping the directory in place
    // while the sessions still exist.
    testing::TempDir dir;
    std::unique_ptr<SessionPair> pair;
};

TEST_F(SessionsOverSimulator, RecordsAndAcknowledgementsFlowBothWays) {
    const Record from_caller = record_of(Role::Caller, 5, "c2l", Status::Pass);
    const Record from_listener = record_of(Role::Listener, 5, "l2c", Status::Fail);
    // Each side stores its record, waits for the other's, then for its acknowledgement.
    const auto part = [](const Record& own, const Record& theirs) {
        return [own, theirs](SessionState& state) {
            // Both sides store before they wait, so neither blocks on a record the other has yet
            // to produce.
            state.store_record(own);
            EXPECT_EQ(state.await_record(RecordKey::of(theirs), 1, util::deadline_in(10.0)),
                      WaitOutcome::done());
            // The acknowledgement may already have come in during await_record. The condition is
            // tested before the first receive, so that case returns at once.
            EXPECT_TRUE(receive_until(
                state, [&] { return state.file.ledger.is_acked(own); }, 10.0));
        };
    };
    pair->run(part(from_caller, from_listener), part(from_listener, from_caller));

    const Ledger& caller_ledger = pair->caller.state->file.ledger;
    const Ledger& listener_ledger = pair->listener.state->file.ledger;
    EXPECT_EQ(caller_ledger.recs, listener_ledger.recs);
    EXPECT_EQ(caller_ledger.summary().hash, listener_ledger.summary().hash);
    // The key joins test, direction, role and attempt: test 5, c2l, caller, attempt 1 gives
    // "5.c2l.c#1". Each side lists only its own record as acknowledged.
    EXPECT_EQ(caller_ledger.acked, std::set<std::string>{"5.c2l.c#1"});
    EXPECT_EQ(listener_ledger.acked, std::set<std::string>{"5.l2c.l#1"});
    // Each front end saw both records, its own first.
    EXPECT_EQ(pair->caller.emitted_records(), (std::vector<Record>{from_caller, from_listener}));
    EXPECT_EQ(pair->listener.emitted_records(), (std::vector<Record>{from_listener, from_caller}));
    // Both session files hold the acknowledgements.
    const auto saved = session::load_session(dir.path(), SessionPair::kSid, Role::Caller);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ledger, caller_ledger);
}

TEST_F(SessionsOverSimulator, InventoryIsAnsweredWithExactlyTheMissingRecords) {
    // The listener holds four records of its own and one of the caller's; the caller already
    // has two of the listener's, one of them in an older attempt.
    Ledger& theirs = pair->listener.state->file.ledger;
    // Both ledgers are filled directly, before any thread runs. These inserts bypass the sink, so
    // the emitted records checked at the end are only those that arrived over the link.
    Ledger& mine = pair->caller.state->file.ledger;
    for (std::uint8_t test : {2, 5, 10, 12}) {
        theirs.insert(record_of(Role::Listener, test, "l2c", Status::Pass));
    }
    // The caller lacks this record too, yet it is not among those expected back: the listener
    // answers with its own records only.
    theirs.insert(record_of(Role::Caller, 5, "c2l", Status::Pass));
    mine.insert(record_of(Role::Listener, 2, "l2c", Status::Pass));
    Record old = record_of(Role::Listener, 10, "l2c", Status::Pass);
    // Attempt 0 is older than the listener's attempt 1, so this record must be sent again, while
    // test 2 matches exactly and must not be.
    old.att = 0;
    mine.insert(old);

    pair->run(
        [](SessionState& state) {
            state.send(ProtoMessage::make("INV").with_str("have", state.file.ledger.inventory()));
            const RecordKey renewed = RecordKey::make(10, "l2c", Role::Listener);
            EXPECT_TRUE(receive_until(
                state,
                [&] {
                    // The size alone would not prove the renewal. Tests 2 and 10 are there from
                    // the start, so reaching four only shows that 5 and 12 arrived; the attempt
                    // shows that 10 was replaced.
                    return state.file.ledger.recs.size() == 4 &&
                           state.file.ledger.get(renewed)->att == 1;
                },
                10.0));
            // Nothing more comes.
            EXPECT_EQ(state.receive(util::deadline_in(1.0)), NextItem{NextItem::Timeout{}});
        },
        [](SessionState& state) {
            // The inventory is answered inside receive, which hands nothing on; only the
            // acknowledgements of the records sent come back as Handled.
            const util::Instant deadline = util::deadline_in(3.0);
            int handled = 0;
            for (;;) {
                const NextItem next = state.receive(deadline);
                if (next == NextItem{NextItem::Timeout{}}) break;
                // Any other outcome, such as a lost link, leaves the lambda here instead of
                // looping on.
                ASSERT_EQ(next, NextItem{NextItem::Handled{}});
                ++handled;
            }
            EXPECT_EQ(handled, 3);
        });

    std::vector<std::string> got;
    for (const Record& record : pair->caller.emitted_records()) {
        got.push_back(RecordKey::of(record).acked_key(record.att));
    }
    // Tests 10 and 12 come before 5, as they would when sorted as text.
    EXPECT_EQ(got, (std::vector<std::string>{"10.l2c.l#1", "12.l2c.l#1", "5.l2c.l#1"}));
}

TEST_F(SessionsOverSimulator, LinesOfAnotherSessionAreDropped) {
    pair->run(
        [](SessionState& state) {
            const Record stray = record_of(Role::Caller, 7, "c2l", Status::Pass);
            // Sent through the station directly so that the foreign session id can be set by hand.
            state.station.send_message(stray.to_message("ffffffff"));
            state.station.send_message(
                ProtoMessage::make("G").arg_str("other").with_str("sid", "ffffffff"));
            // Sent last, so its arrival shows that the listener has already gone past both foreign
            // lines.
            state.send(ProtoMessage::make("G").arg_str("ours"));
        },
        [](SessionState& state) {
            // The foreign G has the same verb and was sent earlier, so it would be returned here
            // if the session id were ignored.
            const auto got = state.await_verbs({"G"}, util::deadline_in(10.0));
            ASSERT_TRUE(std::holds_alternative<ProtoMessage>(got));
            EXPECT_EQ(std::get<ProtoMessage>(got).args, std::vector<std::string>{"ours"});
            EXPECT_TRUE(state.file.ledger.recs.empty());
            EXPECT_TRUE(state.pending.empty());
        });
    EXPECT_TRUE(pair->listener.log_has(" # a line of another session: dropped"));
}

TEST_F(SessionsOverSimulator, SilenceWatchdogResetsAQuietLink) {
    // The listener last heard the caller 200 s ago (the instants are put in the past).
    SessionState& listener = *pair->listener.state;
    // All four instants are moved back together, so that none of them makes the link look recently
    // active.
    const util::Instant past = util::now() - util::seconds(200);
    listener.last_heard = past;
    listener.station.heard_at = past;
    listener.station.connected_at = past;
    listener.station.buffer_at = past;
    EXPECT_EQ(listener.receive(util::deadline_in(5)), NextItem{NextItem::LinkDown{}});
    EXPECT_FALSE(listener.station.linked);
    const auto& events = pair->listener.events;
    ASSERT_FALSE(events.empty());
    // The watchdog's message must be the first event, and its 200 s follows from the instants set
    // above.
    EXPECT_EQ(std::get<ProgressLog>(events.front()).text,
              "nothing heard from the caller for 200 s while linked: resetting the modem");
    // The caller's link ends too, by the simulated link's own time-out.
    EXPECT_TRUE(pair->caller.state->station.wait_link_down(util::deadline_in(10)));
}

TEST_F(SessionsOverSimulator, StopRequestEndsAWaitWithinAboutFiveSeconds) {
    SessionState& listener = *pair->listener.state;
    // This copy shares its state with the session's flag, so setting it from the other thread
    // reaches the waiting listener.
    const StopFlag stop = listener.stop;
    std::thread front_end([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.set();
    });
    const auto began = util::now();
    // The deadline is far beyond the 6 s allowed below, so a wait that merely timed out could not
    // pass.
    const auto got = listener.await_verbs({"T"}, util::deadline_in(60.0));
    const double took = util::secs_between(began, util::now());
    front_end.join();
    EXPECT_EQ(got, (std::variant<ProtoMessage, WaitOutcome>(WaitOutcome::gone("stopped"))));
    EXPECT_LT(took, 6.0);
}

}  // namespace
}  // namespace quillmere
