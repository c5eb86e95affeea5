// A whole HF field test of all 16 tests between the two real programs, `quillmere listen --once`
// and `quillmere call`, each beside its own modem of the simulator, at modem-like rates.
//
// What it measures, per rate:
// - wall_s: from starting both programs to the end of the later one;
// - prescribed_s: what the session must take whatever the program does: the fixed pauses on the
//   path from the first test to the last (see `fixed_pauses`), the modem's own times as the
//   stations measured them (link set-up times in the notes, the connect, disconnect, call and
//   link-end times in the records, the CQ frame's time on the air), and the air time of the
//   payload at the simulator's rate (bytes of each received transfer over the rate; for the
//   compressed tests, whose air bytes are fewer, the receiver's measured transfer time);
// - rest_s, overhead_pct: wall time less the prescribed time, in seconds and in percent of the
//   wall time. Besides the programs' own time it holds the air time of the protocol lines (hellos,
//   test headers, result records and their acknowledgements; it grows as 1 / rate, so the two
//   rates tell it apart) and the simulator's turnarounds for them (they grow with the scale);
// - min_bps_ratio: the lowest bytes per second of a receiving transfer record over the rate
//   (test 8 sends both ways at once over one link, so its two records count as their sum). A
//   transfer of about one second loses a turn of the link to the other station's acknowledgement
//   of the record stored just before it, so test 13's small transfers stay near 0.85 to 0.95;
// - caller_cpu_pct, listener_cpu_pct: each process's user + system time (wait4) over its wall
//   time, in percent of one core; caller_rss_MiB, listener_rss_MiB: each one's peak resident
//   memory.
// Each station's progress lines are stamped on arrival and printed with the per-test times.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "util/fd.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr double kSessionLimitSecs = 1200;

// The plan's settings: a 10 s speed test, two chat lines 0.5 s apart, and sizes of a few seconds
// of air time at the rate: the small transfers 4 s, the large one 16 s.
constexpr double kSpeedSecs = 10;
constexpr double kChatGapSecs = 0.5;
constexpr int kChatLines = 2;
constexpr double kSmallAirSecs = 4.096;
constexpr double kLargeAirSecs = 16.384;

int small_bytes(double rate) {
    return static_cast<int>(kSmallAirSecs * rate);
}

