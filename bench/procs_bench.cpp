// The test procedures over the modem simulator: how closely the chat half's round-trip figure
// follows the round trip the simulator itself produces, how soon the Abort half notices that a
// data frame is on the air, and how much processor time the stations take while they wait.
//
// Counters:
// - chat_round_trip: true_ms (median round trip of the same lines between two bare hosts on the
//   simulator), record_ms (the record's "rtt_med", one decimal), log_ms (the median from the
//   caller's event-log times of each "P" and its "Q", unrounded), record_diff_ms, log_diff_ms.
// - abort_notice: notice_ms, from the last of the modem's notices that make the abort moment
//   (BUFFER, BITRATE TX, PTT ON, as the event log timed their arrival) to the moment the
//   sender noticed it (its ABORT went out 1 s after that).
// - idle_wait: processor time of each station's run thread and of the whole process (both
//   stations with their reader threads) while a chat line waits for its answer and the other
//   half waits for lines, in percent of one core.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger.hpp"
#include "procs_chat.hpp"
#include "procs_transfer.hpp"
#include "sim/session_pair.hpp"
#include "support/sim_host.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

constexpr std::uint32_t kLines = 5;
constexpr double kGap = 0.5;

double thread_cpu_secs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_secs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The upper middle value, as the chat record takes it.
double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0.0 : values[values.size() / 2];
}

testing::SimConfig real_time_sim(double rate) {
    testing::SimConfig config;
    config.rate = rate;
    config.time_scale = 1.0;
    return config;
}

std::string chat_line(std::uint32_t line) {
    return fmt::format(
        "QM/1 P 9 {} att=1 sid=5e551011 txt=line%20{}%20of%20{}:%20the%20quick%20brown%20fox\n",
        line, line, kLines);
}

// Reads b's data port until a line feed has come.
bool read_line(testing::SimHost& host, double secs) {
    const util::Instant give_up = util::deadline_in(secs);
    while (util::now() < give_up) {
        const std::string got = host.read_data(1, 1.0);
        if (got == "\n") return true;
    }
    return false;
}

// The median round trip of the chat lines between two bare hosts on the simulator: a's line
// written, b answering as soon as the line is in, the answer read on a.
Result<double> true_round_trip(double rate) {
    auto sim = testing::SimProcess::start(real_time_sim(rate));
    if (!sim) return fail(sim.error());
    auto a = testing::SimHost::connect(sim->modem("a"));
    auto b = testing::SimHost::connect(sim->modem("b"));
    if (!a || !b) return fail("cannot reach the simulated modems");
    a->command("MYCALL A1AAA");
    b->command("MYCALL B2BBB");
    b->command("LISTEN ON");
    a->command("CONNECT A1AAA B2BBB");
    if (!a->wait_for("CONNECTED", 60) || !b->wait_for("CONNECTED", 60)) {
        return fail("the simulated modems did not link");
    }
    std::vector<double> trips;
    for (std::uint32_t line = 1; line <= kLines; ++line) {
        const util::Instant sent = util::now();
        a->write_data(chat_line(line));
        if (!read_line(*b, 60)) return fail("b never got the line");
        b->write_data(fmt::format("QM/1 Q 9 {} att=1 sid=5e551011\n", line));
        if (!read_line(*a, 60)) return fail("a never got the answer");
        trips.push_back(util::secs_between(sent, util::now()));
        a->idle(kGap);
    }
    return median(trips);
}

// Seconds since the log's start of a line "{secs} {prefix} {text}".
double line_secs(const std::string& line) {
    return std::stod(line.substr(0, line.find_first_not_of(" 0123456789.")));
}

bool has(const std::string& line, std::string_view text) {
    return line.find(text) != std::string::npos;
}

std::vector<std::string> log_lines(const EventLog& log) {
    return log.lines_between(0, log.position(), EventLog::kMaxLines);
}

// The median round trip as the caller's event log timed each "P" and its "Q".
double log_round_trip(const EventLog& log) {
    std::vector<double> trips;
    double sent = -1;  // none while below 0
    for (const std::string& line : log_lines(log)) {
        if (has(line, " d> QM/1 P 9 ")) sent = line_secs(line);
        if (has(line, " d< QM/1 Q 9 ") && sent >= 0) {
            trips.push_back(line_secs(line) - sent);
            sent = -1;
        }
    }
    return median(trips);
}

