/*
 * Serves simulated modems to host programs over loopback TCP and models who hears whom on a shared
 * channel. The event loop's handlers accept hosts and read bytes, which become commands, queued
 * data or KISS frames; replies go out through send_line() and write_to(), which buffer what a
 * socket will not take. Modems are addressed by index, and connections by `which`: 0 command, 1
 * data, 2 KISS. Counters of keyed and heard transmissions turn overlapping ones into single PTT
 * and BUSY reports. Losing the command connection ends that modem's call or link.
 */
#include "simulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace quillmere::sim {

namespace {

constexpr std::size_t kMaxLine = 4096;
// A host that leaves this much of our output unread is gone.
constexpr std::size_t kMaxCommandOutput = 4 << 20;

// Opens a non-blocking listener on the loopback address, so other machines cannot reach it. Port 0
// asks the system for a free port, which bound_port() then reads back. On an early return `fd`
// closes the socket.
Result<util::Fd> listen_on(std::uint16_t port) {
    util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(util::errno_text(errno));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(
            fmt::format("cannot listen on 127.0.0.1:{}: {}", port, util::errno_text(errno)));
    }
    if (::listen(fd.get(), 8) != 0) return fail(util::errno_text(errno));
    return fd;
}

std::uint16_t bound_port(const util::Fd& fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Accepts 1 to 12 letters, digits, `-` or `/` in either case; the commands store call signs in
// upper case afterwards.
bool good_call(std::string_view call) {
    if (call.empty() || call.size() > 12) return false;
    return std::all_of(call.begin(), call.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/';
    });
}

}  // namespace

// Runs of spaces and tabs count as one separator and no empty word is produced, so a blank line
// gives an empty list.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Scales the durations into `t_` once; `options_` keeps the unscaled values, so timers must be set
// from `t_`.
Simulator::Simulator(const Options& options) : options_(options) {
    const double s = options.time_scale;
    t_ = options.timing;
    for (double* d :
         {&t_.attempt_secs, &t_.turnaround_secs, &t_.ack_secs, &t_.frame_secs, &t_.disconnect_secs,
          &t_.peer_timeout_secs, &t_.alive_secs, &t_.registered_secs, &t_.cq_secs, &t_.kiss_secs}) {
        *d *= s;
    }
    // Room for two of the largest frames at the fastest rate any link can have.
    double fastest = options.rate;
    for (const double rate : options.bw_rates)
        fastest = std::max(fastest, rate);
    // With the defaults the largest frame is 1000 * 4 = 4000 bytes, so the 256 KiB minimum
    // applies. At a rate of 100000 it is 400000 bytes and the cap becomes 800000.
    const double frame_bytes = std::max(1.0, std::floor(fastest * t_.frame_secs));
    queue_cap_ = std::max<std::size_t>(256 * 1024, static_cast<std::size_t>(2 * frame_bytes));
}

// Returns a simulator with its ports open, or the error. The loop's handlers hold `this`, so the
// object lives on the heap, where moving the pointer leaves its address unchanged.
Result<std::unique_ptr<Simulator>> Simulator::create(const Options& options) {
    std::unique_ptr<Simulator> sim(new Simulator(options));
    if (auto opened = sim->open_ports(); !opened) return fail(opened.error());
    return sim;
}

// The data port must be the command port plus one, but the system can only pick one free port at a
// time. With free ports, a pair whose second port is taken is given up and a new one tried, up to
// 200 times. A fixed port gets one try. Without a given port, the modem at index 2 uses 8320 and
// 8321.
Result<void> Simulator::open_modem_ports(Modem& m, std::size_t index) {
    const ModemSpec& modem_def = options_.modems[index];
    const bool any = options_.free_ports && !modem_def.cmd_port;
    const auto cmd_port =
        modem_def.cmd_port.value_or(static_cast<std::uint16_t>(8300 + 10 * index));
    for (int tries = 0; tries < 200; ++tries) {
        auto cmd = listen_on(any ? 0 : cmd_port);
        if (!cmd) return fail(cmd.error());
        const std::uint16_t port = bound_port(*cmd);
        // Port 65535 has no successor: adding one would wrap to 0, which means any port.
        auto data = port < 65535 ? listen_on(static_cast<std::uint16_t>(port + 1))
                                 : Result<util::Fd>(fail("no port above 65535"));
        if (data) {
            m.cmd_listen = std::move(*cmd);
            m.data_listen = std::move(*data);
            m.cmd_port = port;
            break;
        }
        if (!any) return fail(data.error());
    }
    // Reached without a listener only when all 200 tries found the second port taken.
    if (!m.cmd_listen.valid()) return fail("no two consecutive free ports found");
    if (m.kind == Kind::Fm) {
        const bool any_kiss = options_.free_ports && !modem_def.kiss_port;
        const auto kiss_port =
            modem_def.kiss_port.value_or(static_cast<std::uint16_t>(8100 + index));
        auto kiss = listen_on(any_kiss ? 0 : kiss_port);
        if (!kiss) return fail(kiss.error());
        m.kiss_port = bound_port(*kiss);
        m.kiss_listen = std::move(*kiss);
    }
    return {};
}

