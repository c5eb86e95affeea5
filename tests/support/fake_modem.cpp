/*
 * Plays the modem's end of a command and a data socket for a test. Bytes from the command socket
 * gather in command_bytes_, and read_command cuts them into lines, logs each in commands_ and
 * wakes waiters. The thread begun by answer runs that same read_command, so a test either lets the
 * thread read or reads by itself. The sockets exist only after accept has returned true.
 */
#include "support/fake_modem.hpp"

#include <poll.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include "util/clock.hpp"

namespace quillmere::testing {

namespace {

// Waits until `fd` can be read; false after `timeout_secs`.
bool readable(const util::Fd& fd, double timeout_secs) {
    pollfd p{fd.get(), POLLIN, 0};
    // A hang-up or socket error also makes poll return above zero, so the read that follows has to
    // tell data from the end.
    return ::poll(&p, 1, static_cast<int>(timeout_secs * 1000)) > 0;
}

// Reads whatever is there within `timeout_secs`: nothing at the end of the stream or time-out.
std::string read_chunk(const util::Fd& fd, double timeout_secs) {
    if (!readable(fd, timeout_secs)) return {};
    std::array<std::byte, 65536> buffer{};
    const auto n = util::read_some(fd, buffer);
    if (!n) return {};
    return std::string(reinterpret_cast<const char*>(buffer.data()), *n);
}

void write_or_throw(const util::Fd& fd, std::string_view bytes) {
    if (auto ok = util::write_all(fd, bytes); !ok) throw std::runtime_error(ok.error());
}

}  // namespace

FakeModem::FakeModem() {
    auto [command, data] = LoopbackListener::open_pair();
    command_listener_ = std::move(command);
    data_listener_ = std::move(data);
}

FakeModem::~FakeModem() {
    util::shutdown_both(cmd_);
    // Shutting the sockets down first ends the read the answering thread may be blocked in;
    // otherwise the join could last up to an hour.
    util::shutdown_both(data_);
    if (answering_.joinable()) answering_.join();
}

bool FakeModem::accept(double timeout_secs) {
    // Each accept gets the full time, so 5 seconds can become 10.
    auto cmd = command_listener_.accept(timeout_secs);
    auto data = data_listener_.accept(timeout_secs);
    if (!cmd || !data) return false;
    cmd_ = std::move(*cmd);
    data_ = std::move(*data);
    return true;
}

void FakeModem::write_command(std::string_view bytes) {
    // Keeps these bytes from landing inside a reply of the answering thread.
    std::lock_guard lock(mutex_);
    write_or_throw(cmd_, bytes);
}

void FakeModem::send_line(std::string_view text) {
    std::string line(text);
    line += '\r';
    write_command(line);
}

void FakeModem::send_command_bytes(std::string_view bytes) {
    write_command(bytes);
}

void FakeModem::send_data(std::string_view bytes) {
    write_or_throw(data_, bytes);
}

void FakeModem::close_command() {
    util::shutdown_both(cmd_);
    if (answering_.joinable()) answering_.join();
    // Closed only after the join, so the thread cannot use a descriptor that has been released.
    cmd_.reset();
}

void FakeModem::close_data() {
    util::shutdown_both(data_);
    data_.reset();
}

void FakeModem::answer(Responder responder) {
    responder_ = std::move(responder);
    // Assigning over a thread that is still joinable terminates the process, so one answering
    // thread must be joined before the next starts.
    answering_ = std::thread([this] { answer_loop(); });
}

void FakeModem::answer_loop() {
    for (;;) {
        const auto line = read_command(3600.0);
        if (!line) return;
        // The responder runs without the lock, so it may call commands() itself.
        for (const auto& reply : responder_(*line)) {
            std::string bytes = reply + '\r';
            std::lock_guard lock(mutex_);
            if (!util::write_all(cmd_, bytes)) return;
        }
    }
}

std::vector<std::string> FakeModem::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

bool FakeModem::wait_commands(std::size_t count, double timeout_secs) const {
    std::unique_lock lock(mutex_);
    return read_more_.wait_until(lock, util::deadline_in(timeout_secs),
                                 [&] { return commands_.size() >= count; });
}

std::optional<std::string> FakeModem::read_command(double timeout_secs) {
    const auto deadline = util::deadline_in(timeout_secs);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Buffered lines are served before the deadline is looked at. After "A\rB\rC" this
            // call returns A, the next B, and C stays until its CR arrives.
            const auto cr = command_bytes_.find('\r');
            if (cr != std::string::npos) {
                std::string line = command_bytes_.substr(0, cr);
                command_bytes_.erase(0, cr + 1);
                commands_.push_back(line);
                read_more_.notify_all();
                return line;
            }
        }
        const double left = util::secs_between(util::now(), deadline);
        if (left <= 0) return std::nullopt;
        // Waiting without the lock lets the test send and inspect commands meanwhile.
        const std::string chunk = read_chunk(cmd_, left);
        if (chunk.empty()) return std::nullopt;
        std::lock_guard lock(mutex_);
        command_bytes_ += chunk;
    }
}

std::string FakeModem::read_data(std::size_t count, double timeout_secs) {
    const auto deadline = util::deadline_in(timeout_secs);
    std::string got;
    while (got.size() < count) {
        const double left = util::secs_between(util::now(), deadline);
        if (left <= 0) break;
        if (!readable(data_, left)) break;
        // Sized to what is missing, so bytes past `count` stay in the socket for the next call.
        std::string buffer(count - got.size(), '\0');
        const auto n =
            util::read_some(data_, std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
        if (!n || *n == 0) break;
        got.append(buffer.data(), *n);
    }
    return got;
}

namespace {

// Discards data that arrives before the end; a read error also counts as ended.
bool ended(const util::Fd& fd, double timeout_secs) {
    const auto deadline = util::deadline_in(timeout_secs);
    for (;;) {
        const double left = util::secs_between(util::now(), deadline);
        if (left <= 0 || !readable(fd, left)) return false;
        std::array<std::byte, 4096> buffer{};
        const auto n = util::read_some(fd, buffer);
        if (!n || *n == 0) return true;
    }
}

}  // namespace

bool FakeModem::data_ended(double timeout_secs) {
    return ended(data_, timeout_secs);
}

bool FakeModem::command_ended(double timeout_secs) {
    return ended(cmd_, timeout_secs);
}

}  // namespace quillmere::testing
