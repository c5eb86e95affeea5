/*
 * Runs one transfer of a test, sending, receiving or both, and turns its outcome into ledger
 * records. SessionState::transfer hands over to TransferRun, whose loop tops up the modem's queue,
 * checks for completion and then handles one received item, until an end is set. Data blocks feed
 * the verifier and the timing, while an end line closes the receiving direction and other lines go
 * to the session's pending list. The receiving side's verdict is worked out from the facts
 * gathered on the way; the sending side's follows from how the run ended.
 */
#include "session_transfer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "payload.hpp"

namespace quillmere {

namespace {

// The "lvl" field of a BITRATE report: "L4 1234".
std::string level_text(const BitrateReport& report) {
    return fmt::format("L{} {}", report.level, report.bps);
}

}  // namespace

namespace session {

// The level outranks the speed: level 5 at 900 beats level 4 at 1200, and speeds are compared only
// within one level. Empty when no report has the wanted direction, which makes buffer_target fall
// back to its defaults.
std::optional<BitrateReport> best_bitrate(const std::vector<BitrateReport>& reports, bool tx) {
    std::optional<BitrateReport> best;
    for (const BitrateReport& report : reports) {
        if (report.tx != tx) continue;
        // Among equal ones the later report wins, hence >= on the full comparison.
        if (!best || report.level > best->level ||
            (report.level == best->level && report.bps >= best->bps)) {
            best = report;
        }
    }
    return best;
}

std::uint64_t buffer_target(const std::vector<BitrateReport>& reports, Mode mode,
                            std::uint32_t bandwidth) {
    constexpr std::uint64_t kMin = 2048;
    constexpr std::uint64_t kMax = 32768;
    std::uint64_t target = 0;
    if (auto best = best_bitrate(reports, true)) {
        // Ten seconds of data at the reported rate, in bytes: 6000 bits per second give 7500. The
        // value is widened before the multiplication so that the product is formed in 64 bits.
        target = std::uint64_t{best->bps} * 10 / 8;
    } else if (mode == Mode::Fm) {
        target = 7500;
    } else {
        // The clamp below lifts the 500 to 2048, while 2500 stays as it is.
        target = bandwidth == 500 ? 500 : 2500;
    }
    return std::clamp(target, kMin, kMax);
}

namespace {

struct Verdict {
    Status status;
    std::string note;
};

// The checks run from the strongest finding to the weakest and the first match decides, so their
// order is part of the result. The later checks rely on the earlier ones having returned.
Verdict receive_verdict(const ReceiveFacts& facts) {
    using Kind = WaitOutcome::Kind;
    const WaitOutcome& end = facts.end;
    const std::uint64_t n = facts.bytes;
    const std::uint64_t size = facts.request.size;
    // Wrong data fails the test however the transfer ended, even when the link dropped afterwards.
    if (facts.mismatch) {
        return {Status::Fail,
                fmt::format("the data differed from what was sent from byte {}", *facts.mismatch)};
    }
    if (end.kind == Kind::Interrupted) {
        if (n == 0) return {Status::Interrupted, "the link dropped with nothing received"};
        if (size == kTimedRunSize) {
            return {Status::Interrupted,
                    fmt::format("{} bytes received before the link dropped", n)};
        }
        return {Status::Interrupted,
                fmt::format("{} of {} bytes received before the link dropped", n, size)};
    }
    if (end.kind == Kind::Hung) {
        const TransferTiming& timing = facts.timing;
        // Held at zero so that a last piece stamped before the start gives no negative duration.
        const double secs =
            timing.last ? std::max(0.0, util::secs_between(timing.start, *timing.last)) : 0.0;
        return {Status::Fail,
                fmt::format("no progress: {} bytes in {:.0f} s, then nothing", n, secs)};
    }
    if (end.kind == Kind::Sync) {
        return {Status::Fail, fmt::format("the stream lost sync: {}", end.text)};
    }
    if (end.kind == Kind::Gone) {
        if (end.is_stopped()) return {Status::Interrupted, "this copy was stopped"};
        return {Status::Fail, end.text};
    }
    if (!facts.saw_end) {
        // Only Unexpected is left here (Done always comes with the "E" line).
        return {Status::Fail,
                fmt::format("the other station moved on ({}) before the transfer ended", end.text)};
    }
    // From here on the end line was seen, so the sender's own count can be compared. With 5000
    // announced and 4904 received the test fails, although each byte that came was right.
    if (facts.sender_count != n) {
        return {Status::Fail,
                fmt::format("received {} of the {} bytes sent", n, facts.sender_count)};
    }
    // All that was sent has arrived, but less than was asked for: the sender stopped at its time
    // limit. That is still a pass, and only the note differs.
    if (facts.sender_count < size) {
        // Only the marker size itself is a timed run; a larger transfer that hit its limit is not.
        if (size != kTimedRunSize) {
            return {Status::Pass,
                    fmt::format("time limit: {} of {} bytes sent, all received intact",
                                facts.sender_count, size)};
        }
        return {Status::Pass,
                fmt::format("timed run: {} bytes sent, all received intact", facts.sender_count)};
    }
    return {Status::Pass, {}};
}

// Adds only the figures that can be measured; a field is left out rather than written as zero. "t"
// runs from the first piece to the last, "tl" from the start of the clock to the last, so "tl"
// also holds the wait before the first piece. The end line counts as the last piece once it has
// come.
void add_timing_fields(Record& record, const TransferTiming& timing, std::uint64_t n) {
    if (timing.first && timing.last) {
        const double t = util::secs_between(*timing.first, *timing.last);
        if (t > 0.0) {
            record.set_string("t", fmt::format("{:.1f}", t));
            // The first piece is left out of the rate because its bytes were already there when
            // "t" began. With 10000 bytes, a first piece of 1000 and 30 seconds, the result is
            // 9000 / 30 = 300 bytes per second.
            if (n > timing.first_len) {
                const double bps = static_cast<double>(n - timing.first_len) / t;
                record.set_string("bps", fmt::format("{:.0f}", bps));
            }
        }
    }
    if (timing.last) {
        const double tl = util::secs_between(timing.start, *timing.last);
        if (tl > 0.0) record.set_string("tl", fmt::format("{:.1f}", tl));
    }
    if (timing.gap >= 1.0) record.set_string("gap", fmt::format("{:.1f}", timing.gap));
}

}  // namespace

// The byte count and the digest are recorded whatever the verdict, so a failed transfer still
// shows what arrived. Level and signal figures appear only when the station has them.
Record receiving_record(Role role, const ReceiveFacts& facts) {
    const Verdict verdict = receive_verdict(facts);
    Record record = Record::make(facts.request.test, facts.request.dir, role, facts.request.att,
                                 verdict.status);
    record.set_u64("n", facts.bytes);
    record.set_str("s", facts.digest);
    add_timing_fields(record, facts.timing, facts.bytes);
    if (facts.rx_best) record.set_string("lvl", level_text(*facts.rx_best));
    if (facts.median_sn) record.set_string("sn", fmt::format("{:.1f}", *facts.median_sn));
    record.set_string("note", verdict.note);
    return record;
}

}  // namespace session

namespace {

// Payload bytes in one block; the header comes on top.
constexpr std::size_t kMaxBlock = 4096;
// While sending, the longest wait for the other station before the modem's queue is looked at.
constexpr double kSendPollSecs = 0.25;
// How long the other station may take to confirm once it has moved on to a later line.
constexpr double kLaterLineSecs = 30.0;

// One run of the transfer engine: the state of the steps of `SessionState::transfer`.
class TransferRun {
 public:
    // The specs are kept by reference and must outlive the run. SessionState::transfer meets this
    // by building and running the object in a single expression.
    TransferRun(SessionState& state, const std::optional<SendSpec>& send_spec,
                const std::optional<ReceiveSpec>& receive_spec,
                const std::optional<ConfirmSpec>& confirm, util::Instant deadline)
        : state_(state),
          send_(send_spec),
          receive_(receive_spec),
          confirm_(confirm),
          deadline_(deadline),
          began_(util::now()),
          timing_{.start = began_} {
        if (send_) {
            generator_.emplace(send_->seed, send_->kind);
            send_until_ = util::after(began_, send_->limit);
        }
        if (receive_) verifier_.emplace(receive_->seed, receive_->kind);
        // The clock start stays open only when the received data follows a confirmation that is
        // also awaited. Then the first block or the confirmation fixes it, whichever is seen
        // first; otherwise it is the moment the run began.
        start_fixed_ = !(receive_ && receive_->follows && confirm_);
        sending_ = send_.has_value();
        receiving_ = receive_.has_value();
    }

