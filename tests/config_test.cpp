#include <gtest/gtest.h>

#include "config.hpp"

namespace quillmere {
namespace {

TEST(TestCatalogue, NamesEveryNumber) {
    EXPECT_EQ(config::test_name(0), "Unknown test");
    EXPECT_EQ(config::test_name(1), "Interface");
    EXPECT_EQ(config::test_name(15), "KISS");
    EXPECT_EQ(config::test_name(16), "CQ frame");
    EXPECT_EQ(config::test_name(17), "Unknown test");
    EXPECT_EQ(config::test_name(255), "Unknown test");
}

}  // namespace
}  // namespace quillmere
