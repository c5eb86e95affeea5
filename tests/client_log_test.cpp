/*
 * Tests the event log: how a line is built from a start time, a prefix and a text, and how lines
 * are numbered and fetched by range once the oldest have been dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client_log.hpp"

namespace quillmere {
namespace {

TEST(EventLog, FormatsSecondsPrefixAndText) {
    // A start 1.5 s in the past gives a time of 1.500 or a little more, so the digits after the
    // point aren't compared.
    EventLog log(util::now() - std::chrono::milliseconds(1500));
    log.append(">", "VERSION");
    const auto lines = log.lines_between(0, 1, 10);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), std::string("    1.500 > VERSION").size());
    EXPECT_EQ(lines[0].substr(0, 6), "    1.");
    EXPECT_EQ(lines[0].substr(9), " > VERSION");

    // A start in the future shows as 0.000, not as a negative time.
    EventLog future(util::now() + std::chrono::hours(1));
    future.append("#", "note");
    EXPECT_EQ(future.lines_between(0, 1, 1)[0], "    0.000 # note");
}

TEST(EventLog, DropsOldestAtCapAndKeepsAbsoluteNumbers) {
    auto log = EventLog::make();
    for (std::uint64_t i = 0; i <= EventLog::kMaxLines; ++i)
        log->append("#", std::to_string(i));
    // position() counts the lines ever appended, not those still held.
    EXPECT_EQ(log->position(), EventLog::kMaxLines + 1);
    // Line 0 is gone; asking from 0 gives what is still held, starting at line 1.
    const auto head = log->lines_between(0, 3, 2000);
    ASSERT_EQ(head.size(), 2u);
    EXPECT_TRUE(head[0].ends_with("# 1"));
    EXPECT_TRUE(head[1].ends_with("# 2"));
}

TEST(EventLog, LinesBetweenKeepsTheLastMax) {
    auto log = EventLog::make();
    for (int i = 0; i < 5000; ++i)
        log->append("#", std::to_string(i));
    const auto last = log->lines_between(0, 5000, 2000);
    ASSERT_EQ(last.size(), 2000u);
    EXPECT_TRUE(last.front().ends_with("# 3000"));
    EXPECT_TRUE(last.back().ends_with("# 4999"));
    EXPECT_TRUE(log->lines_between(10, 10, 2000).empty());
    EXPECT_TRUE(log->lines_between(10, 5, 2000).empty());
    // An end past the last line is cut back to 5000, and 5000 - 4990 leaves 10 lines.
    EXPECT_EQ(log->lines_between(4990, 99999, 2000).size(), 10u);
}

}  // namespace
}  // namespace quillmere
