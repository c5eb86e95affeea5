#include "listener_hello.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <variant>

#include "hello_fields.hpp"
#include "util/quote.hpp"

namespace quillmere {

namespace {

// The hello's tests that this station offers, in the hello's order.
std::vector<std::uint8_t> offered_tests(const ListenerContext& context,
                                        const std::vector<std::uint8_t>& asked) {
    std::vector<std::uint8_t> offered;
    const auto& mine = context.me.tests;
    for (const std::uint8_t test : asked) {
        if (test >= 1 && test <= 16 && std::ranges::find(mine, test) != mine.end()) {
            offered.push_back(test);
        }
    }
    return offered;
}

ProtoMessage answer_line(const ListenerContext& context, const ProtoMessage& hello,
                         const std::vector<std::uint8_t>& offered) {
    const ModemSettings& current = context.current_settings;
    return ProtoMessage::make("HA")
        .with_str("v", hello.get_u32("v") == 0u ? "0" : "1")
        .with_str("call", context.config.mycall)
        .with_string("tests", fmt::format("{}", fmt::join(offered, ",")))
        .with_string("caps", fmt::format("{}", fmt::join(context.me.caps, ",")))
        .with_str("ver", context.me.version)
        .with_str("mode", config::mode_text(context.config.mode))
        .with_str("comp", hello::compression_word(current.comp))
        .with_str("chat", current.chat == ModemSettings::kChatOn ? "1" : "0")
        .with_u32("bw", current.bw);
}

// A word the other station sent, as a note shows it: plain when it is printable ASCII without
// spaces, else quoted with escapes, so that no control character reaches a terminal or the log.
std::string shown_word(std::string_view word) {
    const bool plain = std::ranges::all_of(word, [](char c) { return c > 0x20 && c < 0x7F; });
    return plain ? std::string(word) : util::quote(word);
}

}  // namespace

std::optional<ProtoMessage> listener::await_hello(StationState& station, util::Instant deadline) {
    for (;;) {
        NextItem next = station.next_item(deadline);
        auto* item = std::get_if<NextItem::Item>(&next.value);
        if (!item) {
            // The deadline, a dropped link or a closed modem connection.
            if (!std::holds_alternative<NextItem::Handled>(next.value)) return std::nullopt;
            continue;
        }
        if (auto* message = std::get_if<ProtoMessage>(&item->item)) {
            if (message->verb == "H" && message->sid()) return std::move(*message);
        }
        if (util::now() >= deadline) return std::nullopt;
    }
}

void listener::answer_hello(ListenerContext& context, SessionState& session,
                            const ProtoMessage& hello) {
    StationInfo& peer = session.file.peer;
    // The call reaches modem commands and file names: anything but a valid callsign is dropped.
    const auto call = hello.get("call");
    peer.call = call && config::is_valid_callsign(*call) ? *call : std::string();
    hello::read_peer(peer, hello);
    const ProtoMessage answer = answer_line(context, hello, offered_tests(context, peer.tests));
    session.save();
    session.pending.clear();
    session.send(answer);
    session.resend_unacked();
    const std::string_view own_mode = config::mode_text(context.config.mode);
    const std::string mode = hello.get("mode").value_or(std::string());
    if (mode != own_mode) {
        session.note(
            fmt::format("the caller runs mode {}, this station {}", shown_word(mode), own_mode));
    }
}

void listener::note(const ProgressSink& sink, const EventLogPtr& log, std::string_view text) {
    if (log) log->append("#", text);
    sink.emit(ProgressLog{std::string(text)});
}

}  // namespace quillmere