// Opens all listeners before watching any, so a failure leaves no handlers behind. Handlers
// capture the modem's index and look the modem up when they run.
Result<void> Simulator::open_ports() {
    for (std::size_t i = 0; i < options_.modems.size(); ++i) {
        auto m = std::make_unique<Modem>();
        m->name = options_.modems[i].name;
        m->kind = options_.modems[i].kind;
        m->sn = options_.sn;
        if (auto opened = open_modem_ports(*m, i); !opened) return opened;
        modems_.push_back(std::move(m));
    }
    // A port given with --control wins over --free-ports.
    const auto port = options_.control_port.value_or(options_.free_ports ? 0 : 8290);
    auto control = listen_on(port);
    if (!control) return fail(control.error());
    control_port_ = bound_port(*control);
    control_listen_ = std::move(*control);

    for (int mi = 0; mi < static_cast<int>(modems_.size()); ++mi) {
        Modem& m = *modems_[mi];
        loop_.watch(m.cmd_listen.get(), POLLIN, [this, mi](short) { accept_on(mi, 0); });
        loop_.watch(m.data_listen.get(), POLLIN, [this, mi](short) { accept_on(mi, 1); });
        if (m.kiss_listen.valid()) {
            loop_.watch(m.kiss_listen.get(), POLLIN, [this, mi](short) { accept_on(mi, 2); });
        }
    }
    loop_.watch(control_listen_.get(), POLLIN, [this](short) { accept_control(); });
    // Control lines on standard input: read only after poll() reports bytes, so it stays in
    // blocking mode (its file description may be shared with a shell); a terminal only when
    // the simulator runs in the foreground.
    const bool open = ::fcntl(0, F_GETFL) >= 0;
    if (open && (::isatty(0) == 0 || ::tcgetpgrp(0) == ::getpgrp())) {
        loop_.watch(0, POLLIN, [this](short) { on_stdin_readable(); });
    }
    return {};
}

std::string Simulator::address_lines() const {
    std::string text;
    for (const auto& m : modems_) {
        text += fmt::format("modem {} kind={} cmd=127.0.0.1:{} data=127.0.0.1:{}", m->name,
                            m->kind == Kind::Hf ? "hf" : "fm", m->cmd_port, m->cmd_port + 1);
        if (m->kind == Kind::Fm) text += fmt::format(" kiss=127.0.0.1:{}", m->kiss_port);
        text += "\n";
    }
    text += fmt::format("control 127.0.0.1:{}\n", control_port_);
    return text;
}

// ---- connections

