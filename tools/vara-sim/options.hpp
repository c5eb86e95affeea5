#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quillmere::sim {

enum class Kind { Hf, Fm };

struct ModemSpec {
    std::string name;
    Kind kind = Kind::Hf;
    std::optional<std::uint16_t> cmd_port;   // absent: the default or, with free ports, any
    std::optional<std::uint16_t> kiss_port;  // FM only
    bool operator==(const ModemSpec&) const = default;
};

// Durations in seconds, before the time scale is applied.
struct Timing {
    double attempt_secs = 1.3;        // one keyed call attempt, and the listening gap after it
    double turnaround_secs = 0.1;     // between a transmission and the next one on a link
    double ack_secs = 0.4;            // a keyed acknowledgement
    double frame_secs = 4.0;          // the longest data frame
    double disconnect_secs = 2.0;     // from an empty queue after DISCONNECT to DISCONNECTED
    double peer_timeout_secs = 30.0;  // a link whose peer is no longer heard ends after this
    double alive_secs = 60.0;         // IAMALIVE interval
    double registered_secs = 0.3;     // MYCALL to its REGISTERED line
    double cq_secs = 1.5;             // a CQ frame on the air
    double kiss_secs = 0.5;           // a KISS frame's keyed overhead
    bool operator==(const Timing&) const = default;
};

struct Options {
    std::vector<ModemSpec> modems;
    bool free_ports = false;
    std::optional<std::uint16_t> control_port;
    double rate = 1000.0;     // net link rate, bytes per second (FM, or every link when given)
    bool rate_given = false;  // --rate was given: it is also the rate of every HF bandwidth
    // Net rate of an HF link at 500, 2300 and 2750 Hz, bytes per second.
    std::array<double, 3> bw_rates{150.0, 800.0, 950.0};
    double sn = 12.0;  // S/N at which the modems hear each other, dB
    int retries = 10;  // call attempts when RETRIES is 0 or was never given
    double time_scale = 1.0;
    bool buffer_on_write = false;
    bool kiss_keep_cr = false;
    Timing timing;
    bool help = false;
    bool operator==(const Options&) const = default;
};

// The command line (without the program name) as options, or the reason it is refused.
Result<Options> parse_options(const std::vector<std::string>& args);

// The net rate of a link, bytes per second: FM links and every link under an explicit --rate
// run at `rate`, HF links otherwise at the rate of their bandwidth.
double link_rate(const Options& options, Kind kind, int bandwidth);

// The usage text printed by --help.
std::string usage_text();

}  // namespace quillmere::sim
