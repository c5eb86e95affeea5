/*
 * Runs a caller's and a listener's session against each other over a simulated modem link and
 * checks how a transfer() call ends on both sides. The two session functions work at the same time
 * and leave their outcomes in the fixture, where the test body reads them after run() has
 * returned. A sender that waits for a confirmation is normally released by the receiver's record,
 * so the steps that store records belong to the exchange itself. Other tests provoke different
 * endings: time limits, a dropped or stalled link, corrupted bytes, stop requests and lines that
 * come too early.
 */
#include "session_transfer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "ledger.hpp"
#include "payload.hpp"
#include "sim/session_pair.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"

namespace quillmere {
namespace {

using testing::SessionPair;

constexpr std::uint8_t kTest = 5;

// The "s" field a receiver must find for an intact payload.
std::string payload_digest(std::uint64_t seed, std::uint8_t kind, std::uint64_t size) {
    // Generates the payload again from seed and kind instead of looking at what was sent, so a
    // match shows that the receiver hashed the intended bytes. The whole payload is hashed, but
    // the field keeps just the first 8 of the digest's 32 bytes.
    PayloadGenerator generator(seed, kind);
    std::vector<std::byte> bytes(size);
    generator.fill(bytes);
    const util::Sha256Digest digest = util::sha256(std::span<const std::byte>(bytes));
    return ledger::hex_lower(std::span(digest).first(8));
}

// Sender and receiver each derive the seed from the same inputs, so neither has to be told it. The
// direction's name is one of those inputs, which is why a digest check must name the direction
// received: the caller checks "l2c" and the listener "c2l".
std::uint64_t seed_of(const std::string& dir) {
    return payload::direction_seed(99, kTest, dir);
}

// The limit is the sending's own time limit in seconds, separate from the deadline given to
// transfer(). At 20 kB/s a payload of 400000 bytes needs 20 s, so the default of 60 does not cut
// it short; a test that wants that passes its own limit.
SendSpec send_spec(const std::string& dir, std::uint64_t size, double limit = 60.0,
                   std::uint8_t kind = 0) {
    return SendSpec{dir, seed_of(dir), size, limit, kind, kTest};
}

// `follows` marks a receiving that begins after the station's own sending instead of beside it.
// `size` and `kind` must equal the sender's, or the receiver expects a different payload.
ReceiveSpec receive_spec(const std::string& dir, std::uint64_t size, bool follows = false,
                         std::uint8_t kind = 0) {
    return ReceiveSpec{dir, seed_of(dir), size, 1, follows, kind, kTest};
}

// The other station's receiving record confirms this side's sending of `dir`.
ConfirmSpec confirm_of(const std::string& dir, Role other) {
    // Records of one direction differ in the role of their writer. The role passed is therefore
    // the other station's: with this side's own role the key would name the sending record, which
    // confirms nothing.
    return ConfirmSpec{RecordKey::make(kTest, dir, other), 1};
}

// A missing field reads as "(none)", so a test can assert absence by comparing with that text.
// Parsing it with std::stod or std::stoull throws, which GoogleTest reports as a failure of the
// test.
std::string field(const Record& record, const std::string& key) {
    const auto found = record.fields.find(key);
    return found == record.fields.end() ? std::string("(none)") : found->second;
}

class TransfersOverSimulator : public ::testing::Test {
 protected:
    // A failed ASSERT_TRUE leaves just this function, with `pair` still null. GoogleTest does not
    // run the test body after a fatal failure in SetUp(), so the tests can use `pair` without
    // checking it.
    void start(testing::SimConfig config = {}) {
        auto started = SessionPair::start(config, dir.path());
        ASSERT_TRUE(started) << started.error();
        pair = std::move(*started);
    }
    void SetUp() override { start(); }

