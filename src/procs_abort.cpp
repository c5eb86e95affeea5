// The two halves of the Abort test (declared in procs_transfer.hpp).
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "payload.hpp"
#include "procs_transfer.hpp"
#include "proto.hpp"

namespace quillmere::procs {
namespace {

// The sender keeps the modem's queue below this many bytes, so that ABORT finds little queued.
constexpr std::uint64_t kAbortQueueBytes = 8192;
constexpr std::uint64_t kAbortBlockBytes = 4096;
// Longest single wait while the sender looks for the abort moment: the moment is noticed
// this soon after it comes.
constexpr double kAbortStepSecs = 0.2;

std::string one_decimal(double secs) {
    return fmt::format("{:.1f}", secs);
}

// One "D" block of fresh payload: header line and bytes in one piece, as one data write.
std::string next_block(PayloadGenerator& generator, std::uint8_t test, const std::string& dir) {
    std::string block = proto::block_header(test, dir, kAbortBlockBytes);
    const std::size_t start = block.size();
    block.resize(start + kAbortBlockBytes);
    generator.fill(std::as_writable_bytes(std::span(block).subspan(start)));
    return block;
}

// A data frame of the own transmission is on the air: the modem has reported its buffer since
// the start, it keys now after a keying that came since the start, and it has reported the rate
// of its own transmission.
bool abort_moment(const StationState& station, util::Instant start, std::uint32_t ptt_on_start) {
    const bool tx_rate = std::ranges::any_of(station.bitrates,
                                             [](const BitrateReport& report) { return report.tx; });
    return station.buffer_at && *station.buffer_at >= start && station.ptt &&
           station.ptt_on_count > ptt_on_start && tx_rate;
}

// What the modem did after ABORT.
struct AbortFacts {
    Reply reply;
    bool keyed = false;  // the transmitter was keyed when ABORT went out
    bool ptt_released = true;
    bool link_dropped = true;
    double tp = 0;
    double td = 0;
    bool keyed_again = false;
};

// Seconds from ABORT to the notice that arrived at `at` (none: not yet, so up to now); never
// below 0, as a notice applied after ABORT may have arrived just before it.
double secs_to_notice(util::Instant sent_at, std::optional<util::Instant> at) {
    return std::max(0.0, util::secs_between(sent_at, at.value_or(util::now())));
}

AbortFacts send_abort(StationState& station) {
    AbortFacts facts;
    station.sleep(1.0);
    facts.keyed = station.ptt;
    const util::Instant sent_at = util::now();
    facts.reply = station.command("ABORT", 10.0);
    // The waits only look for the notices; the times are those of the notices themselves, so
    // neither a slow reply nor a long keying adds its wait to the other's time.
    if (station.ptt) facts.ptt_released = station.wait_ptt_off(util::deadline_in(15.0));
    facts.tp = secs_to_notice(sent_at, facts.ptt_released ? station.ptt_off_at : std::nullopt);
    if (station.linked) facts.link_dropped = station.wait_link_down(util::deadline_in(30.0));
    facts.td = secs_to_notice(sent_at, facts.link_dropped ? station.disconnected_at : std::nullopt);
    const std::uint32_t before = station.ptt_on_count;
    station.sleep(3.0);
    facts.keyed_again = station.ptt_on_count > before;
    return facts;
}

void judge_abort(Record& record, const AbortFacts& facts, std::uint64_t sent) {
    record.set_string("abort", facts.reply.to_text());
    record.set_u64("sent", sent);
    if (facts.keyed) record.set_string("tp", one_decimal(facts.tp));
    if (facts.link_dropped) record.set_string("td", one_decimal(facts.td));
    std::vector<std::string> problems;
    if (!facts.reply.is_ok()) {
        problems.push_back(fmt::format("ABORT answered {}", facts.reply.to_text()));
    }
    // The waits start after the reply and after each other, so a notice they saw may still have
    // come later after ABORT than the limit says. A transmitter that was not keyed at ABORT is
    // keying frames of its own (an identification): only the end of its wait judges it.
    if (!facts.ptt_released || (facts.keyed && facts.tp > 15)) {
        problems.emplace_back("the transmitter stayed keyed 15 s after ABORT");
    } else if (facts.keyed && facts.tp > 10) {
        problems.push_back(fmt::format("PTT OFF came {} s after ABORT", one_decimal(facts.tp)));
    }
    if (!facts.link_dropped || facts.td > 30) {
        problems.emplace_back("no DISCONNECTED within 30 s of ABORT");
    }
    if (!problems.empty()) {
        record.status = Status::Fail;
        record.set_string("note", fmt::format("{}", fmt::join(problems, "; ")));
    } else if (facts.keyed_again) {
        record.set_str("note", "transmitted again after the abort (a station identification?)");
    } else if (!facts.keyed) {
        record.set_str("note", "the frame had ended before ABORT");
    }
}

void finish(SessionState& state, Record record) {
    state.store_record(std::move(record));
    state.station.reset();
}

}  // namespace

TestOutcome abort_send(SessionState& state, const TestHeader& header) {
    StationState& station = state.station;
    const std::string dir = direction_text(header, own_direction(state.role));
    clear_readings(station);
    PayloadGenerator generator(direction_seed(header, dir), 0);

    const std::uint32_t ptt_on_start = station.ptt_on_count;
    const util::Instant start = util::now();
    Record record = Record::make(header.test, dir, state.role, header.att, Status::Pass);
    const util::Instant give_up = util::deadline_in(90.0);
    std::uint64_t sent = 0;
    for (;;) {
        const std::uint64_t queued = station.buffer.value_or(0) + station.in_flight;
        if (queued < kAbortQueueBytes && sent < header.size) {
            if (!station.write_data(next_block(generator, header.test, dir))) {
                return TestOutcome::ended("the data port refused a write");
            }
            sent += kAbortBlockBytes;
            continue;
        }
        if (abort_moment(station, start, ptt_on_start)) break;
        // A broken station's state is judged as found: it will not change any more.
        if (util::now() >= give_up || !station.linked || station.error) {
            record.status = Status::Fail;
            record.set_str("note", station.linked ? "no second data frame went out within 90 s"
                                                  : "the link dropped before the abort");
            finish(state, std::move(record));
            return TestOutcome::done();
        }
        station.pump(std::min(give_up, util::deadline_in(kAbortStepSecs)));
    }
    judge_abort(record, send_abort(station), sent);
    finish(state, std::move(record));
    return TestOutcome::done();
}

TestOutcome abort_receive(SessionState& state, const TestHeader& header) {
    StationState& station = state.station;
    const std::string dir = direction_text(header, other_direction(state.role));
    const util::Instant give_up = util::deadline_in(180.0);
    util::Instant last_heard = util::now();
    Record record = Record::make(header.test, dir, state.role, header.att, Status::Pass);
    bool link_ended = false;
    while (!link_ended) {
        NextItem next = state.receive(give_up);
        if (const auto* item = std::get_if<NextItem::Item>(&next.value)) {
            last_heard = std::max(last_heard, item->at);
        } else if (std::holds_alternative<NextItem::Handled>(next.value)) {
            last_heard = std::max(last_heard, util::now());
        } else if (std::holds_alternative<NextItem::LinkDown>(next.value)) {
            link_ended = true;
        } else if (std::holds_alternative<NextItem::Timeout>(next.value)) {
            record.status = Status::Fail;
            record.set_str("note", "the link did not end within 180 s");
            break;
        } else if (const auto* closed = std::get_if<NextItem::Closed>(&next.value)) {
            return TestOutcome::ended(closed->text);
        }
    }
    if (link_ended) {
        if (station.heard_at) last_heard = std::max(last_heard, *station.heard_at);
        const util::Instant ended = station.disconnected_at.value_or(util::now());
        const double td = std::max(0.0, util::secs_between(last_heard, ended));
        record.set_string("td", one_decimal(td));
        if (td > 90) {
            record.status = Status::Fail;
            record.set_string(
                "note",
                fmt::format("the link ended {:.0f} s after the other station was last heard", td));
        } else if (td > 15) {
            record.set_string("note", fmt::format("no disconnect heard: the link ended by its "
                                                  "timeout, {:.0f} s after the other station was "
                                                  "last heard",
                                                  td));
        }
    }
    finish(state, std::move(record));
    return TestOutcome::done();
}

}  // namespace quillmere::procs
