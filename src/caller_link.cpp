/*
 * Brings the radio link into the state a test asks for and makes sure both stations have exchanged
 * a hello on it. The entry point works in rounds: it keeps a link whose hello still fits, and
 * otherwise announces the change, drops the link, sets the local modem, calls and greets again.
 * The rounds communicate through the session state: the modem's current settings, those carried by
 * the last accepted hello, those the other station reported, and the CONNECTED count at that
 * hello. The modem must be set before the hello goes out, because the hello line reports the
 * current settings. Waits pump the station, so its events are handled on the calling thread.
 */
#include "caller_link.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hello_fields.hpp"

namespace quillmere {

namespace {

constexpr double kCommandSecs = 10.0;
constexpr double kDrainSecs = 30.0;
constexpr double kLinkDownSecs = 90.0;
constexpr double kPttOffSecs = 10.0;
constexpr double kAfterChangeSecs = 3.0;
constexpr double kAfterFailureSecs = 5.0;
constexpr int kAttempts = 3;
constexpr int kRounds = 4;

// The unknown chat mode is the mark for "no hello accepted": hello_current tests that field, and
// forget_hello writes this value.
const ModemSettings kNoSettings{0, ModemSettings::kCompOff, ModemSettings::kChatUnknown};

bool is_fm(const SessionState& state) {
    return state.config.mode == Mode::Fm;
}

double answer_secs(const SessionState& state, const LinkTimes& times) {
    if (times.answer_secs) return *times.answer_secs;
    return is_fm(state) ? 45.0 : 90.0;
}

double connect_secs(const SessionState& state) {
    if (state.config.connect_secs) return *state.config.connect_secs;
    return is_fm(state) ? 60.0 : 90.0;
}

// Pumps the station until `done` holds, the deadline passes or the station breaks.
template <class Done>
bool wait_for(StationState& station, util::Instant deadline, Done done) {
    // The condition is tested before pumping, so a wait whose goal is already met returns without
    // handling any event.
    while (!done() && !station.error && util::now() < deadline)
        station.pump(deadline);
    // Asked once more because the last pump may have met the goal just as the deadline passed or
    // the station broke.
    return done();
}

// A pause that handles the station's events and ends early on a modem error.
void pause(SessionState& state, double secs) {
    state.station.sleep(secs);
}

bool has_cap(const SessionState& state, std::string_view cap) {
    return std::ranges::find(state.file.peer.caps, cap) != state.file.peer.caps.end();
}

// The other station's settings do not stand against the wanted ones: each differs only where
// its capabilities show it cannot follow.
bool peer_fits(const SessionState& state, const ModemSettings& wanted) {
    const ModemSettings& peer = state.peer_settings;
    if (peer.chat == ModemSettings::kChatUnknown) return true;
    // An empty capability list means nothing is known, so it excuses no difference. With
    // compression FILES wanted and OFF reported, a peer listing only "chat" fits, while a peer
    // with an empty list does not.
    const bool caps_known = !state.file.peer.caps.empty();
    const bool comp = peer.comp == wanted.comp || (caps_known && !has_cap(state, "comp"));
    const bool chat = peer.chat == wanted.chat || (caps_known && !has_cap(state, "chat"));
    // Bandwidth is not compared on FM, just as set_own_modem sends no BW command there.
    const bool bw = peer.bw == wanted.bw || is_fm(state) || (caps_known && !has_cap(state, "bw"));
    return comp && chat && bw;
}

ModemSettings wanted_settings(const SessionState& state, const LinkSettings& settings) {
    const ModemSettings& current = state.current_settings;
    // Starting from the current settings makes every "keep" value work by leaving its field alone.
    // For example, bandwidth 500 with chat 2 and compression 255 changes the bandwidth and nothing
    // else.
    ModemSettings wanted = current;
    wanted.bw = settings.bandwidth.value_or(current.bw);
    if (settings.chat <= ModemSettings::kChatOn) wanted.chat = settings.chat;
    if (settings.compression <= ModemSettings::kCompFiles) wanted.comp = settings.compression;
    return wanted;
}

// Asks the other station for the new settings on the live link, then ends the link; the next
// hello carries the settings whatever became of the "SA".
void change_live_link(SessionState& state, const ModemSettings& wanted, const LinkTimes& times) {
    state.note(fmt::format("changing the link to compression {}, chat {}, bandwidth {}",
                           hello::compression_word(wanted.comp),
                           wanted.chat == ModemSettings::kChatOn ? "on" : "off", wanted.bw));
    // This must go out while the link is still up; the reply is awaited but its content is not
    // used.
    state.send(ProtoMessage::make("S")
                   .with_str("comp", hello::compression_word(wanted.comp))
                   .with_str("chat", wanted.chat == ModemSettings::kChatOn ? "1" : "0")
                   .with_u32("bw", wanted.bw));
    (void)state.await_verbs({"SA"}, util::deadline_in(answer_secs(state, times)));
    // Dropping the link also forgets the hello, so link_up goes on to call and greet with the new
    // settings.
    caller::drop_link(state);
    pause(state, kAfterChangeSecs);
}

// Sends only the modem commands whose value changed.
void set_own_modem(SessionState& state, const ModemSettings& wanted) {
    // A reference into the session: the comparisons below need the old values, so it may be
    // overwritten only after the last of them.
    ModemSettings& current = state.current_settings;
    StationState& station = state.station;
    if (wanted.comp != current.comp) {
        station.command(fmt::format("COMPRESSION {}", hello::compression_word(wanted.comp)),
                        kCommandSecs);
    }
    if (wanted.chat != current.chat) {
        station.command(wanted.chat == ModemSettings::kChatOn ? "CHAT ON" : "CHAT OFF",
                        kCommandSecs);
        // Goes with every change of the chat mode and is not sent when the mode stays the same.
        station.command("LISTEN OFF", kCommandSecs);
    }
    if (!is_fm(state) && wanted.bw != current.bw) {
        station.command(fmt::format("BW{}", wanted.bw), kCommandSecs);
    }
    // On FM the bandwidth is taken over here too although no command was sent, so the hello and
    // later comparisons use the wanted value. A further round with the same wish then sends no
    // commands.
    current = wanted;
}

std::string join(const std::vector<std::string>& pieces) {
    return fmt::format("{}", fmt::join(pieces, ","));
}

ProtoMessage hello_line(const SessionState& state) {
    // The hello describes the modem as recorded here, so set_own_modem has to run before this line
    // is built.
    const ModemSettings& current = state.current_settings;
    std::vector<std::string> tests;
    for (const std::uint8_t test : state.file.tests)
        tests.push_back(std::to_string(test));
    return ProtoMessage::make("H")
        .with_str("v", "1")
        .with_str("call", state.config.mycall)
        .with_str("to", state.config.theircall)
        .with_str("mode", config::mode_text(state.config.mode))
        .with_string("tests", join(tests))
        .with_u64("seed", state.file.seed)
        .with_string("caps", join(state.file.me.caps))
        .with_str("ver", state.file.me.version)
        .with_u64("next", state.file.next)
        .with_str("comp", hello::compression_word(current.comp))
        .with_str("chat", current.chat == ModemSettings::kChatOn ? "1" : "0")
        .with_u32("bw", current.bw);
}

// The "HA" of this session up to the deadline; answers of other sessions are dropped. Lines
// already queued are handed out past the deadline, so a stream of dropped answers ends the wait
// at the deadline all the same.
std::variant<ProtoMessage, WaitOutcome> await_answer(SessionState& state, util::Instant deadline) {
    for (;;) {
        auto answer = state.await_verbs({"HA"}, deadline);
        const auto* message = std::get_if<ProtoMessage>(&answer);
        // This returns both a failed wait and the right answer; only a message carrying a
        // different session id stays in the loop.
        if (!message || message->sid() == state.file.sid) return answer;
        state.log()->append("#", "an answer to another session's hello: dropped");
        if (util::now() >= deadline) return WaitOutcome::hung();
    }
}

// Takes the accepted answer into the session: the other station's description and settings.
void accept_answer(SessionState& state, const ProtoMessage& answer, double link_secs) {
    StationInfo& peer = state.file.peer;
    // The call reaches modem commands and file names, so only a valid callsign is taken.
    if (const auto call = answer.get("call"); call && config::is_valid_callsign(*call)) {
        // When the answer's call is missing or invalid, the call stored before is kept.
        peer.call = *call;
    }
    hello::read_peer(peer, answer);
    state.peer_settings = ModemSettings::from_message(answer, state.current_settings);
    // Together with the connect count on the next line, this snapshot is what hello_current
    // compares against; both must be taken while this link is up.
    state.hello_settings = state.current_settings;
    state.hello_connects = state.station.connected_count;
    state.save();
    state.resend_unacked();
    state.note(fmt::format("linked with {} in {:.1f} s", state.config.theircall, link_secs));
    // Read later by the bandwidth and reconnect tests as the link time of their records.
    state.link_secs = link_secs;
}

std::string hello_failure(const WaitOutcome& outcome) {
    // Three cases are told apart: a dropped link, a wait that carries its own text, and anything
    // else, such as a timeout, which asks whether the program runs at the other end.
    if (outcome.kind == WaitOutcome::Kind::Interrupted) {
        return "the link dropped during the session hello";
    }
    if (outcome.kind == WaitOutcome::Kind::Gone) return outcome.text;
    return fmt::format("no answer to the session hello ({}): is Quillmere listening there?",
                       outcome.to_text());
}

// The hello on a link that just came up, `link_secs` after the call began.
Result<void> greet(SessionState& state, const LinkTimes& times, double link_secs) {
    // Cleared before sending, so nothing left from an earlier link is in the queue when the wait
    // for this hello's answer begins. Clearing after the send could discard the answer itself.
    state.pending.clear();
    state.send(hello_line(state));
    auto answer = await_answer(state, util::deadline_in(answer_secs(state, times)));
    if (const auto* outcome = std::get_if<WaitOutcome>(&answer)) {
        std::string text = hello_failure(*outcome);
        state.note(text);
        // A link without an accepted hello is of no use, so it is ended here and the next attempt
        // starts with a fresh call.
        caller::drop_link(state);
        pause(state, kAfterFailureSecs);
        return std::unexpected(std::move(text));
    }
    accept_answer(state, std::get<ProtoMessage>(answer), link_secs);
    return {};
}

// One call attempt with its hello. Success when the hello was accepted; the error text says why
// the attempt failed. `final` marks a failure that allows no further attempt.
Result<void> call_attempt(SessionState& state, int attempt, const LinkTimes& times, bool& final) {
    StationState& station = state.station;
    const Config& config = state.config;
    // Preset to true for the two returns below: after a stop request or a modem error no further
    // attempt is made.
    final = true;
    if (state.stop.is_set()) return std::unexpected(std::string("stopped"));
    if (station.error) return std::unexpected(*station.error);
    final = false;
    // Reached with a link up when its hello is not current, for instance after the link dropped
    // and came back by itself.
    if (station.linked) caller::drop_link(state);
    // A channel that stays busy fails this attempt only; `final` is false by now, so link_up may
    // try again.
    if (station.busy) {
        const auto clear = util::deadline_in(config.busy_wait_secs);
        if (!wait_for(station, clear, [&] { return !station.busy; })) {
            std::string text =
                fmt::format("the channel stayed busy for {} s", config.busy_wait_secs);
            state.note(text);
            return std::unexpected(std::move(text));
        }
    }
    state.note(fmt::format("calling {} (attempt {})", config.theircall, attempt));
    const util::Instant started = util::now();
    const Reply reply = station.connect_call(config.mycall, config.theircall);
    if (!reply.is_ok()) {
        // A refused CONNECT ends the attempts at once, unlike a call that nobody answers.
        final = true;
        return std::unexpected(fmt::format("CONNECT answered {}", reply.to_text()));
    }
    // Allows 10 s beyond the connect limit, so 70 s on FM and 100 s otherwise by default. The wait
    // ends sooner when the modem stops connecting, so the link itself is checked afterwards.
    wait_for(station, util::deadline_in(connect_secs(state) + 10.0),
             [&] { return station.linked || !station.connecting; });
    if (!station.linked) {
        std::string text = fmt::format("no answer from {}", config.theircall);
        state.note(text);
        // A modem that still calls after the wait is reset, so the next attempt does not begin in
        // the middle of this one.
        if (station.connecting) station.reset();
        pause(state, kAfterFailureSecs);
        return std::unexpected(std::move(text));
    }
    // The time runs from just before CONNECT to the link coming up, without the hello, and is kept
    // from going below zero.
    return greet(state, times, std::max(0.0, util::secs_between(started, util::now())));
}

}  // namespace

bool caller::hello_current(const SessionState& state) {
    // The count catches a link that was replaced: if the hello was accepted at count 3 and the
    // modem has since reported a fourth CONNECTED, the link is up but the hello is stale.
    return state.station.linked && state.hello_settings.chat != ModemSettings::kChatUnknown &&
           state.hello_connects == state.station.connected_count;
}

void caller::forget_hello(SessionState& state) {
    state.hello_settings = kNoSettings;
}

Result<void> caller::link_up(SessionState& state, const LinkSettings& settings,
                             const LinkTimes& times) {
    std::optional<std::string> ending;
    // A round is counted only once it starts to set the modem, so the check at the top is free.
    // With three attempts in each of four rounds, at most 12 calls are made.
    for (int round = 0; round < kRounds && !ending;) {
        const ModemSettings wanted = wanted_settings(state, settings);
        // Passing needs both sides: our last hello carried the wanted settings, and the peer's
        // reported settings do not stand against them. After a successful call the loop returns
        // here to judge the new answer.
        if (hello_current(state) && state.hello_settings == wanted && peer_fits(state, wanted)) {
            return {};
        }
        // The change is announced only over a link with a current hello; without one, the next
        // hello carries the settings.
        if (hello_current(state)) change_live_link(state, wanted, times);
        set_own_modem(state, wanted);
        ++round;
        bool linked = false;
        for (int attempt = 1; attempt <= kAttempts && !linked; ++attempt) {
            bool final = false;
            auto attempted = call_attempt(state, attempt, times, final);
            if (attempted) {
                // The error of the attempt that ends the round becomes the reason returned, and
                // setting it also ends the outer loop.
                linked = true;
            } else if (final || attempt == kAttempts) {
                ending = attempted.error();
                break;
            }
        }
    }
    // Only the hello is checked here, so a link greeted in the last round is returned as it is.
    // The fallback text below applies when that round linked but the hello is no longer current.
    if (hello_current(state)) return {};
    return std::unexpected(ending.value_or("the link settings could not be agreed"));
}

void caller::drop_link(SessionState& state) {
    StationState& station = state.station;
    // Returns without touching the hello settings, so a caller that must invalidate them in any
    // case calls forget_hello itself.
    if (!station.linked) return;
    // Lets queued data go out before DISCONNECT, for at most 30 s.
    station.wait_drained(kDrainSecs);
    station.command("DISCONNECT", kCommandSecs);
    if (!wait_for(station, util::deadline_in(kLinkDownSecs), [&] { return !station.linked; })) {
        station.reset();
    }
    forget_hello(state);
    // Gives the transmitter up to 10 s to unkey before the caller goes on; running out of time is
    // not an error.
    wait_for(station, util::deadline_in(kPttOffSecs), [&] { return !station.ptt; });
}

}  // namespace quillmere
