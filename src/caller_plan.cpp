/*
 * Turns a test number into the caller's half of that test and decides beforehand whether the test
 * applies to these two stations. Simple transfers share one path: build a header, announce it on
 * the link, then run the transfer with the same header. Tests that work on the link itself drop
 * it, drive the modem directly and store their own records. They then forget the hello, so that
 * the next link request calls and greets afresh. Sizes, limits and seeds are derived here from the
 * configuration and the session. An outcome other than done is handed up to the caller of the
 * test, in most multi-part tests as soon as it occurs.
 */
#include "caller_plan.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "caller_link.hpp"
#include "caller_offlink.hpp"
#include "procs_chat.hpp"
#include "procs_transfer.hpp"
#include "session_transfer.hpp"
#include "util/mix.hpp"

namespace quillmere::caller {

namespace {

// Link settings that keep whatever the link runs with.
constexpr LinkSettings kKeepLink{};

std::optional<std::uint32_t> first_bandwidth(const Config& config) {
    if (config.bandwidths.empty()) return std::nullopt;
    return config.bandwidths.front();
}

// The connect limit: how long a call may take to bring a link up.
double connect_limit(const Config& config) {
    if (config.connect_secs) return *config.connect_secs;
    return config.mode == Mode::Fm ? 60.0 : 90.0;
}

// Handles the station's events until `done` holds, the deadline passes or the modem is lost;
// gives `done` as it stands then.
template <class Done>
bool wait_for(StationState& station, util::Instant deadline, Done done) {
    while (!done() && !station.error && util::now() < deadline) {
        station.pump(deadline);
    }
    return done();
}

std::string one_decimal(double secs) {
    return fmt::format("{:.1f}", secs);
}

Record caller_record(std::uint8_t test, std::string dir, std::uint32_t att) {
    // Records start as passed; the steps below change the status only when something fails.
    return Record::make(test, std::move(dir), Role::Caller, att, Status::Pass);
}

void fail_with(Record& record, std::string note) {
    record.status = Status::Fail;
    record.set_string("note", std::move(note));
}

// A capability of the list, or (for the other station) any when its list is empty.
bool has_cap(const std::vector<std::string>& caps, std::string_view cap) {
    return std::ranges::find(caps, cap) != caps.end();
}

bool both_accept(const SessionState& session, std::string_view cap) {
    const auto& peer = session.file.peer.caps;
    // The two sides are treated differently: an empty own list means not accepted, while an empty
    // peer list means unknown and counts as accepted. With "comp" in our list and nothing from the
    // peer, the result is true.
    return has_cap(session.file.me.caps, cap) && (peer.empty() || has_cap(peer, cap));
}

TestHeader header_of(const SessionState& session, std::uint8_t test, std::uint32_t att,
                     std::string dir, std::uint8_t kind, std::uint64_t size, double lim) {
    TestHeader header;
    header.test = test;
    header.att = att;
    header.dir = std::move(dir);
    header.kind = kind;
    // The session's seed is the default; a test that needs different data for each round
    // overwrites it together with the suffix.
    header.seed = session.file.seed;
    header.size = size;
    header.lim = lim;
    return header;
}

// --- Test 2, Connect / disconnect ---

Record connect_and_disconnect(SessionState& session, std::uint32_t att) {
    StationState& station = session.station;
    const Config& config = session.config;
    const double limit = connect_limit(config);
    Record record = caller_record(2, "c2l", att);
    // Taken before the command, so the recorded connect time includes the modem's reply to
    // CONNECT.
    const util::Instant t0 = util::now();
    const Reply reply = station.connect_call(config.mycall, config.theircall);
    // Waits 10 s beyond the limit, so 70 s for the FM default of 60 s. It ends at once when the
    // modem is no longer connecting, as after a refused command.
    wait_for(station, util::after(t0, limit + 10.0),
             [&] { return station.linked || !station.connecting; });
    if (!station.linked) {
        // The reply tells the two failures apart: an accepted CONNECT that led to no link, or a
        // refused one.
        fail_with(record, reply.is_ok() ? fmt::format("no CONNECTED within {:.0f} s", limit)
                                        : fmt::format("CONNECT answered {}", reply.to_text()));
        station.reset();
        return record;
    }
    record.set_string("ct", one_decimal(util::secs_between(t0, util::now())));
    station.sleep(2.0);
    // The disconnect time starts before the buffer is drained, so any draining counts in "dt".
    const util::Instant t1 = util::now();
    station.wait_drained(30.0);
    station.command("DISCONNECT", 10.0);
    if (!station.wait_link_down(util::deadline_in(60.0))) {
        fail_with(record, "no DISCONNECTED within 60 s of DISCONNECT");
        station.reset();
    } else {
        record.set_string("dt", one_decimal(util::secs_between(t1, util::now())));
    }
    return record;
}

Record answer_call_back(SessionState& session, std::uint32_t att) {
    StationState& station = session.station;
    // The other station needs time to begin its call, so 40 s are added to the connect limit: 100
    // s on FM and 130 s otherwise by default.
    const double limit = connect_limit(session.config) + 40.0;
    Record record = caller_record(2, "l2c", att);
    station.command("LISTEN ON", 10.0);
    const std::uint32_t before = station.connected_count;
    const bool linked = wait_for(station, util::deadline_in(limit), [&] {
        // The count must have risen as well, so a link reported before this point cannot pass for
        // the call back.
        return station.linked && station.connected_count > before;
    });
    if (!linked) {
        fail_with(record, fmt::format("the other station did not connect within {:.0f} s", limit));
        return record;
    }
    const std::string line = station.connected_line.value_or(std::string());
    // A link from someone else only adds a note; the status stays as it was.
    if (line.find(session.config.theircall) == std::string::npos) {
        record.set_string("note", fmt::format("connected by another station: {}", line));
    }
    // The other station is expected to end its own link; when it is still up after 70 s, the modem
    // is reset.
    if (!station.wait_link_down(util::deadline_in(70.0))) {
        fail_with(record, "the link the other station made did not end within 70 s");
        station.reset();
    }
    return record;
}

TestOutcome connect_disconnect(SessionState& session, std::uint32_t att) {
    // Announced while the link is still up, since it is dropped next and nothing can be agreed
    // after that. One announcement covers both directions.
    announce(session, ProtoMessage::make("T").arg_u8(2).with_u32("att", att).with_str("dir", "b"));
    drop_link(session);
    session.station.sleep(3.0);
    session.store_record(connect_and_disconnect(session, att));
    // The links made in this test carry no hello, so the old one must not count for them; it is
    // forgotten after each half.
    forget_hello(session);
    Record back = answer_call_back(session, att);
    // Sent whether or not the other station called, and before the record is stored, so listening
    // does not outlast the test.
    session.station.command("LISTEN OFF", 10.0);
    session.store_record(std::move(back));
    forget_hello(session);
    return TestOutcome::done();
}

// --- Test 3, No answer ---

void judge_unanswered_call(SessionState& session, Record& record, const Reply& retries,
                           util::Instant t0, std::uint32_t ptt_before) {
    StationState& station = session.station;
    const std::string target = session.config.noanswer_target();
    // Measured from the same start as the call: the connect limit plus 30 s, which is 90 s on FM
    // and 120 s otherwise by default.
    const double wait = connect_limit(session.config) + 30.0;
    const bool ended =
        wait_for(station, util::after(t0, wait), [&] { return !station.connecting; });
    // Also reached when the station reports an error while still connecting, since the wait ends
    // then too.
    if (!ended) {
        fail_with(record, fmt::format("still calling after {:.0f} s", wait));
        station.reset();
        return;
    }
    // An answered call is a failure here, because the target is meant to stay silent; the link is
    // ended in order.
    if (station.linked) {
        fail_with(record, fmt::format("someone answered {}", target));
        drop_link(session);
        return;
    }
    record.set_string("t", one_decimal(util::secs_between(t0, util::now())));
    const bool released = station.wait_ptt_off(util::deadline_in(10.0));
    // Two more seconds are watched after release, so a late keying is still counted and seen by
    // the check of the transmitter below.
    station.sleep(2.0);
    // Only the key-ups since the call are counted: 14 before and 17 now gives 3 tries.
    const std::uint32_t tries = station.ptt_on_count - ptt_before;
    record.set_u32("tries", tries);
    if (!released || station.ptt) {
        fail_with(record, "the transmitter was still keyed after the call gave up");
    } else if (retries.is_ok() && tries != 3) {
        fail_with(record, fmt::format("RETRIES {} gave {} call attempts", 3, tries));
    }
}

TestOutcome no_answer(SessionState& session, std::uint32_t att) {
    StationState& station = session.station;
    announce(session, ProtoMessage::make("T").arg_u8(3).with_u32("att", att));
    drop_link(session);
    station.sleep(2.0);
    const std::string target = session.config.noanswer_target();
    const Reply retries = station.command("RETRIES 3", 10.0);
    Record record = caller_record(3, "c", att);
    record.set_string("call", target);
    record.set_string("retries", retries.to_text());
    const util::Instant t0 = util::now();
    // Read before CONNECT, so that the first keying of the call is part of the difference.
    const std::uint32_t ptt_before = station.ptt_on_count;
    const Reply reply = station.connect_call(session.config.mycall, target);
    if (!reply.is_ok()) {
        fail_with(record, fmt::format("CONNECT answered {}", reply.to_text()));
    } else {
        judge_unanswered_call(session, record, retries, t0, ptt_before);
    }
    // Reached on every path, refused calls included, so the retry setting of this test does not
    // carry over to later calls.
    station.command("RETRIES 0", 10.0);
    session.store_record(std::move(record));
    forget_hello(session);
    return TestOutcome::done();
}

// --- Test 4, Abort ---

TestOutcome abort_test(SessionState& session, std::uint32_t att) {
    const Config& config = session.config;
    TestHeader header =
        header_of(session, 4, att, "c2l", 0, 8 * small_size(config), small_limit(config));
    announce(session, header.to_message());
    const TestOutcome sent = procs::abort_send(session, header);
    // Forgotten whatever the outcome, so link_up below cannot keep the old link and makes a new
    // call with a new hello.
    forget_hello(session);
    // Only an ended session stops here; after a lost link or a broken first half the second
    // direction is still tried.
    if (sent.kind == TestOutcome::Kind::Ended) return sent;
    session.station.sleep(3.0);
    if (auto up = link_up(session, kKeepLink); !up) {
        // With no link the second half cannot run, so its failure is recorded here under "l2c" and
        // the test counts as done.
        Record record = caller_record(4, "l2c", att);
        fail_with(record, fmt::format("no link: {}", up.error()));
        session.store_record(std::move(record));
        return TestOutcome::done();
    }
    // Only the direction changes; size, seed and attempt number stay as in the first half.
    header.dir = "l2c";
    announce(session, header.to_message());
    const TestOutcome received = procs::abort_receive(session, header);
    forget_hello(session);
    return received;
}

// --- Test 9, Chat mode ---

TestOutcome chat_mode(SessionState& session, std::uint32_t att) {
    const Config& config = session.config;
    const std::uint32_t lines = config.chat_lines;
    const double gap = config.chat_gap_secs;
    announce(session, ProtoMessage::make("T")
                          .arg_u8(9)
                          .with_u32("att", att)
                          .with_u32("lines", lines)
                          .with_f64("gap", gap));
    // The same wait serves the sending half and the deadline of the receiving half, so the two
    // stay in step.
    const double line_wait = procs::chat_line_wait(config.mode);
    const TestOutcome sent = procs::chat_send(session, 9, att, lines, gap, line_wait);
    if (sent.kind != TestOutcome::Kind::Done) return sent;
    // The go-ahead for the other station's lines is sent only after our own half is done.
    session.send(ProtoMessage::make("G").arg_u8(9).with_u32("att", att));
    return procs::chat_receive(session, 9, att, RecordKey::make(9, "l2c", Role::Listener),
                               procs::chat_deadline(lines, gap, line_wait));
}

// --- Test 10, Buffer reporting ---

TestOutcome buffer_reporting(SessionState& session, std::uint32_t att) {
    const Config& config = session.config;
    const double lim = small_limit(config);
    const TestHeader header = header_of(session, 10, att, "b", 0, small_size(config), lim);
    announce(session, header.to_message());
    const TestOutcome sent = procs::buffer_send(session, header);
    if (sent.kind != TestOutcome::Kind::Done) return sent;
    // Tells the other station to start its half; buffer_receive then runs with the same header.
    session.send(ProtoMessage::make("G").arg_u8(10).with_u32("att", att));
    TestOutcome outcome = procs::buffer_receive(session, header);
    if (outcome.kind == TestOutcome::Kind::Done) {
        // The listener's own record for "l2c" is awaited for the same attempt, with a deadline
        // derived from the transfer limit.
        const WaitOutcome waited = session.await_record(RecordKey::make(10, "l2c", Role::Listener),
                                                        att, procs::transfer_deadline(lim));
        if (waited.kind == WaitOutcome::Kind::Gone) return TestOutcome::ended(waited.text);
        // Only a dropped link is turned into a lost one. A wait that merely timed out still ends
        // the test as done.
        if (waited.kind != WaitOutcome::Kind::Interrupted) return TestOutcome::done();
        outcome = TestOutcome::link_lost();
    }
    if (outcome.kind == TestOutcome::Kind::LinkLost) {
        // Covers a link lost during the receiving half or while waiting for the listener's record;
        // a loss while sending has already returned above.
        session.mark_interrupted(10, att, {"l2c"}, "the link dropped during the test");
    }
    return outcome;
}

// --- Test 12, Bandwidths ---

void set_link_time(SessionState& session, Record& record) {
    // The time is reset before link_up and set only by an accepted hello. A link that was kept
    // therefore gives no "ct", for example when the first bandwidth is already in use with chat
    // and compression off.
    if (session.link_secs) record.set_string("ct", one_decimal(*session.link_secs));
}

TestOutcome bandwidths(SessionState& session, std::uint32_t att) {
    const Config& config = session.config;
    for (const std::uint32_t bw : config.bandwidths) {
        // The suffix names the round, such as "@500", and serves both as the record's direction
        // and as the header's suffix.
        const std::string sfx = fmt::format("@{}", bw);
        Record record = caller_record(12, sfx, att);
        session.link_secs.reset();
        // Asks for chat off and compression OFF, so that the rounds differ in bandwidth alone.
        auto up = link_up(session, LinkSettings{bw, 0, 0});
        set_link_time(session, record);
        if (!up) {
            fail_with(record, fmt::format("no link at {} Hz: {}", bw, up.error()));
            session.store_record(std::move(record));
            // One bandwidth without a link does not end the test; the next one is tried.
            continue;
        }
        session.store_record(std::move(record));
        // The size follows this round's bandwidth, not the first configured one: 1024 at 500 Hz
        // and 5120 at others, unless the configuration sets it.
        TestHeader header =
            header_of(session, 12, att, "b", 0, small_size(config, bw), small_limit(config));
        header.sfx = sfx;
        // Derived from the suffix, so each bandwidth transfers data from its own seed.
        header.seed = round_seed(session.file.seed, 12, sfx);
        const TestOutcome outcome = run_transfer_test(session, header);
        if (outcome.kind != TestOutcome::Kind::Done) return outcome;
    }
    // Returns to the first configured bandwidth for the tests that follow, keeping chat and
    // compression. The result is ignored, since whoever needs the link next asks for it again.
    const std::uint32_t first = first_bandwidth(config).value_or(2300);
    (void)link_up(session,
                  LinkSettings{first, LinkSettings::kKeepChat, LinkSettings::kKeepCompression});
    return TestOutcome::done();
}

// --- Test 13, Reconnect ---

TestOutcome reconnect(SessionState& session, std::uint32_t att) {
    const Config& config = session.config;
    // A quarter of the small size but at least 256: 10240 gives 2560, while a configured 800 gives
    // 256 instead of 200.
    const std::uint64_t size = std::max<std::uint64_t>(small_size(config) / 4, 256);
    for (std::uint32_t cycle = 1; cycle <= config.reconnect_cycles; ++cycle) {
        // Dropping first means that each cycle has to call again, because link_up would otherwise
        // keep a fitting link.
        drop_link(session);
        session.station.sleep(3.0);
        const std::string sfx = fmt::format("#{}", cycle);
        Record record = caller_record(13, sfx, att);
        session.link_secs.reset();
        auto up = link_up(session, kKeepLink);
        set_link_time(session, record);
        if (!up) {
            fail_with(record, up.error());
            session.store_record(std::move(record));
            // A cycle without a link leaves its failed record, and the next cycle still runs.
            continue;
        }
        session.store_record(std::move(record));
        // The seed is the session's own in every cycle; the suffix "#1", "#2" and so on tells the
        // cycles apart.
        TestHeader header = header_of(session, 13, att, "c2l", 0, size, small_limit(config));
        header.sfx = sfx;
        const TestOutcome outcome = run_transfer_test(session, header);
        if (outcome.kind != TestOutcome::Kind::Done) return outcome;
    }
    return TestOutcome::done();
}

}  // namespace

std::uint64_t small_size(const Config& config, std::optional<std::uint32_t> bandwidth) {
    if (config.sizes.small) return *config.sizes.small;
    if (config.mode == Mode::Fm) return 10240;
    // A bandwidth passed in wins over the first configured one. With neither, the comparison below
    // is false and the larger size applies.
    const auto bw = bandwidth ? bandwidth : first_bandwidth(config);
    return bw == 500u ? 1024 : 5120;
}

double small_limit(const Config& config) {
    if (config.sizes.small_secs) return *config.sizes.small_secs;
    return config.mode == Mode::Fm ? 120.0 : 180.0;
}

std::uint64_t large_size(const Config& config) {
    if (config.sizes.large) return *config.sizes.large;
    if (config.mode == Mode::Fm) return 204800;
    // Judged by the first configured bandwidth; an empty list compares unequal and gives 51200.
    return first_bandwidth(config) == 500u ? 5120 : 51200;
}

double large_limit(const Config& config) {
    return config.sizes.large_secs ? *config.sizes.large_secs : 600.0;
}

std::uint64_t round_seed(std::uint64_t seed, std::uint8_t test, std::string_view sfx) {
    // The test number is placed in the higher bits, so equal suffixes in different tests give
    // different seeds. An empty suffix returns this value without further mixing.
    std::uint64_t x = seed ^ (static_cast<std::uint64_t>(test) << 40);
    for (const char c : sfx) {
        // Each byte is mixed into the result of the one before, so order matters. The cast to
        // unsigned keeps a negative char from filling the upper bits with ones.
        x = util::splitmix64(x ^ static_cast<std::uint8_t>(c));
    }
    return x;
}

std::optional<std::string> check_applicable(const SessionState& session, std::uint8_t test) {
    const auto& peer_tests = session.file.peer.tests;
    if (test == 1) return std::nullopt;
    // An empty list means the other station did not say which tests it runs, and rules out
    // nothing.
    if (!peer_tests.empty() && std::ranges::find(peer_tests, test) == peer_tests.end()) {
        return "the other station's Quillmere does not run this test";
    }
    const bool fm = session.config.mode == Mode::Fm;
    // Test 5 shares the transfer path with these two but runs without compression, so it is not
    // held back here.
    if ((test == 6 || test == 7) && !both_accept(session, "comp")) {
        return "COMPRESSION is not accepted by both modems (test 1)";
    }
    if (test == 9 && !both_accept(session, "chat")) {
        return "CHAT is not accepted by both modems (test 1)";
    }
    // Checked before the capability, so an FM session gets this reason rather than one about the
    // modems.
    if (test == 12 && fm) return "FM has no bandwidth commands";
    if (test == 12 && !both_accept(session, "bw")) {
        return "BW is not accepted by both modems (test 1)";
    }
    if (test == 15 && !fm) return "KISS applies to VARA FM only";
    return std::nullopt;
}

void announce(SessionState& session, ProtoMessage header) {
    // Done before the header goes out, so that whatever is resent precedes the start of the new
    // test.
    session.resend_unacked();
    session.send(std::move(header));
}

TestOutcome run_transfer_test(SessionState& session, const TestHeader& header) {
    // The other station works from this message, so the transfer must run with the very same
    // header.
    announce(session, header.to_message());
    return procs::run_transfer(session, header);
}

TestOutcome run_test(SessionState& session, std::uint8_t test, std::uint32_t att) {
    const Config& config = session.config;
    // Fills in the test number and attempt, leaving just direction, kind, size and limit to each
    // case.
    const auto transfer = [&](std::string dir, std::uint8_t kind, std::uint64_t size, double lim) {
        return run_transfer_test(session,
                                 header_of(session, test, att, std::move(dir), kind, size, lim));
    };
    const std::uint64_t small = small_size(config);
    const double small_lim = small_limit(config);
    switch (test) {
        case 2:
            return connect_disconnect(session, att);
        case 3:
            return no_answer(session, att);
        case 4:
            return abort_test(session, att);
        case 5:
        case 6:
        case 7:
            // The subtraction gives the kind: test 5 becomes 0, test 6 becomes 1 and test 7
            // becomes 2.
            return transfer("b", static_cast<std::uint8_t>(test - 5), small, small_lim);
        case 8:
            return transfer("both", 0, small, small_lim);
        case 9:
            return chat_mode(session, att);
        case 10:
            return buffer_reporting(session, att);
        case 11:
            // The run is bounded by time: the size is a fixed constant and the limit is the
            // configured speed time.
            return transfer("b", 0, TestHeader::kTimedRunSize, config.speed_secs);
        case 12:
            return bandwidths(session, att);
        case 13:
            return reconnect(session, att);
        case 14:
            return transfer("b", 0, large_size(config), large_limit(config));
        case 15:
            return run_offlink_test(session, OfflinkKind::Kiss, att);
        case 16:
            return run_offlink_test(session, OfflinkKind::Cq, att);
        default:
            // Numbers without a case, test 1 among them, end as done with nothing sent or stored.
            return TestOutcome::done();
    }
}

}  // namespace quillmere::caller
