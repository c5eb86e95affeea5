/*
 * Keeps a bounded list of timestamped lines that callers address by absolute number. Appending to
 * a full list removes the front line and counts it in dropped_, so dropped_ plus an index into
 * lines_ is a line's lasting number. The mark and range queries rely on that sum, read under the
 * same mutex.
 */
#include "client_log.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillmere {

std::shared_ptr<EventLog> EventLog::make() {
    return std::make_shared<EventLog>(util::now());
}

EventLog::EventLog(util::Instant start) : start_(start) {}

void EventLog::append(std::string_view prefix, std::string_view text) {
    // The time is read and the line formatted outside the lock; the list order is the lock order.
    const double elapsed = std::max(0.0, util::secs_between(start_, util::now()));
    std::string line = fmt::format("{:>9.3f} {} {}", elapsed, prefix, text);
    std::lock_guard lock(mutex_);
    if (lines_.size() >= kMaxLines) {
        lines_.pop_front();
        ++dropped_;
    }
    lines_.push_back(std::move(line));
}

std::uint64_t EventLog::position() const {
    std::lock_guard lock(mutex_);
    return dropped_ + lines_.size();
}

std::vector<std::string> EventLog::lines_between(std::uint64_t from, std::uint64_t to,
                                                 std::uint64_t max) const {
    const auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    std::lock_guard lock(mutex_);
    const std::uint64_t held = lines_.size();
    std::uint64_t first = std::min(minus(from, dropped_), held);
    std::uint64_t end = std::max(std::min(minus(to, dropped_), held), first);
    first = std::max(first, minus(end, max));
    return {lines_.begin() + static_cast<std::ptrdiff_t>(first),
            lines_.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace quillmere
