#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace quillmere {

// The run's record of host-interface traffic: timestamped lines, shared by the run's thread and
// every reader thread of that run (hold it by shared_ptr). Holds at most kMaxLines lines and drops
// the oldest first; absolute line numbers never change, so a mark taken earlier stays valid.
class EventLog {
 public:
    static constexpr std::uint64_t kMaxLines = 200000;

    // A fresh log whose clock starts now.
    static std::shared_ptr<EventLog> make();
    // A log whose clock started at `start` (tests put it in the past).
    explicit EventLog(util::Instant start);

    // Adds "{secs:>9.3} {prefix} {text}". Callable from any thread.
    void append(std::string_view prefix, std::string_view text);
    // The absolute number the next line will get (every line ever appended).
    std::uint64_t position() const;
    // Copies of the lines numbered [from, to), only the last `max` of them.
    std::vector<std::string> lines_between(std::uint64_t from, std::uint64_t to,
                                           std::uint64_t max) const;

    util::Instant start() const { return start_; }

 private:
    const util::Instant start_;
    mutable std::mutex mutex_;  // guards lines_ and dropped_
    std::deque<std::string> lines_;
    std::uint64_t dropped_ = 0;
};

using EventLogPtr = std::shared_ptr<EventLog>;

}  // namespace quillmere
