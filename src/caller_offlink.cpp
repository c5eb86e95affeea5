/*
 * Runs a test whose frames travel outside the link, between two linked phases. The test is first
 * agreed over the link, which is then dropped; the caller sends its own frame, listens for the
 * other station's, links again and swaps reports. What was heard and the other station's report,
 * if it came, are judged together into one stored record. The listening setup holds the KISS link,
 * so it must outlive both sending and listening and is released before the new call.
 */
#include "caller_offlink.hpp"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "caller_link.hpp"

namespace quillmere {

namespace {

constexpr double kBeforeLinkingSecs = 8.0;

// The air time is optional in the report and is left out of the note when absent.
std::string sent_note(std::uint8_t test, const OfflinkReport& report) {
    const std::string air = report.tx ? fmt::format(", {:.1f} s on the air", *report.tx) : "";
    return fmt::format("test {}: sent ({}{})", test, report.reply, air);
}

std::string heard_note(std::uint8_t test, const ListenResult& listened) {
    if (listened.heard) return fmt::format("test {}: heard {}", test, *listened.heard);
    return fmt::format("test {}: the other station was not heard", test);
}

// The other station's callsign: the one its hello gave, else the configured one.
std::string peer_call(const SessionState& state) {
    return state.file.peer.call.empty() ? state.config.theircall : state.file.peer.call;
}

ListenResult listen(SessionState& state, ListenSetup& setup, double window) {
    StationState& station = state.station;
    const util::Instant start = util::now();
    const util::Instant deadline = util::after(start, window);
    // A CQ setup is tried first, then a KISS link; whatever remains is a setup that failed.
    if (setup.is_cq()) return offlink::listen_cq(station, peer_call(state), start, deadline);
    if (KissLink* link = setup.kiss_link()) {
        // The expected frame is marked "l2c", the listener's direction, whereas the caller's own
        // frame is sent with "c2l".
        const auto expected =
            offlink::kiss_test_frame(peer_call(state), state.config.mycall, state.file.sid, "l2c");
        return offlink::listen_kiss(station, *link, expected, start, deadline);
    }
    // Even with a failed setup the full window is spent watching the channel, so the caller does
    // not link again early; the failure text then goes into the result.
    offlink::watch_busy(station, start, deadline);
    ListenResult result;
    result.error = std::get<ListenSetup::Failed>(setup.value).text;
    return result;
}

// Links again and swaps reports; none when the link or the listener's report did not come.
std::optional<OfflinkReport> exchange_reports(SessionState& state, std::uint8_t test,
                                              std::uint32_t attempt, const OfflinkReport& own,
                                              double report_wait) {
    // Default link settings keep bandwidth, chat and compression as they are.
    if (auto linked = caller::link_up(state, LinkSettings{}); !linked) {
        state.note(fmt::format("test {}: no link afterwards: {}", test, linked.error()));
        return std::nullopt;
    }
    // The own report goes out before the wait for the other, so it has been sent even if no report
    // comes back.
    state.send(own.to_message(
        ProtoMessage::make("X").arg_u8(test).with_u32("att", attempt).with_str("dir", "c2l")));
    auto answer = state.await_verbs({"X"}, util::deadline_in(report_wait));
    if (const auto* outcome = std::get_if<WaitOutcome>(&answer)) {
        state.note(fmt::format("test {}: no report from the other station ({})", test,
                               outcome->to_text()));
        return std::nullopt;
    }
    return OfflinkReport::from_message(std::get<ProtoMessage>(answer));
}

}  // namespace

TestOutcome caller::run_offlink_test(SessionState& state, OfflinkKind kind, std::uint32_t attempt) {
    const std::uint8_t test = offlink::test_number(kind);
    const OfflinkTimes times = offlink::times(state.config);
    StationState& station = state.station;

    state.resend_unacked();
    state.send(ProtoMessage::make("T").arg_u8(test).with_u32("att", attempt).with_str("dir", "b"));
    auto go_ahead = state.await_verbs({"G"}, util::deadline_in(times.answer));
    if (const auto* outcome = std::get_if<WaitOutcome>(&go_ahead)) {
        // None of these returns stores a record, and the link has not been dropped by this test
        // yet.
        if (outcome->kind == WaitOutcome::Kind::Interrupted) return TestOutcome::link_lost();
        if (outcome->kind == WaitOutcome::Kind::Gone) return TestOutcome::ended(outcome->text);
        return TestOutcome::broken(fmt::format("the other station did not confirm test {} ({})",
                                               test, outcome->to_text()));
    }

    caller::drop_link(state);
    // Needed besides drop_link, which leaves the hello alone when the link is already down.
    // Forgetting it forces a new hello before the reports.
    caller::forget_hello(state);
    std::optional<ListenSetup> setup;
    // KISS needs its modem setup before sending, because the frame goes out through the same KISS
    // link. CQ is set up only after its frame was sent.
    if (kind == OfflinkKind::Kiss) setup = offlink::prepare_modem(station, state.config, kind);
    offlink::wait_channel_clear(station, state.config);
    station.sleep(times.before_send);

    // Null when the KISS setup failed or the kind is CQ; send_kiss is given the null in the first
    // case.
    KissLink* link = setup ? setup->kiss_link() : nullptr;
    const OfflinkReport own = kind == OfflinkKind::Cq
                                  ? offlink::send_cq(station, state.config)
                                  : offlink::send_kiss(station, link, state.config,
                                                       peer_call(state), state.file.sid, "c2l");
    state.note(sent_note(test, own));

    if (kind == OfflinkKind::Cq) setup = offlink::prepare_modem(station, state.config, kind);
    // The setup has a value for both kinds by now: KISS made it before sending, CQ just above.
    const ListenResult listened = listen(state, *setup, times.caller_listen);
    state.note(heard_note(test, listened));
    // Restored while the setup still exists, using the chat mode the session has recorded.
    if (setup->modem_changed) {
        const bool chat_on = state.current_settings.chat == ModemSettings::kChatOn;
        offlink::restore_modem(station, chat_on, false);
    }
    setup.reset();  // releases the KISS link and its reader
    station.sleep(kBeforeLinkingSecs);

    const auto other = exchange_reports(state, test, attempt, own, times.answer);
    // Stored even when no report came; the missing report is passed to the judgement and the test
    // still ends as done.
    state.store_record(offlink::judge(kind, "l2c", Role::Caller, attempt, other, listened));
    return TestOutcome::done();
}

}  // namespace quillmere
