#pragma once

// The announcement of one test ("T" line) and how a test procedure ended. Both roles use them:
// the caller's test plan builds headers and acts on outcomes, the listener's session loop reads
// headers and runs the same procedures.

#include <cstdint>
#include <optional>
#include <string>

#include "proto.hpp"

namespace quillmere {

struct TestHeader {
    // Payload size that marks a timed run: send until the time limit.
    static constexpr std::uint64_t kTimedRunSize = 0x40000000;

    std::uint8_t test = 0;
    std::uint32_t att = 1;
    // "c2l", "l2c", "b" (one direction after the other) or "both" (at the same time).
    std::string dir = "b";
    // Payload kind: 0 bin, 1 text, 2 files.
    std::uint8_t kind = 0;
    std::uint64_t seed = 1;
    std::uint64_t size = 1024;
    // Time limit of each direction, seconds.
    double lim = 180;
    // Mixed into the payload seeds; tells rounds of one test apart. May be empty.
    std::string sfx;

    // The "T" line (without "sid", which SessionState::send adds).
    ProtoMessage to_message() const;
    // The header of a "T" line; nothing when its test number is missing or unreadable.
    static std::optional<TestHeader> from_message(const ProtoMessage& message);

    bool operator==(const TestHeader&) const = default;
};

// How a test procedure ended.
struct TestOutcome {
    enum class Kind { Done, LinkLost, Broken, Ended };

    Kind kind = Kind::Done;
    // The reason, for Broken and Ended.
    std::string text;

    static TestOutcome done() { return {Kind::Done, {}}; }
    static TestOutcome link_lost() { return {Kind::LinkLost, {}}; }
    static TestOutcome broken(std::string text) { return {Kind::Broken, std::move(text)}; }
    static TestOutcome ended(std::string text) { return {Kind::Ended, std::move(text)}; }

    // Same variant and, for Broken and Ended, the same text.
    bool eq(const TestOutcome& other) const { return *this == other; }
    bool operator==(const TestOutcome& other) const {
        bool texts = kind == Kind::Broken || kind == Kind::Ended;
        return kind == other.kind && (!texts || text == other.text);
    }
};

}  // namespace quillmere
