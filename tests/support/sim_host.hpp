#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sim_process.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace quillmere::testing {

// A bare host program on one simulated modem's command and data ports, for tests of the
// simulator itself: it writes commands and reads lines without any of the station's logic.
// Used from one thread.
class SimHost {
 public:
    static Result<SimHost> connect(const SimModem& modem);

    // Writes "{command}\r" to the command port.
    void send(std::string_view command);
    // Sends a command and waits for its reply: the next reply-shaped line ("OK", "WRONG",
    // "VERSION ...", "CLEANTXBUFFER ..."), or nothing when none came within the time.
    std::optional<std::string> command(std::string_view command, double secs = 5.0);

    // The next line after the last one a wait found that satisfies `match`, waiting up to
    // `secs`; the lines before it are passed over (they stay in `lines`).
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         double secs = 5.0);
    // The same for a line that begins with `prefix`.
    std::optional<std::string> wait_for(std::string_view prefix, double secs = 5.0);
    // Reads whatever arrives for `secs`.
    void idle(double secs);

    // Every command-port line so far, in order, without its "\r".
    const std::vector<std::string>& lines() const { return lines_; }
    // How many lines so far equal `text`, from line number `from` on.
    std::size_t count(std::string_view text, std::size_t from = 0) const;
    // True when some line ended in a line feed rather than a carriage return alone.
    bool saw_line_feed() const { return saw_line_feed_; }
    // True once the simulator has closed the command port.
    bool cmd_closed() const { return cmd_closed_; }

    void write_data(std::string_view bytes);
    // Reads data until `count` bytes have arrived or `secs` have passed.
    std::string read_data(std::size_t count, double secs = 5.0);

    util::Fd cmd;
    util::Fd data;

 private:
    // Waits up to the deadline for command-port bytes; false when none came.
    bool pump(util::Instant deadline);

    std::string partial_;
    std::vector<std::string> lines_;
    std::size_t cursor_ = 0;
    std::size_t reply_cursor_ = 0;
    bool saw_line_feed_ = false;
    bool cmd_closed_ = false;
};

}  // namespace quillmere::testing
