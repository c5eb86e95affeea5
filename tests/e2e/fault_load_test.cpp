// Four whole field tests side by side on one machine, each station pair on its own simulator:
// every transfer keeps at least 95% of the simulator's rate, and no station uses more than 1%
// of one core on average over its session.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/field_pair.hpp"

namespace quillmere::testing {
namespace {

// Starts a listener and then its caller for each of four pairs, and waits for nothing until all
// eight programs run, so that they load the machine together. One shared wait then covers them
// all. Only after it are the results judged: transfer rates from the records in each caller's
// session file, processor time from each program's own result. The figures also go to the error
// stream, so a passing run still shows its margin.
constexpr double kSessionSecs = 400;
constexpr double kRate = 20000;

// A missing field, or one that does not begin with a number, gives 0, which then fails the rate
// check. Text after the number is ignored.
double field_number(const Record& record, const std::string& key) {
    const auto found = record.fields.find(key);
    double value = 0;
    if (found != record.fields.end()) {
        std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
    }
    return value;
}

TEST(FaultLoad, FourSessionsSideBySide) {
    std::vector<std::unique_ptr<FieldPair>> pairs;
    std::vector<CliProcess> programs;
    for (int i = 0; i < 4; ++i) {
        FieldSettings settings;
        settings.tests = "1,14";
        settings.large = 400000;  // 20 s each way at the simulator's rate
        settings.sim.rate = kRate;
        auto pair = FieldPair::start(settings);
        ASSERT_TRUE(pair) << pair.error();
        programs.push_back((*pair)->start_listener());
        programs.push_back((*pair)->start_caller());
        // Moved only after both programs are started through it. The vector may grow, but each
        // FieldPair stays at its address behind its pointer.
        pairs.push_back(std::move(*pair));
    }
    std::vector<CliProcess*> all;
    // Addresses are taken once the vector is complete: another push_back could move the programs
    // and leave these pointers dangling.
    for (auto& program : programs)
        all.push_back(&program);
    ASSERT_TRUE(CliProcess::finish_all(all, kSessionSecs));
    for (const auto& pair : pairs) {
        EXPECT_EQ(check_field_end(*pair), "");
        const auto session = pair->session(Role::Caller);
        ASSERT_TRUE(session);
        for (const auto& record : records_of(*session, 14)) {
            if (!record.fields.contains("bps")) continue;
            const double bps = field_number(record, "bps");
            // The floor is 0.95 x 20000 = 19000, so 400000 bytes may take about 21 s instead of
            // 20.
            EXPECT_GE(bps, 0.95 * kRate) << record.dir;
            std::cerr << fmt::format("transfer {}: {:.0f} B/s\n", record.dir, bps);
            ::testing::Test::RecordProperty(fmt::format("bps_{}", record.dir),
                                            fmt::format("{:.0f}", bps));
        }
    }
    for (const auto& program : programs) {
        const auto& ended = program.result();
        // User and system time together over elapsed time: 0.3 s of processor time in a 60 s
        // session gives 0.005, which passes; 0.6 s gives 0.01, which does not.
        const double load = (ended.user_secs + ended.system_secs) / program.wall_secs();
        EXPECT_LT(load, 0.01) << fmt::format("{:.1f} s of processor time in {:.1f} s",
                                             ended.user_secs + ended.system_secs,
                                             program.wall_secs());
        std::cerr << fmt::format("station: {:.3f} s cpu in {:.1f} s ({:.2f}%), rss {} KiB\n",
                                 ended.user_secs + ended.system_secs, program.wall_secs(),
                                 100 * load, ended.max_rss_kib);
    }
}

}  // namespace
}  // namespace quillmere::testing