    TransferResult run() {
        for (;;) {
            // Sending comes first in each round, so a send that has just finished is seen by the
            // completion check of the same round.
            if (sending_) send_step();
            if (end_) break;
            // Checked before the deadline, so a transfer that is complete when its time runs out
            // still ends as Done.
            if (check_completion()) break;
            // Items that keep arriving (dropped blocks, stray lines) must not hold the
            // transfer past its deadline.
            if (util::now() >= deadline_) {
                end_ = deadline_end();
                break;
            }
            // While sending, the wait is cut to a quarter of a second so that the queue is
            // refilled even when nothing arrives. Afterwards only the other station matters and
            // the wait may last until the deadline.
            const util::Instant until =
                sending_ ? std::min(util::after(util::now(), kSendPollSecs), deadline_) : deadline_;
            handle(state_.receive(until));
            if (end_) break;
        }
        // Each way out of the loop has set end_, which finish() reads without checking.
        return finish();
    }

 private:
    // How the transfer ends at its deadline.
    WaitOutcome deadline_end() const {
        // A line put aside shows that the other station went on without confirming, which is
        // reported differently from silence.
        return put_aside_ ? WaitOutcome::unexpected("a later line") : WaitOutcome::hung();
    }

    // Saturating, so that a huge reported buffer plus a line written since cannot wrap to a
    // small sum.
    std::uint64_t queued() const {
        // With no buffer report yet, only the bytes in flight count.
        const std::uint64_t buffer = state_.station.buffer.value_or(0);
        const std::uint64_t in_flight = state_.station.in_flight;
        return buffer > UINT64_MAX - in_flight ? UINT64_MAX : buffer + in_flight;
    }

