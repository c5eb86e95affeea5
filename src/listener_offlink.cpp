/*
 * Runs the listening station's half of a test whose frames are sent while the two stations have no
 * link. The go-ahead leaves over the link, the link must drop, this station listens for the
 * caller's frame and then sends its own. After that the caller has to link again and say hello,
 * and the two reports cross over that new link. What was heard here and the caller's report, if it
 * came, are judged into one stored record. Modem settings changed for the test are put back before
 * the caller is awaited. A hello for another session is left in the pending queue.
 */
#include "listener_offlink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

namespace quillmere {

namespace {

constexpr double kLinkDownSecs = 90.0;
constexpr double kBackEarlyDownSecs = 60.0;
constexpr double kBeforeSendSecs = 6.0;
constexpr double kHelloSecs = 60.0;

std::string sent_note(std::uint8_t test, const OfflinkReport& report) {
    const std::string air = report.tx ? fmt::format(", {:.1f} s on the air", *report.tx) : "";
    return fmt::format("test {}: sent ({}{})", test, report.reply, air);
}

// The setup holds one of three cases, tested in this order: CQ, an open KISS link, or a failure.
// The last std::get relies on the first two being ruled out and would throw on anything but
// Failed. In that case the window still goes to watch_busy, and the setup's error text becomes the
// result's error.
ListenResult listen(ListenerContext& context, SessionState& state, ListenSetup& setup,
                    double window) {
    StationState& station = state.station;
    const std::string& caller_call = state.file.peer.call;
    const util::Instant start = util::now();
    const util::Instant deadline = util::after(start, window);
    if (setup.is_cq()) return offlink::listen_cq(station, caller_call, start, deadline);
    if (KissLink* link = setup.kiss_link()) {
        const auto expected =
            offlink::kiss_test_frame(caller_call, context.config.mycall, state.file.sid, "c2l");
        return offlink::listen_kiss(station, *link, expected, start, deadline);
    }
    offlink::watch_busy(station, start, deadline);
    ListenResult result;
    result.error = std::get<ListenSetup::Failed>(setup.value).text;
    return result;
}

bool chat_on(const ListenerContext& context) {
    return context.current_settings.chat == ModemSettings::kChatOn;
}

// The caller's hello on its next link within the relink window. A link that ends before its
// hello came (the caller's attempt failed, say because this station's reset swallowed the hello)
// is not the end: the caller makes up to three attempts, and the window is sized for them.
std::optional<ProtoMessage> await_caller_hello(SessionState& state, std::uint8_t test,
                                               const OfflinkTimes& times) {
    StationState& station = state.station;
    const util::Instant until = util::deadline_in(times.relink);
    for (;;) {
        if (!station.wait_link_up(until)) {
            state.note(fmt::format("test {}: the caller did not connect again within {:.0f} s",
                                   test, times.relink));
            return std::nullopt;
        }
        // The hello gets its own 60 s from the moment of linking, so a caller who links just
        // before the relink window closes still has the full time. A missing hello leads to
        // another round only if the link dropped; a silent link that is still up, or a station
        // error, ends the wait.
        auto hello = listener::await_hello(station, util::deadline_in(kHelloSecs));
        if (hello || station.linked || station.error) return hello;
    }
}

// Waits for the caller's link, hello and report; none when any of them did not come.
std::optional<OfflinkReport> await_caller_report(ListenerContext& context, SessionState& state,
                                                 std::uint8_t test, const OfflinkTimes& times) {
    auto hello = await_caller_hello(state, test, times);
    if (!hello) return std::nullopt;
    if (hello->sid() != state.file.sid) {
        // Another session begins: the session loop takes it from here.
        state.pending.push_back(std::move(*hello));
        return std::nullopt;
    }
    // Answering first matters: answer_hello empties the pending queue and resends unacknowledged
    // messages, so the wait for "X" starts from a clean exchange on the new link.
    listener::answer_hello(context, state, *hello);
    auto report = state.await_verbs({"X"}, util::deadline_in(times.answer));
    if (auto* message = std::get_if<ProtoMessage>(&report)) {
        return listener::take_offlink_report(std::move(*message));
    }
    return std::nullopt;
}

}  // namespace

OfflinkReport listener::take_offlink_report(ProtoMessage message) {
    return OfflinkReport::from_message(message);
}

TestOutcome listener::run_offlink_test(ListenerContext& context, SessionState& state,
                                       OfflinkKind kind, std::uint32_t attempt) {
    const std::uint8_t test = offlink::test_number(kind);
    const OfflinkTimes times = offlink::times(context.config);
    StationState& station = state.station;

    state.send(ProtoMessage::make("G").arg_u8(test).with_u32("att", attempt));
    if (!station.wait_link_down(util::deadline_in(kLinkDownSecs))) {
        state.note(fmt::format("test {}: the caller did not end the link", test));
        return TestOutcome::done();
    }

    // Kept in an optional so that it can be let go before the function ends, while its KISS link
    // stays usable for both listening and sending.
    std::optional<ListenSetup> setup = offlink::prepare_modem(station, context.config, kind);
    const ListenResult listened = listen(context, state, *setup, times.listener_listen);
    state.note(listened.heard ? fmt::format("test {}: heard {}", test, *listened.heard)
                              : fmt::format("test {}: the caller was not heard", test));

    if (station.linked) {
        state.note(
            fmt::format("test {}: the caller connected again before this station's turn", test));
        station.disconnect();
        station.wait_link_down(util::deadline_in(kBackEarlyDownSecs));
        if (setup->modem_changed) offlink::restore_modem(station, chat_on(context), true);
        return TestOutcome::done();
    }
    // The pause follows a heard frame or a listening error. When the whole window passed with
    // neither, this station sends at once.
    if (listened.heard || listened.error) station.sleep(kBeforeSendSecs);

    const OfflinkReport own = kind == OfflinkKind::Cq
                                  ? offlink::send_cq(station, context.config)
                                  : offlink::send_kiss(station, setup->kiss_link(), context.config,
                                                       state.file.peer.call, state.file.sid, "l2c");
    state.note(sent_note(test, own));
    if (setup->modem_changed) offlink::restore_modem(station, chat_on(context), true);
    setup.reset();  // releases the KISS link and its reader

    const auto other = await_caller_report(context, state, test, times);
    // This depends on the link alone, so the caller can get this station's report even when its
    // own never arrived.
    if (station.linked) {
        state.send(own.to_message(
            ProtoMessage::make("X").arg_u8(test).with_u32("att", attempt).with_str("dir", "l2c")));
    }
    // The stored record covers the "c2l" direction, which this station can judge from what it
    // heard; `other` may be empty here.
    state.store_record(offlink::judge(kind, "c2l", Role::Listener, attempt, other, listened));
    return TestOutcome::done();
}

}  // namespace quillmere