    // What the procedures do after a sending run: make the sending record and store it.
    static void store_sender(SessionState& state, const std::string& dir,
                             const TransferResult& result) {
        // Storing also sends the record to the other station, which is how BothDirectionsAtOnce
        // gets four records into both tables. The status follows the result's outcome: done gives
        // Pass, an interrupted or stopped run gives Interrupted.
        state.store_record(state.sender_record(kTest, dir, 1, result));
    }
    // ... and after a receiving run: store the receiving record unless the engine did.
    static void store_receiver(SessionState& state, const TransferResult& result) {
        // For a station that just receives, this is what releases a sender waiting for
        // confirmation, so it must run soon after transfer() returns. The `stored` check keeps a
        // record the engine already stored, as it does for a station that also sends, from being
        // stored a second time.
        if (result.record && !result.stored) state.store_record(*result.record);
    }
    static std::optional<Record> own(const SessionState& state, const std::string& dir) {
        return state.file.ledger.get(RecordKey::make(kTest, dir, state.role));
    }
    // The caller sends `size` bytes of "c2l" and awaits the listener's record; the listener
    // receives them; each stores its record. `meanwhile` runs on the test's thread.
    void run_c2l(std::uint64_t size, double secs, const std::function<void()>& meanwhile = {}) {
        pair->run(
            [&](SessionState& state) {
                caller_result =
                    state.transfer(send_spec("c2l", size), std::nullopt,
                                   confirm_of("c2l", Role::Listener), util::deadline_in(secs));
                store_sender(state, "c2l", caller_result);
            },
            [&](SessionState& state) {
                listener_result = state.transfer(std::nullopt, receive_spec("c2l", size),
                                                 std::nullopt, util::deadline_in(secs));
                store_receiver(state, listener_result);
            },
            meanwhile);
    }

