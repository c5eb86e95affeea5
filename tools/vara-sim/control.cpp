/*
 * Carries out one-line text commands that steer the simulated modems and set their faults. Lines
 * come from control sockets or standard input; both readers collect characters up to a line end,
 * pass the line to control and write back its one reply, starting with "ok" or "error". control
 * handles the commands for the whole simulator, then finds the modem named by the second word, and
 * lets fault_control try what it hasn't matched. Many commands just store a setting in the modem;
 * those that work for a time leave a timer in the event loop.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "simulator.hpp"

namespace quillmere::sim {

namespace {

// from_chars accepts "inf" and "nan", and NaN would pass a caller's check for less than zero, so
// values that aren't finite are refused here.
std::optional<double> read_number(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Decimal, or hexadecimal after a lowercase "0x": "0x1F" gives 31. A bare "0x", a sign or trailing
// characters give no value.
std::optional<std::uint64_t> read_count(const std::string& text) {
    std::uint64_t value = 0;
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x")) {
        base = 16;
        digits.remove_prefix(2);
    }
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Words are put together with single blanks, so a rule's prefix and reply lose any wider spacing
// they had in the command.
template <typename It>
std::string join(It begin, It end) {
    std::string text;
    for (It it = begin; it != end; ++it)
        text += (text.empty() ? "" : " ") + *it;
    return text;
}

// The line after its first `count` words and the blanks that follow them, as it was written.
std::string_view rest_after_words(std::string_view line, int count) {
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    std::size_t i = 0;
    // Runs one pass more than `count`; the last pass skips blanks and stops. With a count of 2,
    // "notice A  hi  there" yields "hi  there", inner blanks kept.
    for (int word = 0; word <= count; ++word) {
        while (i < line.size() && blank(line[i]))
            ++i;
        if (word == count) break;
        while (i < line.size() && !blank(line[i]))
            ++i;
    }
    return line.substr(i);
}

const char* state_word(LinkState state) {
    switch (state) {
        case LinkState::Idle:
            return "idle";
        case LinkState::Calling:
            return "calling";
        case LinkState::Linked:
            return "linked";
    }
    return "idle";
}

}  // namespace

// The reply has no line end; the readers add it. Each branch also checks the number of words, so a
// known command with too many or too few can fall through to the "unknown command" error at the
// end.
std::string Simulator::control(std::string_view line) {
    const auto w = split_words(line);
    if (w.empty()) return "error empty command";
    const std::string& c = w[0];
    const std::size_t n = w.size();
    if (c == "quit" && n == 1) {
        loop_.stop();
        return "ok";
    }
    if (c == "busy" && n == 2) {
        const auto secs = read_number(w[1]);
        if (!secs || *secs < 0) return "error busy needs seconds";
        // Each busy_inc is matched by one busy_dec in the timer, so overlapping busy commands take
        // back only their own share.
        for (int i = 0; i < static_cast<int>(modems_.size()); ++i)
            busy_inc(i);
        loop_.after(*secs, [this] {
            for (int i = 0; i < static_cast<int>(modems_.size()); ++i)
                busy_dec(i);
        });
        return "ok";
    }
    if (n < 2) return fmt::format("error unknown command {}", c);
    const int mi = modem_index(w[1]);
    if (mi < 0) return fmt::format("error no modem {}", w[1]);
    Modem& m = *modems_[mi];
    if (c == "notice" && n >= 3) {
        // Cut from the line itself and not rebuilt from the words, so the spacing of the notice
        // survives.
        send_line(mi, rest_after_words(line, 2));
        return "ok";
    }
    if (c == "drop" && n == 2) {
        if (m.link < 0) return "error not linked";
        end_link(m.link);
        return "ok";
    }
    if (c == "close" && n == 3 && (w[2] == "cmd" || w[2] == "data" || w[2] == "kiss")) {
        close_conn(mi, w[2] == "cmd" ? 0 : (w[2] == "data" ? 1 : 2));
        return "ok";
    }
    // Adds a rule made of a count, a prefix and, for some, a reply. "answer A 2 LISTEN ON = WRONG"
    // gives the prefix "LISTEN ON", the reply "WRONG" and times 2, while "always" leaves times at
    // -1. The upper limit on the count keeps the cast to int in range.
    if ((c == "wrong" || c == "noreply" || c == "ok" || c == "answer" || c == "mute") && n >= 4) {
        int times = -1;
        if (w[2] != "always") {
            const auto count = read_count(w[2]);
            if (!count || *count == 0 || *count > 1000000) return "error bad count";
            times = static_cast<int>(*count);
        }
        // answer: PREFIX... = REPLY...
        const auto equals = std::find(w.begin() + 3, w.end(), "=");
        // Compares two truths: "answer" must have a lone "=" word, and the other commands must
        // not.
        if ((c == "answer") != (equals != w.end())) return "error answer needs PREFIX = REPLY";
        const std::string prefix = join(w.begin() + 3, equals);
        const std::string reply = equals == w.end() ? "" : join(equals + 1, w.end());
        if (prefix.empty() || (c == "answer" && reply.empty())) {
            return "error answer needs PREFIX = REPLY";
        }
        // "noreply" and "mute" keep the reply unset, which differs from an empty reply. Rules are
        // appended, so older ones stay ahead of newer ones.
        CommandRule rule{prefix, std::nullopt, times};
        if (c == "wrong") rule.reply = "WRONG";
        if (c == "ok") rule.reply = "OK";
        if (c == "answer") rule.reply = reply;
        (c == "mute" ? m.mutes : m.rules).push_back(rule);
        return "ok";
    }
    if (c == "silent" && n == 3) {
        // An earlier timed silence must lose its timer first, or it would later end a silence set
        // by this command.
        loop_.cancel(m.silent_timer);
        const bool was = m.silent;
        if (w[2] == "on" || w[2] == "off") {
            m.silent = w[2] == "on";
        } else {
            const auto secs = read_number(w[2]);
            if (!secs || *secs <= 0) return "error silent needs on, off or seconds";
            m.silent = true;
            // Holds the modem's index and looks up its link when the timer fires, because the link
            // of today may be gone or replaced by then.
            m.silent_timer = loop_.after(*secs, [this, mi] {
                modems_[mi]->silent = false;
                if (modems_[mi]->link >= 0) kick(modems_[mi]->link);
            });
        }
        // The timeout is armed for the other end, as 1 - side turns 0 into 1 and 1 into 0. A kick
        // is due only when the silence was on and is now off.
        if (Link* link = link_of(mi)) {
            arm_timeout(m.link, 1 - side_of(*link, mi));
            if (was && !m.silent) kick(m.link);
        }
        return "ok";
    }
    if (c == "stall" && n == 3) {
        const auto secs = read_number(w[2]);
        if (!secs || *secs < 0) return "error stall needs seconds";
        // The stall ends by the clock passing this instant; the timer merely kicks the link then.
        // A new command replaces the old instant, so "stall A 0" cuts a running stall short.
        m.stall_until = util::deadline_in(*secs);
        loop_.at(m.stall_until, [this, mi] {
            if (modems_[mi]->link >= 0) kick(modems_[mi]->link);
        });
        return "ok";
    }
    if (c == "corrupt" && (n == 3 || n == 4)) {
        const auto offset = read_count(w[2]);
        const auto mask = n == 4 ? read_count(w[3]) : std::optional<std::uint64_t>(0xFF);
        if (!offset) return "error bad offset";
        if (!mask || *mask == 0 || *mask > 0xFF) return "error mask must be 1 to 255";
        // The count starts over along with the new offset, so what was taken before the command
        // doesn't count towards it. Offset and mask are checked beforehand, so a refused command
        // leaves the old setting alone.
        m.taken = 0;
        m.corrupt_at = *offset;
        m.corrupt_mask = static_cast<std::uint8_t>(*mask);
        return "ok";
    }
    if (c == "sn" && n == 3) {
        const auto value = read_number(w[2]);
        if (!value) return "error sn needs a number";
        m.sn = *value;
        return "ok";
    }
    if (c == "clear" && n == 2) {
        clear_faults(mi);
        return "ok";
    }
    // An empty reply means fault_control didn't know the command. It must therefore return some
    // text for whatever it handles, or the command would end in the "unknown command" error.
    if (std::string reply = fault_control(mi, w); !reply.empty()) return reply;
    if (c == "status" && n == 2) {
        // keyed and busy are counters, shown as 0 or 1. The buffer figure adds what is sent but
        // not yet acknowledged to what is still unsent.
        return fmt::format(
            "ok state={} keyed={} busy={} buffer={} listen={}", state_word(m.state),
            m.keyed > 0 ? 1 : 0, m.busy > 0 ? 1 : 0, m.unsent() + m.unacked,
            m.listen == Listen::Off ? "off" : (m.listen == Listen::On ? "on" : "cq"));
    }
    return fmt::format("error unknown command {}", c);
}

// Returns an empty string for a command it doesn't know, which control takes as leave to go on.
std::string Simulator::fault_control(int mi, const std::vector<std::string>& w) {
    Modem& m = *modems_[mi];
    ModemFaults& f = m.faults;
    const std::string& c = w[0];
    const std::size_t n = w.size();
    // Has to come before the next branch, which would refuse "off" as a number. It clears the
    // stored holds and also releases one in progress.
    if (c == "stuck" && n == 3 && w[2] == "off") {
        f.stuck_cq = f.stuck_kiss = f.stuck_abort = 0;
        release_holds(mi);
        return "ok";
    }
    if (c == "stuck" && (n == 3 || n == 4)) {
        const auto secs = read_number(w[2]);
        if (!secs || *secs <= 0) return "error stuck needs seconds or off";
        // Without a fourth word the hold starts at once: "stuck A 5" acts now, while "stuck A 5
        // cq" only stores 5 seconds in stuck_cq.
        const std::string when = n == 4 ? w[3] : "now";
        if (when == "now") {
            hold_keyed(mi, *secs);
        } else if (when == "cq") {
            f.stuck_cq = *secs;
        } else if (when == "kiss") {
            f.stuck_kiss = *secs;
        } else if (when == "abort") {
            f.stuck_abort = *secs;
        } else {
            return "error stuck takes now, cq, kiss or abort";
        }
        return "ok";
    }
    if (c == "abortdisc" && n == 3) {
        // The two fields encode three cases: the flag for "never", both clear for "now", a value
        // for a delay. Both are set anew first so that no earlier choice lingers.
        f.abort_disc_never = w[2] == "never";
        f.abort_disc_secs.reset();
        if (w[2] == "never" || w[2] == "now") return "ok";
        const auto secs = read_number(w[2]);
        if (!secs || *secs < 0) return "error abortdisc needs seconds, never or now";
        f.abort_disc_secs = *secs;
        return "ok";
    }
    if (c == "rekey" && (n == 3 || n == 4)) {
        if (n == 3 && w[2] == "off") {
            f.rekey_after.reset();
            return "ok";
        }
        const auto after = read_number(w[2]);
        // "rekey A 2" gives a wait of 2 and the default length of 0.5. The wait may be 0, because
        // "off" is an unset value and not a zero.
        const auto secs = n == 4 ? read_number(w[3]) : std::optional<double>(0.5);
        if (!after || *after < 0 || !secs || *secs <= 0) return "error rekey needs seconds or off";
        f.rekey_after = *after;
        f.rekey_secs = *secs;
        return "ok";
    }
    if (c == "dialdisc" && n == 3 && (w[2] == "ignore" || w[2] == "obey")) {
        f.dial_disconnect_ignored = w[2] == "ignore";
        return "ok";
    }
    if (c == "latedata" && n == 3) {
        // Here zero itself stands for off, so "latedata A 0" and "latedata A off" do the same.
        const auto secs = w[2] == "off" ? std::optional<double>(0) : read_number(w[2]);
        if (!secs || *secs < 0) return "error latedata needs seconds or off";
        f.late_data_secs = *secs;
        return "ok";
    }
    return {};
}

// The kick comes last, once silence, stall and rules are gone, so the link resumes under the
// cleared settings. A stall's pending timer isn't cancelled; it will just kick the link once more.
// The sn value isn't reset here.
void Simulator::clear_faults(int mi) {
    Modem& m = *modems_[mi];
    m.rules.clear();
    m.mutes.clear();
    m.faults = ModemFaults{};
    release_holds(mi);
    loop_.cancel(m.silent_timer);
    m.silent = false;
    m.stall_until = {};
    m.corrupt_at.reset();
    if (m.link >= 0) kick(m.link);
}

void Simulator::accept_control() {
    util::Fd fd(::accept4(control_listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;
    // A bounded number of control clients; a further one is closed at once.
    if (control_conns_.size() >= 16) return;
    // Read before the descriptor is moved into the connection; the number serves as the map key
    // and as the handle for the loop.
    const int raw = fd.get();
    Conn conn;
    conn.fd = std::move(fd);
    control_conns_[raw] = std::move(conn);
    // The callback keeps the number and not a reference, since the entry may be erased between
    // events. on_control_readable looks it up again for the same reason.
    loop_.watch(raw, POLLIN, [this, raw](short revents) {
        auto found = control_conns_.find(raw);
        if (found == control_conns_.end()) return;
        if (revents & POLLOUT) on_writable(found->second);
        if (revents & (POLLIN | POLLHUP | POLLERR)) on_control_readable(raw);
    });
}

// Reads until the socket has nothing more. A connection dropped while its lines are being handled
// is erased at the top of the next pass, not inside the inner loop, where the reference to it is
// still in use.
void Simulator::on_control_readable(int fd) {
    char buf[4096];
    while (true) {
        auto found = control_conns_.find(fd);
        if (found == control_conns_.end()) return;
        Conn& conn = found->second;
        if (!conn.valid()) {
            control_conns_.erase(found);
            return;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            loop_.unwatch(fd);
            control_conns_.erase(found);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char ch = buf[i];
            if (ch != '\r' && ch != '\n') {
                // Bounds the memory a line without an end can take. Characters past 4096 are lost,
                // and the first 4096 still run as the command.
                if (conn.in.size() < 4096) conn.in.push_back(ch);
                continue;
            }
            // Makes "\r\n" count as one line end: the "\r" runs the command and the "\n" finds
            // nothing collected.
            if (conn.in.empty()) continue;
            const std::string line = std::move(conn.in);
            // A moved-from string has no specified content, so it must be cleared before the next
            // line.
            conn.in.clear();
            const std::string reply = control(line) + "\n";
            write_to(conn, reply);
            // A control client that never reads its replies is dropped.
            if (conn.out.size() > (1 << 20)) drop_fd(conn);
            if (!conn.valid()) break;
        }
    }
}

// Does one read per event, unlike the socket reader: standard input may be blocking, and a second
// read could then halt the whole loop. The end of input only stops the watching; the simulator
// runs on, and a last line without a line end isn't carried out.
void Simulator::on_stdin_readable() {
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        loop_.unwatch(0);
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const char ch = buf[i];
        if (ch != '\r' && ch != '\n') {
            if (stdin_buffer_.size() < 4096) stdin_buffer_.push_back(ch);
            continue;
        }
        if (stdin_buffer_.empty()) continue;
        const std::string line = std::move(stdin_buffer_);
        stdin_buffer_.clear();
        std::fputs((control(line) + "\n").c_str(), stdout);
        // When standard output is a pipe the reply would otherwise sit in the buffer while the
        // reader waits for it.
        std::fflush(stdout);
    }
}

}  // namespace quillmere::sim
