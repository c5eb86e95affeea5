/*
 * Runs two command-line stations against one simulator and gathers what they leave behind.
 * FieldPair::start launches the simulator, lays out the directories and shared config through the
 * constructor, and can put a tap between a station and its modem. The test then launches the
 * listener and the caller, steers or watches them through taps, control lines and output, and
 * finally compares the session files and reports on disk. The caller always sits on modem "a" and
 * the listener on "b".
 */
#include "support/field_pair.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quillmere::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> station_args(const FieldStation& station, const fs::path& config,
                                      std::string_view mode) {
    std::vector<std::string> args = {"--config",
                                     config.string(),
                                     "--mycall",
                                     station.call,
                                     "--mode",
                                     std::string(mode),
                                     "--modem",
                                     station.modem,
                                     "--out",
                                     station.out.string(),
                                     "--state-dir",
                                     station.state.string(),
                                     "--connect-secs",
                                     "20",
                                     "--resume-wait-secs",
                                     "60"};
    // Without a kiss address the flag is left out altogether, not passed with an empty value.
    if (!station.kiss.empty()) args.insert(args.end(), {"--kiss", station.kiss});
    return args;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Takes the value after the first "key=" up to the next space. For "state=linked buffer=0" and key
// "state", the value starts at 6 and the space is at 12, which gives "linked". The search does not
// check for a word start, so a key that is the tail of an earlier key would match there. A missing
// key gives an empty string.
std::string field(std::string_view status, std::string_view key) {
    const std::string needle = fmt::format("{}=", key);
    const auto at = status.find(needle);
    if (at == std::string_view::npos) return {};
    const auto start = at + needle.size();
    // For the last field find returns npos, and substr cuts the oversized length at the end of the
    // text.
    return std::string(status.substr(start, status.find(' ', start) - start));
}

}  // namespace

Result<std::unique_ptr<FieldPair>> FieldPair::start(FieldSettings settings) {
    auto sim = SimProcess::start(settings.sim);
    if (!sim) return fail(sim.error());
    // Copied out because settings is moved into the pair before the taps are set up.
    const bool tap_caller = settings.tap_caller;
    const bool tap_listener = settings.tap_listener;
    std::unique_ptr<FieldPair> pair(new FieldPair(std::move(settings), std::move(*sim)));
    if (tap_caller) {
        auto tap = ModemTap::start(pair->sim_.modem("a"));
        if (!tap) return fail(tap.error());
        pair->caller_tap_ = std::move(*tap);
        // The program will now connect to the tap, while modem_of keeps giving the simulator's own
        // address.
        pair->caller_.modem = pair->caller_tap_->address();
    }
    if (tap_listener) {
        auto tap = ModemTap::start(pair->sim_.modem("b"));
        if (!tap) return fail(tap.error());
        pair->listener_tap_ = std::move(*tap);
        pair->listener_.modem = pair->listener_tap_->address();
    }
    return pair;
}

// The body must use sim_, since the parameter has already been moved from.
FieldPair::FieldPair(FieldSettings settings, SimProcess sim)
    : settings_(std::move(settings)), sim_(std::move(sim)) {
    const fs::path caller_dir = root() / "caller";
    const fs::path listener_dir = root() / "listener";
    caller_ = {"A1AAA",
               sim_.modem("a").cmd,
               sim_.modem("a").kiss,
               caller_dir / "out",
               caller_dir / "state",
               caller_dir / "cwd"};
    listener_ = {"B2BBB",
                 sim_.modem("b").cmd,
                 sim_.modem("b").kiss,
                 listener_dir / "out",
                 listener_dir / "state",
                 listener_dir / "cwd"};
    for (const auto* station : {&caller_, &listener_}) {
        // Only the output and working directories are made here; session() copes with a state
        // directory that does not exist.
        fs::create_directories(station->out);
        fs::create_directories(station->cwd);
    }
    config_ = root() / "settings.toml";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // station can be started with it.
    std::ofstream(config_) << "reconnect_cycles = 1\nchat_lines = 2\nchat_gap_secs = 0.5\n";
}

CliProcess FieldPair::start_listener(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"listen"};
    append(args, station_args(listener_, config_, settings_.mode));
    append(args, {"--once"});
    // Extras shared by the whole pair come first, then those of this one launch.
    append(args, settings_.listener_extra);
    append(args, extra);
    return CliProcess::start(args, listener_.cwd);
}

CliProcess FieldPair::start_caller(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"call"};
    append(args, station_args(caller_, config_, settings_.mode));
    // One limit_secs serves both the small and the large transfer, and the seed is fixed, so each
    // launch passes the same one.
    append(args,
           {"--to", listener_.call, "--tests", settings_.tests, "--seed", "7", "--small",
            fmt::format("{}", settings_.small), "--small-secs",
            fmt::format("{}", settings_.limit_secs), "--large", fmt::format("{}", settings_.large),
            "--large-secs", fmt::format("{}", settings_.limit_secs), "--speed-secs",
            fmt::format("{}", settings_.speed_secs), "--busy-wait-secs", "5"});
    append(args, settings_.caller_extra);
    append(args, extra);
    return CliProcess::start(args, caller_.cwd);
}

std::vector<std::string> FieldPair::commands(Role role) const {
    const auto& tap = role == Role::Caller ? caller_tap_ : listener_tap_;
    // Without a tap the list is empty, which looks the same as a station that has sent nothing.
    return tap ? tap->commands() : std::vector<std::string>{};
}

