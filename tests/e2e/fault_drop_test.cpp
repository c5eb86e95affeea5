// Whole field tests through the real programs with the link dropped by the simulator inside a
// test. A test that loses its link is repeated once as attempt 2; tests 2 and 4, whose own
// steps end links, judge the drop in their records instead. Either way the session ends done
// and synced on both stations with equal tables. One row per test so that CTest runs them side
// by side.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/field_pair.hpp"

namespace quillmere::testing {
namespace {

// Longest a whole session of these sizes may take, faults and repeats included.
constexpr double kSessionSecs = 500;
// Longest wait for one step of a session (a test's start, a link).
constexpr double kStepSecs = 150;

// When the drop comes, counted from the listener's note that the test began.
enum class Moment {
    Sending,   // the caller's modem has data queued or on the air
    Soon,      // a moment after the note (tests whose lines are short)
    Relinked,  // the link ended by the test itself has come up again
    Reports,   // the off-link tests' link for the sender reports is up with its hello
    Hello,     // the test's own link is up with its hello (the caller's note says so)
};

struct DropRow {
    std::uint8_t test;
    Moment moment;
    // The test's own steps end links: the drop is judged in its records, not repeated.
    bool repeated = true;
    std::string mode = "hf";
    std::string bandwidths;
};

DropRow row_of(std::uint8_t test, Moment moment, bool repeated = true, std::string mode = "hf",
               std::string bandwidths = "") {
    return {test, moment, repeated, std::move(mode), std::move(bandwidths)};
}

std::string outputs(const CliProcess& caller, const CliProcess& listener) {
    return fmt::format("caller:\n{}\n{}\nlistener:\n{}\n{}", caller.out(), caller.err(),
                       listener.out(), listener.err());
}

bool has_attempt(const SessionFile& file, std::uint8_t test, std::uint32_t att) {
    for (const auto& record : records_of(file, test)) {
        if (record.att == att) return true;
    }
    return false;
}

FieldSettings settings_for(const DropRow& row) {
    FieldSettings settings;
    settings.tests = fmt::format("1,{}", row.test);
    settings.mode = row.mode;
    // Long enough transfers (several seconds at the simulator's rate) for a drop to land in one.
    settings.small = 120000;
    settings.large = 160000;
    settings.speed_secs = 8;
    if (row.mode == "fm") settings.sim.modems = {"a:fm", "b:fm"};
    if (!row.bandwidths.empty()) settings.caller_extra = {"--bw", row.bandwidths};
    return settings;
}

// Waits for the row's moment inside test `occurrence` times announced; false when it never came.
bool wait_moment(FieldPair& pair, CliProcess& caller, CliProcess& listener, const DropRow& row,
                 int occurrence = 1) {
    const std::string note = fmt::format("* test {}:", row.test);
    if (row.moment == Moment::Hello) {
        return CliProcess::pump({&caller, &listener}, kStepSecs, [&] {
            const auto begun = caller.out().find(note);
            return begun != std::string::npos &&
                   caller.out().find("* linked with", begun) != std::string::npos;
        });
    }
    const bool announced = CliProcess::pump({&caller, &listener}, kStepSecs, [&] {
        int seen = 0;
        for (auto at = listener.out().find(note); at != std::string::npos;
             at = listener.out().find(note, at + 1)) {
            ++seen;
        }
        return seen >= occurrence || caller.ended();
    });
    if (!announced || caller.ended()) return false;
    switch (row.moment) {
        case Moment::Sending:
            return pair.wait_caller_linked(kStepSecs, true);
        case Moment::Soon:
            CliProcess::pump({&caller, &listener}, 0.3, [] { return false; });
            return pair.wait_caller_linked(kStepSecs);
        case Moment::Hello:
            return true;
        case Moment::Reports:
            return CliProcess::pump({&caller, &listener}, kStepSecs, [&] {
                const auto heard = caller.out().find(fmt::format("* test {}: heard", row.test));
                return heard != std::string::npos &&
                       caller.out().find("* linked with", heard) != std::string::npos;
            });
        case Moment::Relinked:
            CliProcess::pump({&caller, &listener}, kStepSecs, [&] {
                return pair.control("status a").find("state=linked") == std::string::npos;
            });
            return pair.wait_caller_linked(kStepSecs);
    }
    return false;
}

void drop_row(const DropRow& row) {
    auto started = FieldPair::start(settings_for(row));
    ASSERT_TRUE(started) << started.error();
    FieldPair& pair = **started;
    CliProcess listener = pair.start_listener();
    CliProcess caller = pair.start_caller();
    const bool reached = wait_moment(pair, caller, listener, row);
    const std::string dropped = reached ? pair.control("drop a") : "no moment";
    const bool ended = CliProcess::finish_all({&caller, &listener}, kSessionSecs);
    SCOPED_TRACE(outputs(caller, listener));
    ASSERT_TRUE(reached) << "the test never reached its moment";
    EXPECT_EQ(dropped, "ok");
    ASSERT_TRUE(ended);
    EXPECT_EQ(check_field_end(pair), "");
    const auto session = pair.session(Role::Caller);
    ASSERT_TRUE(session);
    if (row.repeated) {
        EXPECT_NE(caller.out().find(fmt::format("test {} repeated (attempt 2)", row.test)),
                  std::string::npos);
        EXPECT_TRUE(has_attempt(*session, row.test, 2));
    } else {
        EXPECT_FALSE(has_attempt(*session, row.test, 2));
        EXPECT_TRUE(has_attempt(*session, row.test, 1));
    }
}

// Connect / disconnect: the drop ends the link the caller made for its half; the record says so.
TEST(FaultDrop, Test2WhileTheCallersLinkIsUp) {
    drop_row(row_of(2, Moment::Relinked, false));
}

TEST(FaultDrop, Test4BeforeTheAbort) {
    drop_row(row_of(4, Moment::Sending, false));
}

TEST(FaultDrop, Test5InTheTransfer) {
    drop_row(row_of(5, Moment::Sending));
}

TEST(FaultDrop, Test6InTheTransfer) {
    drop_row(row_of(6, Moment::Sending));
}

TEST(FaultDrop, Test7InTheTransfer) {
    drop_row(row_of(7, Moment::Sending));
}

TEST(FaultDrop, Test8InTheTransfer) {
    drop_row(row_of(8, Moment::Sending));
}

TEST(FaultDrop, Test9InTheChat) {
    drop_row(row_of(9, Moment::Soon));
}

TEST(FaultDrop, Test10InTheTransfer) {
    drop_row(row_of(10, Moment::Sending));
}

TEST(FaultDrop, Test11InTheTimedRun) {
    drop_row(row_of(11, Moment::Sending));
}

TEST(FaultDrop, Test12InTheFirstBandwidthsTransfer) {
    drop_row(row_of(12, Moment::Sending, true, "hf", "500,2300"));
}

TEST(FaultDrop, Test13InTheCyclesTransfer) {
    drop_row(row_of(13, Moment::Sending));
}

TEST(FaultDrop, Test14InTheTransfer) {
    drop_row(row_of(14, Moment::Sending));
}

// The off-link tests hold a link only around the off-link part: the drop comes in the caller's
// wait for the go-ahead, right after the test's hello.
TEST(FaultDrop, Test15BeforeTheGoAhead) {
    drop_row(row_of(15, Moment::Hello, true, "fm"));
}

TEST(FaultDrop, Test16BeforeTheGoAhead) {
    drop_row(row_of(16, Moment::Hello));
}

// A drop while the sender reports are exchanged is not repeated: the caller judges its
// direction without the other station's report.
TEST(FaultDrop, Test16WhenTheReportsAreExchanged) {
    drop_row(row_of(16, Moment::Reports, false));
}

// A second drop in the repeated attempt: the test moves on with "interrupted" records.
TEST(FaultDrop, TwiceInOneTransfer) {
    const DropRow row = row_of(5, Moment::Sending);
    auto started = FieldPair::start(settings_for(row));
    ASSERT_TRUE(started) << started.error();
    FieldPair& pair = **started;
    CliProcess listener = pair.start_listener();
    CliProcess caller = pair.start_caller();
    const bool first = wait_moment(pair, caller, listener, row, 1);
    const std::string dropped_first = first ? pair.control("drop a") : "no moment";
    const bool second = first && wait_moment(pair, caller, listener, row, 2);
    const std::string dropped_second = second ? pair.control("drop a") : "no moment";
    const bool ended = CliProcess::finish_all({&caller, &listener}, kSessionSecs);
    SCOPED_TRACE(outputs(caller, listener));
    EXPECT_EQ(dropped_first, "ok");
    EXPECT_EQ(dropped_second, "ok");
    ASSERT_TRUE(ended);
    EXPECT_EQ(check_field_end(pair), "");
    const auto session = pair.session(Role::Caller);
    ASSERT_TRUE(session);
    bool interrupted = false;
    for (const auto& record : records_of(*session, 5)) {
        EXPECT_EQ(record.att, 2U) << record.dir;
        if (record.status == Status::Interrupted) interrupted = true;
    }
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(caller.result().status, 1) << "an interrupted group ends with status 1";
}

}  // namespace
}  // namespace quillmere::testing