void Simulator::accept_on(int mi, int which) {
    Modem& m = *modems_[mi];
    const util::Fd& listener =
        which == 0 ? m.cmd_listen : (which == 1 ? m.data_listen : m.kiss_listen);
    util::Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    // The host may have left before the accept. Returning here, ahead of close_conn(), keeps the
    // present host connected.
    if (!fd.valid()) return;
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A new host replaces the one before it.
    close_conn(mi, which);
    Conn& conn = which == 0 ? m.cmd : (which == 1 ? m.data : m.kiss);
    conn = Conn{};
    conn.fd = std::move(fd);
    const int raw = conn.fd.get();
    // The connection is looked up afresh on each call, because the Conn at this place may have
    // been closed or replaced since.
    loop_.watch(raw, POLLIN, [this, mi, which, raw](short revents) {
        Modem& mm = *modems_[mi];
        Conn& c = which == 0 ? mm.cmd : (which == 1 ? mm.data : mm.kiss);
        // `raw` ties the handler to the descriptor it was set for; if the Conn holds another one
        // now, the event is not for it.
        if (c.fd.get() != raw) return;
        if (revents & POLLOUT) on_writable(c);
        // on_writable() drops the connection when a send fails, so it must be tested again before
        // reading.
        if (!c.valid()) {
            if (which == 0) host_gone(mi);
            return;
        }
        if ((revents & (POLLHUP | POLLERR)) && which == 1 && !data_wanted(mm)) {
            // A failed connection whose bytes are not wanted now would wake the loop forever.
            drop_fd(c);
            return;
        }
        // Hang-ups and errors go through the read path too: recv() first returns bytes that are
        // still waiting, then the end or the error, which closes the connection.
        if (revents & (POLLIN | POLLHUP | POLLERR)) on_readable(mi, which);
    });
    if (which == 0) {
        m.deframer = KissDeframer{};
        schedule_alive(mi);
    }
    if (which == 2) m.deframer = KissDeframer{};
    if (which == 1) update_events(m.data, data_wanted(m));
}

// The watch goes first, while the descriptor number is still known. host_gone() runs with the Conn
// already cleared, so lines it causes are dropped and do not reach the host that takes over.
void Simulator::close_conn(int mi, int which) {
    Modem& m = *modems_[mi];
    Conn& conn = which == 0 ? m.cmd : (which == 1 ? m.data : m.kiss);
    if (!conn.valid()) return;
    loop_.unwatch(conn.fd.get());
    conn = Conn{};
    if (which == 0) host_gone(mi);
}

// Returns the modem to rest after its command host is lost: timers, call, link, listening and
// unsent data all go. It can run more than once for the same loss, since each step also works when
// there is nothing left to end.
void Simulator::host_gone(int mi) {
    Modem& m = *modems_[mi];
    loop_.cancel(m.alive_timer);
    loop_.cancel(m.late_disc_timer);
    cancel_call(mi, false);
    if (m.link >= 0) end_link_side(m.link, side_of(links_.at(m.link), mi), false);
    m.listen = Listen::Off;
    m.queue.clear();
    m.head = 0;
}

// Each run sends the line and sets the next timer; cancelling first keeps a modem to one such
// timer. An interval of 0, as a time scale of 0 gives, turns it off, because the timer would
// otherwise be due again at once.
void Simulator::schedule_alive(int mi) {
    Modem& m = *modems_[mi];
    loop_.cancel(m.alive_timer);
    if (t_.alive_secs <= 0) return;
    m.alive_timer = loop_.after(t_.alive_secs, [this, mi] {
        send_line(mi, "IAMALIVE");
        schedule_alive(mi);
    });
}

// When the queue is full the host's bytes stay in the socket, and TCP slows the host down. The cap
// is tested before a read, so one read of up to 65536 bytes may carry the queue past it.
bool Simulator::data_wanted(const Modem& m) const {
    return m.unsent() < queue_cap_;
}

void Simulator::update_events(Conn& conn, bool want_read) {
    if (!conn.valid()) return;
    short events = want_read ? POLLIN : 0;
    // A socket is writable nearly all the time, so asking for POLLOUT with nothing to send would
    // keep the loop from sleeping.
    if (!conn.out.empty()) events |= POLLOUT;
    loop_.set_events(conn.fd.get(), events);
}

// Closes the connection without the modem's cleanup; after dropping a command connection, the
// caller must see that host_gone() runs.
void Simulator::drop_fd(Conn& conn) {
    if (!conn.valid()) return;
    loop_.unwatch(conn.fd.get());
    conn = Conn{};
}

void Simulator::write_to(Conn& conn, std::string_view bytes) {
    if (!conn.valid()) return;
    // Sending directly is allowed only when nothing is queued; otherwise the new bytes would
    // overtake older ones.
    if (conn.out.empty()) {
        const ssize_t n = ::send(conn.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop_fd(conn);
            return;
        }
        // A send that would block counts as nothing sent. If 4 of 10 bytes are taken, the other 6
        // are queued for on_writable().
        bytes.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (bytes.empty()) return;
    }
    conn.out.append(bytes);
    // This asks for input even on a data connection whose queue is full; on_readable() then reads
    // nothing and sets the right events again.
    loop_.set_events(conn.fd.get(), POLLIN | POLLOUT);
}

