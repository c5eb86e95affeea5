/*
 * Runs handlers and timers on one thread. run() alternates between firing due timers and sleeping
 * in ppoll() until a descriptor is ready or the earliest timer falls due. Timers sit in two maps
 * that must change together: one ordered by time, one leading from an id back to that time.
 */
#include "event_loop.hpp"

#include <cerrno>
#include <ctime>
#include <vector>

namespace quillmere::sim {

void EventLoop::watch(int fd, short events, Handler handler) {
    // Shared ownership lets run() keep a handler alive while that handler unwatches or replaces
    // itself.
    watches_[fd] = Watch{events, std::make_shared<Handler>(std::move(handler))};
}

void EventLoop::set_events(int fd, short events) {
    auto found = watches_.find(fd);
    if (found != watches_.end()) found->second.events = events;
}

void EventLoop::unwatch(int fd) {
    watches_.erase(fd);
}

EventLoop::TimerId EventLoop::at(util::Instant when, std::function<void()> fn) {
    const TimerId id = next_id_++;
    // Ids rise, so the pair (time, id) is unique and equal times sort in the order they were set.
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    timer_when_.emplace(id, when);
    return id;
}

EventLoop::TimerId EventLoop::after(double secs, std::function<void()> fn) {
    return at(util::deadline_in(secs), std::move(fn));
}

void EventLoop::cancel(TimerId id) {
    auto found = timer_when_.find(id);
    if (found == timer_when_.end()) return;
    timers_.erase(std::make_pair(found->second, id));
    timer_when_.erase(found);
}

void EventLoop::run_due_timers() {
    const util::Instant now = util::now();
    while (running_ && !timers_.empty() && timers_.begin()->first.first <= now) {
        auto first = timers_.begin();
        // Taken out of both maps before the call, so `fn` may add or cancel timers without
        // upsetting this loop.
        std::function<void()> fn = std::move(first->second);
        timer_when_.erase(first->first.second);
        timers_.erase(first);
        fn();
    }
}

void EventLoop::run() {
    std::vector<pollfd> fds;
    while (running_) {
        run_due_timers();
        if (!running_) break;
        fds.clear();
        for (const auto& [fd, w] : watches_)
            fds.push_back(pollfd{fd, w.events, 0});
        timespec wait{};
        timespec* wait_ptr = nullptr;
        if (!timers_.empty()) {
            const auto left = timers_.begin()->first.first - util::now();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // A timer can fall due after run_due_timers() returns; ppoll() refuses a negative
            // timeout, so it becomes zero.
            const long long pos = ns > 0 ? ns : 0;
            wait.tv_sec = static_cast<time_t>(pos / 1000000000LL);
            wait.tv_nsec = static_cast<long>(pos % 1000000000LL);
            wait_ptr = &wait;
        }
        const int ready = ::ppoll(fds.data(), fds.size(), wait_ptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            // Looked up again because an earlier handler in this round may have removed the watch.
            auto found = watches_.find(p.fd);
            if (found == watches_.end()) continue;
            const std::shared_ptr<Handler> handler = found->second.handler;
            (*handler)(p.revents);
            if (!running_) return;
        }
    }
}

}  // namespace quillmere::sim
