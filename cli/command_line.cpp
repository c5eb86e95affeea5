#include "command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <string_view>

#include "output.hpp"
#include "util/fd.hpp"
#include "util/quote.hpp"

namespace quillmere::cli_main {
namespace {

// A whole number as people write it: decimal digits only, within the type's range. The parser's
// own reading takes a leading 0 as octal and 0x as hexadecimal, and lets "-1" and values past
// the largest 64-bit number through as that largest number; this reading refuses all of those.
template <std::unsigned_integral T>
std::optional<T> whole_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

template <std::unsigned_integral T>
std::string not_whole_number(std::string_view text) {
    return fmt::format("{} is not a whole number from 0 to {}", util::quote(text),
                       std::numeric_limits<T>::max());
}

// Checks a whole number before the parser reads it.
template <std::unsigned_integral T>
CLI::Validator decimal_number() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto value = whole_number<T>(text);
            if (!value) return not_whole_number<T>(text);
            // Leading zeros go, so that the parser cannot take the number for octal.
            text = std::to_string(*value);
            return std::string();
        },
        "", "decimal");
}

// A number of seconds as people write it: decimal digits with, if wanted, a point and more
// digits ("2", "2.5", "0.5"). Nothing else is one: no sign, no exponent ("1e3"), no point
// without a digit on each side (".5", "5."), no hexadecimal, "nan" or "inf" (all of which the
// parser's own reading of a 64-bit float takes, as it takes "" for 0), and nothing past the
// largest finite 64-bit float. Digits too fine for the float read as 0.
std::optional<double> plain_seconds(std::string_view text) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [&](std::string_view part) {
        return !part.empty() && std::ranges::all_of(part, is_digit);
    };
    if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) {
        return std::nullopt;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range && whole.find_first_not_of('0') == whole.npos) {
        return 0.0;
    }
    if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Checks a number of seconds before the parser reads it. Every 64-bit float of the command line
// is a number of seconds.
CLI::Validator decimal_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto value = plain_seconds(text);
            if (!value) {
                return fmt::format("{} is not a number of seconds such as 2 or 0.5",
                                   util::quote(text));
            }
            // In the shortest form that reads back as the same float, which the parser reads.
            text = fmt::format("{}", *value);
            return std::string();
        },
        "", "seconds");
}

// The items of a list written with "," between them, empty ones included.
std::vector<std::string_view> list_items(std::string_view text) {
    std::vector<std::string_view> items;
    for (;;) {
        const auto comma = text.find(',');
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

// Checks every item of a list of whole numbers. The parser's own splitting of a list drops
// empty items, so the list is split here and an empty item is refused like any other item that
// is no number.
template <std::unsigned_integral T>
CLI::Validator decimal_list() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            for (const auto item : list_items(text)) {
                if (!whole_number<T>(item)) return not_whole_number<T>(item);
            }
            return std::string();
        },
        "", "decimal list");
}

// An option whose value, once parsed, lands in `target`.
template <class T>
CLI::Option* value_option(CLI::App& app, const std::string& names, std::optional<T>& target,
                          const std::string& value_name, const std::string& help,
                          const std::string& group) {
    auto* option = app.add_option_function<T>(
        names, [&target](const T& value) { target = value; }, help);
    if constexpr (std::unsigned_integral<T>) option->transform(decimal_number<T>());
    if constexpr (std::floating_point<T>) option->transform(decimal_seconds());
    return option->type_name(value_name)->group(group);
}

// An option whose values are lists of whole numbers with "," between the items; the items of
// all its values, in order, land in `target`.
template <std::unsigned_integral T>
CLI::Option* list_option(CLI::App& app, const std::string& names,
                         std::optional<std::vector<T>>& target, const std::string& value_name,
                         const std::string& help, const std::string& group) {
    auto* option = app.add_option_function<std::vector<std::string>>(
        names,
        [&target](const std::vector<std::string>& values) {
            std::vector<T> numbers;
            for (const auto& value : values) {
                // Every item was checked before this runs.
                for (const auto item : list_items(value))
                    numbers.push_back(whole_number<T>(item).value_or(0));
            }
            target = std::move(numbers);
        },
        help);
    option->check(decimal_list<T>());
    return option->type_name(value_name)->group(group);
}