void Simulator::on_writable(Conn& conn) {
    while (!conn.out.empty()) {
        const ssize_t n = ::send(conn.fd.get(), conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Still waiting for room: POLLOUT stays set, so the rest goes out on a later wake-up.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            drop_fd(conn);
            return;
        }
        conn.out.erase(0, static_cast<std::size_t>(n));
    }
    // Output drained: a link waiting for this receiver may go on.
    for (int mi = 0; mi < static_cast<int>(modems_.size()); ++mi) {
        Modem& m = *modems_[mi];
        // The address of `conn` tells whether it is some modem's data connection, which needs its
        // read limit kept and its link woken. Other connections fall through and go back to
        // reading only.
        if (&conn == &m.data) {
            update_events(m.data, data_wanted(m));
            if (m.link >= 0) kick(m.link);
            return;
        }
    }
    loop_.set_events(conn.fd.get(), POLLIN);
}

namespace {

// The first rule whose prefix begins `line`, counted as used (and removed when used up); none:
// nullopt. The rule's reply comes back.
std::optional<std::optional<std::string>> apply_rule(std::vector<CommandRule>& rules,
                                                     std::string_view line) {
    // The two layers of optional differ: an empty outer one means that no rule matched, an empty
    // inner one that a rule matched but has no reply.
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!line.starts_with(it->prefix)) continue;
        std::optional<std::string> reply = it->reply;
        // The reply is copied first because erasing destroys the rule. A rule with 2 remaining
        // serves two lines; one that starts at 0 or below is not used up.
        if (it->remaining > 0 && --it->remaining == 0) rules.erase(it);
        return reply;
    }
    return std::nullopt;
}

}  // namespace

void Simulator::send_line(int mi, std::string_view text) {
    Conn& conn = modems_[mi]->cmd;
    if (!conn.valid()) return;
    // A matching mute swallows the line. The test comes after the one for a host, so lines with
    // nobody to receive them do not use up a mute.
    if (apply_rule(modems_[mi]->mutes, text)) return;
    std::string line(text);
    line.push_back('\r');
    write_to(conn, line);
    if (conn.out.size() > kMaxCommandOutput) drop_fd(conn);
    if (!conn.valid()) {
        // Closing from inside a send is deferred to the event loop's handler.
        loop_.after(0, [this, mi] {
            Modem& m = *modems_[mi];
            if (!m.cmd.valid()) host_gone(mi);
        });
    }
}

// Reads until the socket is empty, the data queue is full or the connection ends. Bytes then go to
// the transmit queue, the deframer or the command-line splitter.
void Simulator::on_readable(int mi, int which) {
    Modem& m = *modems_[mi];
    Conn& conn = which == 0 ? m.cmd : (which == 1 ? m.data : m.kiss);
    char buf[65536];
    while (conn.valid()) {
        if (which == 1 && !data_wanted(m)) break;
        const ssize_t n = ::recv(conn.fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        }
        // Zero means the host closed its side; other errors are treated the same way.
        if (n <= 0) {
            loop_.unwatch(conn.fd.get());
            conn = Conn{};
            if (which == 0) host_gone(mi);
            return;
        }
        const std::string_view bytes(buf, static_cast<std::size_t>(n));
        if (which == 1) {
            take_data(mi, bytes);
        } else if (which == 2) {
            for (auto& frame : m.deframer.push(buf, bytes.size())) {
                // The low four bits are the KISS command and 0 is data; the high four are a port
                // number, which is ignored, so 0x10 passes too. Settings such as the key-up delay
                // are skipped.
                if ((frame.command & 0x0F) == 0) on_kiss_frame(mi, frame.data);
            }
        } else {
            for (const char c : bytes) {
                // CR and LF each end a line; with CRLF the second finds an empty line, which is
                // skipped.
                if (c == '\r' || c == '\n') {
                    if (!conn.discarding && !conn.in.empty()) {
                        // The line is moved out because the command may close the connection and
                        // reset `conn`, and with it `conn.in`.
                        const std::string line = std::move(conn.in);
                        conn.in.clear();
                        on_command(mi, line);
                        if (!conn.valid()) return;
                    }
                    conn.in.clear();
                    conn.discarding = false;
                } else if (!conn.discarding) {
                    conn.in.push_back(c);
                    if (conn.in.size() > kMaxLine) {
                        conn.in.clear();
                        // The rest of an overlong line is thrown away up to its end, so that its
                        // tail is not taken for a command.
                        conn.discarding = true;
                        send_line(mi, "WRONG");
                    }
                }
            }
        }
    }
    if (which == 1) update_events(m.data, data_wanted(m));
}

