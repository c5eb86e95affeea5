#pragma once

// The caller's radio link to the other station: kept when it fits, otherwise agreed anew ("S" /
// "SA"), called up (three attempts a round, at most four rounds) and greeted with the session
// hello ("H" / "HA"). Runs on the caller's run thread with the run's session state.

#include <cstdint>
#include <optional>

#include "session.hpp"
#include "util/result.hpp"

namespace quillmere {

// The link a caller asks for.
struct LinkSettings {
    static constexpr std::uint8_t kKeepChat = 2;
    static constexpr std::uint8_t kKeepCompression = 255;

    // Hz; absent keeps the current bandwidth.
    std::optional<std::uint32_t> bandwidth;
    // 0 chat off, 1 chat on, 2 (or any other value) keeps the current mode.
    std::uint8_t chat = kKeepChat;
    // 0 OFF, 1 TEXT, 2 FILES; 255 (or any other value) keeps the current compression.
    std::uint8_t compression = kKeepCompression;

    bool operator==(const LinkSettings&) const = default;
};

// Waits of the link set-up that tests shorten; absent values take the modem kind's defaults.
struct LinkTimes {
    // The wait for the other station's "SA" and "HA" (45 s VARA FM, 90 s VARA HF).
    std::optional<double> answer_secs;

    bool operator==(const LinkTimes&) const = default;
};

namespace caller {

// Brings up a link with the wanted settings on which the hello is current. Success when the
// link is up with a current hello that fits; else the reason ("stopped", the modem's error,
// "CONNECT answered ...", "the channel stayed busy for ... s", "no answer from ...", a failed
// hello, or "the link settings could not be agreed").
Result<void> link_up(SessionState& state, const LinkSettings& settings,
                     const LinkTimes& times = {});

// Ends a live link in order (drain, DISCONNECT, a reset when it stays up) and forgets the hello.
// Without a link it does nothing at all.
void drop_link(SessionState& state);

// The hello is current: the link is up, a hello was accepted, and the modem has not reported a
// new CONNECTED since (a link that dropped and came back needs a new hello).
bool hello_current(const SessionState& state);

// Makes the hello not current (the link is known to have ended).
void forget_hello(SessionState& state);

}  // namespace caller

}  // namespace quillmere
