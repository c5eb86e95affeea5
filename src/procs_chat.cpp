/*
 * Runs the two ends of a chat of numbered lines: chat_send sends one "P" line at a time and times
 * the matching "Q", while chat_receive answers the "P" lines of its test and attempt and notes the
 * order of their numbers. Both work through the caller's SessionState and keep their progress in
 * local variables. A dropped link goes to mark_interrupted and a closed station returns at once;
 * otherwise a half ends by storing one record. The stored Pass or Fail and the returned outcome
 * are separate: a failed record can come with done().
 */
#include "procs_chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "procs_transfer.hpp"

namespace quillmere::procs {
namespace {

// The most line numbers a receiving half keeps for its note; a flood of lines is still
// counted in full.
constexpr std::size_t kMaxShownLines = 1000;

// An optional "+" then decimal digits only, within the range of T.
template <class T>
std::optional<T> read_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Catches a second plus sign and a lone one, so "+7" gives 7 while "++7" and "+" give nothing.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: "300" for an 8-bit T fails by ec, while "12x" converts but leaves
    // `end` short of the text's end.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <class T>
std::optional<T> argument(const ProtoMessage& message, std::size_t index) {
    // A missing argument and an unreadable one look the same to the caller; compared with a plain
    // number, either is simply unequal.
    if (message.args.size() <= index) return std::nullopt;
    return read_unsigned<T>(message.args[index]);
}

// The answer "Q" to chat line `line` of this attempt.
bool answers(const ProtoMessage& message, std::uint32_t line, std::uint32_t att) {
    return message.args.size() >= 2 && argument<std::uint32_t>(message, 1) == line &&
           message.get_u32("att") == att;
}

std::string one_decimal(double secs) {
    return fmt::format("{:.1f}", secs);
}

Record chat_send_record(std::uint8_t test, std::string_view dir, Role role, std::uint32_t att,
                        std::uint32_t lines, std::vector<double> rtts, const std::string& note) {
    // The empty note is what makes the record a pass, so a failure must come with a text.
    Record record =
        Record::make(test, std::string(dir), role, att, note.empty() ? Status::Pass : Status::Fail);
    if (!rtts.empty()) {
        std::ranges::sort(rtts);
        // With an even count this takes the upper of the two middle values: 1.0, 2.0, 4.0 and 9.0
        // give index 2, so 4.0.
        record.set_string("rtt_med", one_decimal(rtts[rtts.size() / 2]));
        record.set_string("rtt_max", one_decimal(rtts.back()));
    }
    record.set_string("lines", fmt::format("{}/{}", rtts.size(), lines));
    record.set_string("note", note);
    return record;
}

// The line numbers a receiving half accepted: their count, whether they ran 1, 2, 3, ..., and
// the first kMaxShownLines of them for the note.
struct ReceivedLines {
    std::uint64_t count = 0;
    bool in_order = true;
    std::vector<std::uint32_t> shown;