// ---- commands

void Simulator::on_command(int mi, std::string_view line) {
    // Rules see the raw line before it is parsed. A match replaces the command altogether: its
    // reply, if any, is sent, and the modem's state does not change.
    if (auto rule = apply_rule(modems_[mi]->rules, line)) {
        if (*rule) send_line(mi, **rule);
        return;
    }
    execute(mi, split_words(line));
}

// Keywords are case-sensitive and each branch also tests the word count, so a known command with
// the wrong number of words ends in the final WRONG.
void Simulator::execute(int mi, const std::vector<std::string>& w) {
    Modem& m = *modems_[mi];
    const bool hf = m.kind == Kind::Hf;
    const std::size_t n = w.size();
    auto ok = [&] { send_line(mi, "OK"); };
    auto wrong = [&] { send_line(mi, "WRONG"); };
    if (n == 0) return;
    const std::string& c = w[0];
    if (c == "VERSION" && n == 1) {
        send_line(mi, hf ? "VERSION VARA HF v4.9.0" : "VERSION VARA FM v4.3.8");
    } else if (c == "MYCALL" && n >= 2 && n <= 6) {
        // All call signs are checked before the old list is cleared, so a bad one leaves the
        // modem's names as they were.
        for (std::size_t i = 1; i < n; ++i) {
            if (!good_call(w[i])) return wrong();
        }
        m.calls.clear();
        for (std::size_t i = 1; i < n; ++i)
            m.calls.push_back(upper(w[i]));
        ok();
        std::string registered = "REGISTERED";
        for (const auto& call : m.calls)
            registered += " " + call;
        // The text is captured by value, so the line names the calls of this command even if
        // another MYCALL comes before it is sent.
        loop_.after(t_.registered_secs, [this, mi, registered] { send_line(mi, registered); });
    } else if (c == "LISTEN" && n == 2 && (w[1] == "ON" || w[1] == "OFF" || w[1] == "CQ")) {
        ok();
        // Switching listening drops a connection that is being set up.
        cancel_call(mi, true);
        m.listen = w[1] == "ON" ? Listen::On : (w[1] == "CQ" ? Listen::Cq : Listen::Off);
    } else if (c == "COMPRESSION" && n == 2 &&
               (w[1] == "OFF" || w[1] == "TEXT" || w[1] == "FILES")) {
        m.compression = w[1] == "OFF" ? 0 : (w[1] == "TEXT" ? 1 : 2);
        ok();
    } else if (n == 1 && (c == "BW500" || c == "BW2300" || c == "BW2750")) {
        if (!hf) return wrong();
        m.bandwidth = c == "BW500" ? 500 : (c == "BW2300" ? 2300 : 2750);
        ok();
    } else if (c == "CHAT" && n == 2 && (w[1] == "ON" || w[1] == "OFF")) {
        m.chat = w[1] == "ON";
        ok();
    } else if (c == "CLEANTXBUFFER" && n == 1) {
        clean_tx_buffer(mi);
    } else if (c == "RETRIES" && n == 2) {
        int value = -1;
        const auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), value);
        // Zero is accepted and stands for the configured number of attempts.
        if (ec != std::errc() || end != w[1].data() + w[1].size() || value < 0 || value > 100) {
            return wrong();
        }
        m.retries = value;
        ok();
    } else if (c == "CONNECT" && n == 3 && good_call(w[1]) && good_call(w[2])) {
        if (m.state != LinkState::Idle || m.cq_tx) return wrong();
        // OK goes out before the call starts, so it precedes the lines that the call itself
        // causes.
        ok();
        start_call(mi, upper(w[1]), upper(w[2]));
    } else if (c == "DISCONNECT" && n == 1) {
        ok();
        if (m.state == LinkState::Calling) {
            // With this fault set the host still gets OK, but the call goes on.
            if (!m.faults.dial_disconnect_ignored) cancel_call(mi, true);
        } else if (link_of(mi) != nullptr) {
            // The link is marked and then woken to act on it; ABORT, by contrast, ends the modem's
            // side directly.
            m.closing = true;
            kick(m.link);
        }
    } else if (c == "ABORT" && n == 1) {
        ok();
        abort(mi);
    } else if (c == "CQFRAME" && n >= 2 && good_call(w[1])) {
        std::string bw;
        if (hf) {
            if (n > 3) return wrong();
            bw = n == 3 ? w[2] : "500";
            if (bw != "500" && bw != "2300" && bw != "2750") return wrong();
        } else {
            // FM frames always carry two words; the ones not given take defaults.
            if (n > 4) return wrong();
            // A call sign alone gives `NARROW 0`, and one followed by `WIDE` gives `WIDE 0`.
            bw = fmt::format("{} {}", n > 2 ? w[2] : "NARROW", n > 3 ? w[3] : "0");
        }
        if (m.state != LinkState::Idle || m.cq_tx) return wrong();
        ok();
        start_cq(mi, upper(w[1]), bw);
    } else {
        wrong();
    }
}

