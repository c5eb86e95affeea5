/*
 * Runs the listening station: it waits for a caller, reads the hello, runs the session it names
 * and starts over until something ends the run. Each pass of ListenerRun::run resets the modem,
 * repeats the Interface test and waits for a link, unless waiting_ holds a hello that replaced the
 * previous session, which is then served at once. The station connection moves into the
 * SessionState for the length of a session and back afterwards, so station_ is usable only outside
 * that span. Every session that was run is added to sessions_, the result of the run.
 */
#include "listener.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "hello_fields.hpp"
#include "ledger.hpp"
#include "listener_session.hpp"
#include "procs.hpp"
#include "util/quote.hpp"

namespace quillmere::listener {

namespace {

// The settings a modem is in after the Interface test.
ModemSettings settings_after_interface(const Config& config) {
    ModemSettings settings;
    // FM gives 0 whatever the list says; otherwise the first configured bandwidth counts, or 2300
    // when none is configured.
    settings.bw = config.mode == Mode::Fm
                      ? 0
                      : (config.bandwidths.empty() ? 2300 : config.bandwidths.front());
    settings.comp = ModemSettings::kCompOff;
    settings.chat = ModemSettings::kChatOff;
    return settings;
}

std::filesystem::path state_directory(const Config& config) {
    if (config.state_dir) return *config.state_dir;
    return std::filesystem::path(config.out) / ".quillmere";
}

// A session id names a file in the state directory: ASCII letters and digits only.
bool is_plain_id(std::string_view sid) {
    return !sid.empty() && std::ranges::all_of(sid, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// The caller's call as a note shows it: as sent when it is a valid callsign, else quoted so that
// no control character of the other station's reaches the front end's output.
std::string shown_call(const ProtoMessage& hello) {
    const auto call = hello.get("call");
    if (!call) return "?";
    return config::is_valid_callsign(*call) ? *call : util::quote(*call);
}

SessionFile new_session(const ListenerContext& context, const std::string& sid,
                        const ProtoMessage& hello) {
    const Config& config = context.config;
    SessionFile file;
    file.schema = 1;
    file.sid = sid;
    file.role = Role::Listener;
    file.mode = config.mode;
    file.bw = config.bandwidths.empty() ? 2300 : config.bandwidths.front();
    // The caller's hello decides tests and seed, while mode and bandwidth come from this station's
    // configuration. Without a readable seed, 1 is used.
    file.tests = hello::test_numbers(hello.get("tests").value_or(""));
    file.seed = hello.get_u64("seed").value_or(1);
    file.next = 0;
    file.att = 1;
    file.started = session::utc_timestamp();
    file.me = context.me;
    return file;
}

class ListenerRun {
 public:
    ListenerRun(StationState station, ListenerContext context, EventLogPtr log)
        : station_(std::move(station)), ctx_(std::move(context)), log_(std::move(log)) {}

    std::vector<SessionFile> run() {
        // Taken once, so max_wait counts from the start of the run and not from the latest
        // listening phase. It is checked only while waiting for a link and doesn't cut a session
        // short.
        const util::Instant started = util::now();
        if (stopped()) return end(true);
        for (;;) {
            // Takes the hello and empties waiting_ in one step, so that it is served once and the
            // checks below see only a hello left by the session about to run.
            std::optional<ProtoMessage> hello = std::exchange(waiting_, std::nullopt);
            if (!hello) {
                listen();
                if (!await_link(started)) return end(false);
                hello = await_hello(*station_, util::deadline_in(60.0));
                if (!hello) {
                    note("a station connected but sent no Quillmere hello; disconnecting");
                    station_->disconnect();
                    station_->wait_link_down(util::deadline_in(60.0));
                }
            }
            const auto ended = hello ? run_session_of(*hello) : std::nullopt;
            if (ended == SessionEnd::Kind::Ended) return end(true);
            // A dropped hello leaves `ended` empty and doesn't use up `once`. A replaced session
            // doesn't end the run either, as the hello that replaced it is still waiting to be
            // served.
            if (ended && ctx_.options.once && !waiting_) return end(true);
            if (stopped()) return end(true);
        }
    }

 private:
    bool stopped() const { return ctx_.stop.is_set() || station_->error.has_value(); }

    void note(std::string_view text) { listener::note(ctx_.sink, log_, text); }

    // A new listening phase: the modem reset, the Interface test, the modem listening.
    void listen() {
        station_->reset();
        auto [info, record] = procs::run_interface(*station_, ctx_.config, true);
        ctx_.me = std::move(info);
        // Tests given in the options override the list from the Interface test, before sessions
        // copy ctx_.me.
        if (ctx_.options.tests) ctx_.me.tests = *ctx_.options.tests;
        ctx_.interface_record = std::move(record);
        ctx_.current_settings = settings_after_interface(ctx_.config);
        // The modem has just been reset, so settings still pending from an earlier session no
        // longer apply.
        ctx_.pending_settings.reset();
        note(fmt::format("listening as {}", ctx_.config.mycall));
    }

    // Waits in 1 s ticks for a caller's link; false when the run must end instead.
    bool await_link(util::Instant started) {
        for (;;) {
            if (stopped()) return false;
            const auto& max_wait = ctx_.options.max_wait;
            if (max_wait && util::secs_between(started, util::now()) > *max_wait) {
                note("no caller came");
                return false;
            }
            const util::Instant tick = util::deadline_in(1.0);
            // The stop flag and the wait limit are looked at only between ticks, while a link or a
            // station error also ends the tick itself.
            while (!station_->linked && !station_->error && util::now() < tick) {
                station_->pump(tick);
            }
            if (station_->linked) return true;
        }
    }

    // Runs the session the hello names; nothing when the hello is dropped.
    std::optional<SessionEnd::Kind> run_session_of(const ProtoMessage& hello) {
        const std::optional<std::string> sid = hello.sid();
        // The id must be checked before it reaches state_directory's files. A refused hello is
        // dropped without a note, and run goes back to listening.
        if (!sid || !is_plain_id(*sid)) return std::nullopt;
        const std::filesystem::path dir = state_directory(ctx_.config);
        // new_session is evaluated even when a saved session is found, so it must stay free of
        // side effects.
        SessionFile file = resumed_session(dir, *sid).value_or(new_session(ctx_, *sid, hello));
        file.me = ctx_.me;
        // From here until the station is moved back, station_ holds a moved-from object: stopped,
        // listen and await_link must not be called, and a return in between would lose the
        // connection.
        SessionState session(std::move(*station_), ctx_.config, std::move(file), dir, ctx_.sink,
                             ctx_.stop, Role::Listener);
        store_interface_record(session);
        session.note(fmt::format("session {} from {}", *sid, shown_call(hello)));
        SessionEnd ended = run_session(ctx_, session, hello);
        station_ = std::move(session.station);
        report(session.file, ended);
        return ended.kind;
    }

    // A saved session the caller comes back to earns its "finished" and "tables equal" marks
    // again: only this run's matching digests and its "BYE" may set them.
    static std::optional<SessionFile> resumed_session(const std::filesystem::path& dir,
                                                      const std::string& sid) {
        auto file = session::load_session(dir, sid, Role::Listener);
        if (file) {
            file->done = false;
            file->synced = false;
        }
        return file;
    }

    void store_interface_record(SessionState& session) {
        const auto& tests = session.file.tests;
        if (!ctx_.interface_record || std::ranges::find(tests, 1) == tests.end()) return;
        // The key leaves out the attempt, so a resumed session keeps the Interface record it
        // already has, even if this phase's test turned out differently.
        if (session.file.ledger.get(RecordKey::of(*ctx_.interface_record))) return;
        session.store_record(*ctx_.interface_record);
    }

    void report(const SessionFile& file, SessionEnd& ended) {
        switch (ended.kind) {
            case SessionEnd::Kind::Finished:
                note(fmt::format("session {} ended: {}", file.sid, file.ledger.summary().text()));
                break;
            case SessionEnd::Kind::Replaced:
                note(fmt::format("session {} replaced by a new one", file.sid));
                // run finds this hello on its next pass and skips listen, so the Interface record
                // and settings of the current phase carry over.
                waiting_ = std::move(ended.hello);
                break;
            case SessionEnd::Kind::Unfinished:
                note(fmt::format("session {} left unfinished: {}", file.sid, ended.text));
                break;
            case SessionEnd::Kind::Ended:
                note(ended.text);
                break;
        }
        // Reached for all four kinds, so replaced and unfinished sessions are reported and
        // collected too. A session resumed within the run appears once for each time it ran.
        if (ctx_.options.on_session) ctx_.options.on_session->on_session(file);
        sessions_.push_back(file);
    }

    std::vector<SessionFile> end(bool with_reset) {
        // This resets the station through its own method, while station_.reset() below destroys
        // the object and leaves the optional empty. The order matters, and stopped must not be
        // called afterwards.
        if (with_reset) station_->reset();
        waiting_.reset();
        station_.reset();
        return std::move(sessions_);
    }

    std::optional<StationState> station_;
    ListenerContext ctx_;
    EventLogPtr log_;
    std::optional<ProtoMessage> waiting_;
    std::vector<SessionFile> sessions_;
};

}  // namespace

Result<std::vector<SessionFile>> run(Config config, const ListenOptions& options, ProgressSink sink,
                                     StopFlag stop) {
    // Errors are returned only for a bad configuration or a failed connection. A station error
    // later on ends the loop, and the sessions gathered so far come back as a normal result.
    if (auto valid = config.validate(false); !valid) return fail(valid.error());
    EventLogPtr log = EventLog::make();
    auto station = StationState::connect(config.modem, 10.0, log);
    if (!station) return fail(station.error());
    ListenerContext context{
        .config = config,
        .options = options,
        .me = {},
        .interface_record = std::nullopt,
        .current_settings = settings_after_interface(config),
        .pending_settings = std::nullopt,
        .sink = std::move(sink),
        .stop = std::move(stop),
    };
    return ListenerRun(std::move(*station), std::move(context), std::move(log)).run();
}

}  // namespace quillmere::listener
