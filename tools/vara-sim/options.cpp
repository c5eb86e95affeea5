/*
 * Turns command-line arguments into Options, or into a message that tells why they are refused.
 * parse_options() walks the arguments once and hands each value to a small reader, which accepts
 * it whole or returns an error that is passed straight up. Defaults come from the Options
 * initialisers, apart from the two modems added at the end when none was named. link_rate() later
 * picks a link's speed from the finished options.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "util/quote.hpp"

namespace quillmere::sim {

namespace {

// Reads the value of every option in the `secs` table, the time scale and the rate included. The
// whole text must be used up, so `1.5x` is refused. from_chars() also accepts `inf` and `nan`,
// hence the test for a finite value.
Result<double> read_secs(std::string_view name, std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0) {
        return fail(fmt::format("{} needs a number of 0 or more, not {}", name, util::quote(text)));
    }
    return value;
}

// The limit is 65534, not 65535, because a modem's data port is its command port plus one. Zero is
// accepted and the callers give it a meaning. A minus sign is refused, as from_chars() takes none
// for an unsigned type.
Result<std::uint16_t> read_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65534) {
        return fail(fmt::format("bad port {}", util::quote(text)));
    }
    return static_cast<std::uint16_t>(value);
}

// Allows 1 to 32 ASCII letters, digits, `_` and `-`. Names are printed unquoted in the address
// lines and end at a colon in --modem, so spaces and colons must stay out.
bool good_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Keeps empty parts, which is how a field can be left out: `a:fm::8100` gives `a`, `fm`, an empty
// part and `8100`. Empty text gives one empty part. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// R500,R2300,R2750: bytes per second, each at least 1.
Result<std::array<double, 3>> read_bw_rates(std::string_view text) {
    const auto parts = split(text, ',');
    std::array<double, 3> rates{};
    // Too few or too many rates fail here and the loop is then skipped, so `rates[i]` stays within
    // the array.
    bool good = parts.size() == rates.size();
    for (std::size_t i = 0; good && i < parts.size(); ++i) {
        const auto [end, ec] =
            std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), rates[i]);
        // A NaN fails the comparison with 1.0; infinity passes it and is caught by the last test.
        good = ec == std::errc() && end == parts[i].data() + parts[i].size() && rates[i] >= 1.0 &&
               std::isfinite(rates[i]);
    }
    if (!good) {
        return fail(
            fmt::format("--bw-rates needs three rates of at least 1, R500,R2300,R2750, not {}",
                        util::quote(text)));
    }
    return rates;
}

// NAME:KIND[:CMDPORT[:KISSPORT]]
Result<ModemSpec> read_modem(std::string_view text) {
    const auto parts = split(text, ':');
    // The name and kind are required; either port may be absent or left empty.
    if (parts.size() < 2 || parts.size() > 4 || !good_name(parts[0])) {
        return fail(
            fmt::format("--modem needs NAME:KIND[:CMDPORT[:KISSPORT]], not {}", util::quote(text)));
    }
    ModemSpec modem_def;
    modem_def.name = std::string(parts[0]);
    if (parts[1] == "hf") {
        modem_def.kind = Kind::Hf;
    } else if (parts[1] == "fm") {
        modem_def.kind = Kind::Fm;
    } else {
        return fail(fmt::format("modem kind must be hf or fm, not {}", util::quote(parts[1])));
    }
    if (parts.size() >= 3 && !parts[2].empty()) {
        auto port = read_port(parts[2]);
        if (!port) return fail(port.error());
        // Port 0 leaves the field unset, just like an empty one, so the default or a free port is
        // chosen when the ports are opened.
        if (*port != 0) modem_def.cmd_port = *port;
    }
    if (parts.size() == 4 && !parts[3].empty()) {
        // Tested only when the fourth field has text, so `a:hf:8300:` is still accepted.
        if (modem_def.kind != Kind::Fm) return fail("only an FM modem has a KISS port");
        auto port = read_port(parts[3]);
        if (!port) return fail(port.error());
        if (*port != 0) modem_def.kiss_port = *port;
    }
    return modem_def;
}

}  // namespace

// Arguments are handled from left to right, and a repeated option replaces its earlier value,
// except that --modem adds to the list. Parsing goes on after --help, so a bad argument behind it
// is still refused.
Result<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    // Maps each flag to the field it fills. The pointers lead into the local `options`, which must
    // not be moved while the table is in use.
    std::map<std::string, double*> secs = {
        {"--attempt-secs", &options.timing.attempt_secs},
        {"--turnaround-secs", &options.timing.turnaround_secs},
        {"--ack-secs", &options.timing.ack_secs},
        {"--frame-secs", &options.timing.frame_secs},
        {"--disconnect-secs", &options.timing.disconnect_secs},
        {"--peer-timeout-secs", &options.timing.peer_timeout_secs},
        {"--alive-secs", &options.timing.alive_secs},
        {"--registered-secs", &options.timing.registered_secs},
        {"--cq-secs", &options.timing.cq_secs},
        {"--kiss-secs", &options.timing.kiss_secs},
        {"--time-scale", &options.time_scale},
        {"--rate", &options.rate},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Steps `i` on to the value so that the loop does not read it as an option. `arg` refers
        // to the element in `args`, so it still names the option afterwards.
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", arg));
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--free-ports") {
            options.free_ports = true;
        } else if (arg == "--buffer-on-write") {
            options.buffer_on_write = true;
        } else if (arg == "--kiss-keep-cr") {
            options.kiss_keep_cr = true;
        } else if (arg == "--modem") {
            auto text = value();
            if (!text) return fail(text.error());
            auto modem_def = read_modem(*text);
            if (!modem_def) return fail(modem_def.error());
            // Names must be unique because a modem can be looked up by its name, which yields the
            // first match.
            for (const ModemSpec& m : options.modems) {
                if (m.name == modem_def->name) {
                    return fail(fmt::format("modem {} given twice", util::quote(m.name)));
                }
            }
            options.modems.push_back(*modem_def);
        } else if (arg == "--bw-rates") {
            auto text = value();
            if (!text) return fail(text.error());
            auto rates = read_bw_rates(*text);
            if (!rates) return fail(rates.error());
            options.bw_rates = *rates;
        } else if (arg == "--control") {
            auto text = value();
            if (!text) return fail(text.error());
            auto port = read_port(*text);
            if (!port) return fail(port.error());
            // Unlike a modem port, 0 is stored here, and the system then picks the control port
            // even without --free-ports.
            options.control_port = *port;
        } else if (arg == "--sn") {
            auto text = value();
            if (!text) return fail(text.error());
            double sn = 0;
            const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), sn);
            if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(sn)) {
                return fail(fmt::format("--sn needs a number, not {}", util::quote(*text)));
            }
            options.sn = sn;
        } else if (arg == "--retries") {
            auto text = value();
            if (!text) return fail(text.error());
            int n = 0;
            const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
            if (ec != std::errc() || end != text->data() + text->size() || n < 1 || n > 100) {
                return fail(fmt::format("--retries needs 1 to 100, not {}", util::quote(*text)));
            }
            options.retries = n;
        } else if (auto found = secs.find(arg); found != secs.end()) {
            auto text = value();
            if (!text) return fail(text.error());
            auto number = read_secs(arg, *text);
            if (!number) return fail(number.error());
            *found->second = *number;
            // An explicit --rate also overrides the HF bandwidth rates, even when it equals the
            // default, so the value alone could not tell.
            if (arg == "--rate") options.rate_given = true;
        } else {
            return fail(fmt::format("unknown option {}", util::quote(arg)));
        }
    }
    // read_secs() lets 0 through, which suits durations but not a rate. For example, `--rate 0.5`
    // passes there and is refused here.
    if (!(options.rate >= 1.0)) return fail("--rate needs at least 1 byte per second");
    if (options.modems.empty()) {
        options.modems.push_back(ModemSpec{"a", Kind::Hf, {}, {}});
        options.modems.push_back(ModemSpec{"b", Kind::Hf, {}, {}});
    }
    return options;
}

// A bandwidth other than 500 or 2750 gets the 2300 Hz rate. With the defaults, HF at 500 gives 150
// bytes per second, while FM gives 1000 whatever the bandwidth.
double link_rate(const Options& options, Kind kind, int bandwidth) {
    if (kind == Kind::Fm || options.rate_given) return options.rate;
    if (bandwidth == 500) return options.bw_rates[0];
    return bandwidth == 2750 ? options.bw_rates[2] : options.bw_rates[1];
}

std::string usage_text() {
    return R"(vara-sim: several simulated VARA modems on one simulated radio channel

usage: vara-sim [options]
  --modem NAME:KIND[:CMDPORT[:KISSPORT]]  add a modem (KIND hf or fm); repeatable;
                                 default two HF modems a and b
  --free-ports                   let the system pick every port not given
  --control PORT                 the control port (default 8290, any with --free-ports)
  --rate BYTES                   net data rate of a link in bytes per second: FM (1000);
                                 when given, also every HF bandwidth
  --bw-rates R500,R2300,R2750    net rate of an HF link per bandwidth (150,800,950)
  --sn DB                        S/N of received frames (12.0)
  --retries N                    call attempts when RETRIES is 0 or not given (10)
  --time-scale F                 multiply every duration below by F (1)
  --attempt-secs S (1.3)  --turnaround-secs S (0.1)  --ack-secs S (0.4)
  --frame-secs S (4)      --disconnect-secs S (2)    --peer-timeout-secs S (30)
  --alive-secs S (60)     --registered-secs S (0.3)  --cq-secs S (1.5)  --kiss-secs S (0.5)
  --buffer-on-write              also report BUFFER after every data write
  --kiss-keep-cr                 keep the AX.25 command/response bits of KISS frames
)";
}

}  // namespace quillmere::sim