// Ends a call or link without waiting for queued data, and plays out the configured faults: a late
// or missing DISCONNECTED, a transmitter that stays keyed, or one that keys again later. With no
// call or link it does nothing.
void Simulator::abort(int mi) {
    Modem& m = *modems_[mi];
    Link* link = link_of(mi);
    if (m.state != LinkState::Calling && link == nullptr) return;
    const ModemFaults& f = m.faults;
    // A callee that was answering a call reports nothing when it stops.
    const bool reports = !(m.state == LinkState::Calling && m.answering_for >= 0);
    // Either fault holds back the immediate report. With a delay of 5 the line comes 5 seconds
    // later, unless the `never` fault is set too, which wins.
    const bool at_once = !f.abort_disc_secs && !f.abort_disc_never;
    // Keyed before the call or link ends, so the count stays above zero and no PTT OFF slips in
    // between.
    if (f.stuck_abort > 0) hold_keyed(mi, f.stuck_abort);
    if (m.state == LinkState::Calling) {
        cancel_call(mi, at_once);
    } else {
        end_link_side(m.link, side_of(*link, mi), at_once);
    }
    if (reports && f.abort_disc_secs && !f.abort_disc_never) {
        loop_.cancel(m.late_disc_timer);
        m.late_disc_timer =
            loop_.after(*f.abort_disc_secs, [this, mi] { send_line(mi, "DISCONNECTED"); });
    }
    if (f.rekey_after) {
        // Copied now, because the faults may have changed by the time the timer runs.
        const double secs = f.rekey_secs;
        loop_.after(*f.rekey_after, [this, mi, secs] { hold_keyed(mi, secs); });
    }
}

void Simulator::clean_tx_buffer(int mi) {
    Modem& m = *modems_[mi];
    // Bytes on the air wait for their acknowledgement in the buffer too; they cannot be called
    // back, but the clean finds the buffer not empty.
    if (m.unsent() == 0 && m.unacked == 0) {
        send_line(mi, "CLEANTXBUFFER BUFFEREMPTY");
        return;
    }
    // Drops only what has not been sent. With 300 bytes still unacknowledged the host is told
    // `BUFFER 300`.
    m.queue.clear();
    m.head = 0;
    send_line(mi, "CLEANTXBUFFER OK");
    send_line(mi, fmt::format("BUFFER {}", m.unacked));
    // The queue is empty now, so reading that had stopped at the cap may resume.
    update_events(m.data, data_wanted(m));
}

// ---- transmissions

