// The two halves of the Buffer reporting test (declared in procs_chat.hpp).
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "procs_chat.hpp"
#include "procs_transfer.hpp"
#include "session_transfer.hpp"

namespace quillmere::procs {
namespace {

constexpr std::string_view kDataLost = "the link dropped during the test";

std::string trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Comment lines the other station's line reader skips, at least `bytes` long, without a final
// line end; their counter keeps them apart in a transcript.
std::string padding(std::uint64_t bytes) {
    std::string text;
    for (std::uint64_t counter = 0; text.size() < bytes; ++counter)
        text += fmt::format("\n# padding {:06}", counter);
    return text;
}

// The receipt "K" of the direction `dir` of this attempt, or how the wait for it ended. One
// deadline, now + 2 x lim + 60 s, holds for the whole wait: an honest receiver sends its receipt
// as soon as the end line arrives, and a station that keeps sending other receipts (another
// direction, another attempt) must not hold the sender past it.
std::variant<ProtoMessage, WaitOutcome> await_receipt(SessionState& state, const TestHeader& header,
                                                      const std::string& dir) {
    const util::Instant give_up = transfer_deadline(header.lim);
    for (;;) {
        auto waited = state.await_verbs({"K"}, give_up);
        const auto* message = std::get_if<ProtoMessage>(&waited);
        if (!message) return waited;
        if (message->args.size() >= 2 && message->args[1] == dir &&
            message->get_u32("att") == header.att) {
            return waited;
        }
        // Receipts already queued would otherwise be read on past the deadline.
        if (util::now() >= give_up) return WaitOutcome::hung();
    }
}

// How the modem dealt with its buffer once the receipt came.
struct BufferFacts {
    bool drained = false;
    std::uint64_t max = 0;
    Reply empty;   // CLEANTXBUFFER with nothing queued
    Reply queued;  // CLEANTXBUFFER with padding queued
};

BufferFacts check_buffer(StationState& station, std::uint64_t size) {
    BufferFacts facts;
    facts.drained = station.wait_buffer_empty(util::deadline_in(45.0));
    facts.max = station.buffer_max;
    facts.empty = station.command("CLEANTXBUFFER", 10.0);
    const std::uint64_t wanted = std::max<std::uint64_t>(size / 2, 256);
    station.write_data(padding(std::min(wanted, kMaxPaddingBytes)));
    station.sleep(0.5);
    facts.queued = station.command("CLEANTXBUFFER", 10.0);
    station.write_data(std::string_view("\n"));
    return facts;
}

bool cleaned_empty(const Reply& reply) {
    if (reply.kind != Reply::Kind::Text) return false;
    const std::string text = trimmed(reply.text);
    return text == "CLEANTXBUFFER BUFFEREMPTY" || text == "CLEANTXBUFFER OK";
}

Record buffer_record(const TestHeader& header, const std::string& dir, Role role,
                     const BufferFacts& facts, const std::optional<std::string>& ok) {
    Record record = Record::make(header.test, dir, role, header.att, Status::Pass);
    record.set_u64("max", facts.max);
    record.set_string("empty", trimmed(facts.empty.to_text()));
    record.set_string("queued", trimmed(facts.queued.to_text()));
    if (ok) record.set_str("recv", *ok == "1" ? "intact" : "differed");
    std::vector<std::string> problems;
    if (!facts.drained) {
        problems.emplace_back("BUFFER did not fall to 0 within 45 s of the data arriving");
    }
    if (ok != "1") problems.emplace_back("the data arrived damaged");
    if (facts.empty.kind == Reply::Kind::Wrong) {
        record.set_str("note", "CLEANTXBUFFER answered WRONG (recorded)");
    } else if (!cleaned_empty(facts.empty)) {
        problems.push_back(fmt::format("CLEANTXBUFFER with nothing queued answered {}",
                                       trimmed(facts.empty.to_text())));
    }
    if (!problems.empty()) {
        record.status = Status::Fail;
        record.set_string("note", fmt::format("{}", fmt::join(problems, "; ")));
    }
    return record;
}

}  // namespace

TestOutcome buffer_send(SessionState& state, const TestHeader& header) {
    StationState& station = state.station;
    const std::string dir = direction_text(header, own_direction(state.role));
    clear_readings(station);
    const TransferResult result = state.transfer(send_spec(header, dir), std::nullopt, std::nullopt,
                                                 transfer_deadline(header.lim));
    if (result.end.kind != WaitOutcome::Kind::Done) {
        const TestOutcome outcome = transfer_outcome(result);
        if (outcome.eq(TestOutcome::link_lost())) {
            state.mark_interrupted(header.test, header.att, {dir}, kDataLost);
        }
        return outcome;
    }

    const auto receipt = await_receipt(state, header, dir);
    if (const auto* end = std::get_if<WaitOutcome>(&receipt)) {
        if (end->kind == WaitOutcome::Kind::Interrupted) {
            state.mark_interrupted(header.test, header.att, {dir}, kDataLost);
            return TestOutcome::link_lost();
        }
        state.store_record(Record::make(header.test, dir, state.role, header.att, Status::Fail)
                               .with_string("note", "the other station never confirmed the data"));
        return transfer_outcome(*end);
    }
    const BufferFacts facts = check_buffer(station, header.size);
    state.store_record(
        buffer_record(header, dir, state.role, facts, std::get<ProtoMessage>(receipt).get("ok")));
    station.wait_buffer_empty(util::deadline_in(60.0));
    state.resend_unacked();
    return TestOutcome::done();
}

TestOutcome buffer_receive(SessionState& state, const TestHeader& header) {
    const std::string dir = direction_text(header, other_direction(state.role));
    const TransferResult result = state.transfer(std::nullopt, receive_spec(header, dir),
                                                 std::nullopt, transfer_deadline(header.lim));
    const auto kind = result.end.kind;
    if (kind == WaitOutcome::Kind::Done || kind == WaitOutcome::Kind::Unexpected) {
        std::string got;
        if (result.record) {
            if (auto found = result.record->fields.find("n"); found != result.record->fields.end())
                got = found->second;
        }
        const bool ok = result.record && result.record->status == Status::Pass;
        state.send(ProtoMessage::make("K")
                       .arg_u8(header.test)
                       .arg_str(dir)
                       .with_u32("att", header.att)
                       .with_string("got", got)
                       .with_str("ok", ok ? "1" : "0"));
    }
    return transfer_outcome(result);
}

}  // namespace quillmere::procs