    // Declared before `pair` because members are destroyed in reverse order: the sessions go
    // first, and the directory whose path they were given is still there while they shut down.
    testing::TempDir dir;
    std::unique_ptr<SessionPair> pair;
    TransferResult caller_result;
    TransferResult listener_result;
};

TEST_F(TransfersOverSimulator, SendWithConfirmationAndReceiveOnly) {
    constexpr std::uint64_t kSize = 50000;
    run_c2l(kSize, 60);

    EXPECT_EQ(caller_result.end, WaitOutcome::done());
    EXPECT_EQ(caller_result.sent, kSize);
    EXPECT_FALSE(caller_result.cut_short);
    EXPECT_FALSE(caller_result.record.has_value());
    EXPECT_GT(caller_result.secs, 1.0);  // 50 kB at 20 kB/s

    EXPECT_EQ(listener_result.end, WaitOutcome::done());
    EXPECT_FALSE(listener_result.stored);
    ASSERT_TRUE(listener_result.record.has_value());
    const Record& received = *listener_result.record;
    EXPECT_EQ(received.status, Status::Pass) << field(received, "note");
    EXPECT_EQ(received.by, Role::Listener);
    EXPECT_EQ(field(received, "n"), "50000");
    EXPECT_EQ(field(received, "s"), payload_digest(seed_of("c2l"), 0, kSize));
    EXPECT_EQ(field(received, "note"), "(none)");
    for (const char* key : {"t", "bps", "tl", "lvl", "sn"}) {
        EXPECT_TRUE(received.fields.contains(key)) << key;
    }
    EXPECT_TRUE(field(received, "lvl").starts_with("L"));
    EXPECT_TRUE(field(received, "lvl").ends_with(" 160000"));  // 8 x the simulator's rate
    // The bit rate over the payload is about what the simulator delivers.
    const double bps = std::stod(field(received, "bps"));
    // The bounds stand around the simulator's 20000 bytes per second: 50000 bytes in about 2.5 s
    // give 20000. The "lvl" figure above counts bits, 8 x 20000 = 160000, so the two fields cannot
    // be compared directly.
    EXPECT_GT(bps, 10000);
    EXPECT_LT(bps, 30000);

    const auto sent = own(*pair->caller.state, "c2l");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->status, Status::Pass);
    EXPECT_EQ(field(*sent, "sent"), "50000");
    EXPECT_TRUE(field(*sent, "lvl").ends_with(" 160000"));
    EXPECT_EQ(field(*sent, "stop"), "(none)");
    // The caller holds the listener's record that confirmed its sending.
    EXPECT_EQ(pair->caller.state->file.ledger.get(RecordKey::of(received)), received);
    EXPECT_TRUE(pair->listener.log_has("d< QM/1 E 5 c2l sent=50000 sid=5e551011"));
    EXPECT_TRUE(pair->listener.log_has("d< [block 5 c2l "));
}

// Without a confirmation key the caller's call ends after its "E" line. Neither side stores a
// record here, so the listener's verdict is read from its result.
TEST_F(TransfersOverSimulator, SendWithoutConfirmationEndsWithItsEndLine) {
    constexpr std::uint64_t kSize = 10240;
    pair->run(
        [&](SessionState& state) {
            caller_result = state.transfer(send_spec("c2l", kSize), std::nullopt, std::nullopt,
                                           util::deadline_in(30));
        },
        [&](SessionState& state) {
            listener_result = state.transfer(std::nullopt, receive_spec("c2l", kSize), std::nullopt,
                                             util::deadline_in(30));
        });
    EXPECT_EQ(caller_result.end, WaitOutcome::done());
    EXPECT_EQ(caller_result.sent, kSize);
    EXPECT_LT(caller_result.secs, listener_result.secs);
    ASSERT_TRUE(listener_result.record.has_value());
    EXPECT_EQ(listener_result.record->status, Status::Pass);
    EXPECT_EQ(field(*listener_result.record, "n"), "10240");
    EXPECT_TRUE(pair->listener.log_has("d< QM/1 E 5 c2l sent=10240 sid=5e551011"));
}

// Both stations send and receive in a single transfer() call. Each call waits for the other side's
// receiving record, so the engine has to store and send that record before it returns; if this
// were left to the code after the call, both stations would wait for each other until the
// deadline.
TEST_F(TransfersOverSimulator, BothDirectionsAtOnce) {
    constexpr std::uint64_t kSize = 30000;
    const auto both = [](const std::string& mine, const std::string& theirs, Role other,
                         TransferResult& result) {
        // The names and the role are copied because they belong to the outer lambda's call and are
        // gone when the session runs. The result is captured by reference and must outlive the
        // run, which a fixture member does.
        return [=, &result](SessionState& state) {
            result =
                state.transfer(send_spec(mine, kSize, 60, 2), receive_spec(theirs, kSize, false, 2),
                               confirm_of(mine, other), util::deadline_in(60));
            store_receiver(state, result);
            store_sender(state, mine, result);
            // Take the other station's sending record too.
            const util::Instant deadline = util::deadline_in(10);
            // Four records are two directions times two roles. transfer() can return before the
            // other station's sending record has come in, so the loop receives until the table is
            // full; the deadline keeps a lost record from hanging the test.
            while (state.file.ledger.recs.size() < 4 && util::now() < deadline) {
                state.receive(deadline);
            }
        };
    };
    pair->run(both("c2l", "l2c", Role::Listener, caller_result),
              both("l2c", "c2l", Role::Caller, listener_result));

    for (const TransferResult* result : {&caller_result, &listener_result}) {
        EXPECT_EQ(result->end, WaitOutcome::done()) << result->end.to_text();
        EXPECT_TRUE(result->stored);
        EXPECT_EQ(result->sent, kSize);
        ASSERT_TRUE(result->record.has_value());
        EXPECT_EQ(result->record->status, Status::Pass) << field(*result->record, "note");
    }
    EXPECT_EQ(field(*caller_result.record, "s"), payload_digest(seed_of("l2c"), 2, kSize));
    EXPECT_EQ(field(*listener_result.record, "s"), payload_digest(seed_of("c2l"), 2, kSize));
    // Both tables hold all four records.
    EXPECT_EQ(pair->caller.state->file.ledger.recs.size(), 4u);
    EXPECT_EQ(pair->caller.state->file.ledger.summary().hash,
              pair->listener.state->file.ledger.summary().hash);
}

// The listener's confirming "R" and its first returned blocks leave in one frame, so they reach
// the caller in one burst: the pieces arrived before the caller saw the confirmation, yet "tl"
// still counts from the first of them, not from the start of the test.
TEST_F(TransfersOverSimulator, ReceivedDirectionFollowsTheOwnSending) {
    constexpr std::uint64_t kSize = 30000;
    double second_secs = 0;
    pair->run(
        [&](SessionState& state) {
            state.begin_test(kTest);
            state.station.sleep(1.5);
            caller_result =
                state.transfer(send_spec("c2l", kSize), receive_spec("l2c", kSize, true),
                               confirm_of("c2l", Role::Listener), util::deadline_in(60));
            store_receiver(state, caller_result);
            store_sender(state, "c2l", caller_result);
        },
        [&](SessionState& state) {
            listener_result = state.transfer(std::nullopt, receive_spec("c2l", kSize), std::nullopt,
                                             util::deadline_in(60));
            store_receiver(state, listener_result);
            const auto began = util::now();
            const TransferResult back =
                state.transfer(send_spec("l2c", kSize), std::nullopt,
                               confirm_of("l2c", Role::Caller), util::deadline_in(60));
            second_secs = util::secs_between(began, util::now());
            EXPECT_EQ(back.end, WaitOutcome::done());
            store_sender(state, "l2c", back);
        });

    EXPECT_EQ(caller_result.end, WaitOutcome::done());
    EXPECT_TRUE(caller_result.stored);
    ASSERT_TRUE(caller_result.record.has_value());
    const Record& back = *caller_result.record;
    EXPECT_EQ(back.status, Status::Pass) << field(back, "note");
    EXPECT_EQ(field(back, "s"), payload_digest(seed_of("l2c"), 0, kSize));
    // "tl" counts from the first returned piece (which came before the confirmation was seen),
    // neither from the start of the call nor from the start of the test.
    const double tl = std::stod(field(back, "tl"));
    // Each direction of 30000 bytes takes about 1.5 s at 20 kB/s. The caller's call spans both,
    // about 3 s, and a "tl" of about 1.5 s stays under 3 - 0.5. Counted from the start of the call
    // it would be near 3 s, and from the start of the test near 4.5 s, so either mistake fails a
    // check.
    EXPECT_LT(tl, second_secs + 0.5);
    EXPECT_LT(tl, caller_result.secs - 0.5);
    EXPECT_NEAR(tl, std::stod(field(back, "t")), 0.15);
    EXPECT_EQ(own(*pair->listener.state, "c2l")->status, Status::Pass);
    EXPECT_EQ(own(*pair->listener.state, "l2c")->status, Status::Pass);
}

TEST_F(TransfersOverSimulator, TimedRunStopsAtItsLimit) {
    pair->run(
        [&](SessionState& state) {
            // The size is what marks a timed run: the receiver is given the same constant and
            // words its note accordingly. A run cut short at an ordinary size gets a "time limit:
            // ..." note instead.
            caller_result =
                state.transfer(send_spec("c2l", session::kTimedRunSize, 1.5), std::nullopt,
                               confirm_of("c2l", Role::Listener), util::deadline_in(60));
            store_sender(state, "c2l", caller_result);
        },
        [&](SessionState& state) {
            listener_result =
                state.transfer(std::nullopt, receive_spec("c2l", session::kTimedRunSize),
                               std::nullopt, util::deadline_in(60));
            store_receiver(state, listener_result);
        });
    EXPECT_EQ(caller_result.end, WaitOutcome::done());
    EXPECT_TRUE(caller_result.cut_short);
    EXPECT_GT(caller_result.sent, 0u);
    EXPECT_EQ(field(*own(*pair->caller.state, "c2l"), "stop"), "time");
    ASSERT_TRUE(listener_result.record.has_value());
    EXPECT_EQ(listener_result.record->status, Status::Pass);
    EXPECT_EQ(field(*listener_result.record, "note"),
              fmt::format("timed run: {} bytes sent, all received intact", caller_result.sent));
}

TEST_F(TransfersOverSimulator, LinkDroppedMidTransfer) {
    constexpr std::uint64_t kSize = 400000;
    // 400000 bytes need about 20 s at 20 kB/s, so a drop after 1.5 s falls inside the transfer,
    // with some bytes already delivered.
    run_c2l(kSize, 60, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto reply = pair->sim.control("drop a");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->starts_with("ok")) << *reply;
    });
    EXPECT_EQ(caller_result.end, WaitOutcome::interrupted());
    EXPECT_EQ(listener_result.end, WaitOutcome::interrupted());
    const auto sent = own(*pair->caller.state, "c2l");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->status, Status::Interrupted);
    EXPECT_EQ(field(*sent, "note"), "the link dropped");
    const Record& received = *listener_result.record;
    EXPECT_EQ(received.status, Status::Interrupted);
    const std::uint64_t n = std::stoull(field(received, "n"));
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, kSize);
    EXPECT_EQ(field(received, "note"),
              fmt::format("{} of {} bytes received before the link dropped", n, kSize));
}

