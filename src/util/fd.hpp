#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace quillmere::util {

// Owns one file descriptor and closes it on release. Move-only.
class Fd {
 public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

    // A duplicate with close-on-exec, for a reader thread that must outlive no one.
    Result<Fd> duplicate() const;

 private:
    int fd_ = -1;
};

// A resolved socket address (IPv4 or IPv6).
struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;

    std::uint16_t port() const;
    SocketAddr with_port(std::uint16_t port) const;
    // "1.2.3.4:8300" or "[::1]:8300".
    std::string to_string() const;
};

// Resolves "host:port" as the system resolver does: a literal IPv4 address, a bracketed IPv6
// address, or a host name, followed by a colon and a port; the port is after the last colon.
// Returns the first address; "no address" when the name resolves to nothing, else the
// resolver's message. A host holding a NUL byte is refused before the resolver sees it.
Result<SocketAddr> resolve_host_port(std::string_view text);

// The text of errno `err` as the system states it.
std::string errno_text(int err);

// A TCP connection to `addr`, given up after `timeout_secs`.
Result<Fd> connect_tcp(const SocketAddr& addr, double timeout_secs);

// TCP no-delay and a send time-out (a write blocked that long fails).
Result<void> set_nodelay(const Fd& fd);
Result<void> set_send_timeout(const Fd& fd, double secs);

// Socket only (it sends with MSG_NOSIGNAL). Writes every byte, continuing after partial writes and
// retrying after EINTR, without raising SIGPIPE. A write that takes no bytes fails with "failed to
// write whole buffer".
Result<void> write_all(const Fd& fd, std::span<const std::byte> bytes);
Result<void> write_all(const Fd& fd, std::string_view text);

// One read of at most `buffer.size()` bytes, retried after EINTR: the count (0 at end of
// stream) or the error.
Result<std::size_t> read_some(const Fd& fd, std::span<std::byte> buffer);

// Shuts the socket down in both directions; errors are ignored.
void shutdown_both(const Fd& fd);

}  // namespace quillmere::util
