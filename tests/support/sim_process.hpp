#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace quillmere::testing {

// One simulated modem as the simulator announced it; addresses are "127.0.0.1:{port}".
struct SimModem {
    std::string name;
    std::string kind;  // "hf" or "fm"
    std::string cmd;
    std::string data;
    std::string kiss;  // empty for an HF modem
    std::uint16_t cmd_port = 0;
    std::uint16_t kiss_port = 0;
    bool operator==(const SimModem&) const = default;
};

// How to start the simulator. The defaults are fast: a net rate of 20000 B/s and every
// duration scaled by 0.05 (a call attempt takes 65 ms, a link's peer time-out 1.5 s).
struct SimConfig {
    std::vector<std::string> modems = {"a:hf", "b:hf"};  // NAME:KIND, as --modem takes them
    // --rate, one rate for every link; 0 leaves it out, so that HF links follow their
    // bandwidth (--bw-rates among `extra`, or the simulator's defaults).
    double rate = 20000;
    double time_scale = 0.05;
    std::vector<std::string> extra;  // further command-line options
    bool operator==(const SimConfig&) const = default;
};

// The simulator as a child process on free loopback ports. Starting waits until it has
// printed its addresses; releasing the object (or `stop`) ends the process and reaps it.
// Used from one thread.
class SimProcess {
 public:
    // Starts QUILLMERE_BINARY_DIR/tools/vara-sim/vara-sim with --free-ports and the config.
    static Result<SimProcess> start(const SimConfig& config = {});

    SimProcess(SimProcess&& other) noexcept;
    SimProcess& operator=(SimProcess&& other) noexcept;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess();

    const std::vector<SimModem>& modems() const { return modems_; }
    // The named modem; a name the simulator did not announce is a programming error (aborts).
    const SimModem& modem(std::string_view name) const;
    const std::string& control_address() const { return control_; }
    pid_t pid() const { return pid_; }

    // One control line through the control port (connected on first use): the simulator's
    // reply, "ok ..." or "error ...", or an error when no reply came within the time.
    Result<std::string> control(std::string_view line, double timeout_secs = 5.0);
    // The same through the simulator's standard input; the reply is read from its output.
    Result<std::string> control_stdin(std::string_view line, double timeout_secs = 5.0);

    // Ends the simulator (SIGTERM) and waits for it; doing it twice does nothing.
    void stop();

 private:
    SimProcess() = default;
    Result<std::string> read_line(const util::Fd& fd, std::string& buffer, double timeout_secs);

    pid_t pid_ = -1;
    util::Fd stdin_;
    util::Fd stdout_;
    std::string stdout_buffer_;
    util::Fd control_fd_;
    std::string control_buffer_;
    std::vector<SimModem> modems_;
    std::string control_;
};

}  // namespace quillmere::testing