TEST_F(TransfersOverSimulator, StalledSenderGivesHung) {
    constexpr std::uint64_t kSize = 400000;
    // The deadline is 4 s and the sending stalls after about 1 s. Unlike a dropped link, a stall
    // is not reported to the sessions, so they learn of it by the deadline passing.
    run_c2l(kSize, 4, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const auto reply = pair->sim.control("stall a 30");
        ASSERT_TRUE(reply) << reply.error();
    });
    EXPECT_EQ(caller_result.end, WaitOutcome::hung());
    EXPECT_EQ(field(*own(*pair->caller.state, "c2l"), "note"),
              "no result came back from the other station");
    EXPECT_EQ(listener_result.end, WaitOutcome::hung());
    const Record& received = *listener_result.record;
    EXPECT_EQ(received.status, Status::Fail);
    const std::uint64_t n = std::stoull(field(received, "n"));
    EXPECT_GT(n, 0u);
    EXPECT_TRUE(field(received, "note").starts_with(fmt::format("no progress: {} bytes in ", n)))
        << field(received, "note");
    EXPECT_TRUE(field(received, "note").ends_with(" s, then nothing"));
}

TEST_F(TransfersOverSimulator, CorruptedDataGivesTheOffsetOfTheFirstDifference) {
    constexpr std::uint64_t kSize = 20000;
    // The simulator counts the data port's bytes: the second block's payload begins after two
    // 18-byte headers ("QM/1 D 5 c2l 4096\n") and one 4096-byte payload.
    const auto reply = pair->sim.control("corrupt a 5000");
    // This must be set before the run, because the count includes the port's first bytes. Byte
    // 5000 of the port is payload byte 5000 - 2 x 18 = 4964, which lies in the second block: 4096
    // + 868. A longer header or another block size would move the expected offset.
    ASSERT_TRUE(reply && reply->starts_with("ok")) << (reply ? *reply : reply.error());
    pair->run(
        [&](SessionState& state) {
            caller_result =
                state.transfer(send_spec("c2l", kSize), std::nullopt,
                               confirm_of("c2l", Role::Listener), util::deadline_in(30));
        },
        [&](SessionState& state) {
            listener_result = state.transfer(std::nullopt, receive_spec("c2l", kSize), std::nullopt,
                                             util::deadline_in(30));
            store_receiver(state, listener_result);
        });
    // The caller's outcome says that a confirming record arrived, not what it says; the failure
    // shows in the record's status.
    EXPECT_EQ(caller_result.end, WaitOutcome::done());
    const Record& received = *listener_result.record;
    EXPECT_EQ(received.status, Status::Fail);
    EXPECT_EQ(field(received, "n"), "20000");
    EXPECT_EQ(field(received, "note"), "the data differed from what was sent from byte 4964");
    EXPECT_NE(field(received, "s"), payload_digest(seed_of("c2l"), 0, kSize));
}

