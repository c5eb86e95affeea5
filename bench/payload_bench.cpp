#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "payload.hpp"

namespace quillmere {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

void generate(benchmark::State& state) {
    const auto kind = static_cast<std::uint8_t>(state.range(0));
    PayloadGenerator gen(1, kind);
    std::vector<std::byte> buffer(kPiece);
    for (auto _ : state) {
        gen.fill(buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}
BENCHMARK(generate)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

// Kind 0 drawn in small fills, as a transfer that writes block by block does.
void generate_small_fills(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    PayloadGenerator gen(1, 0);
    std::vector<std::byte> buffer(size);
    for (auto _ : state) {
        gen.fill(buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(generate_small_fills)->ArgName("bytes")->Arg(100)->Arg(1000)->Arg(4096);

// Generate, compare and hash: the received stream is made outside the timed region so that
// only the verifier's work counts.
void verify(benchmark::State& state) {
    const auto kind = static_cast<std::uint8_t>(state.range(0));
    constexpr std::size_t kBatch = 16 * kPiece;
    PayloadGenerator sender(1, kind);
    PayloadVerifier verifier(1, kind);
    std::vector<std::byte> received(kBatch);
    for (auto _ : state) {
        state.PauseTiming();
        sender.fill(received);
        state.ResumeTiming();
        for (std::size_t at = 0; at < kBatch; at += kPiece) {
            verifier.feed(std::span(received).subspan(at, kPiece));
        }
    }
    if (verifier.mismatch()) state.SkipWithError("the verifier saw a difference");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(verify)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

// Peak resident memory since the last reset, in KiB (Linux: VmHWM, reset through clear_refs).
long reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return 0;
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Verifies a whole stream of `range(0)` MiB received in 64 KiB pieces and reports the peak
// resident memory while doing so: it must not grow with the length of the stream.
void verify_memory(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    std::vector<std::byte> received(kPiece);
    long peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        PayloadGenerator sender(5, 0);
        PayloadVerifier verifier(5, 0);
        for (std::size_t done = 0; done < total; done += kPiece) {
            sender.fill(received);
            verifier.feed(received);
        }
        if (verifier.mismatch() || verifier.total() != total) {
            state.SkipWithError("the verifier saw a difference");
        }
        peak = std::max(peak, peak_rss_kib());
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(verify_memory)
    ->ArgName("MiB")
    ->Arg(1)
    ->Arg(1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