void add_common_options(CLI::App& app, Common& common) {
    const std::string group = "Common";
    value_option(app, "-c,--config", common.config, "FILE",
                 "A TOML config file (flags override it)", group);
    value_option(app, "--mycall", common.mycall, "MYCALL", "Your callsign", group);
    value_option(app, "--mode", common.mode, "MODE", "\"hf\" or \"fm\"", group);
    value_option(app, "--modem", common.modem, "HOST:PORT",
                 "The modem's command port (the data port is one above)", group);
    value_option(app, "--kiss", common.kiss, "HOST:PORT", "The modem's KISS port (VARA FM)", group);
    list_option(app, "--bw", common.bw, "BW",
                "HF bandwidths, the first being the run's (500, 2300, 2750)", group);
    value_option(app, "--out", common.out, "DIR", "Where reports go", group);
    value_option(app, "--state-dir", common.state_dir, "DIR",
                 "Where session files go (default: .quillmere under --out)", group);
    value_option(app, "--connect-secs", common.connect_secs, "SECS",
                 "How long a CONNECT may take, s", group);
    value_option(app, "--resume-wait-secs", common.resume_wait_secs, "SECS",
                 "Listener: how long to wait for a dropped caller to come back, s", group);
    value_option(app, "--link-silence-secs", common.link_silence_secs, "SECS",
                 "Reset the modem when a link stays silent this long, s (default HF 120, FM 90)",
                 group);
    app.add_flag("--json", common.json,
                 "Print the JSON report on standard output (progress goes to standard error)")
        ->group(group);
    app.add_flag("-q,--quiet", common.quiet, "Print the progress lines only (no live results)")
        ->group(group);
}

void add_listen_options(CLI::App& app, Listen& listen) {
    const std::string group = "Listen";
    app.add_flag("--once", listen.once, "End after one session")->group(group);
    value_option(app, "--max-wait", listen.max_wait, "SECS",
                 "Give up if no caller comes within this many seconds", group);
}

void add_call_options(CLI::App& app, Call& call) {
    const std::string group = "Call";
    value_option(app, "--to", call.theircall, "CALL", "The other station's callsign", group);
    value_option(app, "--tests", call.tests, "TESTS",
                 "The tests to run: \"all\" or a list such as 1,2,5-8", group);
    value_option(app, "--speed-secs", call.speed_secs, "SECS", "Test 11's time each way, s", group);
    value_option(app, "--busy-wait-secs", call.busy_wait_secs, "SECS",
                 "How long to wait for a clear channel before calling, s", group);
    value_option(app, "--seed", call.seed, "SEED", "The payload seed", group);
    value_option(app, "--resume", call.resume, "SID",
                 "Continue a saved session: the newest unfinished one with this station, or the "
                 "id given",
                 group)
        ->expected(0, 1);
    value_option(app, "--small", call.small, "BYTES", "Tests 5-8: bytes each way", group);
    value_option(app, "--small-secs", call.small_secs, "SECS", "Tests 5-8: time limit each way, s",
                 group);
    value_option(app, "--large", call.large, "BYTES", "Test 14: bytes each way", group);
    value_option(app, "--large-secs", call.large_secs, "SECS", "Test 14: time limit each way, s",
                 group);
    value_option(app, "--noanswer-call", call.noanswer_call, "CALL",
                 "Test 3's callsign that nobody answers", group);
    value_option(app, "--chat-lines", call.chat_lines, "CHAT_LINES", "Test 9: chat lines each way",
                 group);
    value_option(app, "--chat-gap-secs", call.chat_gap_secs, "SECS",
                 "Test 9: pause between chat lines, s", group);
}

