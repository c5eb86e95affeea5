#pragma once

#include <chrono>
#include <cmath>

namespace quillmere::util {

// The one clock of the system: monotonic instants for waits, deadlines and the event log.
// Tests that need long quiet times move instants into the past instead of waiting.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

inline Instant now() {
    return Clock::now();
}

// The longest wait the system ever makes; bounds every time limit that comes from outside
// (settings, the other station) so that deadline arithmetic can neither overflow nor hang.
inline constexpr double kMaxWaitSecs = 10.0 * 365 * 24 * 3600;

// A time limit from outside (settings, the other station's lines) as seconds the clock can
// hold: NaN and negative values give 0, values above kMaxWaitSecs (and infinity) give
// kMaxWaitSecs.
inline double bounded_secs(double secs) {
    if (std::isnan(secs) || secs <= 0.0) return 0.0;
    return secs > kMaxWaitSecs ? kMaxWaitSecs : secs;
}

// Seconds as a duration, bounded as `bounded_secs` bounds them.
inline Duration seconds(double secs) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(bounded_secs(secs)));
}

// The instant `secs` seconds after `from`, bounded as `seconds` bounds it.
inline Instant after(Instant from, double secs) {
    return from + seconds(secs);
}

// The deadline `secs` seconds from now.
inline Instant deadline_in(double secs) {
    return after(now(), secs);
}

// Seconds from `from` to `to` as a 64-bit float; negative when `to` is earlier.
inline double secs_between(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace quillmere::util