std::vector<std::string> FieldPair::verbs(Role role) const {
    const auto& tap = role == Role::Caller ? caller_tap_ : listener_tap_;
    return tap ? tap->verbs() : std::vector<std::string>{};
}

void FieldPair::on_verb(Role role, std::string verb, std::function<void()> act) {
    auto& tap = role == Role::Caller ? caller_tap_ : listener_tap_;
    // Without a tap on this role the action is dropped silently, so a test relying on it must set
    // tap_caller or tap_listener.
    if (tap) tap->on_verb(std::move(verb), std::move(act));
}

const std::string& FieldPair::modem_of(Role role) const {
    return sim_.modem(role == Role::Caller ? "a" : "b").cmd;
}

std::string FieldPair::control(std::string_view line) {
    auto reply = sim_.control(line);
    // A failed request becomes text too, so a polling loop can simply try again.
    return reply ? *reply : "error " + reply.error();
}

// Polls modem "a" until it is linked and, when `sending` is set, also busy. "state=linked keyed=0
// buffer=12" satisfies both, because a buffer that is not 0 counts as busy even when the modem is
// not keyed.
bool FieldPair::wait_caller_linked(double secs, bool sending) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(secs));
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string status = control("status a");
        const bool linked = field(status, "state") == "linked";
        const bool busy = field(status, "keyed") == "1" || field(status, "buffer") != "0";
        if (linked && (!sending || busy)) return true;
        // A state shorter than this pause can pass unseen between two polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<SessionFile> FieldPair::session(Role role) const {
    const FieldStation& station = role == Role::Caller ? caller_ : listener_;
    const std::string suffix = role == Role::Caller ? "-c.json" : "-l.json";
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, and the result is no session.
    for (const auto& entry : fs::directory_iterator(station.state, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("session-") || !name.ends_with(suffix)) continue;
        auto parsed = session::parse_session_json(read_file(entry.path()));
        // Files that do not parse are passed over. If several do, the first in directory order
        // wins, and that order is unspecified.
        if (parsed) return *parsed;
    }
    return std::nullopt;
}

std::vector<fs::path> FieldPair::reports(Role role) const {
    const FieldStation& station = role == Role::Caller ? caller_ : listener_;
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(station.out, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("quillmere-")) found.push_back(entry.path());
    }
    // The paths come in directory order, so callers should not rely on their positions.
    return found;
}

// Counts matches in everything `program` has printed since its start, not just in new output: to
// wait for a second occurrence, pass a count of 2. Every process in `all` is pumped meanwhile.
bool wait_output(CliProcess& program, std::vector<CliProcess*> all, std::string_view text,
                 double secs, int count) {
    const auto seen = [&] {
        int found = 0;
        // Searching on from one character past each hit counts overlapping matches: "aa" occurs
        // twice in "aaa".
        for (auto at = program.out().find(text); at != std::string::npos;
             at = program.out().find(text, at + 1)) {
            ++found;
        }
        return found >= count;
    };
    CliProcess::pump(all, secs, [&] { return seen() || program.ended(); });
    // Checked again because the pump also stops when the program ends or time runs out, and the
    // text may or may not be there by then.
    return seen();
}

// An empty result means that both stations finished and agree. Problems are gathered rather than
// stopping at the first, so one failure message shows them all.
std::string check_field_end(const FieldPair& pair) {
    std::string problems;
    auto caller = pair.session(Role::Caller);
    auto listener = pair.session(Role::Listener);
    if (!caller) problems += "no caller session file; ";
    if (!listener) problems += "no listener session file; ";
    if (caller && listener) {
        if (!caller->done || !caller->synced)
            problems += "the caller's session is not done and synced; ";
        if (!listener->done || !listener->synced) {
            problems += "the listener's session is not done and synced; ";
        }
        if (caller->sid != listener->sid) problems += "two session ids; ";
        for (const auto& [key, record] : caller->ledger.recs) {
            auto other = listener->ledger.recs.find(key);
            if (other == listener->ledger.recs.end()) {
                problems += fmt::format("the listener lacks {}; ", key);
            } else if (!(other->second == record)) {
                problems += fmt::format("the stations differ on {}; ", key);
            }
        }
        // Shared keys were compared above, so only keys the caller lacks remain. With caller keys
        // 1 and 2 and listener keys 2 and 3, the first loop reports 1 and compares 2, and this one
        // reports 3.
        for (const auto& [key, record] : listener->ledger.recs) {
            if (!caller->ledger.recs.contains(key))
                problems += fmt::format("the caller lacks {}; ", key);
        }
    }
    for (const Role role : {Role::Caller, Role::Listener}) {
        // Two files are the minimum, so a single report gives the same message as none.
        if (pair.reports(role).size() < 2) {
            problems += fmt::format("{} wrote no reports; ",
                                    role == Role::Caller ? "the caller" : "the listener");
        }
    }
    return problems;
}

// Returns copies, so the result stays valid after `file` is gone; it is empty when no record
// belongs to the test.
std::vector<Record> records_of(const SessionFile& file, std::uint8_t test) {
    std::vector<Record> found;
    for (const auto& [key, record] : file.ledger.recs) {
        if (record.test == test) found.push_back(record);
    }
    return found;
}

}  // namespace quillmere::testing
