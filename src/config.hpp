#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace quillmere {

// A test number: 1 to 16 name a test of the catalogue, every other value is unknown.
using TestNumber = std::uint8_t;
// Test numbers 1 to 16, ascending, each at most once (possibly empty).
using TestList = std::vector<TestNumber>;

// Which modem the station drives: VARA HF or VARA FM. Text form "hf" / "fm".
enum class Mode { Hf, Fm };

// Transfer sizes (bytes) and time limits (seconds); an absent entry leaves the choice to the
// caller's test plan, whose defaults depend on the modem kind and the first bandwidth.
struct Sizes {
    std::optional<std::uint64_t> small;
    std::optional<std::uint32_t> small_secs;
    std::optional<std::uint64_t> large;
    std::optional<std::uint32_t> large_secs;

    bool operator==(const Sizes&) const = default;
};

// The caller's selection of tests: a test-list text ("all", "1,2,5-8") or a list of numbers in
// the given order, repeats allowed. Only resolution requires the numbers to be 1 to 16.
struct TestSel {
    std::variant<std::string, std::vector<TestNumber>> value{std::string("all")};

    static TestSel text(std::string text) { return TestSel{std::move(text)}; }
    static TestSel list(std::vector<TestNumber> numbers) { return TestSel{std::move(numbers)}; }

    // The tests to run, ascending and without repeats, or "there is no test {}" /
    // "bad test number {}".
    Result<TestList> resolve() const;

    bool operator==(const TestSel&) const = default;
};

// The one settings record of a run. Field order is the key order of the TOML form. A default
// constructed record holds the defaults (same as config::default_config()). Texts are kept as
// given; Config::validate normalises the callsigns and bandwidths before a run.
struct Config {
    std::string mycall;
    std::string theircall;
    Mode mode = Mode::Hf;
    std::string modem = "127.0.0.1:8300";  // command port; the data port is the next one
    std::string kiss = "127.0.0.1:8100";
    std::vector<std::uint32_t> bandwidths{2300};  // Hz, VARA HF only
    TestSel tests;
    std::uint32_t speed_secs = 120;
    std::uint32_t busy_wait_secs = 60;
    std::string out = ".";
    std::optional<std::string> state_dir;  // absent: out joined with ".quillmere"
    std::uint64_t seed = 1;
    std::optional<std::string> noanswer_call;
    std::optional<std::uint32_t> connect_secs;  // absent: 60 s FM, 90 s HF
    std::uint32_t resume_wait_secs = 300;
    std::optional<std::uint32_t> link_silence_secs;  // absent: 90 s FM, 120 s HF
    std::uint32_t chat_lines = 5;
    double chat_gap_secs = 3.0;
    std::uint32_t reconnect_cycles = 3;
    Sizes sizes;

    // An independent copy (the record owns all its texts and lists).
    Config clone() const { return *this; }

    // Checks the record before a run and normalises it in place: both callsigns trimmed and
    // upper-cased (always, even when a later check fails), an empty HF bandwidth list becomes
    // {2300}. Returns the message of the first failing check. Resolves `modem` by name (no
    // connection is made), so it may block on the system resolver.
    Result<void> validate(bool their_call_required);

    // The callsign the No answer test calls: `noanswer_call` when present, else the base call of
    // `theircall` with SSID 15.
    std::string noanswer_target() const;

    bool operator==(const Config&) const = default;
};

namespace config {

// "hf" or "fm".
std::string_view mode_text(Mode mode);

// The modem kind named by its text form: exactly "hf" or "fm", lower case, nothing around it.
// The one reader of that text, for the settings, the session files and the hello alike.
std::optional<Mode> parse_mode(std::string_view text);

// The record holding every default.
Config default_config();

// Reads a settings text. Entries are taken in document order and the first fault ends the read;
// the error is "config: " followed by a report of four lines and the message:
//   TOML parse error at line L, column C
//     |
//   L | <the offending line>
//     |    ^^^        (carets under the faulty key or value, on that line)
//   <message>
// each ending in "\n"; the gutter is as wide as L, columns count characters from 1, and bytes
// that are not UTF-8 show as U+FFFD. Never returns a partly read record.
Result<Config> load_config(std::string_view text);

// The settings text: "key = value" lines in field order, absent optional fields left out, then
// an empty line and the sizes section. Fails when a value cannot be held by a TOML integer
// (seed or a size above 2^63-1) or a text is not valid UTF-8.
Result<std::string> config_to_toml(const Config& config);

// The sizes section: the header line "[sizes]" then one line for each present entry.
Result<std::string> sizes_to_toml(const Sizes& sizes);

// The catalogue name of a test, "Unknown test" outside 1 to 16.
std::string_view test_name(TestNumber number);

// Parses a test-list text such as "1,2,5-8" or "all" into the tests to run.
Result<TestList> parse_test_list(std::string_view text);

// A base call of 3 to 7 ASCII letters and digits with at least one of each, optionally followed
// by a hyphen and an SSID of 1 to 15. The text is taken as it is (not trimmed).
bool is_valid_callsign(std::string_view text);

// The first address that "host:port" resolves to, or the resolver's message ("no address" for
// an empty result).
Result<util::SocketAddr> resolve_address(std::string_view text);

}  // namespace config
}  // namespace quillmere
