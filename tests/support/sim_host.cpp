/*
 * Drives a simulated modem directly over its command and data sockets, with every wait bounded by
 * a deadline. Command-port bytes are gathered into a growing list of lines, and the waiting calls
 * alternate between scanning that list and reading more. Replies and other lines are tracked by
 * two separate cursors, so waiting for one kind does not use up the other. Data-port bytes are
 * read only on request and are not stored here.
 */
#include "support/sim_host.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "util/clock.hpp"

namespace quillmere::testing {

namespace {

bool is_reply(const std::string& line) {
    return line == "OK" || line == "WRONG" || line.starts_with("VERSION ") ||
           line.starts_with("CLEANTXBUFFER");
}

int millis_until(util::Instant deadline) {
    const double left = util::secs_between(util::now(), deadline);
    // Rounding up keeps a poll from returning just before the deadline and spinning: 0.4 ms left
    // gives 1, not 0. A deadline already past gives 0, which polls without blocking.
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

Result<util::Fd> open(const std::string& address) {
    auto addr = util::resolve_host_port(address);
    if (!addr) return fail(addr.error());
    auto fd = util::connect_tcp(*addr, 5.0);
    if (!fd) return fail(fd.error());
    (void)util::set_nodelay(*fd);
    return fd;
}

}  // namespace

Result<SimHost> SimHost::connect(const SimModem& modem) {
    SimHost host;
    auto cmd = open(modem.cmd);
    if (!cmd) return fail(cmd.error());
    auto data = open(modem.data);
    if (!data) return fail(data.error());
    host.cmd = std::move(*cmd);
    host.data = std::move(*data);
    return host;
}

void SimHost::send(std::string_view command) {
    (void)util::write_all(cmd, fmt::format("{}\r", command));
}

bool SimHost::pump(util::Instant deadline) {
    pollfd p{cmd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, millis_until(deadline));
    if (ready <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(cmd.get(), buf, sizeof buf);
    // An interrupted read is no sign of a closed port, so it must not set cmd_closed_, which would
    // end every later wait.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        cmd_closed_ = true;
        return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == '\n') saw_line_feed_ = true;
        // Empty pieces are dropped, so "OK\r\n" yields one line. An unfinished tail stays in
        // partial_ for the next read.
        if (c == '\r' || c == '\n') {
            if (!partial_.empty()) lines_.push_back(std::move(partial_));
            partial_.clear();
        } else {
            partial_.push_back(c);
        }
    }
    return true;
}

std::optional<std::string> SimHost::command(std::string_view command, double secs) {
    send(command);
    const util::Instant deadline = util::deadline_in(secs);
    while (true) {
        // Lines that are not replies are skipped only for this cursor; wait_line can still find
        // them. The cursor moves past the reply it returns, so the next command cannot take the
        // same one.
        for (; reply_cursor_ < lines_.size(); ++reply_cursor_) {
            if (is_reply(lines_[reply_cursor_])) return lines_[reply_cursor_++];
        }
        if (util::now() >= deadline || cmd_closed_) return std::nullopt;
        pump(deadline);
    }
}

std::optional<std::string> SimHost::wait_line(const std::function<bool(const std::string&)>& match,
                                              double secs) {
    const util::Instant deadline = util::deadline_in(secs);
    while (true) {
        // Lines already received are scanned before the clock is checked, so a match that came in
        // earlier, or in the last read before the deadline, is still found.
        for (; cursor_ < lines_.size(); ++cursor_) {
            if (match(lines_[cursor_])) return lines_[cursor_++];
        }
        if (util::now() >= deadline || cmd_closed_) return std::nullopt;
        pump(deadline);
    }
}

std::optional<std::string> SimHost::wait_for(std::string_view prefix, double secs) {
    return wait_line([prefix](const std::string& line) { return line.starts_with(prefix); }, secs);
}

void SimHost::idle(double secs) {
    const util::Instant deadline = util::deadline_in(secs);
    while (util::now() < deadline && !cmd_closed_)
        pump(deadline);
}

std::size_t SimHost::count(std::string_view text, std::size_t from) const {
    // A start beyond the end would form an invalid iterator, so it counts as no matches.
    if (from >= lines_.size()) return 0;
    return static_cast<std::size_t>(
        std::count(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end(), text));
}

void SimHost::write_data(std::string_view bytes) {
    (void)util::write_all(data, bytes);
}

std::string SimHost::read_data(std::size_t count, double secs) {
    std::string got;
    const util::Instant deadline = util::deadline_in(secs);
    char buf[65536];
    while (got.size() < count) {
        pollfd p{data.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, millis_until(deadline));
        if (ready <= 0) break;
        // The cap leaves surplus bytes in the socket for the next call. For a count of 100000, the
        // first read takes at most 65536 and, if full, the next at most 34464. A timeout, close or
        // error returns what has arrived so far.
        const ssize_t n = ::read(data.get(), buf, std::min(sizeof buf, count - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace quillmere::testing