    // Writes blocks while the modem's queue is below its target; finishes the sending at the
    // size or the time limit.
    void send_step() {
        const std::uint64_t target =
            session::buffer_target(state_.station.bitrates, state_.config.mode, state_.file.bw);
        while (queued() < target) {
            // Tested only while the queue is below its target, so the end line too waits for room.
            // The time limit takes effect between blocks and never splits one.
            if (sent_ >= send_->size || util::now() >= send_until_) {
                finish_sending();
                return;
            }
            // The last block takes what is left: a size of 10000 goes out as 4096, 4096 and 1808.
            const auto len =
                static_cast<std::size_t>(std::min<std::uint64_t>(send_->size - sent_, kMaxBlock));
            if (!write_block(len)) {
                end_ = WaitOutcome::gone("the data port refused a write");
                return;
            }
            // Counted only after the write was accepted, because this sum is announced in the end
            // line and compared with the receiver's count.
            sent_ += len;
        }
    }

    // Header and payload go out in one write from a buffer that is reused from block to block. The
    // generator fills only the part behind the header.
    bool write_block(std::size_t len) {
        const std::string header = proto::block_header(send_->test, send_->dir, len);
        block_.resize(header.size() + len);
        std::memcpy(block_.data(), header.data(), header.size());
        generator_->fill(std::span(block_).subspan(header.size()));
        return state_.station.write_data(std::span<const std::byte>(block_));
    }

    // Announces the bytes really sent, not the size asked for, so that the receiver can tell a
    // time limit from lost data. The run goes on afterwards if a confirmation or the other
    // direction is still awaited.
    void finish_sending() {
        cut_short_ = send_->size > sent_;
        state_.send(ProtoMessage::make("E")
                        .arg_u8(send_->test)
                        .arg_str(send_->dir)
                        .with_u64("sent", sent_));
        sending_ = false;
    }

    // Looks in the ledger instead of waiting for a particular line, so it does not matter when the
    // record was stored. A record of an older attempt is not enough: with attempt 2 awaited, one
    // with attempt 1 leaves this false.
    bool confirmed() const {
        if (!confirm_) return true;
        const auto record = state_.file.ledger.get(confirm_->key);
        return record && record->att >= confirm_->att;
    }

    // True when everything awaited has happened (the end is then Done).
    bool check_completion() {
        const bool given = confirmed();
        // No block came before the confirmation, so the clock starts now.
        if (given && !start_fixed_) {
            timing_.start = util::now();
            start_fixed_ = true;
        }
        if (!sending_ && !receiving_ && given) {
            end_ = WaitOutcome::done();
            return true;
        }
        return false;
    }