double secs_since(SteadyClock::time_point start, SteadyClock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

struct StampedLine {
    double at = 0;  // seconds from the start of both programs
    std::string text;
};

// One program run as a child: its output (standard output and error together) as lines stamped
// on arrival, and its own processor time and peak memory from wait4 when it ends.
class Station {
 public:
    static std::optional<Station> start(const std::vector<std::string>& args,
                                        SteadyClock::time_point epoch) {
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
        const std::string program = (fs::path(QUILLMERE_BINARY_DIR) / "cli" / "quillmere").string();
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return std::nullopt;
        if (pid == 0) {
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(out_pipe[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, STDIN_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        Station station;
        station.pid_ = pid;
        station.out_ = util::Fd(out_pipe[0]);
        station.epoch_ = epoch;
        return station;
    }

    Station(Station&& other) noexcept { *this = std::move(other); }
    Station& operator=(Station&& other) noexcept {
        std::swap(pid_, other.pid_);
        std::swap(out_, other.out_);
        std::swap(epoch_, other.epoch_);
        std::swap(pending_, other.pending_);
        std::swap(lines_, other.lines_);
        std::swap(ended_, other.ended_);
        std::swap(status_, other.status_);
        std::swap(wall_secs_, other.wall_secs_);
        std::swap(cpu_secs_, other.cpu_secs_);
        std::swap(peak_kib_, other.peak_kib_);
        return *this;
    }
    ~Station() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

    // Reads both stations until both have ended or the limit passed (then kills them).
    static void run_to_end(Station& one, Station& two, double limit_secs) {
        const auto deadline =
            SteadyClock::now() + std::chrono::seconds(static_cast<int>(limit_secs));
        while (!(one.ended_ && two.ended_) && SteadyClock::now() < deadline) {
            std::vector<pollfd> fds;
            std::vector<Station*> owners;
            for (Station* station : {&one, &two}) {
                if (!station->out_.valid()) continue;
                fds.push_back({station->out_.get(), POLLIN, 0});
                owners.push_back(station);
            }
            if (fds.empty()) break;
            if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents != 0) owners[i]->drain();
            }
        }
        for (Station* station : {&one, &two}) {
            if (!station->ended_) {
                ::kill(station->pid_, SIGKILL);
                station->reap();
            }
        }
    }

    const std::vector<StampedLine>& lines() const { return lines_; }
    int status() const { return status_; }
    double wall_secs() const { return wall_secs_; }
    double cpu_secs() const { return cpu_secs_; }
    double peak_mib() const { return peak_kib_ / 1024.0; }
    std::string output() const {
        std::string text;
        for (const auto& line : lines_)
            text += line.text + "\n";
        return text;
    }

 private:
    Station() = default;

    void drain() {
        char buffer[65536];
        const ssize_t count = ::read(out_.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) return;
        if (count <= 0) {
            out_.reset();
            reap();
            return;
        }
        const double at = secs_since(epoch_, SteadyClock::now());
        pending_.append(buffer, static_cast<std::size_t>(count));
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            lines_.push_back({at, pending_.substr(0, end)});
            pending_.erase(0, end + 1);
        }
    }

    void reap() {
        if (ended_) return;
        int status = 0;
        rusage usage{};
        while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        ended_ = true;
        wall_secs_ = secs_since(epoch_, SteadyClock::now());
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const auto secs = [](const timeval& tv) {
            return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        };
        cpu_secs_ = secs(usage.ru_utime) + secs(usage.ru_stime);
        peak_kib_ = static_cast<double>(usage.ru_maxrss);
    }

    pid_t pid_ = -1;
    util::Fd out_;
    SteadyClock::time_point epoch_{};
    std::string pending_;
    std::vector<StampedLine> lines_;
    bool ended_ = false;
    int status_ = -1;
    double wall_secs_ = 0;
    double cpu_secs_ = 0;
    double peak_kib_ = 0;
};

std::vector<std::string> station_options(const testing::SimModem& modem, const std::string& call,
                                         const fs::path& out) {
    return {"--mycall", call, "--mode", "hf", "--modem", modem.cmd, "--out", out.string()};
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<std::string> plan_options(double rate) {
    return {"--tests",
            "all",
            "--bw",
            "2300,500",
            "--speed-secs",
            fmt::format("{}", kSpeedSecs),
            "--chat-lines",
            fmt::format("{}", kChatLines),
            "--chat-gap-secs",
            fmt::format("{}", kChatGapSecs),
            "--small",
            fmt::format("{}", small_bytes(rate)),
            "--small-secs",
            "60",
            "--large",
            fmt::format("{}", static_cast<int>(kLargeAirSecs * rate)),
            "--large-secs",
            "90"};
}

std::optional<json> caller_report(const fs::path& out) {
    if (!fs::is_directory(out)) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(out)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("quillmere-") || entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        auto report = json::parse(text.str(), nullptr, false);
        if (!report.is_discarded()) return report;
    }
    return std::nullopt;
}

double field_value(const json& record, const std::string& key) {
    const auto& fields = record.value("fields", json::object());
    if (!fields.contains(key)) return 0;
    try {
        return std::stod(fields.at(key).get<std::string>());
    } catch (...) {
        return 0;
    }
}

// The simulator's own durations at scale 1 (its defaults): from an emptied queue after
// DISCONNECT to DISCONNECTED, and one data frame with its two turnarounds and acknowledgement.
constexpr double kSimDisconnectSecs = 2.0;
constexpr double kSimFrameCycleSecs = 4.0 + 2 * 0.1 + 0.4;
// A modem reset's quiet times before and after its commands.
constexpr double kResetQuietSecs = 0.2 + 0.5;

// One stretch of the caller's run: the start (before test 2), one test, or the end (after the
// last test: the summary and "BYE"), with what it took and what it had to take.
struct Segment {
    std::string name;
    double from = 0;
    double wall = 0;
    double pauses = 0;
    double modem = 0;
    double air = 0;
    double rest() const { return wall - pauses - modem - air; }
};

// Seconds of the pauses that the procedures prescribe on the path through a test, for the HF
// plan above; the waits that end on an event (a link, a frame heard, a record) are not pauses.
// A link change ("changing the link" note) adds a 3 s pause and a failed call or hello ("no
// answer from", "the link dropped during the session hello", "no answer to the session hello")
// 5 s; they are counted from the notes. The caller's run resets its modem at its start and end.
// - test 2: the caller's 3 s after its drop and 2 s on its link, then the listener's 3 s after
//   the link ended and 2 s on its own link;
// - test 3: 2 s after the drop, 2 s after the call gave up;
// - test 4: the caller handles events 1 s before its ABORT and 3 s after it, resets its modem
//   (0.2 s and 0.5 s of quiet) and pauses 3 s; in the second half the listener handles events
//   1 s before its ABORT, while the caller waits for its link to end (its record's "td", a
//   modem time: the listener's 3 s after its ABORT run meanwhile);
// - test 9: the gap between two lines, on each side;
// - test 10: 0.5 s between the two CLEANTXBUFFER of each side;
// - test 13: 3 s after each cycle's drop;
// - test 16 (CQ frame): the caller's 8 s before sending, the listener's 6 s after hearing it, and
//   the caller's 8 s before linking again.
double test_pauses(int test, int reconnect_cycles) {
    switch (test) {
        case 2:
            return (3 + 2) + (3 + 2);
        case 3:
            return 2 + 2;
        case 4:
            return (1 + 3) + kResetQuietSecs + 3 + 1;
        case 9:
            return 2 * kChatGapSecs * (kChatLines - 1);
        case 10:
            return 2 * 0.5;
        case 13:
            return 3.0 * reconnect_cycles;
        case 16:
            return 8 + 6 + 8;
        default:
            return 0;
    }
}

// Link drops of a test that no record times: the drop before tests 2, 3 and 16 and before each
// cycle of test 13 (the drops of link changes are counted from their notes).
int untimed_drops(int test, int reconnect_cycles) {
    if (test == 2 || test == 3 || test == 16) return 1;
    if (test == 13) return reconnect_cycles;
    return 0;
}

// Modem times that the records hold: test 2's connect and disconnect times of both calls, test
// 3's failed call, the caller's wait for the link to end in test 4's second half ("td" of its
// record; the listener's link-end time overlaps the caller's own 3 s); and each half of test 4
// waits for a second data frame to go out.
double record_modem_secs(int test, const json& records, double time_scale) {
    double secs = test == 4 ? 2 * kSimFrameCycleSecs * time_scale : 0;
    for (const auto& record : records) {
        if (record.value("test", 0) != test) continue;
        if (test == 2) secs += field_value(record, "ct") + field_value(record, "dt");
        if (test == 3) secs += field_value(record, "t");
        if (test == 4 && record.value("by", "") == "c") secs += field_value(record, "td");
    }
    return secs;
}

bool compressed(int test) {
    return test == 6 || test == 7;
}

// The air time of a test's received payload: bytes over the rate, and for the compressed tests
// (fewer bytes on the air) the receiver's measured time. Test 10 sends the small size each way.
double test_air_secs(int test, const json& records, double rate) {
    double secs = 0;
    for (const auto& record : records) {
        if (record.value("test", 0) != test) continue;
        const auto& fields = record.value("fields", json::object());
        if (test == 10 && record.value("by", "") == "c") secs += 2.0 * small_bytes(rate) / rate;
        if (!fields.contains("bps") || !fields.contains("n")) continue;
        secs += compressed(test) ? field_value(record, "t") : field_value(record, "n") / rate;
    }
    return secs;
}

struct RateCheck {
    double min_ratio = 1e9;
    std::string worst;
};

// The lowest bytes per second of a receiving record over the rate; test 8 moves both ways at
// once over one link, so its two records count as their sum. The compressed tests move more
// payload than the rate and are left out.
RateCheck lowest_rate(const json& records, double rate) {
    RateCheck check;
    double both_ways = 0;
    const auto consider = [&](double ratio, std::string what) {
        if (ratio < check.min_ratio) {
            check.min_ratio = ratio;
            check.worst = std::move(what);
        }
    };
    for (const auto& record : records) {
        const int test = record.value("test", 0);
        const auto& fields = record.value("fields", json::object());
        if (!fields.contains("bps") || compressed(test)) continue;
        if (test == 8) {
            both_ways += field_value(record, "bps");
            continue;
        }
        consider(field_value(record, "bps") / rate,
                 fmt::format("{} {}", test, record.value("dir", "")));
    }
    if (both_ways > 0) consider(both_ways / rate, "8 (both ways)");
    return check;
}

// The caller's run cut at its "* test N:" notes and at its last record line of the last test
// (after which the summary runs), with the notes' link times, link changes and failed calls in
// the stretch where they were printed.
std::vector<Segment> caller_segments(const std::vector<StampedLine>& lines, double end,
                                     double time_scale) {
    static const std::regex test_line(R"(^\* test ([0-9]+): [A-Z].*$)");
    static const std::regex linked(R"(^\* linked with .* in ([0-9.]+) s$)");
    static const std::regex record_line(R"(^ *([0-9]+) .*\((caller|listener)\).*$)");
    std::vector<Segment> segments{{"start", 0, 0, 0, 0, 0}};
    std::optional<double> last_record;
    std::smatch match;
    for (const auto& line : lines) {
        if (std::regex_match(line.text, match, test_line) && segments.back().name != match[1]) {
            segments.push_back({match[1], line.at, 0, 0, 0, 0});
        }
        if (std::regex_match(line.text, match, record_line) && match[1] == segments.back().name) {
            last_record = line.at;
        }
        Segment& now = segments.back();
        if (line.text.starts_with("* changing the link to ")) {
            now.pauses += 3;
            now.modem += kSimDisconnectSecs * time_scale;
        }
        if (line.text.starts_with("* no answer from ") ||
            line.text.starts_with("* the link dropped during the session hello") ||
            line.text.starts_with("* no answer to the session hello")) {
            now.pauses += 5;
        }
        if (std::regex_match(line.text, match, linked)) now.modem += std::stod(match[1]);
    }
    segments.push_back({"end", last_record.value_or(end), 0, 0, 0, 0});
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        segments[i].wall = segments[i + 1].from - segments[i].from;
    }
    segments.back().wall = end - segments.back().from;
    return segments;
}