TEST_F(TransfersOverSimulator, LaterLineWhileSendingEndsTheTransfer) {
    pair->run(
        [&](SessionState& state) {
            caller_result =
                state.transfer(send_spec("c2l", 200000), std::nullopt,
                               confirm_of("c2l", Role::Listener), util::deadline_in(30));
            store_sender(state, "c2l", caller_result);
            ASSERT_EQ(state.pending.size(), 1u);
            EXPECT_EQ(state.pending.front().verb, "T");
        },
        [&](SessionState& state) {
            state.send(ProtoMessage::make("T").arg_u8(6));
            state.receive(util::deadline_in(1.0));
        });
    EXPECT_EQ(caller_result.end, WaitOutcome::unexpected("T"));
    EXPECT_EQ(field(*own(*pair->caller.state, "c2l"), "note"),
              "the other station moved on (T) before confirming");
}

TEST_F(TransfersOverSimulator, TwoLaterLinesWhileAwaitingTheConfirmation) {
    pair->run(
        [&](SessionState& state) {
            caller_result =
                state.transfer(send_spec("c2l", 4096), std::nullopt,
                               confirm_of("c2l", Role::Listener), util::deadline_in(30));
            // Both lines are kept in the order they arrived, though the verdict names the second.
            // One later line shortens the wait, since the record might still follow; a second one
            // ends it.
            ASSERT_EQ(state.pending.size(), 2u);
            EXPECT_EQ(state.pending[0].verb, "G");
            EXPECT_EQ(state.pending[1].verb, "X");
        },
        [&](SessionState& state) {
            listener_result = state.transfer(std::nullopt, receive_spec("c2l", 4096), std::nullopt,
                                             util::deadline_in(30));
            // The listener moves on without sending its record.
            state.send(ProtoMessage::make("G"));
            state.send(ProtoMessage::make("X"));
        });
    EXPECT_EQ(listener_result.end, WaitOutcome::done());
    EXPECT_EQ(caller_result.end, WaitOutcome::unexpected("X"));
    EXPECT_LT(caller_result.secs, 10.0);
}

