// The two plays: the peer as a listener that a real caller reaches, and as a caller that reaches
// a real listener. Each plays the protocol far enough for the other station to get past the
// hello and the tests, and tells its lies on the way.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <vector>

#include "lies.hpp"
#include "payload.hpp"
#include "peer.hpp"
#include "test_header.hpp"
#include "util/mix.hpp"

namespace quillmere::peer {

namespace {

// The most payload the peer sends in one direction: enough for a record, little for the link.
constexpr std::uint64_t kMaxSend = 65536;
// The longest the peer waits for one step of the other station.
constexpr double kStepSecs = 120;

std::vector<std::string> lie_list(const Peer& peer) {
    return {peer.options().lies.begin(), peer.options().lies.end()};
}

std::uint64_t direction_seed(const TestHeader& header, std::string_view dir_text) {
    std::uint64_t x = header.seed ^ (static_cast<std::uint64_t>(header.test) << 40);
    for (const char c : dir_text)
        x = util::splitmix64(x ^ static_cast<unsigned char>(c));
    return x;
}

// The non-breaking lies, each said once: junk lines, untrue records, a flood of records.
void tell_session_lies(Peer& peer, Role other) {
    if (peer.lies("junk")) {
        Peer::say("junk lines");
        peer.send_raw(junk_lines());
    }
    if (peer.lies("records")) {
        Peer::say("records of tests that never ran");
        for (const Record& record : untrue_records(peer.role, other))
            peer.store_own(record);
    }
    if (peer.lies("save-burst")) {
        // Each acknowledgement of a record the other station holds makes it save its session.
        Peer::say(fmt::format("a burst of {} saves", peer.options().flood));
        const std::string own_side(ledger::word(other));
        for (std::uint32_t n = 0; n < peer.options().flood && !peer.out_of_time(); ++n) {
            peer.send(
                ProtoMessage::make("A").arg_str("1").arg_str(own_side).arg_str(own_side).with_str(
                    "att", "1"));
        }
    }
    if (peer.lies("flood")) {
        Peer::say(fmt::format("a flood of {} records", peer.options().flood));
        for (std::uint32_t n = 0; n < peer.options().flood && !peer.out_of_time(); ++n)
            peer.store_own(flood_record(peer.role, n));
        Peer::say(fmt::format("a flood of {} acknowledgements", peer.options().flood));
        for (std::uint32_t n = 0; n < peer.options().flood && !peer.out_of_time(); ++n)
            peer.send(flood_ack(other, n));
    }
}

// The breaking lies asked for, in order.
std::vector<std::string_view> breaking_lies_of(const Peer& peer) {
    std::vector<std::string_view> lies;
    for (const auto lie : breaking_lies()) {
        if (peer.lies(lie)) lies.push_back(lie);
    }
    return lies;
}

// Bytes that make the other station's reader lose sync.
void tell_breaking_lie(Peer& peer, std::string_view lie) {
    Peer::say(fmt::format("breaking the stream: {}", lie));
    peer.send_raw(breaking_bytes(lie));
}

// Sends one direction of payload as blocks and its "E" line.
void send_payload(Peer& peer, const TestHeader& header, const std::string& dir_text) {
    PayloadGenerator generator(direction_seed(header, dir_text), header.kind);
    const std::uint64_t total = std::min(header.size, kMaxSend);
    std::array<std::byte, 4096> chunk{};
    for (std::uint64_t sent = 0; sent < total;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(4096, total - sent));
        generator.fill(std::span(chunk).first(n));
        std::string bytes = proto::block_header(header.test, dir_text, n);
        bytes.append(reinterpret_cast<const char*>(chunk.data()), n);
        if (!peer.send_raw(bytes)) return;
        sent += n;
    }
    peer.send(
        ProtoMessage::make("E").arg_u8(header.test).arg_str(dir_text).with_u64("sent", total));
}

// Waits for the other station's "E" of a direction and answers it with a passing record of the
// bytes that came; messages of the next step are kept in `held`.
void receive_payload(Peer& peer, const TestHeader& header, const std::string& dir_text,
                     std::deque<ProtoMessage>& held) {
    const util::Instant deadline = peer.deadline_in(kStepSecs);
    while (auto message = peer.next_message(deadline)) {
        if (message->verb == "E" && message->args.size() >= 2 &&
            message->args[0] == fmt::format("{}", header.test) && message->args[1] == dir_text) {
            Record record =
                Record::make(header.test, dir_text, peer.role, header.att, Status::Pass);
            record.set_u64("n", peer.received[fmt::format("{}|{}", header.test, dir_text)]);
            peer.store_own(record);
            return;
        }
        held.push_back(std::move(*message));
        if (held.back().verb == "T") return;
    }
}

// The parts of a "T" line the peer plays along with; its defaults are a real listener's.
std::optional<TestHeader> read_header(const ProtoMessage& message) {
    if (message.args.empty()) return std::nullopt;
    auto test = ledger::parse_test_number(message.args[0]);
    if (!test) return std::nullopt;
    TestHeader header;
    header.test = *test;
    header.att = message.get_u32("att").value_or(1);
    header.dir = message.get("dir").value_or("b");
    header.sfx = message.get("sfx").value_or("");
    const std::string kind = message.get("kind").value_or("bin");
    header.kind = kind == "files" ? 2 : kind == "text" ? 1 : 0;
    header.seed = message.get_u64("seed").value_or(1);
    header.size = message.get_u64("size").value_or(1024);
    header.lim = message.get_f64("lim").value_or(180);
    return header;
}

bool is_transfer_test(std::uint8_t test) {
    return (test >= 5 && test <= 8) || (test >= 11 && test <= 14);
}

// The listener's half of a transfer test, played straight.
void serve_transfer(Peer& peer, const TestHeader& header, std::deque<ProtoMessage>& held) {
    const std::string c2l = "c2l" + header.sfx;
    const std::string l2c = "l2c" + header.sfx;
    if (header.dir == "both") {
        send_payload(peer, header, l2c);
        receive_payload(peer, header, c2l, held);
        return;
    }
    if (header.dir != "l2c") receive_payload(peer, header, c2l, held);
    if (header.dir != "c2l" && held.empty()) send_payload(peer, header, l2c);
}

// Inventory rounds without end: a table digest that never matches, then "INV" every half
// second until the link ends, the other station moves on, `secs` pass or the run ends.
void inventory_storm(Peer& peer, std::deque<ProtoMessage>& held, double secs) {
    Peer::say("endless inventory rounds");
    const util::Instant until = peer.deadline_in(secs);
    peer.send(ProtoMessage::make("END")
                  .with_str("pass", "0")
                  .with_str("fail", "0")
                  .with_str("skip", "0")
                  .with_str("int", "0")
                  .with_str("h", "0000000000000000"));
    while (util::now() < until) {
        peer.send(ProtoMessage::make("INV").with_str("have", ""));
        const util::Instant tick = peer.deadline_in(0.5);
        while (auto message = peer.next_message(tick)) {
            if (message->verb == "BYE" || message->verb == "T") {
                held.push_back(std::move(*message));
                return;
            }
        }
        if (peer.link_lost()) return;
    }
}

// The listener's answers to one message of the session; false when the session is over.
bool listener_step(Peer& peer, const ProtoMessage& message, bool& lied, std::size_t& breaking_told,
                   std::deque<ProtoMessage>& held) {
    if (message.verb == "H") {
        peer.send(hello_answer(message, peer.options().mycall, lie_list(peer)));
    } else if (message.verb == "S") {
        peer.send(ProtoMessage::make("SA"));
    } else if (message.verb == "T") {
        // One breaking lie per header, told inside the test instead of playing it, so that a
        // repeated test meets the next one.
        const auto breaking = breaking_lies_of(peer);
        if (breaking_told < breaking.size()) {
            tell_breaking_lie(peer, breaking[breaking_told++]);
            return true;
        }
        auto header = read_header(message);
        if (header && is_transfer_test(header->test) && !peer.lies("silent")) {
            serve_transfer(peer, *header, held);
        }
        if (!lied) {
            lied = true;
            tell_session_lies(peer, Role::Caller);
        }
    } else if (message.verb == "END") {
        if (peer.lies("inv")) {
            // The caller ends the rounds; the storm lasts as long as the run.
            inventory_storm(peer, held, peer.options().secs);
        } else {
            peer.send(peer.end_line());
        }
    } else if (message.verb == "BYE") {
        Peer::say("goodbye");
        peer.disconnect(20);
        return false;
    }
    return true;
}

// Waits for a caller's hello on a fresh link; none when the link ended or time ran out.
std::optional<ProtoMessage> await_hello(Peer& peer) {
    const util::Instant deadline = peer.deadline_in(60);
    while (auto message = peer.next_message(deadline)) {
        if (message->verb == "H" && message->sid()) return message;
    }
    return std::nullopt;
}

// Sends the hello and waits for the listener's answer of this session.
bool send_hello(Peer& peer) {
    ProtoMessage message = hello(peer.options().mycall, peer.options().to, lie_list(peer));
    message.fields["sid"] = peer.sid;
    peer.send(message);
    const util::Instant deadline = peer.deadline_in(20);
    while (auto answer = peer.next_message(deadline)) {
        if (answer->verb == "HA" && answer->sid() == peer.sid) return true;
    }
    return false;
}

// Calls the listener and exchanges the hello, again and again until it holds or time runs out.
bool join(Peer& peer, double secs) {
    const util::Instant deadline = peer.deadline_in(secs);
    while (util::now() < deadline) {
        if (peer.call(deadline) && send_hello(peer)) return true;
        if (peer.linked()) peer.abort_link();
        peer.idle(2);
    }
    return false;
}

// Leaves the link and comes back to the same session.
bool rejoin(Peer& peer) {
    peer.abort_link();
    peer.idle(2);
    return join(peer, kStepSecs);
}

// Hellos that name a session the listener must not take: each on its own call.
void try_bad_sids(Peer& peer) {
    for (const std::string& sid : bad_sids()) {
        if (!peer.call(peer.deadline_in(kStepSecs))) continue;
        ProtoMessage message = hello(peer.options().mycall, peer.options().to, lie_list(peer));
        message.fields["sid"] = sid;
        peer.send(message);
        bool answered = false;
        const util::Instant deadline = peer.deadline_in(15);
        while (auto answer = peer.next_message(deadline)) {
            if (answer->verb == "HA") answered = true;
        }
        Peer::say(fmt::format("hello with session id {}: {}", proto::escape(sid),
                              answered ? "answered" : "refused"));
        if (peer.linked()) peer.abort_link();
        peer.idle(2);
    }
}

// Each hostile header on its own visit to the session.
void send_hostile_headers(Peer& peer) {
    for (const ProtoMessage& header : hostile_headers()) {
        Peer::say(fmt::format("header {}", proto::escape(proto::to_line(header))));
        peer.send(header);
        peer.idle(3);
        if (!rejoin(peer)) return;
    }
}

// Test 10 with a huge size: the listener's sending half is led up to its padding.
void lead_to_padding(Peer& peer) {
    Peer::say("buffer test with a huge size");
    const std::string max64 = "18446744073709551615";
    peer.send(ProtoMessage::make("T")
                  .arg_str("10")
                  .with_str("att", "1")
                  .with_str("dir", "b")
                  .with_str("size", max64)
                  .with_str("lim", "1"));
    peer.send(ProtoMessage::make("E").arg_str("10").arg_str("c2l").with_str("sent", "0"));
    peer.idle(3);
    peer.send(ProtoMessage::make("G").arg_str("10").with_str("att", "1"));
    const util::Instant deadline = peer.deadline_in(30);
    while (auto message = peer.next_message(deadline)) {
        if (message->verb == "E" && message->args.size() >= 2 && message->args[1] == "l2c") break;
    }
    peer.send(ProtoMessage::make("K")
                  .arg_str("10")
                  .arg_str("l2c")
                  .with_str("att", "1")
                  .with_str("got", "0")
                  .with_str("ok", "1"));
    peer.idle(60);
    if (!peer.linked()) rejoin(peer);
}

// The summary played straight: "END" with this peer's table, then "BYE".
void finish_session(Peer& peer) {
    peer.send(peer.end_line());
    const util::Instant deadline = peer.deadline_in(60);
    while (auto message = peer.next_message(deadline)) {
        if (message->verb == "END") {
            Peer::say(message->get("h") == peer.ledger.summary().hash ? "tables equal"
                                                                      : "tables differ");
            break;
        }
    }
    peer.idle(2);
    peer.send(ProtoMessage::make("BYE"));
    Peer::say("goodbye");
    peer.idle(2);
    peer.disconnect(30);
}

}  // namespace

