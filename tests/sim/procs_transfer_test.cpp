#include "procs_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "ledger.hpp"
#include "payload.hpp"
#include "sim/session_pair.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"

namespace quillmere {
namespace {

using testing::SessionPair;

// The "s" field a receiver must find for an intact payload.
std::string payload_digest(std::uint64_t seed, std::uint8_t kind, std::uint64_t size) {
    PayloadGenerator generator(seed, kind);
    std::vector<std::byte> bytes(size);
    generator.fill(bytes);
    const util::Sha256Digest digest = util::sha256(std::span<const std::byte>(bytes));
    return ledger::hex_lower(std::span(digest).first(8));
}

std::string field(const Record& record, const std::string& key) {
    const auto found = record.fields.find(key);
    return found == record.fields.end() ? std::string("(none)") : found->second;
}

TestHeader header_of(const std::string& dir, std::uint64_t size, const std::string& sfx = "") {
    TestHeader header;
    header.test = 5;
    header.att = 2;
    header.dir = dir;
    header.kind = 1;
    header.seed = 4242;
    header.size = size;
    header.lim = 30;
    header.sfx = sfx;
    return header;
}

class TransferProcedure : public ::testing::Test {
 protected:
    void SetUp() override {
        auto started = SessionPair::start({}, temp.path());
        ASSERT_TRUE(started) << started.error();
        pair = std::move(*started);
    }

    // Both stations run their half of the header's test; `meanwhile` runs on the test's thread.
    void run(const TestHeader& header, const std::function<void()>& meanwhile = {}) {
        pair->run(
            [&](SessionState& state) { caller_outcome = procs::run_transfer(state, header); },
            [&](SessionState& state) { listener_outcome = procs::run_transfer(state, header); },
            meanwhile);
    }

    std::optional<Record> record(const SessionState& state, const std::string& dir, Role by) const {
        return state.file.ledger.get(RecordKey::make(5, dir, by));
    }

    // The receiver of `dir` holds a passing record of the whole payload, made with this
    // attempt, and the sender holds it too (it confirmed the sending) beside its own.
    void expect_moved(const TestHeader& header, const std::string& dir, SessionState& sender,
                      SessionState& receiver) {
        const auto received = record(receiver, dir, receiver.role);
        ASSERT_TRUE(received) << dir;
        EXPECT_EQ(received->status, Status::Pass) << dir << ": " << field(*received, "note");
        EXPECT_EQ(received->att, header.att);
        EXPECT_EQ(field(*received, "n"), std::to_string(header.size));
        EXPECT_EQ(field(*received, "s"),
                  payload_digest(procs::direction_seed(header, dir), header.kind, header.size));
        EXPECT_EQ(record(sender, dir, receiver.role), received) << dir;
        const auto sent = record(sender, dir, sender.role);
        ASSERT_TRUE(sent) << dir;
        EXPECT_EQ(sent->status, Status::Pass) << dir << ": " << field(*sent, "note");
        EXPECT_EQ(field(*sent, "sent"), std::to_string(header.size));
    }

    SessionState& caller() { return *pair->caller.state; }
    SessionState& listener() { return *pair->listener.state; }

