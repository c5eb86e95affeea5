#include "procs_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "payload.hpp"
#include "proto.hpp"

namespace quillmere::procs {
namespace {

constexpr std::string_view kC2l = "c2l";
constexpr std::string_view kL2c = "l2c";

Role other_role(Role role) {
    return role == Role::Caller ? Role::Listener : Role::Caller;
}

// The other station's receiving record of `text` confirms this station's sending.
ConfirmSpec confirm_spec(const SessionState& state, const TestHeader& header,
                         const std::string& text) {
    return ConfirmSpec{RecordKey::make(header.test, text, other_role(state.role)), header.att};
}

void store_sender(SessionState& state, const TestHeader& header, const std::string& text,
                  const TransferResult& result) {
    state.store_record(state.sender_record(header.test, text, header.att, result));
}

// One engine run that sends the own direction and receives the other at the same time.
TestOutcome combined_run(SessionState& state, const TestHeader& header) {
    const std::string sent = direction_text(header, own_direction(state.role));
    const std::string received = direction_text(header, other_direction(state.role));
    const TransferResult result =
        state.transfer(send_spec(header, sent), receive_spec(header, received),
                       confirm_spec(state, header, sent), transfer_deadline(header.lim));
    // A passing receiving record that the engine stored already is not stored twice; a failed
    // one is, so that the other station hears its final form.
    if (result.record && !(result.record->status == Status::Pass && result.stored)) {
        state.store_record(*result.record);
    }
    store_sender(state, header, sent, result);
    return transfer_outcome(result);
}

// One engine run for one direction: this station sends it or receives it. Gives how the run
// ended.
WaitOutcome direction_run(SessionState& state, const TestHeader& header,
                          std::string_view direction) {
    const std::string text = direction_text(header, direction);
    if (direction == own_direction(state.role)) {
        const TransferResult result =
            state.transfer(send_spec(header, text), std::nullopt, confirm_spec(state, header, text),
                           transfer_deadline(header.lim));
        store_sender(state, header, text, result);
        return result.end;
    }
    const TransferResult result = state.transfer(std::nullopt, receive_spec(header, text),
                                                 std::nullopt, transfer_deadline(header.lim));
    if (result.record) state.store_record(*result.record);
    return result.end;
}

}  // namespace

SendSpec send_spec(const TestHeader& header, const std::string& text) {
    return SendSpec{text,        direction_seed(header, text),
                    header.size, util::bounded_secs(header.lim),
                    header.kind, header.test};
}

ReceiveSpec receive_spec(const TestHeader& header, const std::string& text) {
    return ReceiveSpec{text,
                       direction_seed(header, text),
                       header.size,
                       header.att,
                       header.dir == "b",
                       header.kind,
                       header.test};
}

void clear_readings(StationState& station) {
    station.sn.clear();
    station.bitrates.clear();
    station.buffer_max = 0;
}

std::string_view own_direction(Role role) {
    return role == Role::Caller ? kC2l : kL2c;
}

std::string_view other_direction(Role role) {
    return role == Role::Caller ? kL2c : kC2l;
}

std::string direction_text(const TestHeader& header, std::string_view direction) {
    return fmt::format("{}{}", direction, header.sfx);
}

std::vector<std::string> direction_list(const TestHeader& header) {
    if (header.dir == kC2l || header.dir == kL2c) return {header.dir};
    return {std::string(kC2l), std::string(kL2c)};
}

std::uint64_t direction_seed(const TestHeader& header, std::string_view text) {
    return payload::direction_seed(header.seed, header.test, text);
}

util::Instant deadline(double secs) {
    return util::deadline_in(secs);
}

util::Instant transfer_deadline(double lim) {
    return util::deadline_in(2 * util::bounded_secs(lim) + 60);
}

TestOutcome transfer_outcome(const WaitOutcome& end) {
    using Kind = WaitOutcome::Kind;
    switch (end.kind) {
        case Kind::Done:
        case Kind::Unexpected:
            return TestOutcome::done();
        case Kind::Interrupted:
            return TestOutcome::link_lost();
        case Kind::Hung:
            return TestOutcome::broken("no progress");
        case Kind::Sync:
            return TestOutcome::broken(fmt::format("the stream lost sync: {}", end.text));
        case Kind::Gone:
            return TestOutcome::ended(end.text);
    }
    return TestOutcome::ended(end.text);
}

TestOutcome transfer_outcome(const TransferResult& result) {
    return transfer_outcome(result.end);
}

TestOutcome run_transfer(SessionState& state, const TestHeader& header) {
    const std::vector<std::string> directions = direction_list(header);
    const bool combined = header.dir == "both" || (header.dir == "b" && state.role == Role::Caller);
    TestOutcome outcome = TestOutcome::done();
    if (combined) {
        outcome = combined_run(state, header);
    } else {
        for (std::size_t i = 0; i < directions.size(); ++i) {
            if (i > 0) clear_readings(state.station);
            const WaitOutcome end = direction_run(state, header, directions[i]);
            outcome = transfer_outcome(end);
            // A station that moved on (its next header, a new hello) no longer takes part in
            // this test: the line it sent waits in `pending` for the caller of this procedure,
            // which must see it now rather than after a second direction nobody receives.
            if (!outcome.eq(TestOutcome::done()) || end.kind == WaitOutcome::Kind::Unexpected)
                break;
        }
    }
    if (outcome.eq(TestOutcome::link_lost())) {
        std::vector<std::string> texts;
        for (const std::string& direction : directions)
            texts.push_back(direction_text(header, direction));
        state.mark_interrupted(header.test, header.att, texts, "the link dropped during the test");
    }
    return outcome;
}

}  // namespace quillmere::procs