void chat_round_trip(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    for (auto _ : state) {
        const auto truth = true_round_trip(rate);
        if (!truth) {
            state.SkipWithError(truth.error().c_str());
            return;
        }
        testing::TempDir dir;
        auto started = testing::SessionPair::start(real_time_sim(rate), dir.path());
        if (!started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        testing::SessionPair& pair = **started;
        const util::Instant began = util::now();
        pair.run([](SessionState& s) { procs::chat_send(s, 9, 1, kLines, kGap, 120); },
                 [](SessionState& s) {
                     procs::chat_receive(s, 9, 1, RecordKey::make(9, "c2l", Role::Caller),
                                         procs::chat_deadline(kLines, kGap, 120));
                 });
        state.SetIterationTime(util::secs_between(began, util::now()));
        const auto record =
            pair.caller.state->file.ledger.get(RecordKey::make(9, "c2l", Role::Caller));
        if (!record || !record->fields.contains("rtt_med")) {
            state.SkipWithError("the chat record has no round trip");
            return;
        }
        const double recorded = std::stod(record->fields.at("rtt_med"));
        const double logged = log_round_trip(*pair.caller.log);
        state.counters["true_ms"] = 1000 * *truth;
        state.counters["record_ms"] = 1000 * recorded;
        state.counters["log_ms"] = 1000 * logged;
        state.counters["record_diff_ms"] = 1000 * (recorded - *truth);
        state.counters["log_diff_ms"] = 1000 * (logged - *truth);
    }
}
BENCHMARK(chat_round_trip)
    ->ArgName("rate")
    ->Arg(300)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// From the last notice that completes the abort moment to the moment it was noticed.
Result<double> notice_delay(const EventLog& log) {
    std::optional<double> buffer, tx_rate, ptt_on, abort_at;
    for (const std::string& line : log_lines(log)) {
        if (abort_at) break;
        if (has(line, " < BUFFER ") && !buffer) buffer = line_secs(line);
        if (has(line, " < BITRATE ") && line.ends_with(" TX") && !tx_rate) {
            tx_rate = line_secs(line);
        }
        if (has(line, " < PTT ON")) ptt_on = line_secs(line);
        if (has(line, " > ABORT")) abort_at = line_secs(line);
    }
    if (!buffer || !tx_rate || !ptt_on || !abort_at) {
        return fail("the log does not show the abort moment");
    }
    // The abort went out after the sender handled events for 1 s more.
    return *abort_at - 1.0 - std::max({*buffer, *tx_rate, *ptt_on});
}

// One Abort test between two simulated stations: the delay, as the caller's log shows it.
Result<double> one_abort() {
    testing::SimConfig config;
    config.rate = 2000;
    config.extra = {"--frame-secs", "60"};  // 3 s frames at the default time scale
    testing::TempDir dir;
    auto started = testing::SessionPair::start(config, dir.path());
    if (!started) return fail(started.error());
    testing::SessionPair& pair = **started;
    TestHeader header;
    header.test = 4;
    header.dir = "c2l";
    header.size = 1 << 20;
    pair.run([&](SessionState& s) { procs::abort_send(s, header); },
             [&](SessionState& s) { procs::abort_receive(s, header); });
    const auto record = pair.caller.state->file.ledger.get(RecordKey::make(4, "c2l", Role::Caller));
    if (!record || record->status != Status::Pass) return fail("the abort did not pass");
    return notice_delay(*pair.caller.log);
}

void abort_notice(benchmark::State& state) {
    constexpr int kRuns = 5;
    for (auto _ : state) {
        const util::Instant began = util::now();
        double worst = 0;
        double total = 0;
        for (int run = 0; run < kRuns; ++run) {
            const auto delay = one_abort();
            if (!delay) {
                state.SkipWithError(delay.error().c_str());
                return;
            }
            worst = std::max(worst, *delay);
            total += *delay;
        }
        state.SetIterationTime(util::secs_between(began, util::now()));
        // The log's times have whole milliseconds.
        state.counters["notice_max_ms"] = std::round(1000 * worst);
        state.counters["notice_mean_ms"] = std::round(1000 * total / kRuns);
    }
}
BENCHMARK(abort_notice)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void idle_wait(benchmark::State& state) {
    constexpr double kWaitSecs = 20;
    for (auto _ : state) {
        testing::TempDir dir;
        auto started = testing::SessionPair::start(real_time_sim(2000), dir.path());
        if (!started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        testing::SessionPair& pair = **started;
        double caller_cpu = 0;
        double listener_cpu = 0;
        const double process_before = process_cpu_secs();
        const util::Instant began = util::now();
        pair.run(
            [&](SessionState& s) {
                const double before = thread_cpu_secs();
                // One line that nobody answers.
                procs::chat_send(s, 9, 1, 1, 0, kWaitSecs);
                caller_cpu = thread_cpu_secs() - before;
            },
            [&](SessionState& s) {
                const double before = thread_cpu_secs();
                // Waits for lines of another test: the caller's one is discarded.
                procs::chat_receive(s, 8, 1, std::nullopt, procs::deadline(kWaitSecs));
                listener_cpu = thread_cpu_secs() - before;
            });
        const double wall = util::secs_between(began, util::now());
        state.SetIterationTime(wall);
        state.counters["caller_cpu_pct"] = 100 * caller_cpu / wall;
        state.counters["listener_cpu_pct"] = 100 * listener_cpu / wall;
        state.counters["process_cpu_pct"] = 100 * (process_cpu_secs() - process_before) / wall;
    }
}
BENCHMARK(idle_wait)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