    testing::TempDir temp;
    std::unique_ptr<SessionPair> pair;
    TestOutcome caller_outcome = TestOutcome::ended("not run");
    TestOutcome listener_outcome = TestOutcome::ended("not run");
};

TEST_F(TransferProcedure, OneAfterTheOtherMovesBothDirections) {
    const TestHeader header = header_of("b", 20000);
    run(header);
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    expect_moved(header, "c2l", caller(), listener());
    expect_moved(header, "l2c", listener(), caller());
}

TEST_F(TransferProcedure, AtTheSameTimeMovesBothDirections) {
    const TestHeader header = header_of("both", 20000);
    run(header);
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    expect_moved(header, "c2l", caller(), listener());
    expect_moved(header, "l2c", listener(), caller());
    // Each receiving record is stored once although the engine stored it during the run.
    EXPECT_EQ(std::ranges::count_if(
                  pair->caller.emitted_records(),
                  [](const Record& r) { return r.dir == "l2c" && r.by == Role::Caller; }),
              1);
}

TEST_F(TransferProcedure, OneDirectionWithASuffixUsesItsOwnSeed) {
    const TestHeader header = header_of("c2l", 12000, "#3");
    run(header);
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    expect_moved(header, "c2l#3", caller(), listener());
    EXPECT_FALSE(record(caller(), "l2c#3", Role::Caller));
    EXPECT_FALSE(record(listener(), "l2c#3", Role::Listener));
    EXPECT_FALSE(record(listener(), "c2l", Role::Listener));
}

TEST_F(TransferProcedure, ListenerToCallerOnly) {
    const TestHeader header = header_of("l2c", 12000);
    run(header);
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    expect_moved(header, "l2c", listener(), caller());
    EXPECT_FALSE(record(caller(), "c2l", Role::Caller));
}

TEST_F(TransferProcedure, ALostLinkMarksTheDirectionsNotRunAsInterrupted) {
    // 400 kB take 20 s at the simulator's rate: the link drops during the first direction.
    const TestHeader header = header_of("b", 400000);
    run(header, [&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(pair->sim.control("drop a"));
    });
    EXPECT_EQ(caller_outcome, TestOutcome::link_lost());
    EXPECT_EQ(listener_outcome, TestOutcome::link_lost());
    // The listener never ran its sending: that direction gets the procedure's interrupted
    // record; the one it was receiving keeps the engine's.
    const auto unsent = record(listener(), "l2c", Role::Listener);
    ASSERT_TRUE(unsent);
    EXPECT_EQ(unsent->status, Status::Interrupted);
    EXPECT_EQ(unsent->att, 2u);
    EXPECT_EQ(field(*unsent, "note"), "the link dropped during the test");
    const auto cut = record(listener(), "c2l", Role::Listener);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, Status::Interrupted);
    EXPECT_NE(field(*cut, "note"), "the link dropped during the test");
    for (const std::string direction : {"c2l", "l2c"}) {
        const auto own = record(caller(), direction, Role::Caller);
        ASSERT_TRUE(own) << direction;
        EXPECT_EQ(own->status, Status::Interrupted) << direction;
    }
}

TEST_F(TransferProcedure, AHelloDuringTheFirstDirectionEndsTheListenersHalf) {
    // A caller that started again says hello while the listener still waits for its payload:
    // the listener must not go on to send a direction nobody receives any more, but hand the
    // hello back to its session loop at once.
    TestHeader header = header_of("b", 8000);
    header.lim = 5;
    const util::Instant began = util::now();
    pair->run([&](SessionState& state) { state.send(ProtoMessage::make("H")); },
              [&](SessionState& state) { listener_outcome = procs::run_transfer(state, header); });
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    EXPECT_LT(util::secs_between(began, util::now()), 20.0);
    EXPECT_FALSE(record(listener(), "l2c", Role::Listener));
    const auto received = record(listener(), "c2l", Role::Listener);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->status, Status::Fail);
    EXPECT_EQ(field(*received, "note"), "the other station moved on (H) before the transfer ended");
    ASSERT_FALSE(listener().pending.empty());
    EXPECT_EQ(listener().pending.front().verb, "H");
}

TEST_F(TransferProcedure, HostileTimeLimitsNeitherHangNorOverflow) {
    // A limit too large for the clock is bounded: the payload moves as usual.
    TestHeader huge = header_of("c2l", 8000);
    huge.lim = 1e300;
    const util::Instant began = util::now();
    run(huge);
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    expect_moved(huge, "c2l", caller(), listener());

    // A "T" line whose limit is not a number gives the default limit, as an unreadable one
    // does: the payload moves as usual rather than "passing" with nothing sent.
    const auto nan =
        TestHeader::from_message(header_of("l2c", 8000).to_message().with_str("lim", "nan"));
    ASSERT_TRUE(nan);
    run(*nan);
    EXPECT_EQ(caller_outcome, TestOutcome::done());
    EXPECT_EQ(listener_outcome, TestOutcome::done());
    expect_moved(*nan, "l2c", listener(), caller());
    EXPECT_LT(util::secs_between(began, util::now()), 30.0);
}

}  // namespace
}  // namespace quillmere