int play_listener(Peer& peer) {
    if (!peer.prepare()) {
        Peer::say("the modem refused MYCALL or LISTEN ON");
        return 1;
    }
    bool lied = false;
    std::size_t breaking_told = 0;
    while (!peer.out_of_time()) {
        if (!peer.wait_link(peer.end())) break;
        auto hello_line = await_hello(peer);
        if (!hello_line) {
            if (peer.linked()) peer.abort_link();
            continue;
        }
        peer.sid = *hello_line->sid();
        Peer::say(fmt::format("session {}", proto::escape(peer.sid)));
        std::deque<ProtoMessage> held{*hello_line};
        while (true) {
            std::optional<ProtoMessage> message;
            if (!held.empty()) {
                message = std::move(held.front());
                held.pop_front();
            } else {
                message = peer.next_message(peer.end());
            }
            if (!message) break;
            if (!listener_step(peer, *message, lied, breaking_told, held)) {
                Peer::say("done");
                return 0;
            }
        }
    }
    Peer::say("out of time");
    return 1;
}

int play_caller(Peer& peer) {
    if (!peer.prepare()) {
        Peer::say("the modem refused MYCALL");
        return 1;
    }
    if (peer.lies("bad-sids")) try_bad_sids(peer);
    peer.sid = peer.options().sid;
    if (!join(peer, kStepSecs)) {
        Peer::say("no session");
        return 1;
    }
    Peer::say(fmt::format("session {}", peer.sid));
    tell_session_lies(peer, Role::Listener);
    peer.idle(3);
    if (peer.lies("headers")) send_hostile_headers(peer);
    if (peer.lies("pad")) lead_to_padding(peer);
    if (peer.lies("inv")) {
        // Then the summary played straight shows whether the listener still answers.
        std::deque<ProtoMessage> held;
        inventory_storm(peer, held, 45);
    }
    for (const auto lie : breaking_lies_of(peer)) {
        tell_breaking_lie(peer, lie);
        peer.idle(60);
        if (!rejoin(peer)) {
            Peer::say("no way back into the session");
            return 1;
        }
    }
    finish_session(peer);
    Peer::say("done");
    return 0;
}

}  // namespace quillmere::peer
