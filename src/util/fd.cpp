/*
 * Wraps POSIX descriptors and TCP sockets so that system failures come back as Result texts
 * instead of errno values. A caller resolves "host:port" into a SocketAddr, passes it to
 * connect_tcp and then uses the resulting Fd for writing and reading. connect_tcp hands the socket
 * over in blocking mode, which is why write_all and read_some have no case for a call that would
 * block. Ownership stays with Fd throughout, so an early error return closes a half-open socket.
 */
#include "util/fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quillmere::util {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    // Giving up the number here keeps the destructor from closing a descriptor that now belongs to
    // the caller.
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // A closed number can be handed out again by the system, so it must not stay here for a second
    // close.
    fd_ = -1;
}

Result<Fd> Fd::duplicate() const {
    // Both descriptors refer to the same socket: closing one leaves the other usable, while a
    // shutdown through one affects both.
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(errno_text(errno));
    return Fd(copy);
}

std::string errno_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::uint16_t SocketAddr::port() const {
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

SocketAddr SocketAddr::with_port(std::uint16_t new_port) const {
    SocketAddr copy = *this;
    if (copy.storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&copy.storage)->sin6_port = htons(new_port);
    } else {
        reinterpret_cast<sockaddr_in*>(&copy.storage)->sin_port = htons(new_port);
    }
    return copy;
}

std::string SocketAddr::to_string() const {
    // The IPv6 length is the larger of the two, so the buffer also holds any IPv4 address.
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
                    sizeof text);
        return fmt::format("[{}]:{}", text, port());
    }
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
                sizeof text);
    return fmt::format("{}:{}", text, port());
}

namespace {

Result<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, port);
    // The whole text must be the number: "80x" stops before the end, "65536" does not fit 16 bits,
    // and an empty text has no digits. Port 0 is accepted.
    if (text.empty() || ec != std::errc() || ptr != end) return fail("invalid port value");
    return port;
}

}  // namespace

Result<SocketAddr> resolve_host_port(std::string_view text) {
    // Searching from the right keeps IPv6 colons in the host: "[::1]:8300" splits into "[::1]" and
    // "8300", and the brackets are stripped below to leave "::1".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    std::string host(text.substr(0, colon));
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return fail(port.error());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // c_str() would end at the NUL, so the resolver would look up a shorter name than the one
    // given.
    if (host.find('\0') != std::string::npos) return fail("data provided contains a nul byte");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is passed, so the addresses found carry no port; with_port adds the parsed one at
    // the end.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // errno holds the cause only for EAI_SYSTEM; other codes have their own text.
        const std::string reason = rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc);
        return fail(fmt::format("failed to lookup address information: {}", reason));
    }
    if (found == nullptr) return fail("no address");
    SocketAddr addr;
    std::memcpy(&addr.storage, found->ai_addr, found->ai_addrlen);
    addr.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return addr.with_port(*port);
}

Result<Fd> connect_tcp(const SocketAddr& addr, double timeout_secs) {
    // Non-blocking for the connect alone, so that the wait below can be limited by timeout_secs
    // rather than by the system's own limit.
    Fd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(errno_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
        if (errno != EINPROGRESS) return fail(errno_text(errno));
        const auto deadline = deadline_in(timeout_secs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
            if (left.count() <= 0) return fail(errno_text(ETIMEDOUT));
            pollfd p{fd.get(), POLLOUT, 0};
            // Milliseconds are rounded down, so one is added: with 5.7 ms left, poll waits 6 ms
            // and the next pass sees the deadline gone instead of spinning. The cap keeps a very
            // long limit within poll's int argument; the loop simply polls again until the
            // deadline.
            const int rc =
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return fail(errno_text(errno));
            if (rc == 0) continue;
            // A socket also becomes writable when the connect failed, so only SO_ERROR tells
            // success from failure.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) return fail(errno_text(err));
            break;
        }
    }
    // Back to blocking mode, which the send time-out and the read and write loops depend on.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(errno_text(errno));
    }
    return fd;
}

Result<void> set_nodelay(const Fd& fd) {
    const int on = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<void> set_send_timeout(const Fd& fd, double secs) {
    // Split into whole seconds and the rest, as timeval wants: 1.5 s is 1500000 microseconds,
    // giving tv_sec 1 and tv_usec 500000.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(seconds(secs));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros.count() % 1000000);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<void> write_all(const Fd& fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) return fail("failed to write whole buffer");
        // Drops what the kernel took, so the next send starts at the first unsent byte.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_all(const Fd& fd, std::string_view text) {
    return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

Result<std::size_t> read_some(const Fd& fd, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        return static_cast<std::size_t>(n);
    }
}

void shutdown_both(const Fd& fd) {
    // Unlike a close, this keeps the descriptor number valid, and a thread blocked reading a
    // duplicate of the socket sees the end of stream.
    if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);
}

}  // namespace quillmere::util
