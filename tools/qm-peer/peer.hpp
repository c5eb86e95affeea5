#pragma once

// A hostile "QM/1" station for tests: it drives one simulated modem's command and data ports
// through the library's station code, keeps the bookkeeping of a real station (records "R" are
// stored and acknowledged, inventories "INV" answered) and says whatever its lies make it say.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger.hpp"
#include "proto.hpp"
#include "station.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quillmere::peer {

struct Options {
    std::string modem;   // the simulated modem's command port, "host:port"
    std::string mycall;  // this peer's callsign
    std::string to;      // the station to call; empty: the peer listens
    std::set<std::string> lies;
    double secs = 300;             // the whole run ends by then
    std::uint32_t flood = 3000;    // records of the "flood" lie
    std::string sid = "0badc0de";  // session id when the peer calls
    bool help = false;

    bool calls() const { return !to.empty(); }
};

// The command line: --modem, --mycall, --call CALL or --listen, --lies a,b,c, --secs, --flood,
// --sid, --help.
Result<Options> parse_options(const std::vector<std::string>& args);
std::string usage_text();
// Every lie the peer knows, for its help text and to refuse unknown names.
const std::vector<std::string_view>& lie_names();

// One run of the peer: its station, its ledger and the session it is in. Single-threaded.
class Peer {
 public:
    static Result<Peer> open(const Options& options);

    // One progress line "qm-peer: {}" on standard output, flushed (the tests read it).
    static void say(std::string_view text);
    bool lies(std::string_view name) const { return options_.lies.contains(std::string(name)); }
    const Options& options() const { return options_; }
    bool out_of_time() const { return util::now() >= end_; }
    util::Instant end() const { return end_; }
    // The earlier of now + secs and the end of the run.
    util::Instant deadline_in(double secs) const;

    // MYCALL, and for a listening peer LISTEN ON.
    bool prepare();
    // Waits for a link (a listening peer) up to the deadline.
    bool wait_link(util::Instant deadline);
    // Calls the other station until a link is up, trying again after failed calls.
    bool call(util::Instant deadline);
    // Ends the own side of the link at once (ABORT) and waits for it to be down.
    void abort_link();
    // Ends the link in order (DISCONNECT) and waits up to `secs` for it to drop.
    void disconnect(double secs);
    bool linked() const { return station_.linked; }
    // Pumps the modem's events for `secs` (or until the run ends), taking bookkeeping lines.
    void idle(double secs);

    // The message with this session's "sid" unless it carries one already.
    bool send(ProtoMessage message);
    // Bytes exactly as given.
    bool send_raw(std::string_view bytes);

    // The next message that is not bookkeeping, up to the deadline: "R" lines are stored and
    // acknowledged, "A" lines taken, "INV" answered with the records the other side lacks, and
    // data blocks dropped. None when the link is down, the deadline passed or the modem went.
    std::optional<ProtoMessage> next_message(util::Instant deadline);
    // Whether the last `next_message` that gave none ended because the link was down.
    bool link_lost() const { return link_lost_; }
    // A stream error ends the reader until the next link; it is reported once.
    const std::optional<std::string>& stream_error() const { return stream_error_; }

    // Stores one of this peer's own records and sends it.
    void store_own(const Record& record);
    // The END line with this peer's table as it stands.
    ProtoMessage end_line() const;

    std::string sid;
    Role role;
    Ledger ledger;
    // Block bytes received per "{test}|{dir}".
    std::map<std::string, std::uint64_t> received;

 private:
    Peer(StationState station, Options options);
    // Handles the bookkeeping verbs; true when the message was taken.
    bool take_bookkeeping(const ProtoMessage& message);

    StationState station_;
    Options options_;
    util::Instant end_;
    bool link_lost_ = false;
    std::optional<std::string> stream_error_;
};

// The peer as a listener that lies to a calling station, and as a caller that lies to a
// listening one. Both return the process's exit status: 0 when the play ran to its end.
int play_listener(Peer& peer);
int play_caller(Peer& peer);

}  // namespace quillmere::peer
