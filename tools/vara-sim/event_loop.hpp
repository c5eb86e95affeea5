#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "util/clock.hpp"

namespace quillmere::sim {

// One thread's poll()-based loop: descriptors with handlers and a queue of timers. The loop
// sleeps in ppoll() until the next timer is due or a descriptor is ready, so an idle simulator
// uses no processor time. Handlers and timers run on the loop's thread and may add or remove
// descriptors and timers, their own included.
class EventLoop {
 public:
    using Handler = std::function<void(short revents)>;
    using TimerId = std::uint64_t;

    // Watches `fd` for `events` (POLLIN, POLLOUT); replaces an earlier watch of the same fd.
    void watch(int fd, short events, Handler handler);
    void set_events(int fd, short events);
    void unwatch(int fd);

    // Runs `fn` once at `when` (timers due at the same instant run in the order they were set).
    TimerId at(util::Instant when, std::function<void()> fn);
    TimerId after(double secs, std::function<void()> fn);
    // Cancelling a timer that has run or was cancelled does nothing.
    void cancel(TimerId id);

    // Runs until `stop`.
    void run();
    void stop() { running_ = false; }

 private:
    struct Watch {
        short events = 0;
        std::shared_ptr<Handler> handler;
    };
    void run_due_timers();

    std::map<int, Watch> watches_;
    std::map<std::pair<util::Instant, TimerId>, std::function<void()>> timers_;
    std::unordered_map<TimerId, util::Instant> timer_when_;
    TimerId next_id_ = 1;
    bool running_ = true;
};

}  // namespace quillmere::sim
