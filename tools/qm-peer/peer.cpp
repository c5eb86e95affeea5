/*
 * Reads the peer's options and runs its side of the session on top of the station code. After
 * open, prepare has to succeed before wait_link or call can bring up a link, and only then do
 * messages flow. Incoming items go through next_message, which feeds records to the ledger, adds
 * up block bytes and hands the rest to the play. Outgoing messages go through send, which stamps
 * them with the shared sid. The waits for links and messages are cut off at end_, fixed when the
 * peer is built.
 */
#include "peer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <variant>

#include "client_log.hpp"

namespace quillmere::peer {

namespace {

// Peer-side waits for a command reply; the simulator answers at once.
constexpr double kReplySecs = 5.0;

// The whole text must be a number, so "5s" is refused. The test is written as !(value > 0) because
// NaN fails every comparison and would slip through value <= 0.
Result<double> parse_secs(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || !(value > 0)) {
        return std::unexpected(fmt::format("not a number of seconds: {}", text));
    }
    return value;
}

// Zero is a valid count here. A minus sign is refused for an unsigned type, and 4294967296 is
// refused as out of range.
Result<std::uint32_t> parse_count(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected(fmt::format("not a count: {}", text));
    }
    return value;
}

// Empty pieces are skipped, so "junk,,pad" adds two names. Names ahead of an unknown one are
// already in the set when the error returns, which does no harm because parse_options then gives
// up its options.
Result<void> add_lies(Options& options, std::string_view list) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (name.empty()) continue;
        const auto& known = lie_names();
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return std::unexpected(fmt::format("no lie named {}", name));
        }
        options.lies.emplace(name);
    }
    return {};
}

}  // namespace

// usage_text and add_lies both read this list, so a name added here is shown in the help and
// accepted at once. The views point at string literals and stay valid for the whole run.
const std::vector<std::string_view>& lie_names() {
    static const std::vector<std::string_view> names = {
        "bad-call", "bad-tests", "bad-fields", "bad-sids",   "junk",      "records",
        "flood",    "inv",       "headers",    "pad",        "long-line", "not-utf8",
        "no-tag",   "bad-block", "silent",     "save-burst",
    };
    return names;
}

std::string usage_text() {
    std::string text =
        "qm-peer: a lying QM/1 station on a simulated modem\n"
        "  --modem HOST:PORT   the modem's command port (data port one above)\n"
        "  --mycall CALL       this peer's callsign\n"
        "  --call CALL         call that station (otherwise the peer listens)\n"
        "  --listen            listen for a caller (the default)\n"
        "  --lies A,B,...      the lies to tell; repeatable\n"
        "  --secs S            end the whole run after S seconds (300)\n"
        "  --flood N           records sent by the flood lie (3000)\n"
        "  --sid SID           the session id when calling (0badc0de)\n"
        "lies:";
    for (const auto name : lie_names())
        text += fmt::format(" {}", name);
    return text + "\n";
}

// Later values replace earlier ones, except that --lies adds to the set. --listen works by
// emptying the station to call, so the last of --call and --listen decides the role.
Result<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help") {
            options.help = true;
            continue;
        }
        if (arg == "--listen") {
            options.to.clear();
            continue;
        }
        // The options without a value are dealt with above, so whatever gets here consumes the
        // next argument, even one that begins with dashes. An unknown option in last place is
        // therefore reported as needing a value.
        if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
        const std::string& value = args[++i];
        if (arg == "--modem") {
            options.modem = value;
        } else if (arg == "--mycall") {
            options.mycall = value;
        } else if (arg == "--call") {
            options.to = value;
        } else if (arg == "--lies") {
            if (auto added = add_lies(options, value); !added)
                return std::unexpected(added.error());
        } else if (arg == "--secs") {
            auto secs = parse_secs(value);
            if (!secs) return std::unexpected(secs.error());
            options.secs = *secs;
        } else if (arg == "--flood") {
            auto count = parse_count(value);
            if (!count) return std::unexpected(count.error());
            options.flood = *count;
        } else if (arg == "--sid") {
            options.sid = value;
        } else {
            return std::unexpected(fmt::format("unknown option {}", arg));
        }
    }
    if (!options.help && (options.modem.empty() || options.mycall.empty())) {
        return std::unexpected(std::string("--modem and --mycall are needed"));
    }
    return options;
}

// The peer is built after the connection stands, so the time spent connecting doesn't count
// against --secs.
Result<Peer> Peer::open(const Options& options) {
    auto station = StationState::connect(options.modem, 10.0, EventLog::make());
    if (!station) return std::unexpected(station.error());
    return Peer(std::move(*station), options);
}

// Members are initialised in the order the class declares them. role reads the parameter before it
// is moved from, and end_ reads options_, so options_ must stay declared ahead of end_.
Peer::Peer(StationState station, Options options)
    : role(options.calls() ? Role::Caller : Role::Listener),
      station_(std::move(station)),
      options_(std::move(options)),
      end_(util::deadline_in(options_.secs)) {}

