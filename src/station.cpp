/*
 * Turns the events of the modem's reader threads into the station's state and writes outgoing data
 * to the data port. `pump` takes events off the client's channel and `handle_event` sends each one
 * on: command lines go through `handle_line` to `parse_notice`, data bytes through `handle_data`
 * into the reader and from there, as finished items, into `inbox`. Flags, counters and instants
 * change only along this path, so callers see fresh status only after pumping. The write side adds
 * to `in_flight`, which a later BUFFER report resets.
 */
#include "station.hpp"

#include <algorithm>
#include <charconv>
#include <compare>

#include <fmt/format.h>

#include "util/quote.hpp"

namespace quillmere {

namespace {

// An unsigned decimal: an optional "+", then digits only, within range.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    // Only one sign is removed, so "+5" gives 5 while "++5" fails the digit test below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An out-of-range value gives none instead of a clipped number: "4294967296" read as 32 bits
    // fails here although it is all digits.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A number as the protocol reads numbers in fields.
std::optional<double> parse_f64(std::string_view text) {
    // The text is put into a throwaway message so that notices follow exactly the number rules of
    // `get_f64`, with no second parser to keep in step.
    ProtoMessage holder;
    holder.fields.emplace("v", text);
    return holder.get_f64("v");
}

// How a received item shows in the event log.
std::string describe(const ProtoItem& item) {
    if (const auto* block = std::get_if<ProtoBlock>(&item)) {
        // The direction comes from the other station: shown in its wire form, so that an escaped
        // line break can never start a line of its own in the log and the transcripts.
        return fmt::format("[block {} {} {} B]", block->test, proto::escape(block->dir),
                           block->bytes.size());
    }
    if (const auto* lost = std::get_if<ProtoError>(&item)) {
        return fmt::format("[lost sync: {}]", lost->text);
    }
    return std::string(client::trim_end(proto::to_line(std::get<ProtoMessage>(item))));
}

}  // namespace

std::string Reply::to_text() const {
    switch (kind) {
        case Kind::Ok:
            return "OK";
        case Kind::Wrong:
            return "WRONG";
        case Kind::Text:
            return text;
        case Kind::NoReply:
            break;
    }
    return "no reply";
}

Result<StationState> StationState::connect(std::string_view address, double timeout_secs,
                                           EventLogPtr log) {
    auto client = ModemClient::connect(address, timeout_secs, std::move(log));
    if (!client) {
        return fail(fmt::format("cannot reach the modem's command and data ports at {}: {}",
                                util::quote(address), client.error()));
    }
    return StationState(std::move(*client));
}

StationState::StationState(ModemClient client)
    : last_line_at(util::now()), client_(std::move(client)) {}

bool StationState::pump(util::Instant deadline) {
    auto& events = client_.events();
    using Channel = util::Channel<ModemEvent>;
    // Both readers gone: the modem is lost, whatever each reader said last.
    const auto lost = [&] { handle_event(util::now(), ModemEvent::CommandClosed{}); };

    // Only this first take may block. The loop further down empties the channel without waiting,
    // so a burst of events is applied as a whole before the caller tests its condition again.
    auto taken = events.recv_until(deadline);
    if (std::holds_alternative<Channel::Timeout>(taken)) return false;
    if (std::holds_alternative<Channel::Closed>(taken)) {
        lost();
    } else {
        auto& event = std::get<ModemEvent>(taken);
        handle_event(event.at, std::move(event.kind));
    }
    for (;;) {
        taken = events.try_recv();
        if (std::holds_alternative<Channel::Timeout>(taken)) break;
        // A channel that closes after some events were applied still ends in `error`, so the next
        // wait stops instead of pumping a dead channel.
        if (std::holds_alternative<Channel::Closed>(taken)) {
            lost();
            break;
        }
        auto& event = std::get<ModemEvent>(taken);
        handle_event(event.at, std::move(event.kind));
    }
    return true;
}

void StationState::handle_event(util::Instant at, ModemEvent::Kind kind) {
    if (auto* line = std::get_if<ModemEvent::Line>(&kind)) {
        handle_line(std::move(line->text), at);
    } else if (auto* data = std::get_if<ModemEvent::Data>(&kind)) {
        handle_data(data->bytes, at);
    } else if (std::holds_alternative<ModemEvent::CommandClosed>(kind)) {
        error = "the modem closed the command port";
    } else {
        error = "the modem closed the data port";
    }
}

void StationState::handle_line(std::string text, util::Instant at) {
    // A reply-shaped line is queued only while a command is owed one; otherwise it counts as a
    // plain notice. The text is copied because the same line still goes through `parse_notice`,
    // which is how a VERSION reply also fills `version` and a WRONG also raises `wrong_count`.
    if (station::is_reply(text) && outstanding > 0) {
        --outstanding;
        replies.emplace_back(text, at);
    }
    // A new link starts a new stream: whatever the reader and inbox held belongs to the last.
    if (text.starts_with("CONNECTED")) clear_stream();
    parse_notice(text, at);
    if (lines.size() > kLinesMax) {
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kLinesTrim));
    }
    lines.emplace_back(at, std::move(text));
}