TEST_F(TransfersOverSimulator, OneLaterLineAndThenNothing) {
    // The wait for the confirmation is cut to 30 s after the later line; a deadline before
    // that ends it sooner, with the same verdict.
    pair->run(
        [&](SessionState& state) {
            caller_result = state.transfer(send_spec("c2l", 4096), std::nullopt,
                                           confirm_of("c2l", Role::Listener), util::deadline_in(4));
            store_sender(state, "c2l", caller_result);
            ASSERT_EQ(state.pending.size(), 1u);
            EXPECT_EQ(state.pending[0].verb, "G");
        },
        [&](SessionState& state) {
            listener_result = state.transfer(std::nullopt, receive_spec("c2l", 4096), std::nullopt,
                                             util::deadline_in(4));
            state.send(ProtoMessage::make("G"));
        });
    // With one later line the deadline ends the wait, and the verdict carries this general text
    // instead of the line's verb, which is still to be found in `pending`.
    EXPECT_EQ(caller_result.end, WaitOutcome::unexpected("a later line"));
    EXPECT_EQ(field(*own(*pair->caller.state, "c2l"), "note"),
              "the other station moved on (a later line) before confirming");
}

TEST_F(TransfersOverSimulator, StopRequestDuringATransfer) {
    constexpr std::uint64_t kSize = 400000;
    run_c2l(kSize, 60, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        pair->caller.state->stop.set();
        pair->listener.state->stop.set();
    });
    EXPECT_EQ(caller_result.end, WaitOutcome::gone("stopped"));
    EXPECT_LT(caller_result.secs, 3.0);
    EXPECT_EQ(listener_result.end, WaitOutcome::gone("stopped"));
    for (const SessionState* state : {&*pair->caller.state, &*pair->listener.state}) {
        const auto record = own(*state, "c2l");
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->status, Status::Interrupted);
        EXPECT_EQ(field(*record, "note"), "this copy was stopped");
    }
}

TEST_F(TransfersOverSimulator, TimeLimitsFromOutsideAreBounded) {
    // Limits as a "T" line may carry them: NaN and negative ones end the sending at once, too
    // large ones leave it to the size and the deadline.
    struct Case {
        double limit;
        std::uint64_t sent;
    };
    // NaN compares false with every number, so a plain "time is up" comparison would never end
    // that run. Infinity and 1e300 seconds do not fit into a clock's integer tick count, so they
    // cannot simply be added to the current time.
    const Case cases[] = {
        {std::nan(""), 0},
        {-5.0, 0},
        {std::numeric_limits<double>::infinity(), 4096},
        {1e300, 4096},
    };
    int round = 0;
    for (const Case& c : cases) {
        // The rounds share one pair of sessions, so each needs a direction of its own, "c2l#1",
        // "c2l#2" and so on. With a repeated name the listener's record from an earlier round
        // would already sit under the key that the caller waits for.
        const std::string dir_text = fmt::format("c2l#{}", ++round);
        pair->run(
            [&](SessionState& state) {
                caller_result =
                    state.transfer(send_spec(dir_text, 4096, c.limit), std::nullopt,
                                   confirm_of(dir_text, Role::Listener), util::deadline_in(30));
            },
            [&](SessionState& state) {
                listener_result = state.transfer(std::nullopt, receive_spec(dir_text, 4096),
                                                 std::nullopt, util::deadline_in(30));
                store_receiver(state, listener_result);
            });
        EXPECT_EQ(caller_result.end, WaitOutcome::done()) << c.limit;
        EXPECT_EQ(caller_result.sent, c.sent) << c.limit;
        EXPECT_EQ(caller_result.cut_short, c.sent == 0) << c.limit;
        ASSERT_TRUE(listener_result.record.has_value());
        EXPECT_EQ(listener_result.record->status, Status::Pass) << c.limit;
        if (c.sent == 0) {
            EXPECT_EQ(field(*listener_result.record, "note"),
                      "time limit: 0 of 4096 bytes sent, all received intact");
        }
    }
}

}  // namespace
}  // namespace quillmere