// The CQ frame's time on the air as each sending station noted it.
double cq_air_secs(const std::vector<StampedLine>& lines) {
    static const std::regex on_air(R"(^\* test 16: sent \(.*, ([0-9.]+) s on the air\)$)");
    std::smatch match;
    double secs = 0;
    for (const auto& line : lines) {
        if (std::regex_match(line.text, match, on_air)) secs += std::stod(match[1]);
    }
    return secs;
}

void account(std::vector<Segment>& segments, const json& records, const Station& caller,
             const Station& listener, double rate, double time_scale) {
    int cycles = 0;
    for (const auto& record : records) {
        const bool link_record = record.value("dir", "").starts_with("#");
        if (record.value("test", 0) == 13 && record.value("by", "") == "c" && link_record) {
            ++cycles;
        }
    }
    for (auto& segment : segments) {
        // The caller's run resets its modem before the Interface test and at its end.
        if (segment.name == "start" || segment.name == "end") {
            segment.pauses += kResetQuietSecs;
            continue;
        }
        const int test = std::stoi(segment.name);
        segment.pauses += test_pauses(test, cycles);
        segment.modem += record_modem_secs(test, records, time_scale) +
                         untimed_drops(test, cycles) * kSimDisconnectSecs * time_scale;
        segment.air += test_air_secs(test, records, rate);
        if (test == 16)
            segment.modem += cq_air_secs(caller.lines()) + cq_air_secs(listener.lines());
    }
}