// The whole file, or "{path}: {the system's error text}".
Result<std::string> read_settings_file(const std::string& path) {
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto failure = [&path] {
        return std::unexpected(fmt::format("{}: {}", shown(path), util::errno_text(errno)));
    };
    if (!fd.valid()) return failure();
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count == 0) return text;
        if (count < 0) {
            if (errno == EINTR) continue;
            return failure();
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

Result<Mode> mode_from_text(const std::string& text) {
    if (text == "hf") return Mode::Hf;
    if (text == "fm") return Mode::Fm;
    return std::unexpected(fmt::format("mode {} is not hf or fm", shown(text)));
}

template <class T, class U>
void replace(const std::optional<T>& given, U& key) {
    if (given) key = *given;
}

}  // namespace

std::unique_ptr<CLI::App> build_command(Cli& cli) {
    auto app = std::make_unique<CLI::App>(
        "Field test of a VARA link between two stations, through each station's own modem",
        "quillmere");
    app->set_version_flag("--version", fmt::format("quillmere {}", kVersion));
    app->require_subcommand(1);
    // Set before the subcommands exist, so that their help shows it too.
    app->footer(
        "Exit status: 0 when every test passed or was skipped and the session finished\n"
        "with both stations' tables confirmed equal; 1 when a test failed or was\n"
        "interrupted, or a session did not finish or its tables were not confirmed equal\n"
        "(for the listener: any session it reports); 2 when the command line or the\n"
        "settings are refused or the run cannot start.");
    build_subcommands(*app, cli);
    return app;
}

void build_subcommands(CLI::App& app, Cli& cli) {
    auto* listen =
        app.add_subcommand("listen", "Wait for a Quillmere caller and take part in its tests");
    add_common_options(*listen, cli.common);
    add_listen_options(*listen, cli.listen);
    listen->parse_complete_callback([&cli] { cli.subcommand = CliSubcommand::Listen; });

    auto* call = app.add_subcommand("call", "Call the other station and run the tests");
    add_common_options(*call, cli.common);
    add_call_options(*call, cli.call);
    call->parse_complete_callback([&cli] { cli.subcommand = CliSubcommand::Call; });
}

Result<Config> apply_common_options(const Common& common) {
    Config config = config::default_config();
    if (common.config) {
        auto text = read_settings_file(*common.config);
        if (!text) return std::unexpected(text.error());
        auto loaded = config::load_config(*text);
        // The report shows the file's line escaped, but names its keys and values as they are,
        // so the file's control characters would reach the terminal.
        if (!loaded) return std::unexpected(util::escape_controls(loaded.error()));
        config = std::move(*loaded);
    }
    replace(common.mycall, config.mycall);
    if (common.mode) {
        auto mode = mode_from_text(*common.mode);
        if (!mode) return std::unexpected(mode.error());
        config.mode = *mode;
    }
    replace(common.modem, config.modem);
    replace(common.kiss, config.kiss);
    replace(common.bw, config.bandwidths);
    replace(common.out, config.out);
    replace(common.state_dir, config.state_dir);
    replace(common.connect_secs, config.connect_secs);
    replace(common.resume_wait_secs, config.resume_wait_secs);
    replace(common.link_silence_secs, config.link_silence_secs);
    return config;
}

Result<void> apply_call_options(const Call& call, Config& config) {
    replace(call.theircall, config.theircall);
    if (call.tests) {
        auto tests = config::parse_test_list(*call.tests);
        if (!tests) return std::unexpected(tests.error());
        config.tests = TestSel::list(std::move(*tests));
    }
    replace(call.speed_secs, config.speed_secs);
    replace(call.busy_wait_secs, config.busy_wait_secs);
    replace(call.seed, config.seed);
    replace(call.small, config.sizes.small);
    replace(call.small_secs, config.sizes.small_secs);
    replace(call.large, config.sizes.large);
    replace(call.large_secs, config.sizes.large_secs);
    replace(call.noanswer_call, config.noanswer_call);
    replace(call.chat_lines, config.chat_lines);
    replace(call.chat_gap_secs, config.chat_gap_secs);
    return {};
}

ResumeSel resume_choice(const Call& call) {
    if (!call.resume) return ResumeSel{ResumeSel::New{}};
    if (call.resume->empty() || *call.resume == "latest") return ResumeSel{ResumeSel::Latest{}};
    return ResumeSel{ResumeSel::Id{*call.resume}};
}

}  // namespace quillmere::cli_main