void StationState::handle_data(std::span<const std::byte> bytes, util::Instant at) {
    if (!reader.closed()) {
        reader.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // One chunk may complete several items or none; a partial item stays in the reader until more
    // bytes come. Each item gets the instant of the chunk that completed it.
    while (auto item = reader.next_item()) {
        log().append("d<", describe(*item));
        inbox.emplace_back(std::move(*item), at);
    }
}

void StationState::clear_stream() {
    reader.clear();
    inbox.clear();
}

void StationState::parse_notice(std::string_view text, util::Instant at) {
    last_line_at = at;
    const auto words = client::split_words(text);
    if (words.empty()) return;
    const std::string_view w0 = words[0];
    const std::optional<std::string_view> w1 =
        words.size() > 1 ? std::optional(words[1]) : std::nullopt;

    // A missing second word equals no text, so a bare "PTT" or "SN" matches no branch and changes
    // only `last_line_at`.
    if (w0 == "SN" && w1) {
        heard_at = at;
        // An unreadable value adds no sample, but the notice still counts as hearing the other
        // station.
        if (auto value = parse_f64(*w1)) sn.push_back(*value);
    } else if (w0 == "PTT" && w1 == "ON") {
        ptt = true;
        ++ptt_on_count;
        ptt_on_at = at;
    } else if (w0 == "PTT" && w1 == "OFF") {
        ptt = false;
        ++ptt_off_count;
        ptt_off_at = at;
    } else if (w0 == "BUSY" && (w1 == "ON" || w1 == "OFF")) {
        busy = w1 == "ON";
    } else if (w0 == "WRONG") {
        ++wrong_count;
    } else if (w0 == "BUFFER" && w1 && parse_unsigned<std::uint64_t>(*w1)) {
        const std::uint64_t value = *parse_unsigned<std::uint64_t>(*w1);
        buffer = value;
        // The report replaces the running estimate, so bytes written earlier are not counted once
        // in `buffer` and again in `in_flight`.
        in_flight = 0;
        buffer_at = at;
        buffer_max = std::max(buffer_max, value);
    } else if (w0 == "PENDING") {
        ++pending_count;
        heard_at = at;
    } else if (w0 == "VERSION" && w1) {
        // The text after the word itself; a line may start with white space.
        version = std::string(client::trim(client::trim_start(text).substr(w0.size())));
    } else if (w0 == "BITRATE") {
        if (auto report = station::parse_bitrate(text)) {
            // A TX report describes this station's own sending and so is no sign of the other one.
            if (!report->tx) heard_at = at;
            bitrates.push_back(*report);
        }
    } else if (w0 == "MISSING" && w1 == "SOUNDCARD") {
        no_soundcard = true;
    } else if (w0 == "CONNECTED") {
        linked = true;
        connecting = false;
        connected_line = std::string(text);
        ++connected_count;
        connected_at = at;
    } else if (w0 == "DISCONNECTED") {
        linked = false;
        connecting = false;
        ++disconnected_count;
        disconnected_at = at;
        // With the link gone nothing is left to drain, so both parts drop to 0 and a wait for an
        // empty buffer can end. The inbox is left alone: items already received stay available to
        // `next_item`.
        buffer = 0;
        in_flight = 0;
    }
}

std::optional<double> StationState::median_sn() const {
    if (sn.empty()) return std::nullopt;
    std::vector<double> sorted = sn;
    // `strong_order` ranks NaN as well, whereas plain `<` would break the ordering that sort
    // requires if a NaN was reported.
    std::ranges::sort(sorted, [](double a, double b) { return std::strong_order(a, b) < 0; });
    // For four values 1, 2, 3, 4 the index is 2, which gives 3.
    return sorted[sorted.size() / 2];
}

bool StationState::write_data(std::span<const std::byte> bytes) {
    if (error) return false;
    if (!client_.write_data(bytes)) {
        error = "the data port refused a write";
        return false;
    }
    // Counted only after the client accepted the bytes, so a refused write leaves the total
    // unchanged.
    in_flight += bytes.size();
    return true;
}

bool StationState::write_data(std::string_view bytes) {
    return write_data(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

bool StationState::send_message(const ProtoMessage& message) {
    const std::string line = proto::to_line(message);
    log().append("d>", client::trim_end(line));
    return write_data(line);
}

namespace station {

std::optional<BitrateReport> parse_bitrate(std::string_view text) {
    const auto words = client::split_words(text);
    // For example "BITRATE (4) 250 bps TX" gives level 4, 250 and tx true. The fourth word is
    // required but not looked at, and any fifth word other than "TX" gives tx false.
    if (words.size() < 5 || words[0] != "BITRATE") return std::nullopt;
    std::string_view level = words[1];
    while (level.starts_with('('))
        level.remove_prefix(1);
    while (level.ends_with(')'))
        level.remove_suffix(1);
    const auto lvl = parse_unsigned<std::uint32_t>(level);
    const auto bps = parse_unsigned<std::uint32_t>(words[2]);
    if (!lvl || !bps) return std::nullopt;
    return BitrateReport{*lvl, *bps, words[4] == "TX"};
}

// "OK" and "WRONG" must be the whole line, while the others match by their beginning.
// `handle_line` depends on this test: a reply shape not listed here would never reach `replies`,
// and its command would run into its timeout.
bool is_reply(std::string_view line) {
    return line == "OK" || line == "WRONG" || line.starts_with("TUNE ") ||
           line.starts_with("VERSION ") || line.starts_with("CLEANTXBUFFER");
}

}  // namespace station

}  // namespace quillmere