    void handle(const NextItem& next) {
        // A timeout is no end in itself, since while sending it may just be the short poll running
        // out. Only the deadline ends the run here; otherwise the loop goes round and looks at the
        // ledger again.
        if (std::holds_alternative<NextItem::Timeout>(next.value) ||
            std::holds_alternative<NextItem::Handled>(next.value)) {
            if (util::now() >= deadline_) end_ = deadline_end();
        } else if (std::holds_alternative<NextItem::LinkDown>(next.value)) {
            end_ = WaitOutcome::interrupted();
        } else if (const auto* closed = std::get_if<NextItem::Closed>(&next.value)) {
            end_ = WaitOutcome::gone(closed->text);
        } else if (const auto* item = std::get_if<NextItem::Item>(&next.value)) {
            if (const auto* error = std::get_if<ProtoError>(&item->item)) {
                end_ = WaitOutcome::sync(error->text);
            } else if (const auto* block = std::get_if<ProtoBlock>(&item->item)) {
                take_block(*block, item->at);
            } else if (const auto* message = std::get_if<ProtoMessage>(&item->item)) {
                take_message(*message, item->at);
            }
        }
    }

    void take_block(const ProtoBlock& block, util::Instant at) {
        // Blocks of another test or direction, or after our end line, are dropped without ending
        // the run.
        if (!receiving_ || block.test != receive_->test || block.dir != receive_->dir) return;
        if (!start_fixed_) {
            timing_.start = at;
            start_fixed_ = true;
        }
        if (at < timing_.start) timing_.start = earlier_start(at);
        // The length is kept because add_timing_fields takes it out of the rate.
        if (!timing_.first) {
            timing_.first = at;
            timing_.first_len = block.bytes.size();
        }
        // The longest pause between two blocks; the pause before the end line is not included.
        if (timing_.last)
            timing_.gap = std::max(timing_.gap, util::secs_between(*timing_.last, at));
        timing_.last = at;
        verifier_->feed(std::as_bytes(std::span(block.bytes)));
    }

    // The start for a piece of the received direction that arrived before the start instant. A
    // piece that waited in the inbox while the transfer was being set up counts from the test's
    // start. One that came while the transfer ran but before the confirmation was seen (the
    // confirming "R" and the first returned blocks arrive in one burst) starts the clock itself:
    // whichever comes first of the first piece and the confirmation.
    util::Instant earlier_start(util::Instant at) const {
        // With the test started at second 100 and the run begun at 103, a piece stamped 102 gives
        // 100, or 102 when no test start is known. A piece stamped 104 gives 104.
        if (at >= began_) return at;
        return state_.test_started ? std::min(at, *state_.test_started) : at;
    }

    // An end line is consumed here whether it is ours or not, so a stray one never ends the run.
    // Other lines are kept in `pending`, even when they end it.
    void take_message(const ProtoMessage& message, util::Instant at) {
        if (message.verb == "E") {
            if (receiving_ && is_our_end_line(message)) {
                // A missing count is taken as zero, which fails the verdict as soon as any byte
                // was received.
                sender_count_ = message.get_u64("sent").value_or(0);
                receiving_ = false;
                saw_end_ = true;
                timing_.last = at;
                // When this station also sends, the record is stored at once, without waiting for
                // its own direction to finish. It is judged as Done because the receiving is
                // complete, and a later failure of the run does not change it.
                if (send_) {
                    record_ = receiving_record(WaitOutcome::done());
                    state_.store_record(*record_);
                    stored_ = true;
                }
            }
            return;
        }
        state_.pending.push_back(message);
        // With both directions finished, one later line is tolerated, as the confirmation may
        // still follow it. The deadline can only move closer, to at most 30 seconds from now. A
        // second such line, or one while data is still due, ends the run.
        if (!sending_ && !receiving_ && !put_aside_) {
            put_aside_ = true;
            deadline_ = std::min(deadline_, util::after(util::now(), kLaterLineSecs));
        } else {
            end_ = WaitOutcome::unexpected(message.verb);
        }
    }

    // Called only while receiving, since it reads receive_. Too few arguments or an unreadable
    // test number mean the line is not ours.
    bool is_our_end_line(const ProtoMessage& message) const {
        if (message.args.size() < 2) return false;
        const auto test = ledger::parse_test_number(message.args[0]);
        return test && *test == receive_->test && message.args[1] == receive_->dir;
    }

