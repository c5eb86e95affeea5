#include <benchmark/benchmark.h>

#include <string>

#include "client_log.hpp"

namespace {

// Appends to a log that already holds its cap of lines, so every append also drops the oldest.
void BM_AppendAtCap(benchmark::State& state) {
    auto log = quillmere::EventLog::make();
    const std::string text = "BUFFER 12345";
    for (std::uint64_t i = 0; i < quillmere::EventLog::kMaxLines; ++i)
        log->append("<", text);
    for (auto _ : state)
        log->append("<", text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAtCap);

}  // namespace

BENCHMARK_MAIN();
