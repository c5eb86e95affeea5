#pragma once

// The caller's whole field test: settings, modem, session choice, the Interface test, every
// planned test with one repeat after a lost link, the summary and the goodbye.

#include <cstdint>
#include <string>
#include <variant>

#include "config.hpp"
#include "session.hpp"
#include "session_file.hpp"
#include "util/result.hpp"

namespace quillmere {

// The front end's choice of session for a caller run.
struct ResumeSel {
    // Start a new session.
    struct New {
        bool operator==(const New&) const = default;
    };
    // Resume the newest unfinished caller session with the other station; else start a new one.
    struct Latest {
        bool operator==(const Latest&) const = default;
    };
    // Resume the caller session with this id; the run fails when it cannot be loaded.
    struct Id {
        std::string sid;
        bool operator==(const Id&) const = default;
    };

    std::variant<New, Latest, Id> choice = New{};

    bool operator==(const ResumeSel&) const = default;
};

namespace caller {

// Runs the caller's side of a field test on the calling thread. Returns the session (finished
// or not), or an error text when the run cannot start.
Result<SessionFile> run(Config config, const ResumeSel& resume, ProgressSink sink, StopFlag stop);

// The number a new session id is made from: the seed rotated left by 17 bits, the process id
// shifted into the upper half and the wall clock's nanoseconds since the epoch, XORed.
std::uint64_t session_id_input(std::uint64_t seed, std::uint64_t pid, std::uint64_t unix_nanos);
// The session id of that number: the upper 32 bits of its SplitMix64 output as 8 lower-case
// hexadecimal digits.
std::string session_id(std::uint64_t input);

}  // namespace caller

}  // namespace quillmere
