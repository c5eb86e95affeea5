/*
 * Relays a host program's command and data connections to a simulated modem while recording what
 * the host sends. One thread accepts connections and dials the modem for each, then two more
 * threads per connection copy bytes, one in each direction. Only bytes going towards the modem are
 * inspected: command bytes are cut into lines, data bytes are parsed for protocol verbs. Both
 * records and the verb hook are shared between these threads and the test, so they are touched
 * only under the mutex. Shutdown stops the accepting thread before it closes the connections.
 */
#include "support/modem_tap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace quillmere::testing {

namespace {

// A listening socket on 127.0.0.1:port (0: any free port).
Result<util::Fd> listen_on(std::uint16_t port) {
    util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(util::errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        return fail(util::errno_text(errno));
    }
    return fd;
}

std::uint16_t port_of(const util::Fd& fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

}  // namespace

// One forwarded connection: a thread for each direction, each ending when its source ends.
struct ModemTap::Pipe {
    util::Fd host;
    util::Fd modem;
    std::thread up;
    std::thread down;

    // Shutting both sockets down wakes a thread blocked in a read or write on them, so the joins
    // can finish. The descriptors must stay open until then, since both threads use them by
    // reference.
    ~Pipe() {
        util::shutdown_both(host);
        util::shutdown_both(modem);
        if (up.joinable()) up.join();
        if (down.joinable()) down.join();
    }
};

Result<std::unique_ptr<ModemTap>> ModemTap::start(const SimModem& modem) {
    std::unique_ptr<ModemTap> tap(new ModemTap());
    tap->modem_cmd_port_ = modem.cmd_port;
    // Two listeners on adjacent ports, as a modem's command and data ports are.
    for (int attempt = 0; attempt < 100 && !tap->data_listener_.valid(); ++attempt) {
        auto cmd = listen_on(0);
        if (!cmd) return fail(cmd.error());
        const std::uint16_t port = port_of(*cmd);
        // The data port must be the command port plus one. With 65535 that sum would wrap to 0 and
        // bind an unrelated port, so another try is made.
        if (port == 65535) continue;
        auto data = listen_on(static_cast<std::uint16_t>(port + 1));
        if (!data) continue;
        // The members are set only once both ports are held, so a valid data listener marks a
        // complete pair and ends the loop.
        tap->cmd_port_ = port;
        tap->cmd_listener_ = std::move(*cmd);
        tap->data_listener_ = std::move(*data);
    }
    if (!tap->data_listener_.valid()) return fail("no two adjacent free ports");
    int wake[2];
    // The wake pipe has to exist before the thread starts, because run polls its read end from the
    // first round.
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail(util::errno_text(errno));
    tap->wake_read_ = util::Fd(wake[0]);
    tap->wake_write_ = util::Fd(wake[1]);
    tap->thread_ = std::thread([raw = tap.get()] { raw->run(); });
    return tap;
}

// The checks cover a tap whose start failed before the pipe or thread existed. The thread is
// joined before the pipes are cleared because accept_on adds to that list without a lock.
ModemTap::~ModemTap() {
    if (wake_write_.valid()) (void)!::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    pipes_.clear();
}

std::string ModemTap::address() const {
    return fmt::format("127.0.0.1:{}", cmd_port_);
}

std::vector<std::string> ModemTap::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void ModemTap::run() {
    for (;;) {
        pollfd fds[3] = {{wake_read_.get(), POLLIN, 0},
                         {cmd_listener_.get(), POLLIN, 0},
                         {data_listener_.get(), POLLIN, 0}};
        // There is no timeout: the thread sleeps until a connection arrives or the destructor
        // writes its byte.
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) accept_on(cmd_listener_, modem_cmd_port_, true);
        if (fds[2].revents != 0) {
            accept_on(data_listener_, static_cast<std::uint16_t>(modem_cmd_port_ + 1), false);
        }
    }
}

void ModemTap::accept_on(const util::Fd& listener, std::uint16_t modem_port, bool command) {
    util::Fd host(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Each early return from here on drops the accepted socket, so the host sees its connection
    // close when the modem cannot be reached.
    if (!host.valid()) return;
    auto addr = util::resolve_host_port(fmt::format("{}:{}", modem_host_, modem_port));
    if (!addr) return;
    auto modem = util::connect_tcp(*addr, 5.0);
    if (!modem) return;
    auto pipe = std::make_unique<Pipe>();
    pipe->host = std::move(host);
    pipe->modem = std::move(*modem);
    auto forward = [this, command](const util::Fd& from, const util::Fd& to, bool upward) {
        std::byte buffer[16384];
        for (;;) {
            auto count = util::read_some(from, buffer);
            if (!count || *count == 0) break;
            const std::span<const std::byte> bytes(buffer, *count);
            const std::string_view text(reinterpret_cast<const char*>(buffer), *count);
            // Recording comes before the write, so whatever the modem has received is already in
            // the lists, and a verb hook runs before the bytes that complete its line are passed
            // on.
            if (command && upward) keep_commands(text);
            if (!command && upward) keep_verbs(text);
            if (!util::write_all(to, bytes)) break;
        }
        // When either side ends, both sockets are shut down, which also ends the thread copying
        // the other way.
        util::shutdown_both(to);
        util::shutdown_both(from);
    };
    // The threads keep a plain pointer to the heap object, which stays put when the vector grows
    // and moves its owners.
    Pipe* raw = pipe.get();
    raw->up = std::thread([raw, forward] { forward(raw->host, raw->modem, true); });
    raw->down = std::thread([raw, forward] { forward(raw->modem, raw->host, false); });
    pipes_.push_back(std::move(pipe));
}

std::vector<std::string> ModemTap::verbs() const {
    std::lock_guard lock(mutex_);
    return verbs_;
}

void ModemTap::keep_verbs(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // A stream that loses sync (a test that writes padding) is read again from the next bytes.
    if (reader_.closed()) reader_.clear();
    // The reader keeps its state between calls, so a line split over two reads is counted once,
    // when its end arrives.
    reader_.append(bytes);
    while (auto item = reader_.next_item()) {
        const auto* message = std::get_if<ProtoMessage>(&*item);
        if (!message) continue;
        verbs_.push_back(message->verb);
        // The hook is emptied before it is called, so it fires once per on_verb. It runs with the
        // mutex held, so it must not call commands, verbs or on_verb on this tap, which would lock
        // the same mutex again.
        if (hook_ && message->verb == hook_verb_) std::exchange(hook_, nullptr)();
    }
}

void ModemTap::on_verb(std::string verb, std::function<void()> act) {
    std::lock_guard lock(mutex_);
    hook_verb_ = std::move(verb);
    hook_ = std::move(act);
}

void ModemTap::keep_commands(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // Given "AB\r\nCD", this stores "AB", ignores the empty piece between CR and LF, and keeps
    // "CD" until a later read ends it.
    for (const char c : bytes) {
        if (c == '\r' || c == '\n') {
            if (!partial_.empty()) commands_.push_back(std::move(partial_));
            partial_.clear();
        } else {
            partial_.push_back(c);
        }
    }
}

}  // namespace quillmere::testing