Transmission Simulator::tx_begin(int sender, std::vector<int> participants) {
    Transmission tx{sender, {}};
    Modem& m = *modems_[sender];
    // Transmissions can overlap, so PTT ON is sent only when the count leaves zero. A silent modem
    // still reports PTT but makes no other modem busy.
    if (++m.keyed == 1) send_line(sender, "PTT ON");
    if (!m.silent) {
        for (int i = 0; i < static_cast<int>(modems_.size()); ++i) {
            if (std::find(participants.begin(), participants.end(), i) != participants.end()) {
                continue;
            }
            // HF and FM modems do not hear each other.
            if (i == sender || modems_[i]->kind != m.kind) continue;
            // Remembered so that tx_end() releases exactly the modems made busy here, even if the
            // sender's settings change meanwhile.
            tx.bystanders.push_back(i);
            busy_inc(i);
        }
    }
    return tx;
}

// Undoes one tx_begin() and must be called once for each: clearing the bystanders stops a second
// release of them, but the keyed count would drop again.
void Simulator::tx_end(Transmission& tx) {
    Modem& m = *modems_[tx.sender];
    if (m.keyed > 0 && --m.keyed == 0) send_line(tx.sender, "PTT OFF");
    for (const int i : tx.bystanders)
        busy_dec(i);
    tx.bystanders.clear();
}

// Keeps the transmitter on for `secs`, with all other modems of its kind hearing it. Holds may
// overlap: with one of 2 and one of 5 seconds, PTT OFF follows the longer.
void Simulator::hold_keyed(int mi, double secs) {
    Modem& m = *modems_[mi];
    const std::uint64_t key = m.next_hold++;
    m.holds.emplace(key, tx_begin(mi, {mi}));
    loop_.after(secs, [this, mi, key] {
        Modem& held = *modems_[mi];
        auto found = held.holds.find(key);
        // release_holds() may have ended this hold already; its timer is not cancelled and finds
        // nothing here.
        if (found == held.holds.end()) return;
        tx_end(found->second);
        held.holds.erase(found);
    });
}

void Simulator::release_holds(int mi) {
    Modem& m = *modems_[mi];
    for (auto& [key, tx] : m.holds)
        tx_end(tx);
    // tx_end() does not touch this map, so the entries are removed only after the loop over them
    // is done.
    m.holds.clear();
}

// Counts the transmissions heard; two overlapping ones give one BUSY ON and, after both end, one
// BUSY OFF.
void Simulator::busy_inc(int mi) {
    if (++modems_[mi]->busy == 1) send_line(mi, "BUSY ON");
}

void Simulator::busy_dec(int mi) {
    Modem& m = *modems_[mi];
    if (m.busy > 0 && --m.busy == 0) send_line(mi, "BUSY OFF");
}

std::string Simulator::sn_text(int mi) {
    Modem& m = *modems_[mi];
    // A small fixed wobble around the configured value, the same on every run.
    static constexpr double kWobble[] = {0.0, 0.4, -0.3, 0.7, -0.6, 0.2, -0.1, 0.5};
    // At the default of 12.0 the values run 12.0, 12.4, 11.7 and so on, repeating after eight.
    const double value = m.sn + kWobble[m.sn_count++ % 8];
    // Values that round to zero are printed as 0.0, since a small negative one would show as
    // `-0.0`.
    return fmt::format("SN {:.1f}", std::abs(value) < 0.05 ? 0.0 : value);
}

std::string Simulator::bitrate_text(int mi, bool tx, double rate) const {
    const Modem& m = *modems_[mi];
    const int top = m.kind == Kind::Hf ? 17 : 9;
    // A level is 3 dB wide and starts from -12 dB: 12 dB gives (12 + 12) / 3 = 8. At 20 dB the
    // result is 10, which FM limits to 9.
    const int level = std::clamp(static_cast<int>(std::floor((m.sn + 12.0) / 3.0)), 1, top);
    // The rate is in bytes per second, so 1000 is reported as 8000 bps.
    const auto bps = static_cast<std::uint64_t>(std::llround(rate * 8.0));
    return fmt::format("BITRATE ({})  {} bps {}", level, bps, tx ? "TX" : "RX");
}

// Returns -1 for an unknown name, which a caller must test before using it as an index.
int Simulator::modem_index(std::string_view name) const {
    for (int i = 0; i < static_cast<int>(modems_.size()); ++i) {
        if (modems_[i]->name == name) return i;
    }
    return -1;
}

}  // namespace quillmere::sim
