#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "util/fd.hpp"

namespace quillmere::testing {

// The far end of a modem's host interface inside the test process: real loopback listeners on a
// command port and the data port above it, driven by the test. Lines the fake sends end in a
// carriage return, as a VARA modem's do.
class FakeModem {
 public:
    // The lines to send back for one command line the station wrote (without its CR).
    using Responder = std::function<std::vector<std::string>(const std::string& command)>;

    FakeModem();
    FakeModem(const FakeModem&) = delete;
    FakeModem& operator=(const FakeModem&) = delete;
    ~FakeModem();

    // "127.0.0.1:{command port}".
    std::string address() const { return command_listener_.address(); }
    std::uint16_t command_port() const { return command_listener_.port(); }

    // Accepts the station's command and data connections; false when either does not come.
    bool accept(double timeout_secs = 5.0);

    // Command port: one line followed by CR, or raw bytes.
    void send_line(std::string_view text);
    void send_command_bytes(std::string_view bytes);
    // Data port: raw bytes.
    void send_data(std::string_view bytes);
    // Shuts a port down and closes it, as a modem that drops the connection.
    void close_command();
    void close_data();

    // Answers every command line from now on with the responder's lines, on a thread of its own.
    void answer(Responder responder);
    // Every command line read so far, in order (by the answering thread or read_command).
    std::vector<std::string> commands() const;
    // Blocks until at least `count` command lines were read; false after `timeout_secs`.
    bool wait_commands(std::size_t count, double timeout_secs = 5.0) const;
    // Without an answering thread: the next command line, or none after `timeout_secs` or at the
    // end of the stream.
    std::optional<std::string> read_command(double timeout_secs = 5.0);
    // Up to `count` data-port bytes: fewer only when `timeout_secs` pass or the stream ends.
    std::string read_data(std::size_t count, double timeout_secs = 5.0);
    // True when the station closed the data (or command) connection within `timeout_secs`.
    bool data_ended(double timeout_secs = 5.0);
    bool command_ended(double timeout_secs = 5.0);

 private:
    void write_command(std::string_view bytes);
    void answer_loop();

    LoopbackListener command_listener_;
    LoopbackListener data_listener_;
    util::Fd cmd_;
    util::Fd data_;
    Responder responder_;
    std::thread answering_;

    mutable std::mutex mutex_;  // guards the fields below and writes to cmd_
    mutable std::condition_variable read_more_;
    std::string command_bytes_;  // command-port bytes not yet cut into lines
    std::vector<std::string> commands_;
};

}  // namespace quillmere::testing
