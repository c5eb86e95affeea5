/*
 * Checks a run's settings and turns a selection of tests into an ascending list without repeats. A
 * selection given as text goes through the list parser, one given as numbers is checked directly,
 * and both end in the same sort. Validation first rewrites the callsigns in place, then stops at
 * the first failing check, using the selection's resolution only as a test. Messages from the
 * helpers are passed up as they are, so their wording is what the caller sees.
 */
#include "config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "config_text.hpp"
#include "util/quote.hpp"

namespace quillmere {

namespace {

constexpr TestNumber kFirstTest = 1;
constexpr TestNumber kLastTest = 16;

bool is_test(unsigned number) {
    return number >= kFirstTest && number <= kLastTest;
}

TestList all_tests() {
    TestList list;
    for (unsigned n = kFirstTest; n <= kLastTest; ++n)
        list.push_back(static_cast<TestNumber>(n));
    return list;
}

// std::unique removes only neighbouring repeats, so the sort has to come first: 8, 2, 8 becomes 2,
// 8, 8 and then 2, 8.
void sort_unique(TestList& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::string no_test(unsigned number) {
    return fmt::format("there is no test {}", number);
}

// One side of a test-list item: a number 0 to 255, or "bad test number {}".
Result<TestNumber> read_side(std::string_view side) {
    if (auto number = config::parse_small_unsigned(side)) return *number;
    return fail(fmt::format("bad test number {}", util::quote(side)));
}

// Adds the numbers of one non-empty, trimmed item to `out`.
Result<void> add_item(std::string_view item, TestList& out) {
    std::string_view left = item;
    std::string_view right = item;
    // Without a hyphen both sides stay the whole item, so "5" runs the loop below once. Only the
    // first hyphen splits: "1-2-3" leaves "2-3" on the right, which is refused as a bad number, as
    // is the empty side of "3-".
    if (const auto hyphen = item.find('-'); hyphen != std::string_view::npos) {
        left = config::trim(item.substr(0, hyphen));
        right = config::trim(item.substr(hyphen + 1));
    }
    const auto from = read_side(left);
    if (!from) return fail(from.error());
    const auto to = read_side(right);
    if (!to) return fail(to.error());
    // Each number is checked as it is reached, so "15-255" adds 15 and 16 and then fails with
    // "there is no test 17". The numbers already added stay in `out`; parse_test_list drops that
    // list on failure.
    for (unsigned n = *from; n <= *to; ++n) {
        if (!is_test(n)) return fail(no_test(n));
        out.push_back(static_cast<TestNumber>(n));
    }
    return {};
}

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_valid_base_call(std::string_view base) {
    if (base.size() < 3 || base.size() > 7) return false;
    if (!std::all_of(base.begin(), base.end(), is_ascii_alnum)) return false;
    const bool has_digit =
        std::any_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Anything that is not a digit counts as a letter here, which holds only because the check
    // above has already refused all other characters.
    const bool has_letter =
        std::any_of(base.begin(), base.end(), [](char c) { return !(c >= '0' && c <= '9'); });
    return has_digit && has_letter;
}

// Trimmed, ASCII letters upper-cased (only ASCII letters can make a valid callsign).
std::string normalise_call(std::string_view call) {
    std::string out(config::trim(call));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_valid_bandwidth(std::uint32_t hz) {
    return hz == 500 || hz == 2300 || hz == 2750;
}

}  // namespace

Result<TestList> TestSel::resolve() const {
    if (const auto* list = std::get_if<std::vector<TestNumber>>(&value)) {
        // The numbers are checked in the order given, so the message names the first unknown one
        // in the caller's order, not the smallest.
        for (const TestNumber n : *list)
            if (!is_test(n)) return fail(no_test(n));
        TestList out = *list;
        sort_unique(out);
        return out;
    }
    const auto& text = std::get<std::string>(value);
    if (text == "all") return all_tests();
    return config::parse_test_list(text);
}

Result<void> Config::validate(bool their_call_required) {
    // Both callsigns are rewritten before the first return, and the checks below depend on it: "
    // ab1cd " and "AB1CD" compare as the same station.
    mycall = normalise_call(mycall);
    theircall = normalise_call(theircall);
    if (!config::is_valid_callsign(mycall))
        return fail(fmt::format("your callsign {} is not a valid callsign (set mycall)",
                                util::quote(mycall)));
    if (their_call_required) {
        if (!config::is_valid_callsign(theircall))
            return fail(fmt::format("the other station's callsign {} is not valid (set --to)",
                                    util::quote(theircall)));
        if (theircall == mycall) return fail("the other station's callsign is your own");
    }
    if (noanswer_call && !config::is_valid_callsign(*noanswer_call))
        return fail(
            fmt::format("noanswer_call {} is not a valid callsign", util::quote(*noanswer_call)));
    if (mode == Mode::Hf) {
        // An empty list is filled only for HF; in FM mode the bandwidths are neither filled nor
        // checked.
        if (bandwidths.empty()) bandwidths = {2300};
        for (const auto hz : bandwidths)
            if (!is_valid_bandwidth(hz))
                return fail(fmt::format("bandwidth {} is not one of 500, 2300, 2750", hz));
    }
    // The resolved list is discarded and `tests` keeps its original form. An empty selection
    // passes.
    if (auto resolved = tests.resolve(); !resolved) return fail(resolved.error());
    if (speed_secs < 1 || speed_secs > 600) return fail("speed_secs must be 1-600");
    if (chat_lines < 1 || chat_lines > 20) return fail("chat_lines must be 1-20");
    if (reconnect_cycles < 1 || reconnect_cycles > 10) return fail("reconnect_cycles must be 1-10");
    // The chat test sleeps this long between lines; an unbounded or negative pause has no
    // meaning there, so it is refused before the run rather than bent into shape during it.
    if (!std::isfinite(chat_gap_secs) || chat_gap_secs < 0)
        return fail("chat_gap_secs must be a finite number of seconds, 0 or more");
    // The name lookup comes last, so a record with any other fault is refused without waiting for
    // the resolver.
    if (auto addr = config::resolve_address(modem); !addr)
        return fail(fmt::format("modem address {}: {}", util::quote(modem), addr.error()));
    return {};
}

std::string Config::noanswer_target() const {
    if (noanswer_call) return *noanswer_call;
    const std::string_view their = theircall;
    // The part before the hyphen is kept, so "AB1CD-7" gives "AB1CD-15"; without a hyphen, find
    // returns npos and substr takes the whole call.
    return fmt::format("{}-15", their.substr(0, their.find('-')));
}

namespace config {

std::string_view mode_text(Mode mode) {
    return mode == Mode::Fm ? "fm" : "hf";
}

std::optional<Mode> parse_mode(std::string_view text) {
    // Compares with mode_text, so reading and writing share one spelling. A new mode has to be
    // added to this list as well, or its text is never recognised.
    for (const Mode mode : {Mode::Hf, Mode::Fm}) {
        if (text == mode_text(mode)) return mode;
    }
    return std::nullopt;
}

Config default_config() {
    return Config{};
}

std::string_view test_name(TestNumber number) {
    static constexpr std::array<std::string_view, 16> kNames = {
        "Interface",
        "Connect / disconnect",
        "No answer",
        "Abort",
        "Transfer, compression OFF",
        "Transfer, TEXT compression",
        "Transfer, FILES compression",
        "Both ways at once",
        "Chat mode",
        "Buffer reporting",
        "Speed test",
        "Bandwidths",
        "Reconnect",
        "Large transfer",
        "KISS",
        "CQ frame",
    };
    if (!is_test(number)) return "Unknown test";
    // The names stand in test-number order, so number 1 reads entry 0. The check above keeps the
    // index inside the array, which needs one name for each number from kFirstTest to kLastTest.
    return kNames[number - kFirstTest];
}

Result<TestList> parse_test_list(std::string_view text) {
    const std::string_view whole = trim(text);
    if (whole == "all") return all_tests();
    TestList out;
    std::size_t start = 0;
    // With no comma left, `comma` becomes the size and `start` one more, which ends the loop.
    // "1,2,5-8" has 7 characters and takes `start` through 0, 2, 4 and 8. Equality is allowed
    // because a trailing comma leaves `start` at the size, where substr still gives an empty item;
    // empty items are skipped, so "1,,3" is accepted.
    while (start <= whole.size()) {
        const std::size_t comma = std::min(whole.find(',', start), whole.size());
        const std::string_view item = trim(whole.substr(start, comma - start));
        if (!item.empty())
            if (auto added = add_item(item, out); !added) return fail(added.error());
        start = comma + 1;
    }
    sort_unique(out);
    return out;
}

bool is_valid_callsign(std::string_view text) {
    const auto hyphen = text.find('-');
    if (!is_valid_base_call(text.substr(0, hyphen))) return false;
    if (hyphen == std::string_view::npos) return true;
    // Everything after the first hyphen must be one number, so a second hyphen or an empty SSID
    // makes the call invalid.
    const auto ssid = parse_small_unsigned(text.substr(hyphen + 1));
    return ssid && *ssid >= 1 && *ssid <= 15;
}

Result<util::SocketAddr> resolve_address(std::string_view text) {
    return util::resolve_host_port(text);
}

}  // namespace config
}  // namespace quillmere