void Peer::say(std::string_view text) {
    std::fputs(fmt::format("qm-peer: {}\n", text).c_str(), stdout);
    std::fflush(stdout);
}

util::Instant Peer::deadline_in(double secs) const {
    return std::min(util::deadline_in(secs), end_);
}

bool Peer::prepare() {
    if (!station_.command(fmt::format("MYCALL {}", options_.mycall), kReplySecs).is_ok()) {
        return false;
    }
    if (options_.calls()) return true;
    return station_.command("LISTEN ON", kReplySecs).is_ok();
}

bool Peer::wait_link(util::Instant deadline) {
    const bool up = station_.wait_link_up(std::min(deadline, end_));
    if (up) stream_error_.reset();
    return up;
}

// A link left from before is aborted first, so success means a new link. A station error ends the
// attempts early, since no further call could work.
bool Peer::call(util::Instant deadline) {
    deadline = std::min(deadline, end_);
    while (util::now() < deadline && !station_.error) {
        if (station_.linked) abort_link();
        if (station_.connect_call(options_.mycall, options_.to).is_ok()) {
            // Ends on a link, a call that gave up, a station error or the deadline; the check
            // after it tells the first from the others.
            while (station_.connecting && !station_.linked && !station_.error &&
                   util::now() < deadline)
                station_.pump(deadline);
            if (station_.linked) {
                stream_error_.reset();
                return true;
            }
        }
        station_.sleep(1.0);
    }
    return false;
}

void Peer::abort_link() {
    station_.command("ABORT", kReplySecs);
    station_.wait_link_down(deadline_in(10.0));
}

void Peer::disconnect(double secs) {
    station_.command("DISCONNECT", kReplySecs);
    station_.wait_link_down(deadline_in(secs));
}

// Messages that aren't bookkeeping are read and thrown away. The early return matters: with the
// link or the modem gone next_message can return at once, and the loop would spin until the time
// is up.
void Peer::idle(double secs) {
    const util::Instant until = deadline_in(secs);
    while (util::now() < until) {
        if (!next_message(until) && (link_lost_ || station_.error)) return;
    }
}

// A sid already in the message is kept, which lets try_bad_sids send ids that differ from the
// session's own.
bool Peer::send(ProtoMessage message) {
    if (!message.fields.contains("sid")) message.fields["sid"] = sid;
    return station_.send_message(message);
}

bool Peer::send_raw(std::string_view bytes) {
    return station_.write_data(bytes);
}

bool Peer::take_bookkeeping(const ProtoMessage& message) {
    if (message.verb == "A") return true;
    if (message.verb == "R") {
        // A record that claims to be by this peer's own side is swallowed without being stored or
        // acknowledged, so the other station can't alter this side's results.
        if (auto record = Record::from_message(message); record && record->by != role) {
            ledger.insert(*record);
            send(record->ack_message(sid));
        }
        return true;
    }
    // Under the "inv" lie the message is left to the play, which runs its own inventory rounds.
    if (message.verb == "INV" && !lies("inv")) {
        for (const auto& record : ledger.missing_for(message.get("have").value_or(""), role))
            send(record.to_message(sid));
        return true;
    }
    return false;
}

std::optional<ProtoMessage> Peer::next_message(util::Instant deadline) {
    link_lost_ = false;
    deadline = std::min(deadline, end_);
    while (true) {
        NextItem next = station_.next_item(deadline);
        if (std::holds_alternative<NextItem::LinkDown>(next.value)) {
            link_lost_ = true;
            return std::nullopt;
        }
        // Neither a link down nor an item: the wait ended for another reason, and link_lost_ stays
        // false to show it.
        auto* item = std::get_if<NextItem::Item>(&next.value);
        if (!item) return std::nullopt;
        if (const auto* lost = std::get_if<ProtoError>(&item->item)) {
            stream_error_ = lost->text;
            say(fmt::format("the other station's stream lost sync: {}", lost->text));
            continue;
        }
        if (const auto* block = std::get_if<ProtoBlock>(&item->item)) {
            // receive_payload reads the same key for its record: blocks of 4096, 4096 and 1000
            // bytes for test 5 in direction c2l leave 9192 under "5|c2l".
            received[fmt::format("{}|{}", block->test, block->dir)] += block->bytes.size();
            continue;
        }
        auto& message = std::get<ProtoMessage>(item->item);
        if (take_bookkeeping(message)) continue;
        return std::move(message);
    }
}

// The ledger comes first, so a record lost on the way can still be sent again in answer to an
// "INV" and is counted by end_line.
void Peer::store_own(const Record& record) {
    ledger.insert(record);
    send(record.to_message(sid));
}

ProtoMessage Peer::end_line() const {
    const TableSummary summary = ledger.summary();
    return ProtoMessage::make("END")
        .with_u64("pass", summary.pass)
        .with_u64("fail", summary.fail)
        .with_u64("skip", summary.skip)
        .with_u64("int", summary.interrupted)
        .with_str("h", summary.hash);
}

}  // namespace quillmere::peer
