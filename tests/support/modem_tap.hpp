#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto.hpp"
#include "support/sim_process.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace quillmere::testing {

// A pass-through in front of one simulated modem: a command port and a data port one above it
// on free loopback ports, each connection forwarded both ways to the modem's own ports, and
// every command line the host sends (cut at CR or LF) kept for the test to read. The program
// under test is pointed at `address()` instead of the modem.
//
// One thread of its own forwards everything; `commands` may be called from any thread.
// Releasing the tap stops the thread and closes every connection.
class ModemTap {
 public:
    static Result<std::unique_ptr<ModemTap>> start(const SimModem& modem);
    ~ModemTap();
    ModemTap(const ModemTap&) = delete;
    ModemTap& operator=(const ModemTap&) = delete;

    // "127.0.0.1:{command port}".
    std::string address() const;
    // Every command line the host has sent so far, in order.
    std::vector<std::string> commands() const;
    // The verbs of the protocol lines the host has written to the data port so far, in order.
    std::vector<std::string> verbs() const;
    // Calls `act` (on the tap's thread) the first time the host writes a line with `verb`,
    // before the line goes on to the modem.
    void on_verb(std::string verb, std::function<void()> act);

 private:
    struct Pipe;
    ModemTap() = default;
    void run();
    void accept_on(const util::Fd& listener, std::uint16_t modem_port, bool command);
    void keep_commands(std::string_view bytes);
    void keep_verbs(std::string_view bytes);

    std::string modem_host_ = "127.0.0.1";
    std::uint16_t modem_cmd_port_ = 0;
    std::uint16_t cmd_port_ = 0;
    util::Fd cmd_listener_;
    util::Fd data_listener_;
    util::Fd wake_read_;
    util::Fd wake_write_;
    std::vector<std::unique_ptr<Pipe>> pipes_;
    std::thread thread_;

    mutable std::mutex mutex_;  // guards the commands, verbs, reader and hook
    std::vector<std::string> commands_;
    std::string partial_;
    std::vector<std::string> verbs_;
    LineReader reader_;
    std::string hook_verb_;
    std::function<void()> hook_;
};

}  // namespace quillmere::testing
