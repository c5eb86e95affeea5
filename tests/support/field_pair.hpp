#pragma once

// Two stations of a whole field test as the real `quillmere` processes, each beside its own
// modem of one simulator: the caller A1AAA on modem "a", the listener B2BBB on modem "b". Each
// station has its own output and state directory under one temporary root. The fault tests
// start the programs, inject faults through the simulator or signals, and read both stations'
// session files and reports afterwards.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/cli_process.hpp"
#include "session_file.hpp"
#include "support/modem_tap.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "util/result.hpp"

namespace quillmere::testing {

// One station's place: its callsign, the modem its program talks to and its directories.
struct FieldStation {
    std::string call;
    std::string modem;
    std::string kiss;  // the modem's KISS port, empty for an HF modem
    std::filesystem::path out;
    std::filesystem::path state;
    // The program's working directory, which it must leave empty.
    std::filesystem::path cwd;
};

// The programs' settings for a quick field test: small transfers with short limits, one
// reconnect cycle, two chat lines, and a caller that returns within the listener's window.
struct FieldSettings {
    std::string tests = "1,5";
    std::string mode = "hf";
    // Bytes each way of tests 5-8 (and a quarter of it in test 13) and of test 14.
    std::uint64_t small = 3000;
    std::uint64_t large = 6000;
    // Time limit of each direction of tests 5-8 and 14, seconds.
    std::uint32_t limit_secs = 60;
    // Test 11's time each way, seconds.
    std::uint32_t speed_secs = 3;
    std::vector<std::string> caller_extra;
    std::vector<std::string> listener_extra;
    SimConfig sim;
    // Puts a ModemTap between that station's program and its modem.
    bool tap_caller = false;
    bool tap_listener = false;
};

class FieldPair {
 public:
    static Result<std::unique_ptr<FieldPair>> start(FieldSettings settings = {});

    // `quillmere listen --once` for B2BBB, and `quillmere call` for A1AAA with the tests;
    // `extra` is added at the end of the command line.
    CliProcess start_listener(const std::vector<std::string>& extra = {});
    CliProcess start_caller(const std::vector<std::string>& extra = {});

    // The simulator's answer to a control line ("ok ..." or "error ...").
    std::string control(std::string_view line);
    // Polls the simulator until modem a reports a link (and, with `sending`, queued or keyed
    // data) or `secs` pass; true when it did.
    bool wait_caller_linked(double secs, bool sending = false);

    // The one session file of that role in the station's state directory.
    std::optional<SessionFile> session(Role role) const;
    // Paths of the station's report files ("quillmere-*.json" and ".txt").
    std::vector<std::filesystem::path> reports(Role role) const;

    // The command lines the station's program sent to its modem (a tapped station only).
    std::vector<std::string> commands(Role role) const;
    // The verbs of the protocol lines it wrote (a tapped station only).
    std::vector<std::string> verbs(Role role) const;
    // Calls `act` the moment that (tapped) station writes a line with `verb`, before the line
    // reaches its modem.
    void on_verb(Role role, std::string verb, std::function<void()> act);
    // The other modem's command port, for a peer that plays the station not started here.
    const std::string& modem_of(Role role) const;

    const FieldStation& caller() const { return caller_; }
    const FieldStation& listener() const { return listener_; }
    const std::filesystem::path& root() const { return root_.path(); }
    SimProcess& sim() { return sim_; }

 private:
    FieldPair(FieldSettings settings, SimProcess sim);

    FieldSettings settings_;
    SimProcess sim_;
    TempDir root_;
    FieldStation caller_;
    FieldStation listener_;
    std::filesystem::path config_;
    std::unique_ptr<ModemTap> caller_tap_;
    std::unique_ptr<ModemTap> listener_tap_;
};

// Waits (reading all programs' output) until `program`'s standard output holds `text` at least
// `count` times; false when the program ended or `secs` passed first.
bool wait_output(CliProcess& program, std::vector<CliProcess*> all, std::string_view text,
                 double secs, int count = 1);

// A whole field test's end on both stations: each session file done and synced, the two
// ledgers equal record for record, and both stations' reports written. The text lists what
// failed; empty when all holds.
std::string check_field_end(const FieldPair& pair);

// Records of the ledger with that test number.
std::vector<Record> records_of(const SessionFile& file, std::uint8_t test);

}  // namespace quillmere::testing
