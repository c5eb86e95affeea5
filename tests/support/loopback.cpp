#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include <fmt/format.h>

namespace quillmere::testing {

namespace {

// An invalid descriptor means the port could not be had, which lets open_pair retry where open
// throws.
util::Fd try_listen(std::uint16_t port) {
    util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::listen(fd.get(), 16) != 0) return {};
    return fd;
}

std::uint16_t bound_port(const util::Fd& fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

LoopbackListener LoopbackListener::open(std::uint16_t port) {
    LoopbackListener listener;
    listener.fd_ = try_listen(port);
    if (!listener.fd_.valid()) throw std::runtime_error(fmt::format("cannot listen on {}", port));
    listener.port_ = bound_port(listener.fd_);
    return listener;
}

std::pair<LoopbackListener, LoopbackListener> LoopbackListener::open_pair() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto first = open(0);
        // Port 65535 has no successor: adding 1 would wrap to 0, which asks for any free port.
        if (first.port() == 65535) continue;
        LoopbackListener second;
        second.fd_ = try_listen(static_cast<std::uint16_t>(first.port() + 1));
        if (!second.fd_.valid()) continue;
        second.port_ = static_cast<std::uint16_t>(first.port() + 1);
        return {std::move(first), std::move(second)};
    }
    throw std::runtime_error("no two consecutive free ports");
}

std::string LoopbackListener::address() const {
    return fmt::format("127.0.0.1:{}", port_);
}

std::optional<util::Fd> LoopbackListener::accept(double timeout_secs) const {
    pollfd p{fd_.get(), POLLIN, 0};
    // A limit of 0.25 becomes 250 ms; a timeout and a failed poll both give nothing.
    if (::poll(&p, 1, static_cast<int>(timeout_secs * 1000)) <= 0) return std::nullopt;
    util::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return std::nullopt;
    return conn;
}

}  // namespace quillmere::testing
