// One-way transfers over the modem simulator at modem-like and at fast link rates: how close the
// flow control on the modem's buffer comes to what the simulator delivers when its transmit
// queue never runs dry, and how much processor time each side takes meanwhile.
//
// Counters: ratio (payload bytes per second of the receiving record over the simulator's own
// figure), record_Bps, sim_Bps, and the processor time of each side's run thread and of the
// whole test process (both sides with their reader threads) in percent of one core.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "payload.hpp"
#include "session.hpp"
#include "session_transfer.hpp"
#include "sim/session_pair.hpp"
#include "support/sim_host.hpp"
#include "support/temp_dir.hpp"
#include "util/fd.hpp"

namespace quillmere {
namespace {

// Seconds the sending runs; the transfer as a whole lasts longer by the queue it leaves.
constexpr double kSendSecs = 22.0;
// Seconds of the simulator's own measurement.
constexpr double kBaselineSecs = 20.0;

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

testing::SimConfig real_time_sim(double rate) {
    testing::SimConfig config;
    config.rate = rate;
    config.time_scale = 1.0;
    return config;
}

// Payload bytes per second that the simulator moves from a to b when a's host writes far more
// than it can send at once: bytes after the first chunk over the time from the first chunk to
// the last, as the receiving record measures it.
Result<double> sim_delivers(double rate) {
    auto sim = testing::SimProcess::start(real_time_sim(rate));
    if (!sim) return fail(sim.error());
    auto a = testing::SimHost::connect(sim->modem("a"));
    auto b = testing::SimHost::connect(sim->modem("b"));
    if (!a || !b) return fail("cannot reach the simulated modems");
    a->command("MYCALL A1AAA");
    b->command("MYCALL B2BBB");
    b->command("LISTEN ON");
    a->command("CONNECT A1AAA B2BBB");
    if (!a->wait_for("CONNECTED", 30) || !b->wait_for("CONNECTED", 30)) {
        return fail("the simulated modems did not link");
    }
    const auto total = static_cast<std::size_t>(rate * kBaselineSecs);
    std::vector<std::byte> payload(total);
    PayloadGenerator(1, 0).fill(payload);
    std::thread writer(
        [&] { (void)util::write_all(a->data, std::span<const std::byte>(payload)); });

    std::array<std::byte, 65536> buffer{};
    std::size_t got = 0;
    std::size_t first_len = 0;
    util::Instant first{};
    util::Instant last{};
    const util::Instant give_up = util::deadline_in(kBaselineSecs * 3 + 30);
    while (got < total && util::now() < give_up) {
        pollfd p{b->data.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const auto n = util::read_some(b->data, buffer);
        if (!n || *n == 0) break;
        last = util::now();
        if (got == 0) {
            first = last;
            first_len = *n;
        }
        got += *n;
    }
    util::shutdown_both(a->data);
    writer.join();
    if (got < total) return fail("the simulator did not deliver everything");
    return static_cast<double>(got - first_len) / util::secs_between(first, last);
}

struct Figures {
    double record_bps = 0;
    double wall_secs = 0;
    double caller_cpu = 0;
    double listener_cpu = 0;
    double process_cpu = 0;
};

Result<Figures> timed_transfer(double rate) {
    testing::TempDir dir;
    auto started = testing::SessionPair::start(real_time_sim(rate), dir.path());
    if (!started) return fail(started.error());
    testing::SessionPair& pair = **started;
    const std::uint64_t seed = payload::direction_seed(1, 11, "c2l");
    const SendSpec send{"c2l", seed, session::kTimedRunSize, kSendSecs, 0, 11};
    const ReceiveSpec receive{"c2l", seed, session::kTimedRunSize, 1, false, 0, 11};
    const ConfirmSpec confirm{RecordKey::make(11, "c2l", Role::Listener), 1};

    Figures figures;
    TransferResult received;
    const double process_before = process_cpu_secs();
    const util::Instant began = util::now();
    pair.run(
        [&](SessionState& state) {
            const double before = thread_cpu_secs();
            state.transfer(send, std::nullopt, confirm, util::deadline_in(kSendSecs * 2 + 60));
            figures.caller_cpu = thread_cpu_secs() - before;
        },
        [&](SessionState& state) {
            const double before = thread_cpu_secs();
            received = state.transfer(std::nullopt, receive, std::nullopt,
                                      util::deadline_in(kSendSecs * 2 + 60));
            if (received.record) state.store_record(*received.record);
            figures.listener_cpu = thread_cpu_secs() - before;
        });
    figures.wall_secs = util::secs_between(began, util::now());
    figures.process_cpu = process_cpu_secs() - process_before;
    if (!received.record || received.record->status != Status::Pass) {
        return fail("the transfer did not pass: " + received.end.to_text());
    }
    const auto bps = received.record->fields.find("bps");
    if (bps == received.record->fields.end()) return fail("the record has no bps");
    figures.record_bps = std::stod(bps->second);
    return figures;
}

void transfer_over_simulator(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    for (auto _ : state) {
        const auto baseline = sim_delivers(rate);
        if (!baseline) {
            state.SkipWithError(baseline.error().c_str());
            return;
        }
        const auto figures = timed_transfer(rate);
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            return;
        }
        state.SetIterationTime(figures->wall_secs);
        const double wall = figures->wall_secs;
        state.counters["ratio"] = figures->record_bps / *baseline;
        state.counters["record_Bps"] = figures->record_bps;
        state.counters["sim_Bps"] = *baseline;
        state.counters["caller_cpu_pct"] = 100 * figures->caller_cpu / wall;
        state.counters["listener_cpu_pct"] = 100 * figures->listener_cpu / wall;
        state.counters["process_cpu_pct"] = 100 * figures->process_cpu / wall;
    }
}
BENCHMARK(transfer_over_simulator)
    ->ArgName("rate")
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(64000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