// With FIELD_BENCH_OUTPUT naming a directory, both stations' stamped lines go there.
void keep_outputs(const Station& caller, const Station& listener, double rate, double scale) {
    const char* dir = std::getenv("FIELD_BENCH_OUTPUT");
    if (dir == nullptr) return;
    for (const auto* station : {&caller, &listener}) {
        const std::string role = station == &caller ? "caller" : "listener";
        std::ofstream out(fs::path(dir) / fmt::format("{:.0f}-{}-{}.txt", rate, scale, role));
        for (const auto& line : station->lines())
            out << fmt::format("{:8.3f} {}\n", line.at, line.text);
    }
}

void whole_session(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    const double time_scale = static_cast<double>(state.range(1)) / 100;
    for (auto _ : state) {
        testing::TempDir dir;
        testing::SimConfig sim_config;
        sim_config.rate = rate;
        sim_config.time_scale = time_scale;
        auto sim = testing::SimProcess::start(sim_config);
        if (!sim) {
            state.SkipWithError(sim.error().c_str());
            return;
        }
        const auto epoch = SteadyClock::now();
        auto listener = Station::start(
            joined({"listen", "--once", "--max-wait", "300"},
                   station_options(sim->modem("a"), "N0LIS", dir.path() / "listener")),
            epoch);
        auto caller = Station::start(
            joined(joined({"call", "--to", "N0LIS"},
                          station_options(sim->modem("b"), "N0CAL", dir.path() / "caller")),
                   plan_options(rate)),
            epoch);
        if (!listener || !caller) {
            state.SkipWithError("cannot start the programs");
            return;
        }
        Station::run_to_end(*listener, *caller, kSessionLimitSecs);
        const double wall = std::max(listener->wall_secs(), caller->wall_secs());
        const auto report = caller_report(dir.path() / "caller");
        if (caller->status() != 0 || listener->status() != 0 || !report ||
            !report->value("tables_match", false)) {
            std::cerr << fmt::format("caller status {}, listener status {}, report {}\n",
                                     caller->status(), listener->status(), report.has_value())
                      << caller->output() << "\n"
                      << listener->output() << "\n";
            state.SkipWithError("the session did not end with matching tables");
            return;
        }
        keep_outputs(*caller, *listener, rate, time_scale);
        const json& records = report->at("records");
        auto segments = caller_segments(caller->lines(), wall, time_scale);
        account(segments, records, *caller, *listener, rate, time_scale);
        Segment total{"total", 0, wall, 0, 0, 0};
        for (const auto& segment : segments) {
            total.pauses += segment.pauses;
            total.modem += segment.modem;
            total.air += segment.air;
        }
        const RateCheck check = lowest_rate(records, rate);
        state.SetIterationTime(wall);
        state.counters["wall_s"] = wall;
        state.counters["pauses_s"] = total.pauses;
        state.counters["modem_s"] = total.modem;
        state.counters["air_s"] = total.air;
        state.counters["rest_s"] = total.rest();
        state.counters["overhead_pct"] = 100 * total.rest() / wall;
        state.counters["min_bps_ratio"] = check.min_ratio;
        state.counters["caller_cpu_pct"] = 100 * caller->cpu_secs() / caller->wall_secs();
        state.counters["listener_cpu_pct"] = 100 * listener->cpu_secs() / listener->wall_secs();
        state.counters["caller_rss_MiB"] = caller->peak_mib();
        state.counters["listener_rss_MiB"] = listener->peak_mib();
        std::cout << fmt::format(
            "rate {:.0f} B/s, time scale {}: lowest record rate {:.3f} of the rate (test {})\n",
            rate, time_scale, check.min_ratio, check.worst);
        std::cout << "  receiving records, bytes per second over the rate:";
        for (const auto& record : records) {
            if (!record.value("fields", json::object()).contains("bps")) continue;
            std::cout << fmt::format(" {}.{}={:.3f}", record.value("test", 0),
                                     record.value("dir", ""), field_value(record, "bps") / rate);
        }
        std::cout << "\n  stretch      from     wall   pauses    modem      air     rest\n";
        segments.push_back(total);
        for (const auto& segment : segments) {
            std::cout << fmt::format("  {:<8} {:8.1f} {:8.1f} {:8.1f} {:8.1f} {:8.1f} {:8.1f}\n",
                                     segment.name, segment.from, segment.wall, segment.pauses,
                                     segment.modem, segment.air, segment.rest());
        }
    }
}
// Arguments: the simulator's rate in bytes per second, and its time scale in hundredths.
BENCHMARK(whole_session)
    ->ArgNames({"rate", "scale"})
    ->Args({1000, 10})
    ->Args({1000, 5})
    ->Args({4000, 10})
    ->Args({4000, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