    void add(std::uint32_t line) {
        // Compared before count grows, so the first line must be 1. A repeat breaks the order too:
        // after 1, 2 a second 2 meets an expected 3. Nothing sets the flag back.
        if (line != count + 1) in_order = false;
        ++count;
        if (shown.size() < kMaxShownLines) shown.push_back(line);
    }
    std::string listed() const {
        return fmt::format("[{}{}]", fmt::join(shown, ", "), count > shown.size() ? ", ..." : "");
    }
};

Record chat_receive_record(std::uint8_t test, std::string_view dir, Role role, std::uint32_t att,
                           const ReceivedLines& lines) {
    const bool pass = lines.count > 0 && lines.in_order;
    Record record =
        Record::make(test, std::string(dir), role, att, pass ? Status::Pass : Status::Fail);
    record.set_u64("got", lines.count);
    if (lines.count == 0) {
        record.set_str("note", "no chat lines arrived");
    } else if (!lines.in_order) {
        record.set_string("note", fmt::format("lines out of order: {}", lines.listed()));
    }
    return record;
}

bool holds_record(const SessionState& state, const std::optional<RecordKey>& key,
                  std::uint32_t att) {
    // Without a key no record can end the chat. With one, a record of an earlier attempt does not
    // count, but one of a later attempt does.
    if (!key) return false;
    const auto record = state.file.ledger.get(*key);
    return record && record->att >= att;
}

}  // namespace

std::uint32_t chat_lines(std::uint32_t lines) {
    return std::min(lines, kMaxChatLines);
}

double chat_gap(double gap) {
    return std::min(util::bounded_secs(gap), kMaxChatGapSecs);
}

double chat_line_wait(Mode mode) {
    return mode == Mode::Fm ? 60.0 : 120.0;
}

util::Instant chat_deadline(std::uint32_t lines, double gap, double line_wait) {
    // For 20 lines, a gap of 5 s and a wait of 120 s the total is 20 x 125 + 60 = 2560 s, which
    // deadline() then bounds once more.
    const double per_line = util::bounded_secs(line_wait) + chat_gap(gap);
    return deadline(chat_lines(lines) * per_line + 60);
}

TestOutcome chat_send(SessionState& state, std::uint8_t test, std::uint32_t att,
                      std::uint32_t lines, double gap, double line_wait) {
    // Bounded before first use, so the line text, the pauses, the note and the record all work
    // with the same values.
    lines = chat_lines(lines);
    gap = chat_gap(gap);
    line_wait = util::bounded_secs(line_wait);
    const std::string_view dir = own_direction(state.role);
    std::vector<double> rtts;
    std::string note;
    for (std::uint32_t line = 1; line <= lines && note.empty(); ++line) {
        // Taken before the send, so the round trip includes whatever time send itself takes.
        const util::Instant sent_at = util::now();
        state.send(ProtoMessage::make("P")
                       .arg_u8(test)
                       .arg_u32(line)
                       .with_u32("att", att)
                       .with_string(
                           "txt", fmt::format("line {} of {}: the quick brown fox", line, lines)));
        // Set once per line, outside the inner loop, so stray answers do not extend the wait.
        const util::Instant give_up = deadline(line_wait);
        for (;;) {
            auto waited = state.await_verbs({"Q"}, give_up);
            if (const auto* message = std::get_if<ProtoMessage>(&waited)) {
                if (answers(*message, line, att)) {
                    rtts.push_back(util::secs_between(sent_at, util::now()));
                    if (line < lines) state.station.sleep(gap);
                    break;
                }
                // Lines already queued are handed out past the deadline; a stream of other
                // answers must not hold the wait beyond it.
                if (util::now() < give_up) continue;
                // Turns a late stray answer into an ordinary time-out for the code below. The
                // assignment also leaves `message` dangling, so it must not be used after this.
                waited = WaitOutcome::hung();
            }
            const WaitOutcome& end = std::get<WaitOutcome>(waited);
            if (end.kind == WaitOutcome::Kind::Interrupted) {
                state.mark_interrupted(test, att, {std::string(dir)},
                                       "the link dropped during the chat");
                return TestOutcome::link_lost();
            }
            if (end.kind == WaitOutcome::Kind::Gone) return TestOutcome::ended(end.text);
            // The non-empty note stops the outer loop and turns the record into a failure; the
            // returned outcome is still done().
            note = fmt::format("line {} was not answered within {:.0f} s", line, line_wait);
            break;
        }
    }
    state.store_record(chat_send_record(test, dir, state.role, att, lines, std::move(rtts), note));
    return TestOutcome::done();
}

TestOutcome chat_receive(SessionState& state, std::uint8_t test, std::uint32_t att,
                         const std::optional<RecordKey>& until, util::Instant deadline_at) {
    const std::string_view dir = other_direction(state.role);
    ReceivedLines lines;
    bool timed_out = false;
    // The ledger is read again before each wait. If the record is there from the start, nothing is
    // received and the record stored below counts zero lines.
    while (!holds_record(state, until, att)) {
        // Lines already queued are handed out past the deadline; a stream of them must not hold
        // the wait beyond it.
        if (util::now() >= deadline_at) {
            timed_out = true;
            break;
        }
        NextItem next = state.receive(deadline_at);
        if (std::holds_alternative<NextItem::LinkDown>(next.value)) {
            state.mark_interrupted(test, att, {std::string(dir)},
                                   "the link dropped during the chat");
            return TestOutcome::link_lost();
        }
        if (const auto* closed = std::get_if<NextItem::Closed>(&next.value)) {
            return TestOutcome::ended(closed->text);
        }
        if (std::holds_alternative<NextItem::Timeout>(next.value)) {
            timed_out = true;
            break;
        }
        const auto* item = std::get_if<NextItem::Item>(&next.value);
        const auto* message = item ? std::get_if<ProtoMessage>(&item->item) : nullptr;
        if (!message) continue;  // Handled, a block piece or a stream error
        if (message->verb == "P") {
            if (argument<std::uint8_t>(*message, 0) != test || message->get_u32("att") != att) {
                continue;
            }
            // An unreadable number becomes 0, which is still answered and counted but marks the
            // order as broken, since the expected number is at least 1.
            const std::uint32_t line = argument<std::uint32_t>(*message, 1).value_or(0);
            state.send(ProtoMessage::make("Q").arg_u8(test).arg_u32(line).with_u32("att", att));
            lines.add(line);
        } else if (message->verb == "G") {
            // With a key given, "G" is ignored and the loop keeps waiting for the record.
            if (!until && argument<std::uint8_t>(*message, 0) == test) break;
        } else if (message->verb == "T" || (message->verb == "H" && state.role == Role::Listener)) {
            // A new header, or the caller's hello after it started again: the session loop
            // answers it at once instead of after the chat's whole time limit.
            state.pending.push_back(*message);
            break;
        }
    }
    // Reached after a time-out as well, so the lines received until then are still recorded.
    state.store_record(chat_receive_record(test, dir, state.role, att, lines));
    return timed_out ? TestOutcome::broken("the chat stopped") : TestOutcome::done();
}

}  // namespace quillmere::procs
