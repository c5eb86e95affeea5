// Both halves of the Abort test between two simulated stations.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger.hpp"
#include "procs_transfer.hpp"
#include "sim/session_pair.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using testing::SessionPair;
using testing::SimConfig;

std::string field(const Record& record, const std::string& key) {
    const auto found = record.fields.find(key);
    return found == record.fields.end() ? std::string("(none)") : found->second;
}

TestHeader abort_header() {
    TestHeader header;
    header.test = 4;
    header.att = 1;
    header.dir = "c2l";
    header.seed = 99;
    header.size = 1 << 20;
    header.lim = 60;
    return header;
}

// Slow, long frames (3 s of air for 6000 bytes), so that a data frame is on the air when the
// abort comes; the listener's link outlives a vanished peer by `peer_timeout` s.
SimConfig abort_sim(double peer_timeout = 1.5) {
    SimConfig config;
    config.rate = 2000;
    config.extra = {"--frame-secs", "60", "--peer-timeout-secs",
                    std::to_string(peer_timeout / config.time_scale)};
    return config;
}

class AbortProcedure : public ::testing::Test {
 protected:
    void start(const SimConfig& config) {
        auto started = SessionPair::start(config, temp.path());
        ASSERT_TRUE(started) << started.error();
        pair = std::move(*started);
    }

    void run(const std::function<void()>& meanwhile = {}) {
        const TestHeader header = abort_header();
        pair->run([&](SessionState& state) { sent = procs::abort_send(state, header); },
                  [&](SessionState& state) { received = procs::abort_receive(state, header); },
                  meanwhile);
    }

    std::optional<Record> own(const SessionState& state) const {
        return state.file.ledger.get(RecordKey::make(4, "c2l", state.role));
    }

    testing::TempDir temp;
    std::unique_ptr<SessionPair> pair;
    TestOutcome sent = TestOutcome::ended("not run");
    TestOutcome received = TestOutcome::ended("not run");
};

TEST_F(AbortProcedure, AbortDuringAFramePasses) {
    start(abort_sim());
    run();
    EXPECT_EQ(sent, TestOutcome::done());
    EXPECT_EQ(received, TestOutcome::done());

    const auto record = own(*pair->caller.state);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Pass) << field(*record, "note");
    EXPECT_EQ(record->by, Role::Caller);
    EXPECT_EQ(field(*record, "abort"), "OK");
    EXPECT_GE(std::stoull(field(*record, "sent")), 8192u);
    EXPECT_EQ(std::stoull(field(*record, "sent")) % 4096, 0u);
    // The simulator ends the own side at once: PTT off and DISCONNECTED well within a second.
    ASSERT_NE(field(*record, "td"), "(none)");
    EXPECT_LT(std::stod(field(*record, "td")), 1.0);
    if (field(*record, "tp") != "(none)") {
        EXPECT_LT(std::stod(field(*record, "tp")), 1.0);
    }

    // The listener's link ended by the peer time-out, soon after the caller was last heard.
    const auto heard = own(*pair->listener.state);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, Status::Pass) << field(*heard, "note");
    EXPECT_EQ(heard->by, Role::Listener);
    ASSERT_NE(field(*heard, "td"), "(none)");
    EXPECT_LT(std::stod(field(*heard, "td")), 5.0);
    EXPECT_EQ(field(*heard, "note"), "(none)");
    // Both stations were reset at the end.
    EXPECT_FALSE(pair->caller.state->station.linked);
    EXPECT_FALSE(pair->listener.state->station.linked);
}

// A fault of the caller's modem after ABORT and what its record must say. Each time counts from
// ABORT to the modem's notice itself, not to the end of the wait that saw it: an unanswered ABORT
// costs its whole reply wait, and a transmitter that stays keyed holds up the look at a link that
// had ended at once.
struct AfterAbort {
    std::string name;
    std::string fault;
    std::string abort;
    double tp_min, tp_max;
    std::optional<double> td_max;  // none: the link did not end
    std::string note;              // "{}" stands for the record's tp
};

void PrintTo(const AfterAbort& c, std::ostream* out) {
    *out << c.fault;
}

class AbortTimes : public AbortProcedure, public ::testing::WithParamInterface<AfterAbort> {};

TEST_P(AbortTimes, CountFromAbortToTheNotice) {
    const AfterAbort& c = GetParam();
    start(abort_sim());
    ASSERT_TRUE(pair->sim.control(c.fault));
    run();
    EXPECT_EQ(sent, TestOutcome::done());
    const auto record = own(*pair->caller.state);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Fail);
    EXPECT_EQ(field(*record, "abort"), c.abort);
    const std::string tp = field(*record, "tp");
    ASSERT_NE(tp, "(none)");
    EXPECT_GE(std::stod(tp), c.tp_min);
    EXPECT_LE(std::stod(tp), c.tp_max);
    if (c.td_max) {
        ASSERT_NE(field(*record, "td"), "(none)");
        EXPECT_LT(std::stod(field(*record, "td")), *c.td_max);
    } else {
        EXPECT_EQ(field(*record, "td"), "(none)");
    }
    EXPECT_EQ(field(*record, "note"), fmt::format(fmt::runtime(c.note), tp));
}

INSTANTIATE_TEST_SUITE_P(
    AbortProcedure, AbortTimes,
    ::testing::Values(
        // Not carried out: the frames already queued go out within a few seconds, the link stays.
        AfterAbort{"NoReply", "noreply a 1 ABORT", "no reply", 0.0, 8.0, std::nullopt,
                   "ABORT answered no reply; no DISCONNECTED within 30 s of ABORT"},
        // Carried out: DISCONNECTED at once, the transmitter released only after 12 s.
        AfterAbort{"StuckTwelveSeconds", "stuck a 12 abort", "OK", 11.5, 13.5, 1.0,
                   "PTT OFF came {} s after ABORT"}),
    [](const ::testing::TestParamInfo<AfterAbort>& each) { return each.param.name; });

TEST_F(AbortProcedure, ALinkDroppedBeforeTheAbortFails) {
    start(abort_sim());
    run([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(pair->sim.control("drop a"));
    });
    EXPECT_EQ(sent, TestOutcome::done());
    EXPECT_EQ(received, TestOutcome::done());
    const auto record = own(*pair->caller.state);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Fail);
    EXPECT_EQ(field(*record, "note"), "the link dropped before the abort");
    EXPECT_EQ(field(*record, "abort"), "(none)");
    // The listener heard the DISCONNECTED: no time-out note.
    const auto heard = own(*pair->listener.state);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, Status::Pass);
    EXPECT_EQ(field(*heard, "note"), "(none)");
}

TEST_F(AbortProcedure, ALinkEndingByItsTimeoutIsNoted) {
    start(abort_sim(20));
    run();
    const auto heard = own(*pair->listener.state);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, Status::Pass);
    const double td = std::stod(field(*heard, "td"));
    EXPECT_GT(td, 15.0);
    EXPECT_LT(td, 25.0);
    EXPECT_EQ(field(*heard, "note"),
              fmt::format("no disconnect heard: the link ended by its timeout, {:.0f} s after the "
                          "other station was last heard",
                          td));
}

TEST_F(AbortProcedure, ALinkEndingLongAfterThePeerWasHeardFails) {
    start(abort_sim(100));
    run();
    const auto heard = own(*pair->listener.state);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, Status::Fail);
    const double td = std::stod(field(*heard, "td"));
    EXPECT_GT(td, 90.0);
    EXPECT_EQ(field(*heard, "note"),
              fmt::format("the link ended {:.0f} s after the other station was last heard", td));
}

}  // namespace
}  // namespace quillmere
