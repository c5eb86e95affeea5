/*
 * Blocks the run's thread until the modem reaches some state, by pumping events and testing again
 * after each pump. The waits, `next_item` and `command` share that loop shape and stop at a
 * deadline or once `error` is set. A command is written, counted in `outstanding`, and answered
 * through `replies`, which pumping fills. `reset` chains these pieces and depends on their order.
 */
#include "station.hpp"

#include <fmt/format.h>

namespace quillmere {

// The condition is tested before the deadline, so a deadline already past still gives true if the
// condition holds. An unrelated event ends a pump early, hence the loop.
template <class Done>
bool StationState::wait_until(util::Instant deadline, Done done) {
    for (;;) {
        if (done()) return true;
        if (util::now() >= deadline || error) return done();
        pump(deadline);
    }
}

NextItem StationState::next_item(util::Instant deadline) {
    for (;;) {
        // Looking here first on every round means items queued before a break or a dropped link
        // are still handed out.
        if (!inbox.empty()) {
            auto [item, at] = std::move(inbox.front());
            inbox.pop_front();
            return {NextItem::Item{std::move(item), at}};
        }
        if (error) return {NextItem::Closed{*error}};
        const util::Instant now = util::now();
        if (linked) {
            if (now >= deadline) return {NextItem::Timeout{}};
            pump(deadline);
            continue;
        }
        if (!disconnected_at) return {NextItem::LinkDown{}};
        // Data sent before the link dropped can reach the data port after the DISCONNECTED
        // notice reached the command port; keep listening for it a little while.
        const util::Instant late_until = util::after(*disconnected_at, kLateDataSecs);
        if (now >= late_until) return {NextItem::LinkDown{}};
        // The inner maximum keeps the target from lying in the past; the outer minimum caps it at
        // the late-data window. With DISCONNECTED at 10.0 s, a deadline of 12.0 waits until 10.6
        // and gives LinkDown, while one of 10.3 gives Timeout at 10.3.
        const bool applied = pump(std::min(std::max(deadline, now), late_until));
        // If something was applied, the loop goes round again, since it may have put an item in
        // the inbox.
        if (!applied && util::now() >= deadline) return {NextItem::Timeout{}};
    }
}

void StationState::sleep(double secs) {
    const util::Instant deadline = util::deadline_in(secs);
    while (!error && util::now() < deadline)
        pump(deadline);
}

bool StationState::wait_link_down(util::Instant deadline) {
    return wait_until(deadline, [&] { return !linked; });
}

bool StationState::wait_ptt_off(util::Instant deadline) {
    return wait_until(deadline, [&] { return !ptt; });
}

bool StationState::wait_link_up(util::Instant deadline) {
    return wait_until(deadline, [&] { return linked; });
}

bool StationState::wait_buffer_empty(util::Instant deadline) {
    // Without any BUFFER report `buffer` is empty and does not equal 0, so this waits for a real
    // report; `wait_drained` takes a missing one as 0.
    return wait_until(deadline, [&] { return buffer == 0u && in_flight == 0; });
}

bool StationState::wait_drained(double secs) {
    const util::Instant deadline = util::deadline_in(secs);
    if (!linked) return true;
    // Either part non-zero, so that a huge reported buffer cannot wrap the sum to 0.
    while (buffer.value_or(0) != 0 || in_flight != 0) {
        if (util::now() >= deadline || error) return !linked;
        pump(deadline);
        if (!linked) return true;
    }
    return true;
}

Reply StationState::command(std::string_view cmd, double secs) {
    if (error) return Reply::none();
    // Taken before the write: no reply read earlier than this can be this command's.
    const util::Instant sent_at = util::now();
    if (!client_.send_command(cmd)) {
        error = "the command port refused a write";
        return Reply::none();
    }
    // Must happen before the first pump, because `handle_line` queues a reply only while this
    // count is above 0.
    ++outstanding;
    const util::Instant deadline = util::deadline_in(secs);
    for (;;) {
        if (auto reply = take_reply(sent_at)) return *reply;
        if (util::now() >= deadline || error) {
            log().append("#", fmt::format("no reply to {} in {:.0f} s", cmd, secs));
            return Reply::none();
        }
        pump(deadline);
    }
}

std::optional<Reply> StationState::take_reply(util::Instant sent_at) {
    while (!replies.empty()) {
        auto [text, at] = std::move(replies.front());
        replies.pop_front();
        // A command sent at 5 s may time out and its "OK" be read at 16 s. A command sent at 17 s
        // then finds that reply older than itself and drops it.
        if (at < sent_at) {
            log().append("#", fmt::format("a late reply dropped: {}", text));
            continue;
        }
        if (text == "OK") return Reply::ok();
        if (text == "WRONG") return Reply::wrong();
        return Reply::line(std::move(text));
    }
    return std::nullopt;
}

Reply StationState::connect_call(std::string_view own, std::string_view other) {
    Reply reply = command(fmt::format("CONNECT {} {}", own, other), 10.0);
    // "OK" only accepts the call. A later CONNECTED or DISCONNECTED notice clears the flag.
    if (reply.is_ok()) connecting = true;
    return reply;
}

Reply StationState::disconnect() {
    wait_drained(30.0);
    return command("DISCONNECT", 10.0);
}

bool StationState::reset(const ResetTimes& times) {
    log().append("#", "reset");
    sleep(times.settle);
    // Read before ABORT, since pumping for the replies may already apply the notice that clears
    // these flags.
    const bool was_busy = linked || connecting;
    command("ABORT", times.reply);
    command("CLEANTXBUFFER", times.reply);
    if (was_busy) {
        const auto idle = [&] { return !linked && !connecting; };
        if (!wait_until(util::deadline_in(times.link_down), idle)) {
            command("DISCONNECT", times.reply);
            wait_until(util::deadline_in(times.disconnect), idle);
        }
    }
    if (ptt) wait_until(util::deadline_in(times.ptt_off), [&] { return !ptt; });
    sleep(times.after);
    // Emptied after the closing quiet time, so that data trailing in during it goes too.
    clear_stream();
    connecting = false;
    return !linked;
}

}  // namespace quillmere
