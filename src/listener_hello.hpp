#pragma once

// What the listener's run shares with its session loop and procedures: the options a front end
// gives it, the run's context, how one session ended, and the caller's session hello.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "config.hpp"
#include "ledger.hpp"
#include "proto.hpp"
#include "session.hpp"
#include "session_file.hpp"
#include "station.hpp"
#include "util/clock.hpp"

namespace quillmere {

// The front end's receiver of every session that ends. Copies share one callable, which must be
// safe to call from any thread; the engine calls it on the run's thread with the session for
// the duration of the call (the callee copies what it keeps). A callable that throws is ignored,
// as the progress sink's is: a failing front end must not affect the run. A default-made
// callback does nothing.
class SessionCallback {
 public:
    using Callable = std::function<void(const SessionFile&)>;

    SessionCallback() = default;
    explicit SessionCallback(Callable callable)
        : callable_(std::make_shared<const Callable>(std::move(callable))) {}

    void on_session(const SessionFile& session) const {
        if (!callable_ || !*callable_) return;
        try {
            (*callable_)(session);
        } catch (...) {
            // The front end's failure (a report it could not write) is its own to show.
        }
    }

 private:
    std::shared_ptr<const Callable> callable_;
};

// What a front end gives the listener run (read only).
struct ListenOptions {
    // Seconds from the start of the run after which a listening phase without a link gives up
    // ("no caller came"); absent: wait for ever.
    std::optional<double> max_wait;
    // Replaces the offered test list after every Interface test when present.
    std::optional<std::vector<std::uint8_t>> tests;
    std::optional<SessionCallback> on_session;
    // End after the first session unless a new hello is already waiting.
    bool once = false;
};

// The listener run's own state, lent to the session loop and the procedures.
struct ListenerContext {
    Config config;
    ListenOptions options;
    StationInfo me;
    std::optional<Record> interface_record;
    ModemSettings current_settings;
    std::optional<ModemSettings> pending_settings;
    ProgressSink sink;
    StopFlag stop;
};

// How one session loop ended.
struct SessionEnd {
    enum class Kind { Finished, Replaced, Unfinished, Ended };

    Kind kind = Kind::Finished;
    // Replaced: the hello that starts the next session.
    std::optional<ProtoMessage> hello;
    // Unfinished and Ended: the reason.
    std::string text;
};

namespace listener {

// Waits up to `deadline` for a caller's hello ("H" with a "sid"); everything else is dropped.
std::optional<ProtoMessage> await_hello(StationState& station, util::Instant deadline);
// Takes the caller's hello into the session and answers it with "HA".
void answer_hello(ListenerContext& context, SessionState& session, const ProtoMessage& hello);
// A note before any session state exists: the event log ("#") and the sink.
void note(const ProgressSink& sink, const EventLogPtr& log, std::string_view text);

}  // namespace listener

}  // namespace quillmere
