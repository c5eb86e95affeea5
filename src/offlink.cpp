/*
 * Covers one transmission sent without a link, from modem set-up to the finished record.
 * prepare_modem readies a station. The sender clears the channel, sends, and fills an
 * OfflinkReport from the PTT events; the listener compares logged lines or KISS frames with what
 * it expects. to_message and from_message carry the report between the stations, and judge joins
 * it with the ListenResult. The functions share the StationState, whose flags, counters and lines
 * are re-read after station.pump, so the waits are loops around it. A sender must note
 * ptt_on_count before it sends, or watch_transmitter could miss the keying.
 */
#include "offlink.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "client.hpp"
#include "util/quote.hpp"

namespace quillmere {

namespace {

// All values are seconds. After a send the waits for keying, release and a quiet channel add up to
// about 15 + 30 + 5 = 50 s at most; the three pass values bound one turn of a listening loop.
constexpr double kCommandSecs = 10.0;
constexpr double kKissConnectSecs = 5.0;
constexpr double kPttReleaseSecs = 30.0;
constexpr double kKeyingSecs = 15.0;
constexpr double kBusyAfterSendSecs = 5.0;
constexpr double kCqPassSecs = 0.5;
constexpr double kKissPassSecs = 0.2;
constexpr double kBusyPassSecs = 0.5;

// Pumps the station until `done` holds, the deadline passes or the station breaks.
template <class Done>
bool wait_for(StationState& station, util::Instant deadline, Done done) {
    // The condition is tested before the first pump, so one that already holds costs no wait.
    while (!done() && !station.error && util::now() < deadline)
        station.pump(deadline);
    // Asked again rather than inferred from the loop's end, so an event handled in the last pump
    // counts even if the deadline has passed by then.
    return done();
}

// Handles the station's events for at most `secs` (less when one arrives sooner).
void handle_events(StationState& station, double secs, util::Instant deadline) {
    // The smaller instant wins, so a pass begun just before the end of the window does not run
    // past it.
    station.pump(std::min(util::deadline_in(secs), deadline));
}

// The listening loops look at what has arrived before they ask this, so an event from the final
// pass is still examined. A link ends listening because these tests run without one.
bool listening_over(const StationState& station, util::Instant deadline) {
    return util::now() >= deadline || station.error || station.linked;
}

// At most `max` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    // Beyond this point text[max] exists, which the loop below relies on for its first look.
    if (text.size() <= max) return text;
    std::size_t end = max;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to that character's
    // first byte. With bytes 61 C3 A9 and max 2, text[2] is A9, end drops to 1, and the result is
    // the single byte 61.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Lists another transmission while the list has room, else counts it.
void add_other(ListenResult& result, std::string other) {
    // With room for 16, eighteen calls leave 16 in the list and others_unlisted at 2.
    if (result.others.size() < offlink::kMaxOthersListed) {
        result.others.push_back(std::move(other));
    } else {
        ++result.others_unlisted;
    }
}

// The other transmissions, joined by `separator`, the unlisted ones as a count at the end.
std::string others_text(const ListenResult& listened, std::string_view separator) {
    std::string text = fmt::format("{}", fmt::join(listened.others, separator));
    // add_other counts only once the list is full, so the separator here follows listed text. Two
    // unlisted entries after "A, B" would give "A, B, 2 more".
    if (listened.others_unlisted > 0) {
        text += fmt::format("{}{} more", separator, listened.others_unlisted);
    }
    return text;
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kSpace);
    // Text of nothing but spaces ends here; substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes outside a to z stay as they are, so the result does not depend on the locale and
        // UTF-8 sequences survive.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A decimal number: optional sign, digits, optionally a point and more digits.
std::optional<double> read_decimal(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with('-') || body.starts_with('+')) body.remove_prefix(1);
    // A digit must come right after the sign, which turns away "inf", "nan", ".5" and "+-5".
    if (body.empty() || !std::isdigit(static_cast<unsigned char>(body.front()))) {
        return std::nullopt;
    }
    if (!std::ranges::all_of(
            body, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; })) {
        return std::nullopt;
    }
    // std::from_chars takes a leading minus but no plus, so the plus has to go first.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // The character check lets several points through; "1.2.3" fails here because parsing stops at
    // the second point and leaves text over. A value out of range for double is refused as well.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The S/N of a log entry "SN {number}".
std::optional<double> sn_of(std::string_view text) {
    // The space is part of the prefix and case counts: "SN +3.5" gives 3.5, while "SN" alone or
    // "sn 3.5" gives none.
    if (!text.starts_with("SN ")) return std::nullopt;
    return read_decimal(trim_ascii(text.substr(3)));
}

std::string one_decimal(double value) {
    return fmt::format("{:.1f}", value);
}

std::string busy_text(const Config& config) {
    return fmt::format("the channel stayed busy for {} s", config.busy_wait_secs);
}

// Waits for the own transmitter and then for a busy channel; false when it stayed busy.
bool channel_clear(StationState& station, const Config& config) {
    // The two waits have separate budgets. With busy_wait_secs at 60 this can take 30 s for the
    // transmitter and then 60 s more for the channel; when both flags are clear it returns without
    // pumping.
    if (station.ptt) {
        wait_for(station, util::deadline_in(kPttReleaseSecs), [&] { return !station.ptt; });
    }
    if (station.busy) {
        wait_for(station, util::deadline_in(config.busy_wait_secs), [&] { return !station.busy; });
    }
    return !station.busy;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The report and its "X" line

ProtoMessage OfflinkReport::to_message(ProtoMessage message) const {
    message.with_str("reply", reply)
        .with_str("acc", acc ? "1" : "0")
        .with_str("keyed", keyed ? "1" : "0")
        .with_str("stuck", stuck ? "1" : "0")
        .with_str("what", what);
    // Leaving the key out keeps an unknown time apart from a measured 0.0.
    if (tx) message.with_string("tx", one_decimal(*tx));
    return message;
}

OfflinkReport OfflinkReport::from_message(const ProtoMessage& message) {
    OfflinkReport report;
    // The reply goes into the record twice (field and note); a long one is cut.
    const std::string reply = message.get("reply").value_or(std::string());
    // The cut text with its "..." stays within the bound, so reading it again changes nothing.
    report.reply = reply;
    // With the bound at 512, a 600-byte reply keeps at most 509 bytes, fewer if that would split a
    // character, plus the three dots.
    if (reply.size() > offlink::kMaxReportReplyBytes) {
        report.reply = std::string(utf8_prefix(reply, offlink::kMaxReportReplyBytes - 3)) + "...";
    }
    report.what = message.get("what").value_or(std::string());
    // An absent key is an empty optional, which does not equal "1", so it reads as false, as does
    // any value other than "1".
    report.acc = message.get("acc") == "1";
    report.keyed = message.get("keyed") == "1";
    report.stuck = message.get("stuck") == "1";
    // Only a finite seconds value is a keyed time; it goes into records as text.
    if (const auto tx = message.get_f64("tx"); tx && std::isfinite(*tx)) report.tx = *tx;
    return report;
}

// ---------------------------------------------------------------------------------------------
// Kinds, windows and small readers

OfflinkTimes offlink::times(const Config& config) {
    const bool fm = config.mode == Mode::Fm;
    const double first = fm ? 6.0 : 8.0;
    const double x = fm ? 5.0 : 8.0;
    const double busy = config.busy_wait_secs;
    // A configured connect_secs replaces the default for either mode and affects relink alone.
    const double connect = config.connect_secs ? *config.connect_secs : (fm ? 60.0 : 90.0);
    // For VARA FM with the default connect time and busy_wait_secs 30 this is 3 * 75 + 6 + 90 + 10
    // + 44 = 375 s. The same settings give caller_listen 6 + 60 + 10 + 36 = 112 s and
    // listener_listen 6 + 30 + 5 + 20 = 61 s.
    const double relink = 3 * (connect + 15.0) + first + 3 * busy + 2 * x + 44.0;
    OfflinkTimes times;
    times.answer = fm ? 45.0 : 90.0;
    times.before_send = x;
    times.caller_listen = first + 2 * busy + 2 * x + 36.0;
    times.listener_listen = first + busy + x + 20.0;
    // resume_wait_secs can lengthen the wait but not shorten it: against 375, a setting of 300
    // leaves 375 and 600 gives 600.
    times.relink = std::max(relink, static_cast<double>(config.resume_wait_secs));
    return times;
}

std::uint8_t offlink::test_number(OfflinkKind kind) {
    return kind == OfflinkKind::Kiss ? 15 : 16;
}

std::string_view offlink::noun(OfflinkKind kind) {
    return kind == OfflinkKind::Kiss ? "the KISS frame" : "CQFRAME";
}

std::optional<std::pair<std::string, std::string>> offlink::parse_cqframe_line(
    std::string_view line) {
    const std::vector<std::string_view> words = client::split_words(line);
    // The size is tested first because words[0], words[1] and begin() + 2 need two words. "CQFRAME
    // ab1c-2 500" gives "AB1C-2" and "500".
    if (words.size() < 2 || words[0] != "CQFRAME") return std::nullopt;
    const std::vector<std::string_view> rest(words.begin() + 2, words.end());
    return std::pair{upper_ascii(words[1]), fmt::format("{}", fmt::join(rest, " "))};
}

std::string offlink::normalize_call(std::string_view text) {
    std::string call = upper_ascii(trim_ascii(text));
    // In AX.25 a call without an SSID has SSID 0, so both spellings must compare equal. "ab1c-0"
    // becomes "AB1C", while "AB1C-10" is left alone.
    if (call.ends_with("-0")) call.resize(call.size() - 2);
    return call;
}

std::pair<std::string, std::string> offlink::split_call(std::string_view text) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return {std::string(text), std::string()};
    return {std::string(text.substr(0, dash)), std::string(text.substr(dash + 1))};
}

CqMatch offlink::match_cq_call(std::string_view heard, std::string_view expected) {
    const std::string h = normalize_call(heard);
    const std::string e = normalize_call(expected);
    if (h == e) return {CqMatch::Kind::Match, {}};
    // Expecting "AB12CDE-5", a heard "AB12CD-5" matches with a note, but "AB12CD-4" does not,
    // since the SSIDs must agree. An expected base of six characters or fewer gets no such
    // allowance.
    const auto [h_base, h_ssid] = split_call(h);
    const auto [e_base, e_ssid] = split_call(e);
    // The modem's CQ frame holds six characters of a call, so a seven-character base arrives cut.
    if (e_base.size() >= 7 && h_base.size() == 6 && e_base.compare(0, 6, h_base) == 0 &&
        h_ssid == e_ssid) {
        return {CqMatch::Kind::MatchWithNote,
                fmt::format("the CQ frame carries six characters of the call: {}", h)};
    }
    return {CqMatch::Kind::Mismatch, {}};
}

std::vector<std::pair<util::Instant, std::string>> offlink::lines_since(
    const std::vector<std::pair<util::Instant, std::string>>& lines, util::Instant since) {
    // Copies stay valid when a later pump adds to the station's log. The instant `since` itself is
    // included.
    std::vector<std::pair<util::Instant, std::string>> out;
    for (const auto& entry : lines) {
        if (entry.first >= since) out.push_back(entry);
    }
    return out;
}

util::Instant offlink::deadline(double secs) {
    return util::deadline_in(secs);
}

// ---------------------------------------------------------------------------------------------
// KISS frames

std::vector<std::uint8_t> offlink::kiss_test_frame(std::string_view source,
                                                   std::string_view destination,
                                                   std::string_view sid,
                                                   std::string_view direction) {
    // The text depends on nothing but sid and direction, so a listener given the same arguments
    // builds the same bytes to compare with.
    const std::string info = fmt::format("QM/1 K {} {}", sid, direction);
    // This points into `info`, which must stay alive until ax25_ui_frame has returned.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(info.data());
    return client::ax25_ui_frame(source, destination, std::span(bytes, info.size()));
}

std::optional<std::span<const std::uint8_t>> offlink::kiss_info(
    std::span<const std::uint8_t> frame) {
    constexpr std::size_t kGroup = 7;
    // Fallback when no address byte carries the end mark: all whole groups of seven count as
    // addresses, so a 20-byte frame starts with 14.
    std::size_t address_end = frame.size() / kGroup * kGroup;
    for (std::size_t end = kGroup; end <= frame.size(); end += kGroup) {
        // AX.25 sets the lowest bit in the last byte of the final address, so the first group that
        // has it closes the address field.
        if (frame[end - 1] & 0x01) {
            address_end = end;
            break;
        }
    }
    // Destination and source are the minimum, 14 bytes, and the control and protocol bytes must
    // follow. A frame that ends right there has empty information, which is still a result.
    if (address_end < 2 * kGroup || frame.size() < address_end + 2) return std::nullopt;
    // The poll/final bit is masked out, so 0x13 counts as a UI frame just like 0x03.
    const std::uint8_t control = frame[address_end] & static_cast<std::uint8_t>(~0x10);
    if (control != 0x03) return std::nullopt;
    // With two addresses the information starts at offset 16. The span views the caller's frame
    // and must not outlive it.
    return frame.subspan(address_end + 2);
}

KissMatch offlink::match_kiss_frame(std::span<const std::uint8_t> expected,
                                    std::span<const std::uint8_t> received) {
    if (std::ranges::equal(expected, received)) return {KissMatch::Kind::Same};
    const auto expected_info = kiss_info(expected);
    const auto received_info = kiss_info(received);
    // The information identifies the test frame, so a difference there, or a frame without the UI
    // shape, makes it someone else's. What follows only sorts differences in the bytes before it.
    if (!expected_info || !received_info || !std::ranges::equal(*expected_info, *received_info)) {
        return {KissMatch::Kind::Other};
    }
    // Equal information with unequal length means the address field has another size, so it cannot
    // be a matter of single bits.
    bool only_cr_bits = expected.size() == received.size();
    for (std::size_t p = 0; only_cr_bits && p < expected.size(); ++p) {
        const auto diff = static_cast<std::uint8_t>(expected[p] ^ received[p]);
        // The command/response bit is the top bit of an address's seventh byte, at offsets 6 and
        // 13. E0 against 60 differs by 80 and passes; E0 against 61 differs by 81 and does not. A
        // changed control byte at offset 14 fails too, as 14 % 7 is 0.
        if (diff != 0 && (p % 7 != 6 || diff != 0x80)) only_cr_bits = false;
    }
    return {only_cr_bits ? KissMatch::Kind::CrBitsCleared : KissMatch::Kind::OtherAddress};
}

// ---------------------------------------------------------------------------------------------
// Modem set-up and sending

ListenSetup offlink::prepare_modem(StationState& station, const Config& config, OfflinkKind kind) {
    if (kind == OfflinkKind::Kiss) {
        auto link = KissLink::connect(config.kiss, kKissConnectSecs, station.log_ptr());
        if (!link) {
            return {ListenSetup::Failed{
                fmt::format("no KISS port at {} ({})", util::quote(config.kiss), link.error())}};
        }
        // The setup owns the link from here, and kiss_link() points into it, so the setup must
        // outlive the listening. No modem command was sent, so modem_changed stays false.
        return {ListenSetup::Kiss{std::move(*link)}};
    }
    bool changed = false;
    if (config.mode == Mode::Fm) {
        const Reply chat = station.command("CHAT ON", kCommandSecs);
        changed = chat.kind != Reply::Kind::Wrong;
        if (!chat.is_ok()) {
            return {ListenSetup::Failed{fmt::format("CHAT ON answered {}", chat.to_text())},
                    changed};
        }
    }
    const Reply listen = station.command("LISTEN CQ", kCommandSecs);
    // The earlier value is kept: if CHAT ON was taken and LISTEN CQ then refused, the set-up fails
    // but chat must still be set back.
    changed = changed || listen.kind != Reply::Kind::Wrong;
    if (!listen.is_ok()) {
        // verdict() searches this text for WRONG to choose Skip over Fail, so the modem's reply
        // has to stay in it.
        return {ListenSetup::Failed{fmt::format("LISTEN CQ answered {}", listen.to_text())},
                changed};
    }
    return {ListenSetup::Cq{}, changed};
}

bool offlink::wait_channel_clear(StationState& station, const Config& config) {
    return channel_clear(station, config);
}

OfflinkReport offlink::send_cq(StationState& station, const Config& config) {
    OfflinkReport report;
    // Set before the first return, so a report about an unsent frame still names the call.
    report.what = config.mycall;
    if (!channel_clear(station, config)) {
        report.reply = busy_text(config);
        return report;
    }
    // Read after the channel wait and before the command: earlier keying is left out, and a PTT ON
    // that arrives while the command awaits its reply is counted.
    const std::uint32_t ptt_on_before = station.ptt_on_count;
    const std::string command = config.mode == Mode::Fm
                                    ? fmt::format("CQFRAME {}", config.mycall)
                                    : fmt::format("CQFRAME {} 500", config.mycall);
    const Reply reply = station.command(command, kCommandSecs);
    report.reply = reply.to_text();
    report.acc = reply.is_ok();
    // A refused command is not watched, so keyed and stuck stay false and tx stays empty.
    if (report.acc) watch_transmitter(station, ptt_on_before, report);
    return report;
}

OfflinkReport offlink::send_kiss(StationState& station, KissLink* link, const Config& config,
                                 std::string_view destination, std::string_view sid,
                                 std::string_view direction) {
    const auto frame = kiss_test_frame(config.mycall, destination, sid, direction);
    OfflinkReport report;
    report.what = std::to_string(frame.size());
    if (!link) {
        // verdict() recognises this case by the opening words "no KISS port"; changing them here
        // would turn its Skip into a Fail.
        report.reply = fmt::format("no KISS port at {}", util::quote(config.kiss));
        return report;
    }
    if (!channel_clear(station, config)) {
        report.reply = busy_text(config);
        return report;
    }
    const std::uint32_t ptt_on_before = station.ptt_on_count;
    if (auto sent = link->send_frame(frame); !sent) {
        report.reply = fmt::format("the KISS port refused the frame: {}", sent.error());
        return report;
    }
    // This says just that the port took the frame. Whether it went on the air is told by the PTT
    // count that watch_transmitter checks.
    report.reply = "sent";
    report.acc = true;
    watch_transmitter(station, ptt_on_before, report);
    return report;
}

void offlink::watch_transmitter(StationState& station, std::uint32_t ptt_on_before,
                                OfflinkReport& report) {
    // The count is used, not the ptt flag, because a short transmission may have started and ended
    // within one pump, leaving the flag off again.
    report.keyed = wait_for(station, util::deadline_in(kKeyingSecs),
                            [&] { return station.ptt_on_count > ptt_on_before; });
    if (!report.keyed) return;
    // Copied before the release wait, since another PTT ON during that wait could replace the
    // station's value.
    const auto keyed_at = station.ptt_on_at;
    if (station.ptt &&
        !wait_for(station, util::deadline_in(kPttReleaseSecs), [&] { return !station.ptt; })) {
        // A station error that ends the wait with PTT still on takes this branch too. The keyed
        // time stays unset.
        report.stuck = true;
        station.reset();
        return;
    }
    if (keyed_at && station.ptt_off_at) {
        // An off instant earlier than the on instant gives 0.0 rather than a negative time.
        report.tx = std::max(0.0, util::secs_between(*keyed_at, *station.ptt_off_at));
    }
    if (station.busy) {
        // The outcome does not alter the report; a channel still busy after this wait is simply
        // left busy.
        wait_for(station, util::deadline_in(kBusyAfterSendSecs), [&] { return !station.busy; });
    }
}

void offlink::restore_modem(StationState& station, bool chat_on, bool listen_on) {
    // Both commands go out in either mode, and the second is sent whatever the first one answered.
    station.command(chat_on ? "CHAT ON" : "CHAT OFF", kCommandSecs);
    station.command(listen_on ? "LISTEN ON" : "LISTEN OFF", kCommandSecs);
}

// ---------------------------------------------------------------------------------------------
// Listening

ListenResult offlink::listen_cq(StationState& station, std::string_view expected,
                                util::Instant start, util::Instant deadline) {
    for (;;) {
        // Each pass reads the log again from `start`, so the result begins empty; keeping it would
        // count the same calls again on every pass.
        ListenResult result;
        std::optional<double> sn;
        // Every other call heard in this pass, listed or only counted: each station counts once.
        std::set<std::string> other_calls;
        for (const auto& [at, text] : lines_since(station.lines, start)) {
            if (const auto value = sn_of(text)) {
                // The latest S/N line before the matching CQFRAME line is the one used. With "SN
                // 5", the matching frame, then "SN 7", the result is 5.
                sn = value;
                continue;
            }
            const auto cq = parse_cqframe_line(text);
            if (!cq) continue;
            const CqMatch match = match_cq_call(cq->first, expected);
            if (match.kind == CqMatch::Kind::Mismatch) {
                std::string call(utf8_prefix(cq->first, kMaxOtherCallBytes));
                // The call is cut before it is compared, so two that share their first 16 bytes
                // count as one. insert copies it, which leaves it intact for the move.
                if (other_calls.insert(call).second) add_other(result, std::move(call));
                continue;
            }
            result.heard = std::string(trim_ascii(text));
            if (!match.note.empty()) result.note = match.note;
            result.sn = sn;
            // Uses the instant logged with the line, so a delay before this pass does not lengthen
            // the time.
            result.t = util::secs_between(start, at);
            return result;
        }
        if (listening_over(station, deadline)) return result;
        handle_events(station, kCqPassSecs, deadline);
    }
}

ListenResult offlink::listen_kiss(StationState& station, KissLink& link,
                                  std::span<const std::uint8_t> expected, util::Instant start,
                                  util::Instant deadline) {
    // Unlike in listen_cq, the result lasts across passes, because a frame taken from the queue is
    // not seen again.
    ListenResult result;
    for (;;) {
        auto taken = link.frames().try_recv();
        auto* frame = std::get_if<std::vector<std::uint8_t>>(&taken);
        // With no frame to take, the loop ends or pumps for up to 0.2 s, which also limits how
        // long a new frame can lie unnoticed.
        if (!frame) {
            if (listening_over(station, deadline)) return result;
            handle_events(station, kKissPassSecs, deadline);
            continue;
        }
        const KissMatch match = match_kiss_frame(expected, *frame);
        if (match.kind == KissMatch::Kind::Other) {
            // Repeats are added again here: two foreign frames of 40 bytes give "40 B" twice.
            add_other(result, fmt::format("{} B", frame->size()));
            // A steady stream of other frames must not hold the listening past its window.
            if (listening_over(station, deadline)) return result;
            continue;
        }
        if (match.kind == KissMatch::Kind::CrBitsCleared) result.note = std::string(kCrBitsNote);
        if (match.kind == KissMatch::Kind::OtherAddress) {
            result.note = std::string(kOtherAddressNote);
        }
        result.heard = std::to_string(frame->size());
        const auto lines = lines_since(station.lines, start);
        // Searched from the newest entry back, so the last S/N logged since `start` is taken.
        for (auto entry = lines.rbegin(); entry != lines.rend(); ++entry) {
            if (const auto value = sn_of(entry->second)) {
                result.sn = value;
                break;
            }
        }
        // The frame comes without an instant of its own, so the time is measured when it is taken
        // from the queue.
        result.t = util::secs_between(start, util::now());
        return result;
    }
}

bool offlink::watch_busy(StationState& station, util::Instant start, util::Instant deadline) {
    for (;;) {
        bool busy_seen = false;
        for (const auto& [at, text] : lines_since(station.lines, start)) {
            const std::string_view line = trim_ascii(text);
            // A "BUSY OFF" without an earlier "BUSY ON" in the window belongs to something that
            // began before `start` and is passed over: OFF, ON, OFF succeeds at the last line.
            if (line == "BUSY ON") busy_seen = true;
            if (line == "BUSY OFF" && busy_seen) return true;
        }
        if (listening_over(station, deadline)) return false;
        handle_events(station, kBusyPassSecs, deadline);
    }
}

// ---------------------------------------------------------------------------------------------
// The verdict

namespace {

struct Verdict {
    Status status;
    std::string note;
};

Verdict verdict(OfflinkKind kind, const std::optional<OfflinkReport>& report,
                const ListenResult& listened) {
    const std::string_view noun = offlink::noun(kind);
    // Hearing the frame outweighs a missing report or one that denies sending; a stuck transmitter
    // is the one thing that still fails it.
    if (listened.heard) {
        if (report && report->stuck) {
            return {Status::Fail, "heard, but the sender's transmitter stayed keyed"};
        }
        return {Status::Pass, listened.note.value_or(std::string())};
    }
    if (!report && !listened.error) {
        return {Status::Fail, "not heard, and the sender's report did not arrive"};
    }
    // A sender that could not send is judged before this station's own trouble. Other reasons are
    // reported here only if this station could listen; otherwise the next block decides.
    if (report && !report->acc) {
        if (report->reply == "WRONG") {
            return {Status::Skip, fmt::format("the sending modem answered {} with WRONG", noun)};
        }
        if (report->reply.starts_with("no KISS port")) {
            return {Status::Skip, fmt::format("the sending station has {}", report->reply)};
        }
        if (!listened.error) return {Status::Fail, fmt::format("not sent: {}", report->reply)};
    }
    if (listened.error) {
        const bool refused = listened.error->find("WRONG") != std::string::npos;
        // Being unable to listen is a Skip for KISS in every case, but for a CQ frame only when
        // the modem refused with WRONG; a LISTEN CQ left unanswered is a Fail.
        const Status status = kind == OfflinkKind::Kiss || refused ? Status::Skip : Status::Fail;
        return {status, fmt::format("this station cannot hear it: {}", *listened.error)};
    }
    // The report exists here: without one, the function has returned either above for the missing
    // report or for the listening error.
    if (!report->keyed) {
        return {Status::Fail,
                fmt::format("the sending modem accepted {} but did not transmit", noun)};
    }
    if (report->stuck) return {Status::Fail, "the sending modem's transmitter stayed keyed"};
    if (!listened.others.empty()) {
        return {Status::Fail, fmt::format("sent, but only other transmissions were heard ({})",
                                          others_text(listened, ", "))};
    }
    return {Status::Fail, "sent, but not heard"};
}

}  // namespace

Record offlink::judge(OfflinkKind kind, std::string_view direction, Role by, std::uint32_t attempt,
                      const std::optional<OfflinkReport>& report, const ListenResult& listened) {
    Record record =
        Record::make(test_number(kind), std::string(direction), by, attempt, Status::Pass);
    // The measured values are recorded whatever the verdict, so a failed direction still shows
    // what is known about it.
    if (report) {
        record.set_str("reply", report->reply);
        if (report->tx) record.set_string("tx", one_decimal(*report->tx));
    }
    // The CQ frame stores the heard line under "rx", the KISS frame its length under "n".
    if (listened.heard) record.set_str(kind == OfflinkKind::Cq ? "rx" : "n", *listened.heard);
    if (listened.sn) record.set_string("sn", one_decimal(*listened.sn));
    if (listened.t) record.set_string("t", one_decimal(*listened.t));
    if (!listened.others.empty()) {
        record.set_string("others", others_text(listened, ","));
    }
    Verdict judged = verdict(kind, report, listened);
    // Replaces the Pass that the record was created with, which is just a placeholder until the
    // verdict is known.
    record.status = judged.status;
    record.set_string("note", std::move(judged.note));
    return record;
}

}  // namespace quillmere