    Record receiving_record(const WaitOutcome& end) const {
        session::ReceiveFacts facts;
        facts.request = *receive_;
        facts.end = end;
        facts.saw_end = saw_end_;
        facts.sender_count = sender_count_;
        facts.bytes = verifier_->total();
        facts.mismatch = verifier_->mismatch();
        const util::Sha256Digest digest = verifier_->digest();
        // Eight bytes of the digest, written as 16 hex digits.
        facts.digest = ledger::hex_lower(std::span(digest).first(8));
        facts.timing = timing_;
        facts.rx_best = session::best_bitrate(state_.station.bitrates, false);
        facts.median_sn = state_.station.median_sn();
        return session::receiving_record(state_.role, facts);
    }

    TransferResult finish() {
        TransferResult result;
        result.end = *end_;
        result.sent = sent_;
        result.secs = util::secs_between(began_, util::now());
        result.cut_short = cut_short_;
        result.stored = stored_;
        // A record made at the end line is reused, so the caller gets the same one that went into
        // the ledger. Otherwise it is built now from the run's real end.
        if (receive_) result.record = record_ ? *record_ : receiving_record(*end_);
        return result;
    }

    SessionState& state_;
    const std::optional<SendSpec>& send_;
    const std::optional<ReceiveSpec>& receive_;
    const std::optional<ConfirmSpec>& confirm_;
    // Not constant: a line put aside can bring it closer.
    util::Instant deadline_;
    // Must stay declared ahead of timing_, whose initializer reads it, because members are
    // initialized in order of declaration.
    const util::Instant began_;
    util::Instant send_until_{};
    std::optional<PayloadGenerator> generator_;
    std::optional<PayloadVerifier> verifier_;
    std::vector<std::byte> block_;
    TransferTiming timing_;
    bool start_fixed_ = true;
    bool sending_ = false;
    bool receiving_ = false;
    bool put_aside_ = false;
    bool saw_end_ = false;
    bool cut_short_ = false;
    bool stored_ = false;
    // Payload bytes only, without the block headers.
    std::uint64_t sent_ = 0;
    std::uint64_t sender_count_ = 0;
    // Empty while the run goes on; setting it is what stops the loop.
    std::optional<WaitOutcome> end_;
    std::optional<Record> record_;
};

}  // namespace

TransferResult SessionState::transfer(const std::optional<SendSpec>& send_spec,
                                      const std::optional<ReceiveSpec>& receive_spec,
                                      const std::optional<ConfirmSpec>& confirm,
                                      util::Instant deadline) {
    return TransferRun(*this, send_spec, receive_spec, confirm, deadline).run();
}

// Judges the sending direction by the end of the run alone. A pass needs Done, which includes the
// other station's record when a confirmation was asked for.
Record SessionState::sender_record(std::uint8_t test, const std::string& dir, std::uint32_t att,
                                   const TransferResult& result) const {
    using Kind = WaitOutcome::Kind;
    const WaitOutcome& end = result.end;
    Status status = Status::Pass;
    std::string note_text;
    switch (end.kind) {
        case Kind::Done:
            break;
        case Kind::Interrupted:
            status = Status::Interrupted;
            note_text = "the link dropped";
            break;
        case Kind::Hung:
            status = Status::Fail;
            note_text = "no result came back from the other station";
            break;
        case Kind::Unexpected:
            status = Status::Fail;
            note_text = fmt::format("the other station moved on ({}) before confirming", end.text);
            break;
        case Kind::Sync:
            status = Status::Fail;
            note_text = fmt::format("the stream lost sync: {}", end.text);
            break;
        case Kind::Gone:
            // A stop on this side says nothing about the link or the other station, so it counts
            // as interrupted and not as failed.
            status = end.is_stopped() ? Status::Interrupted : Status::Fail;
            note_text = end.is_stopped() ? std::string("this copy was stopped") : end.text;
            break;
    }
    Record record = Record::make(test, dir, role, att, status);
    record.set_u64("sent", result.sent);
    if (auto best = session::best_bitrate(station.bitrates, true)) {
        record.set_string("lvl", level_text(*best));
    }
    if (auto sn = station.median_sn()) record.set_string("sn", fmt::format("{:.1f}", *sn));
    // Independent of the status: a send cut short by its time limit can still pass.
    if (result.cut_short) record.set_str("stop", "time");
    record.set_string("note", std::move(note_text));
    return record;
}

}  // namespace quillmere
