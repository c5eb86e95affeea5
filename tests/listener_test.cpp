/*
 * Checks the key that repeat_key builds from a header, using a table of headers and expected
 * texts.
 */
#include "listener.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listener_session.hpp"

namespace quillmere {
namespace {

TEST(RepeatKey, IsTheHeaderAsWrittenWithTheAttemptDefaulted) {
    struct Case {
        ProtoMessage header;
        std::string key;
    };
    // The parts are argument, att, dir and sfx. A missing att becomes 1, other missing parts stay
    // empty, and 02 is not reduced to 2.
    const std::vector<Case> cases = {
        {ProtoMessage::make("T").arg_str("5").with_str("att", "2").with_str("dir", "b"), "5|2|b|"},
        {ProtoMessage::make("T").arg_str("13").with_str("dir", "c2l").with_str("sfx", "#2"),
         "13|1|c2l|#2"},
        {ProtoMessage::make("T").arg_str("+5").with_str("att", "02"), "+5|02||"},
        {ProtoMessage::make("T"), "|1||"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listener::repeat_key(c.header), c.key);
}

}  // namespace
}  // namespace quillmere
